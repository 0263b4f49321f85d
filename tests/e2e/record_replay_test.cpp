// Recording a session and playing it back, with the built program in a terminal: a session
// recorded live (from the alert server, and from the real broker) replays to the same alert
// rows; a file with lines that cannot be read replays the rest; a replay keeps the recorded pace
// and clock, stays on screen at its end and quits at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../integration/broker_support.hpp"
#include "../integration/feed_process.hpp"
#include "feed_documents.hpp"
#include "model/session_record.hpp"
#include "pty_process.hpp"
#include "test_files.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using kestrune_core::RecordSource;
using kestrune_core::SessionRecord;

constexpr const char* kLogPath = "/tmp/kestrune.log";
constexpr const char* kRecordFile = "session.jsonl";

// The alert area of the last whole frame on screen, footer left out: from the last cursor-up
// over an area of `height` lines to the footer's corner.
std::string last_area_rows(const std::string& screen, std::size_t height) {
  const std::string up = fmt::format("\x1b[{}A", height);
  const auto end = screen.rfind("└");
  const auto start = end == std::string::npos ? end : screen.rfind(up, end);
  return start == std::string::npos ? std::string() : screen.substr(start, end - start);
}

// The footer of a replay whose buffer holds `rows` rows.
std::string replay_footer(std::size_t rows) {
  return fmt::format(" - {} alerts (standard) - replay - q ", rows);
}

SessionRecord websocket_record(const std::string& at, std::string text) {
  return {*kestrune_core::parse_rfc3339(at), RecordSource::WebSocket, std::move(text)};
}

// One of the feed's alert messages.
std::string feed_alert(std::uint64_t index) {
  return kestrune_feed::alert_message(kestrune_feed::make_scenario(7, index, {}));
}

class RecordReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-replay-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "NO_COLOR"};
    options.set_env = {{"TZ", "UTC"}};
    options.cwd = dir_.string();
    options.rows = 60;
    return options;
  }

  void write_config(const std::string& tables, std::uint64_t lines) const {
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n"
        << tables << "[display]\nupdate_interval_ms = 50\naudio_alerts = false\n"
        << fmt::format("display_lines = {}\n", lines) << "display_mode = \"standard\"\n";
  }

  void write_records(const std::vector<std::string>& lines) const {
    std::ofstream out(dir_ / kRecordFile, std::ios::binary);
    for (const auto& line : lines) out << line;
  }

  // Quits `p` and checks the orderly end.
  static void quit(PtyProcess& p) {
    const std::size_t before = p.output().size();
    p.send("q");
    EXPECT_EQ(p.wait_exit(10s), 0) << p.output().substr(before);
    EXPECT_NE(p.output().find("Kestrune stopped", before), std::string::npos);
  }

  // Replays the recorded session at full speed in the same directory (so with the same
  // settings) and expects the same alert rows as `live_rows`, once all `count` rows are in.
  void expect_replay_shows(const std::string& live_rows, std::size_t count, std::size_t height) {
    PtyProcess replay(KESTRUNE_BINARY, options({"--replay", kRecordFile, "--replay-speed", "0"}));
    ASSERT_TRUE(replay.wait_for(replay_footer(count), 15s)) << replay.output();
    // A later frame, drawn after every document was applied.
    const std::size_t shown = replay.output().size();
    ASSERT_TRUE(replay.wait_for(replay_footer(count), 5s, shown)) << replay.output().substr(shown);
    EXPECT_EQ(last_area_rows(replay.output(), height), live_rows);
    quit(replay);
  }

  std::filesystem::path dir_;
};

TEST_F(RecordReplay, AWebSocketSessionReplaysToTheSameRows) {
  constexpr std::uint64_t kCount = 6;
  FeedProcess feed({"ws", "--port", "0", "--seed", "11", "--rate", "50", "--count",
                    std::to_string(kCount), "--news-every", "2", "--ping-interval", "0.2",
                    "--quiet"});
  ASSERT_NE(feed.port(), 0) << feed.stderr_text();
  write_config(fmt::format("[connection]\nwebsocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n",
                           feed.port()),
               kCount);

  PtyProcess live(KESTRUNE_BINARY, options({"--record", kRecordFile}));
  ASSERT_TRUE(live.wait_for(fmt::format(" - {} alerts (standard) - q ", kCount), 15s))
      << live.output();
  // Pings keep coming after the alerts: once one is recorded after the last alert, every alert
  // and news document before it has been received and recorded.
  const auto last_alert_seen = [&] {
    const std::string text = file_text((dir_ / kRecordFile).string());
    const auto last_alert = text.rfind(R"(\"type\":\"Alert\")");
    return last_alert != std::string::npos &&
           text.find(R"(\"type\":\"Ping\")", last_alert) != std::string::npos;
  };
  for (int i = 0; i < 200 && !last_alert_seen(); ++i) (void)live.wait_for("\x01", 50ms);
  ASSERT_TRUE(last_alert_seen());
  quit(live);
  const std::string live_rows = last_area_rows(live.output(), kCount * 2 + 4);
  ASSERT_FALSE(live_rows.empty()) << live.output();

  // Every line is a record of a WebSocket document, pongs and all.
  const std::string recorded = file_text((dir_ / kRecordFile).string());
  EXPECT_NE(recorded.find(R"("source":"websocket","text":"{\"type\":\"Alert\")"), std::string::npos)
      << recorded.substr(0, 400);
  EXPECT_EQ(std::filesystem::status(dir_ / kRecordFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  expect_replay_shows(live_rows, kCount, kCount * 2 + 4);
}

TEST_F(RecordReplay, ABrokerSessionReplaysToTheSameRows) {
  broker_test::ScopedVhost vhost{"kestrune-replay-e2e"};
  constexpr int kCount = 3;
  write_config(fmt::format("[rabbitmq]\nurl = \"{}\"\n", vhost.url()), 4);

  PtyProcess live(KESTRUNE_BINARY, options({"--record", kRecordFile}));
  ASSERT_TRUE(live.wait_for(" - 0 alerts (standard) - q ", 30s)) << live.output();
  broker_test::shell(
      fmt::format("{} amqp --url '{}' --exchange quorvel.alerts.evaluated --count {} --rate 0 "
                  "--seed 5 -q",
                  KESTRUNE_FEED_BINARY, vhost.url(), kCount));
  ASSERT_TRUE(live.wait_for(fmt::format(" - {} alerts (standard) - q ", kCount), 30s))
      << live.output();
  quit(live);
  const std::string live_rows = last_area_rows(live.output(), 4 * 2 + 4);
  ASSERT_FALSE(live_rows.empty()) << live.output();

  const std::string recorded = file_text((dir_ / kRecordFile).string());
  // The documents, and before them the connection's coming up.
  EXPECT_EQ(std::ranges::count(recorded, '\n'), kCount + 1) << recorded;
  EXPECT_NE(recorded.find(R"("source":"rabbitmq","text":"{)"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"("source":"rabbitmq","event":"connected"})"), std::string::npos)
      << recorded;

  expect_replay_shows(live_rows, kCount, 4 * 2 + 4);
}

// Without a configuration file; a line that is no record, and a record whose text is no
// message, are logged and skipped; at its end the replay stays on screen until the user quits.
TEST_F(RecordReplay, SkipsWhatCannotBeReadAndStaysAtTheEnd) {
  write_records({
      format_session_record(websocket_record("2026-12-15T10:00:00Z", feed_alert(0))),
      "{\"received\": broken\n",
      format_session_record(websocket_record("2026-12-15T10:00:01Z", "{\"type\":\"Nope\"}")),
      format_session_record(websocket_record("2026-12-15T10:00:02Z", feed_alert(1))),
  });
  const std::uintmax_t log_start = file_size_or_zero(kLogPath);
  PtyProcess p(KESTRUNE_BINARY, options({"--replay", kRecordFile, "--replay-speed", "0"}));
  ASSERT_TRUE(p.wait_for(replay_footer(2), 15s)) << p.output();
  EXPECT_NE(p.output().find("Config: kestrune.toml (not found, defaults)"), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("Connection: Replay (session.jsonl)"), std::string::npos);

  for (int i = 0;
       i < 100 && file_text(kLogPath).find("Replay finished", log_start) == std::string::npos; ++i)
    (void)p.wait_for("\x01", 50ms);
  const std::string log = file_text(kLogPath).substr(log_start);
  EXPECT_NE(log.find("Replay finished: 3 documents replayed, 1 lines skipped"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Skipping line 2 of the replay file: invalid JSON"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to parse WebSocket message"), std::string::npos) << log;

  // Finished, and still drawing: the next refresh shows the same rows.
  const std::size_t finished = p.output().size();
  ASSERT_TRUE(p.wait_for(replay_footer(2), 5s, finished)) << p.output().substr(finished);
  EXPECT_TRUE(p.running());
  quit(p);
}

// A line longer than any record is skipped as it is read, and the record after it replayed; a
// stream without line feeds is read on until the user quits.
TEST_F(RecordReplay, SkipsAnOverlongLineAndQuitsInTheMiddleOfOne) {
  write_records({
      std::string(kestrune_core::MAX_RECORD_LINE_BYTES + 10, 'x') + "\n",
      format_session_record(websocket_record("2026-12-15T10:00:00Z", feed_alert(0))),
  });
  const std::uintmax_t log_start = file_size_or_zero(kLogPath);
  PtyProcess p(KESTRUNE_BINARY, options({"--replay", kRecordFile, "--replay-speed", "0"}));
  ASSERT_TRUE(p.wait_for(replay_footer(1), 15s)) << p.output();
  for (int i = 0;
       i < 100 && file_text(kLogPath).find("Replay finished", log_start) == std::string::npos; ++i)
    (void)p.wait_for("\x01", 50ms);
  const std::string log = file_text(kLogPath).substr(log_start);
  EXPECT_NE(log.find(fmt::format("Skipping line 1 of the replay file: {} bytes, longer than a "
                                 "record can be",
                                 kestrune_core::MAX_RECORD_LINE_BYTES + 10)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Replay finished: 1 documents replayed, 1 lines skipped"), std::string::npos)
      << log;
  quit(p);

  PtyProcess endless(KESTRUNE_BINARY, options({"--replay", "/dev/zero", "--replay-speed", "0"}));
  ASSERT_TRUE(endless.wait_for(replay_footer(0), 15s)) << endless.output();
  (void)endless.wait_for("\x01", 1s);  // reading on, far past the longest line
  EXPECT_TRUE(endless.running());
  quit(endless);
}

// The second record is due an hour after the first: the footer clock shows the recorded time,
// and a quit does not wait for the next record. Scaled by 1800 the hour takes two seconds.
TEST_F(RecordReplay, KeepsTheRecordedPaceAndClockAndQuitsAtOnce) {
  write_records({
      format_session_record(websocket_record("2026-12-15T10:00:00Z", feed_alert(0))),
      format_session_record(websocket_record("2026-12-15T11:00:00Z", feed_alert(1))),
  });
  PtyProcess waiting(KESTRUNE_BINARY, options({"--replay", kRecordFile}));
  ASSERT_TRUE(waiting.wait_for(" 10:00:0", 15s)) << waiting.output();
  ASSERT_TRUE(waiting.wait_for(replay_footer(1), 15s)) << waiting.output();
  quit(waiting);

  PtyProcess scaled(KESTRUNE_BINARY, options({"--replay", kRecordFile, "--replay-speed", "1800"}));
  ASSERT_TRUE(scaled.wait_for(" 11:00:00" + replay_footer(2), 30s)) << scaled.output();
  quit(scaled);
}

TEST_F(RecordReplay, StartUpErrors) {
  write_records({});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string report;
  } cases[] = {
      {{"--replay", "missing.jsonl"}, 1, "Failed to open replay file: missing.jsonl"},
      {{"--replay", "."}, 1, "Failed to open replay file: ."},
      {{"--replay", kRecordFile, "-c", "missing.toml"},
       1,
       "Failed to load config from missing.toml"},
      {{"--record", "no-such-dir/x.jsonl", "-c", "missing.toml"}, 1, "Failed to load config"},
      {{"--replay", kRecordFile, "--replay-speed", "-2"}, 2, "expected a number of 0 or more"},
  };
  for (const auto& c : cases) {
    PtyProcess p(KESTRUNE_BINARY, options(c.args));
    EXPECT_EQ(p.wait_exit(10s), c.status) << c.args.back() << "\n" << p.output();
    EXPECT_NE(p.output().find(c.report), std::string::npos) << p.output();
  }
  write_config("", 3);
  PtyProcess unwritable(KESTRUNE_BINARY, options({"--record", "no-such-dir/x.jsonl"}));
  EXPECT_EQ(unwritable.wait_exit(10s), 1) << unwritable.output();
  EXPECT_NE(unwritable.output().find("Failed to open record file: no-such-dir/x.jsonl"),
            std::string::npos)
      << unwritable.output();
}

}  // namespace
}  // namespace kestrune_test
