#include "app/session_recorder.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune {
namespace {

using kestrune_core::RecordSource;

class SessionRecorderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  void TearDown() override {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("unlogged"));
    std::filesystem::remove_all(dir_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream{p, std::ios::binary}.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kestrune-recorder-" + std::to_string(::getpid()));
  std::ostringstream log_;
};

TEST_F(SessionRecorderFile, AppendsOneReadableLinePerDocument) {
  const auto path = dir_ / "s.jsonl";
  std::ofstream{path} << "earlier\n";
  auto recorder = SessionRecorder::open(path.string());
  ASSERT_TRUE(recorder) << recorder.error().report();
  const auto tap = (*recorder)->tap(RecordSource::RabbitMQ);
  tap("{\"a\":1}");
  tap("\xff not text");
  recorder->reset();  // the tap keeps the recorder

  const std::string text = read(path);
  ASSERT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  std::istringstream lines(text.substr(8));
  simdjson::dom::parser parser;
  std::string line;
  for (const std::string expected : {"{\"a\":1}", "\xff not text"}) {
    ASSERT_TRUE(std::getline(lines, line));
    auto record = kestrune_core::read_session_record(line, parser);
    ASSERT_TRUE(record) << line;
    EXPECT_EQ(record->text, expected);
    EXPECT_EQ(record->source, RecordSource::RabbitMQ);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(SessionRecorderFile, RefusesASymbolicLink) {
  const auto target = dir_ / "target";
  std::ofstream{target} << "";
  std::filesystem::create_symlink(target, dir_ / "link.jsonl");
  auto recorder = SessionRecorder::open((dir_ / "link.jsonl").string());
  ASSERT_FALSE(recorder);
  EXPECT_NE(recorder.error().report().find("Failed to open record file"), std::string::npos);
}

TEST_F(SessionRecorderFile, RefusesAFileOwnedByAnotherUser) {
  const auto path = dir_ / "theirs.jsonl";
  std::ofstream{path} << "";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "needs root";
  auto recorder = SessionRecorder::open(path.string());
  ASSERT_FALSE(recorder);
  EXPECT_NE(recorder.error().report().find("Failed to open record file: " + path.string()),
            std::string::npos)
      << recorder.error().report();
  EXPECT_NE(recorder.error().report().find("owned by another user"), std::string::npos);
  EXPECT_EQ(read(path), "");
}

// A file size limit makes writes fail: the failure is logged once and nothing more is written.
TEST_F(SessionRecorderFile, AFailedWriteIsLoggedOnceAndEndsTheRecording) {
  const auto path = dir_ / "s.jsonl";
  auto recorder = SessionRecorder::open(path.string());
  ASSERT_TRUE(recorder);
  const auto tap = (*recorder)->tap(RecordSource::WebSocket);
  tap("first");
  const auto size = std::filesystem::file_size(path);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = size;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  tap("second");
  tap("third");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  tap("fourth");

  EXPECT_EQ(std::filesystem::file_size(path), size);
  const std::string log = log_.str();
  const auto first = log.find("Failed to write the record file, recording stopped");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to write", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune
