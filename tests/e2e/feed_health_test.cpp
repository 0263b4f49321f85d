// The built program in a terminal, fed by a WebSocket server of the test's own: what the screen
// tells about the feed itself (a silent source, holes in the tape, the feed line).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../integration/ws_test_server.hpp"
#include "pty_process.hpp"
#include "test_files.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::string alert(std::string_view symbol, char tier = 'A') {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2024-03-05T14:30:00Z","symbol":"{}",)"
      R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",)"
      R"("price":3.5,"move_amount":0.1,"move_percent":2.9,"volume":1000,"volume_display":"1K",)"
      R"("volume_ratio":1.5,"tier":"{}","tier_display":"{}","details":"d","recommendation":)"
      R"("CAUTION","confidence_score":0.5,"reasoning":[]}}}})",
      symbol, tier, tier);
}

// Sends the client whatever the test queues, while reading what the client sends; `drop` ends
// the connection in progress from the server's side.
class RowFeed {
 public:
  void queue(std::string document) {
    std::lock_guard lock(mutex_);
    documents_.push_back(std::move(document));
  }
  void drop() { drop_ = true; }

  TestServer::Script script() {
    return [this](ServerSession& session) -> net::awaitable<void> {
      co_await (read_all(session) || write_queued(session));
    };
  }

 private:
  static net::awaitable<void> read_all(ServerSession& session) {
    for (;;) {
      const Received received = co_await session.read();
      if (received.kind == Received::Kind::Closed || received.kind == Received::Kind::Failed) {
        co_return;
      }
    }
  }

  net::awaitable<void> write_queued(ServerSession& session) {
    net::steady_timer poll(co_await net::this_coro::executor);
    for (;;) {
      if (drop_.exchange(false)) {
        session.drop();
        co_return;
      }
      if (auto document = next()) {
        co_await session.send_text(std::move(*document));
        continue;
      }
      poll.expires_after(5ms);
      co_await poll.async_wait(net::use_awaitable);
    }
  }

  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (documents_.empty()) return std::nullopt;
    std::string document = std::move(documents_.front());
    documents_.pop_front();
    return document;
  }

  std::mutex mutex_;
  std::deque<std::string> documents_;
  std::atomic<bool> drop_{false};
};

// The last bottom line of the box in `screen`, from its line start.
std::string last_footer(const std::string& screen) {
  const auto end = screen.rfind("┘");
  if (end == std::string::npos) return {};
  const auto start = screen.rfind("\r\x1b[K", end);
  return start == std::string::npos ? std::string() : screen.substr(start, end - start);
}

class FeedHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-feed-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[connection]\n"
        << fmt::format("websocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n", server_.port())
        << "[display]\nupdate_interval_ms = 50\naudio_alerts = false\ndisplay_lines = 4\n"
        << "display_mode = \"standard\"\nquiet_after_s = 2\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options() const {
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "NO_COLOR"};
    options.set_env = {{"API_KEY", "k"}};
    options.cwd = dir_.string();
    return options;
  }

  // Reads until the last footer drawn holds `text`.
  static bool footer_shows(PtyProcess& p, std::string_view text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (last_footer(p.output()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      p.read_available(50ms);
    }
    return true;
  }

  std::filesystem::path dir_;
  RowFeed feed_;
  TestServer server_{feed_.script()};
};

TEST_F(FeedHealth, FooterSaysQuietAfterTheSetTimeAndTheNextAlertEndsIt) {
  feed_.queue(alert("ALFA"));
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(footer_shows(p, " - 1 alerts (standard) - q ", 15s)) << p.output();
  ASSERT_TRUE(
      footer_shows(p, " - 1 alerts (standard) - \x1b[0m\x1b[93mquiet 2s\x1b[0m\x1b[2m - q ", 10s))
      << last_footer(p.output());
  ASSERT_TRUE(footer_shows(p, "\x1b[93mquiet 3s", 10s)) << last_footer(p.output());
  feed_.queue(alert("BRVO"));
  ASSERT_TRUE(footer_shows(p, " - 2 alerts (standard) - q ", 10s)) << last_footer(p.output());
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0);
}

TEST_F(FeedHealth, KeyIShowsTheFeedLineAboveTheFooterAndHidesItAgain) {
  feed_.queue(alert("ALFA"));
  feed_.queue("{not a document");
  feed_.queue(alert("LOWR", 'C'));
  ProcessOptions below_a = options();
  below_a.args = {"--tier", "A"};
  PtyProcess p(KESTRUNE_BINARY, below_a);
  ASSERT_TRUE(footer_shows(p, " - 1 alerts (standard) - q ", 15s)) << p.output();
  const std::string source = fmt::format("websocket 127.0.0.1:{} - live ", server_.port());
  ASSERT_TRUE(p.wait_for("\x1b[93mquiet", 10s)) << "every document has been taken";

  std::size_t from = p.output().size();
  p.send("i");
  ASSERT_TRUE(p.wait_for("\x1b[H\x1b[2J", 10s, from)) << "drawn afresh";
  ASSERT_TRUE(p.wait_for(source, 10s, from)) << p.output().substr(from);
  ASSERT_TRUE(p.wait_for("┘", 10s, p.output().rfind(source))) << "the whole frame is read";
  const std::string shown = p.output().substr(p.output().rfind(source));
  const std::string line = shown.substr(0, shown.find('\n'));
  EXPECT_NE(line.find(", 0 reconnects - 2/min "), std::string::npos) << line;
  EXPECT_NE(line.find("█"), std::string::npos) << "the sparkline: " << line;
  EXPECT_NE(line.find(" - lag "), std::string::npos) << line;
  // The counts come last, and the full box cuts them off (the unit tests show them).
  EXPECT_EQ(line.find("below tier"), std::string::npos) << "cut from the right: " << line;
  EXPECT_EQ(line.find("api_key"), std::string::npos) << line;
  EXPECT_NE(shown.find("┘"), std::string::npos) << "the footer below it";

  from = p.output().size();
  p.send("I");
  ASSERT_TRUE(p.wait_for("\x1b[H\x1b[2J", 10s, from)) << "drawn afresh";
  ASSERT_TRUE(footer_shows(p, " - 1 alerts (standard) - ", 10s));
  EXPECT_EQ(p.output().find(source, p.output().find("\x1b[H\x1b[2J", from)), std::string::npos)
      << "the line is gone";
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0);
}

// The gap line of the last frame drawn in `screen`, between the alerts after and before it.
std::string gap_between(const std::string& screen, std::string_view after,
                        std::string_view before) {
  const std::string frame = screen.substr(screen.rfind("┌─ ALERTS"));
  const auto gap = frame.find("── no feed ");
  if (gap == std::string::npos) return "no gap in: " + frame;
  EXPECT_LT(frame.find(after), gap) << frame;
  EXPECT_LT(gap, frame.find(before)) << frame;
  return frame.substr(gap, frame.find('\n', gap) - gap);
}

TEST_F(FeedHealth, ADroppedConnectionLeavesAGapBetweenTheAlertsBeforeAndAfter) {
  feed_.queue(alert("BFOR"));
  const std::string tape = (dir_ / "session.tape").string();
  ProcessOptions recording = options();
  recording.args = {"--record", tape};
  PtyProcess p(KESTRUNE_BINARY, recording);
  ASSERT_TRUE(footer_shows(p, " - 1 alerts (standard) - q ", 15s)) << p.output();
  feed_.drop();
  ASSERT_TRUE(footer_shows(p, "disconnected", 10s)) << last_footer(p.output());
  // The consumer connects again after its 5 s delay.
  ASSERT_TRUE(footer_shows(p, " - 1 alerts (standard) - q ", 15s)) << last_footer(p.output());
  feed_.queue(alert("AFTR"));
  ASSERT_TRUE(footer_shows(p, " - 2 alerts (standard) - q ", 10s)) << last_footer(p.output());

  const std::string gap_line = gap_between(p.output(), "AFTR", "BFOR");
  const std::regex span(R"(── no feed \d\d:\d\d:\d\d–\d\d:\d\d:\d\d \((\d+)s\) ─)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(gap_line, match, span)) << gap_line;
  const int seconds = std::stoi(match[1]);
  EXPECT_GE(seconds, 4) << gap_line;
  EXPECT_LE(seconds, 10) << gap_line;
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0);

  // The tape has the changes of the connection, and its replay the same gap, however fast.
  const std::string recorded = file_text(tape);
  EXPECT_NE(recorded.find(R"("source":"websocket","event":"disconnected"})"), std::string::npos)
      << recorded;
  PtyProcess replay(KESTRUNE_BINARY, [&] {
    ProcessOptions replaying = options();
    replaying.args = {"--replay", tape, "--replay-speed", "0"};
    return replaying;
  }());
  ASSERT_TRUE(footer_shows(replay, " - 2 alerts (standard) - replay - q ", 15s))
      << last_footer(replay.output());
  EXPECT_EQ(gap_between(replay.output(), "AFTR", "BFOR"), gap_line);
  replay.send("q");
  EXPECT_EQ(replay.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kestrune_test
