/*
 * Checks the form of log lines, the limit on repeated messages and the opening of the log file.
 * The limit sorts messages into kinds by level and text, draws each from a bucket of lines that
 * refills with time, and hands out the count of those left out. init_logging() sets up the
 * process-wide spdlog logger, so the file tests log through it and read the file back, and the
 * fixture replaces it after each one.
 */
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
#include <string>
#include <vector>

namespace kestrune {
namespace {

spdlog::details::log_msg message_at(spdlog::level::level_enum level, std::string_view text) {
  spdlog::details::log_msg msg{spdlog::source_loc{}, "", level, text};
  // Replaces the time of the call with a fixed one: 1,765,768,978 seconds after the epoch is
  // 2025-12-15 03:22:58 UTC, and the microseconds give the fraction .123456.
  msg.time = std::chrono::system_clock::time_point{} + std::chrono::seconds{1'765'768'978} +
             std::chrono::microseconds{123'456};
  return msg;
}

TEST(LogLine, PlainAndColouredFormsInUtcWhateverTheLocalZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // New York is five hours behind UTC in December, so a line in local time would show 22:22:58 on
  // the 14th. The level is padded on the left to five characters, the length of ERROR.
  EXPECT_EQ(format_log_line(message_at(spdlog::level::info, "Using WebSocket consumer"), false),
            "2025-12-15T03:22:58.123456Z  INFO Using WebSocket consumer\n");
  EXPECT_EQ(format_log_line(message_at(spdlog::level::warn, "w"), false),
            "2025-12-15T03:22:58.123456Z  WARN w\n");
  EXPECT_EQ(format_log_line(message_at(spdlog::level::err, "e"), true),
            "\x1b[2m2025-12-15T03:22:58.123456Z\x1b[0m \x1b[31mERROR\x1b[0m e\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogRateLimit, ABurstOfAHundredThenTenASecondWithTheCountLeftOut) {
  LogRateLimit limit;
  const auto kind = LogRateLimit::kind_of(spdlog::level::warn, "Failed to parse: x");
  const LogRateLimit::Clock::time_point t0{std::chrono::hours{1}};
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += limit.admit(kind, t0).write ? 1 : 0;
  EXPECT_EQ(written, 100);

  // A second on, ten more; the first of them carries the 900 left out before it.
  std::vector<std::uint64_t> reported;
  for (int i = 0; i < 50; ++i) {
    const auto verdict = limit.admit(kind, t0 + std::chrono::seconds{1});
    if (verdict.write) reported.push_back(verdict.left_out);
  }
  // One second refills ten lines, so 10 of the 50 are written and 40 left out. The count is reset
  // by the verdict that reports it, hence the zeros.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{900, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A steady flood: one line each 100 ms, each after the 9 left out since the one before.
  for (int ms = 1010; ms <= 1100; ms += 10) {
    const auto verdict = limit.admit(kind, t0 + std::chrono::milliseconds{ms});
    EXPECT_EQ(verdict.write, ms == 1100) << ms;
    if (verdict.write) {
      EXPECT_EQ(verdict.left_out, 40u + 9u);
    }
  }
  // The line written at 1100 already handed over the count; the refusal that follows starts it
  // again at 1.
  EXPECT_EQ(limit.take_left_out(), 0u);
  EXPECT_FALSE(limit.admit(kind, t0 + std::chrono::milliseconds{1100}).write);
  EXPECT_EQ(limit.take_left_out(), 1u);

  // A quiet spell refills the burst, no further.
  int after_quiet = 0;
  // At ten a second, nearly an hour would refill some 36,000 lines, but the bucket stops at 100.
  for (int i = 0; i < 300; ++i)
    after_quiet += limit.admit(kind, t0 + std::chrono::hours{1}).write ? 1 : 0;
  EXPECT_EQ(after_quiet, 100);
}

// Two texts that share their first 48 characters and have no colon are one kind, so what follows
// that length does not count.
TEST(LogRateLimit, KindsAreCountedApartAndMadeOfLevelAndTextBeforeTheColon) {
  using spdlog::level::err;
  using spdlog::level::warn;
  EXPECT_EQ(LogRateLimit::kind_of(warn, "Failed to parse WebSocket message: a - {}"),
            LogRateLimit::kind_of(warn, "Failed to parse WebSocket message: b - []"));
  EXPECT_NE(LogRateLimit::kind_of(warn, "WebSocket error: x"),
            LogRateLimit::kind_of(err, "WebSocket error: x"));
  EXPECT_NE(LogRateLimit::kind_of(warn, "WebSocket error: x"),
            LogRateLimit::kind_of(warn, "Failed to parse evaluated alert: x"));
  // A text without a colon is its own kind, up to a bounded length.
  EXPECT_EQ(LogRateLimit::kind_of(warn, std::string(48, 'a') + "1"),
            LogRateLimit::kind_of(warn, std::string(48, 'a') + "2"));

  LogRateLimit limit;
  const LogRateLimit::Clock::time_point t0{};
  const auto flooding = LogRateLimit::kind_of(warn, "Failed to parse WebSocket message: x");
  const auto other = LogRateLimit::kind_of(err, "WebSocket error: closed");
  for (int i = 0; i < 500; ++i) (void)limit.admit(flooding, t0);
  EXPECT_TRUE(limit.admit(other, t0).write);
  // Kinds beyond the bound share one bucket: memory stays bounded whatever the texts.
  for (std::uint64_t k = 0; k < 10'000; ++k) (void)limit.admit(k * 7919 + 1, t0);
  // The loop's kinds end at 9,999 * 7919 + 1 = 79,182,082, so this one is new. It is refused at
  // its first try because the kinds beyond the bound have used up their shared bucket at t0.
  EXPECT_FALSE(limit.admit(123'456'789, t0).write);
}

class LogFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kestrune-log-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override {
    // Closes the log; later tests log to a logger without sinks.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("unlogged"));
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

// The lines written and the line standing for those left out: together they count every line
// logged, and the summary repeats none of their text.
TEST_F(LogFile, AFloodOfWarningsIsCutToItsBurstAndCountedAtTheClose) {
  const auto path = dir_ / "flood.log";
  ::setenv("NO_COLOR", "1", 1);
  // NO_COLOR gives the plain form. With colour an escape code would stand between level and text,
  // and the searches for INFO Connected and WARN below would miss.
  ASSERT_TRUE(init_logging(path.string()));
  for (int i = 0; i < 5000; ++i) spdlog::warn("Failed to parse WebSocket message: bad {}", i);
  for (int i = 0; i < 200; ++i) spdlog::info("Connected {}", i);
  // Destroying the logger writes the closing count. Until TearDown sets another one there is no
  // default logger, so nothing may be logged in between.
  spdlog::set_default_logger(nullptr);  // closes the log
  ::unsetenv("NO_COLOR");

  std::istringstream lines(read(path));
  std::uint64_t written = 0, infos = 0, left_out = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Failed to parse WebSocket message: ") != std::string::npos) {
      ++written;
    } else if (line.find("INFO Connected") != std::string::npos) {
      ++infos;
    } else {
      const auto at = line.find(" WARN ");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_NE(line.find("left out"), std::string::npos) << line;
      // The text searched for is 6 characters long with its spaces, so the number starts at at +
      // 6; stoull() stops at the first character that is no digit.
      left_out += std::stoull(line.substr(at + 6));
    }
  }
  EXPECT_GE(written, 100u);
  // The burst gives 100 lines and each second of the loop ten more, so the bound holds as long as
  // the loop takes under ten seconds.
  EXPECT_LT(written, 200u);
  EXPECT_EQ(written + left_out, 5000u);
  EXPECT_EQ(infos, 200u);
}

// The tests run as root: the file is made another user's with chown.
TEST_F(LogFile, AFileOwnedByAnotherUserIsRefusedAndLoggingIsOff) {
  const auto path = dir_ / "planted.log";
  std::ofstream{path} << "";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "needs root";
  EXPECT_FALSE(init_logging(path.string()));
  spdlog::error("must go nowhere");
  EXPECT_EQ(read(path), "");
  const auto opened = open_append_only(path.string());
  // error() may be read only when no value is held, so a success must stop the test here.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "owned by another user");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // left as it was
}

}  // namespace
}  // namespace kestrune
