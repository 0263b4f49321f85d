#include "app/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune {
namespace {

spdlog::details::log_msg message_at(spdlog::level::level_enum level, std::string_view text) {
  spdlog::details::log_msg msg{spdlog::source_loc{}, "", level, text};
  msg.time = std::chrono::system_clock::time_point{} + std::chrono::seconds{1'765'768'978} +
             std::chrono::microseconds{123'456};
  return msg;
}

TEST(LogLine, PlainAndColouredFormsInUtcWhateverTheLocalZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  EXPECT_EQ(format_log_line(message_at(spdlog::level::info, "Using WebSocket consumer"), false),
            "2025-12-15T03:22:58.123456Z  INFO Using WebSocket consumer\n");
  EXPECT_EQ(format_log_line(message_at(spdlog::level::warn, "w"), false),
            "2025-12-15T03:22:58.123456Z  WARN w\n");
  EXPECT_EQ(format_log_line(message_at(spdlog::level::err, "e"), true),
            "\x1b[2m2025-12-15T03:22:58.123456Z\x1b[0m \x1b[31mERROR\x1b[0m e\n");
  ::unsetenv("TZ");
  ::tzset();
}

class LogFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kestrune-log-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override {
    spdlog::set_default_logger(nullptr);
    std::filesystem::remove_all(dir_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream{p}.rdbuf();
    return s.str();
  }
};

TEST_F(LogFile, AppendsInfoAndAboveWithPrivateMode) {
  const auto path = dir_ / "k.log";
  std::ofstream{path} << "earlier line\n";
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(init_logging(path.string()));
  spdlog::debug("not written");
  spdlog::info("written {}", 1);
  spdlog::default_logger()->flush();
  const std::string text = read(path);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("INFO\x1b[0m written 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);

  const auto fresh = dir_ / "fresh.log";
  ASSERT_TRUE(init_logging(fresh.string()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, PlantedSymlinkIsRefusedAndLoggingIsOff) {
  const auto target = dir_ / "target";
  std::ofstream{target} << "";
  const auto link = dir_ / "link.log";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(init_logging(link.string()));
  spdlog::error("must go nowhere");
  EXPECT_EQ(read(target), "");
  EXPECT_FALSE(init_logging((dir_ / "no-such-dir" / "k.log").string()));
}

TEST_F(LogFile, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const auto fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(init_logging(fifo.string()));  // would block in open() for a reader otherwise
  // With a reader present the open succeeds, and the type check refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(init_logging(fifo.string()));
  ::close(reader);
  EXPECT_FALSE(init_logging(dir_.string()));
}

}  // namespace
}  // namespace kestrune
