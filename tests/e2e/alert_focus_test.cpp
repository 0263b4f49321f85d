// The built program fed by the real broker, in a terminal: the keys that single out one alert
// (select, detail page, copy, watch, mute) and what the terminal is told beside the frames
// (bell, notification, window title). Each test has a vhost of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../integration/broker_support.hpp"
#include "pty_process.hpp"
#include "rabbitmq/amqp_connection.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using broker_test::ScopedVhost;
namespace asio = boost::asio;
namespace rmq = quorvel_common::rabbitmq;

constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr std::string_view kClear = "\x1b[H\x1b[2J";
constexpr std::string_view kReverse = "\x1b[7m";

// An evaluated alert as the pipeline publishes it.
std::string evaluated(std::string_view symbol, char tier, std::string_view recommendation = "TAKE",
                      const std::vector<std::string>& reasoning = {}) {
  std::string reasons;
  for (const auto& text : reasoning) {
    if (!reasons.empty()) reasons += ',';
    reasons += fmt::format(R"("{}")", text);
  }
  return fmt::format(
      R"({{"recommendation":"{}","confidence_score":0.82,"total_points":7,)"
      R"("historical_win_rate":0.61,"sample_size":143,"reasoning":[{}],)"
      R"("evaluation_latency_us":412,"quality_tier":"{}","company_name":"Acme Robotics Inc.",)"
      R"("industry":"Machinery","sector":"Industrials","country":"US","float_shares":12500000,)"
      R"("symbol":"{}","timestamp":"2024-03-05T14:30:00Z","alert_type":"hod_break",)"
      R"("price":12.5,"volume":1500000,"volume_ratio":3.4,"session":"regular",)"
      R"("details":{{"type":"hod_break","previous_hod":11.5,"percent_above_hod":4.35,)"
      R"("break_count":3,"bar_timestamp":"2024-03-05T14:29:00Z",)"
      R"("first_break_ts":"2024-03-05T14:29:30Z","acceleration_ratio":2.5}},)"
      R"("data_source":"scanner-1"}})",
      recommendation, reasons, tier, symbol);
}

// The selected row as last drawn after byte `from`: its lines in reverse video (two in standard
// mode). Empty when there is none.
std::string selected_row(const std::string& screen, std::size_t from) {
  // The line around byte `at`.
  const auto line_at = [&screen](std::size_t at) {
    const auto start = screen.rfind('\n', at);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    return std::pair{first, screen.substr(first, screen.find('\n', at) - first)};
  };
  const auto last = screen.rfind(kReverse);
  if (last == std::string::npos || last < from) return {};
  const auto [first, line] = line_at(last);
  if (first < 2) return line;
  const auto [above_first, above] = line_at(first - 2);
  return above_first >= from && above.find(kReverse) != std::string::npos ? above + "\n" + line
                                                                          : line;
}

class AlertFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-focus-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `display` adds lines to the display table; `url` replaces the vhost's.
  ProcessOptions options_for(const std::string& display, std::string url = {}) const {
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[rabbitmq]\n"
        << "url = \"" << (url.empty() ? vhost_.url() : url) << "\"\n"
        << "[display]\nupdate_interval_ms = 50\ndisplay_lines = 4\n"
        << display;
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL",
                         "API_KEY",        "NO_COLOR",     "TMUX",
                         "TERM_PROGRAM",   "VTE_VERSION",  "KITTY_WINDOW_ID"};
    options.cwd = dir_.string();
    return options;
  }

  // Starts the program and waits until it consumes from its queue.
  std::unique_ptr<PtyProcess> start(const ProcessOptions& options) {
    auto p = std::make_unique<PtyProcess>(KESTRUNE_BINARY, options);
    EXPECT_TRUE(p->wait_for("0 alerts (standard)", 20s)) << p->output();
    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (vhost_.list_queues("name consumers").find(queue + "\t1\n") == std::string::npos) {
      EXPECT_LT(std::chrono::steady_clock::now(), deadline) << p->output();
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(100'000);
    }
    return p;
  }

  void publish(const std::vector<std::string>& bodies) const {
    const std::string url = vhost_.url();
    broker_test::run_on_workers([&]() -> asio::awaitable<void> {
      auto connection = co_await rmq::Connection::open(url);
      CO_REQUIRE(connection, connection.error().text);
      auto channel = co_await connection->open_channel();
      CO_REQUIRE(channel, channel.error().text);
      const std::string exchange = kExchange, key;
      for (const auto& body : bodies) {
        const auto published = co_await channel->basic_publish(exchange, key, body);
        CO_REQUIRE(published, "publish failed");
      }
    });
  }

  std::filesystem::path dir_;
  ScopedVhost vhost_{"kestrune-focus"};
};

// ↑ and ↓ move a selection drawn in reverse video; Enter shows the evaluated alert's page with
// its recommendation and every reasoning text; Escape comes back to the same paused view.
TEST_F(AlertFocus, SelectionAndDetailPageOfAnEvaluatedAlert) {
  auto p = start(options_for("audio_alerts = false\n"));
  const std::vector<std::string> reasons = {"Strong volume on the break",
                                            "Clean break of the high of day",
                                            "Sector peers moving up together"};
  publish(
      {evaluated("ALFA", 'A'), evaluated("BRVO", 'B', "CAUTION", reasons), evaluated("CHRL", 'A')});
  ASSERT_TRUE(p->wait_for("3 alerts (standard) - q", 20s)) << p->output();
  EXPECT_EQ(p->output().find(kReverse), std::string::npos) << "no selection while live";

  std::size_t mark = p->output().size();
  p->send("\x1b[B");
  ASSERT_TRUE(p->wait_for("paused +0 - 1-3 of 3", 10s, mark)) << p->output();
  EXPECT_NE(selected_row(p->output(), mark).find("CHRL"), std::string::npos)
      << "the arrow pauses on the newest row";
  mark = p->output().size();
  p->send("\x1b[B");
  ASSERT_TRUE(p->wait_for("paused +0 - 1-3 of 3", 10s, mark)) << p->output();
  const std::string selected = selected_row(p->output(), mark);
  EXPECT_NE(selected.find("BRVO"), std::string::npos) << selected;

  mark = p->output().size();
  p->send("\r");
  ASSERT_TRUE(p->wait_for(kClear, 10s, mark)) << p->output();
  ASSERT_TRUE(p->wait_for(reasons.back(), 10s, mark)) << p->output();
  const std::string page = p->output().substr(mark);
  for (const auto& text : {"BRVO", "Evaluation", "CAUTION", "Acme Robotics Inc."}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
  for (const auto& text : reasons) EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_NE(page.find("\x1b[93mCAUTION"), std::string::npos) << "CAUTION in yellow";

  mark = p->output().size();
  p->send("\x1b");
  ASSERT_TRUE(p->wait_for(kClear, 10s, mark)) << p->output();
  ASSERT_TRUE(p->wait_for("paused +0 - 1-3 of 3", 10s, mark)) << p->output();
  EXPECT_NE(selected_row(p->output(), mark).find("BRVO"), std::string::npos)
      << "back on the same row";
  ASSERT_TRUE(p->running()) << "Escape closed the page, it did not quit";

  p->send("q");
  EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
}

// A watched symbol below the tier minimum is admitted, belled and underlined; y copies the
// newest symbol with OSC 52; s mutes the bell.
TEST_F(AlertFocus, WatchCopyAndMute) {
  auto p = start(options_for("audio_alerts = true\nmin_tier = \"A\"\nwatch = [\"wtch\"]\n"));
  std::size_t mark = p->output().size();
  publish({evaluated("LOWC", 'C'), evaluated("WTCH", 'C')});
  ASSERT_TRUE(p->wait_for("1 alerts (standard) - q", 20s, mark)) << p->output();
  std::string since = p->output().substr(mark);
  EXPECT_EQ(since.find("LOWC"), std::string::npos) << "below the tier minimum, not watched";
  EXPECT_NE(since.find("\x1b[4m\x1b[2mWTCH"), std::string::npos) << "underlined\n" << since;
  EXPECT_NE(since.find('\a'), std::string::npos) << "a watched alert rings the bell";

  mark = p->output().size();
  p->send("y");
  ASSERT_TRUE(p->wait_for("copied WTCH", 10s, mark)) << p->output();
  EXPECT_NE(p->output().find("\x1b]52;c;V1RDSA==\a", mark), std::string::npos)
      << "the base64 of WTCH";
  ASSERT_TRUE(p->wait_for("1 alerts (standard) - q", 10s, p->output().size()))
      << "the notice goes after two seconds";

  mark = p->output().size();
  p->send("s");
  ASSERT_TRUE(p->wait_for("muted", 10s, mark)) << p->output();
  mark = p->output().size();
  publish({evaluated("TOPA", 'A')});
  ASSERT_TRUE(p->wait_for("TOPA", 20s, mark)) << p->output();
  ASSERT_TRUE(p->wait_for("2 alerts (standard)", 20s, mark)) << p->output();
  EXPECT_EQ(p->output().find('\a', mark), std::string::npos) << "muted: no bell";

  p->send("q");
  EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
}

// In kitty the notifications are OSC 99, one at once and the rest summed up five seconds later.
TEST_F(AlertFocus, NotificationsComeAtMostOnceInFiveSeconds) {
  auto options = options_for("audio_alerts = false\nnotify = \"on\"\n");
  options.set_env = {{"TERM", "xterm-kitty"}};
  auto p = start(options);
  const std::size_t mark = p->output().size();
  const auto published = std::chrono::steady_clock::now();
  publish(
      {evaluated("NTA", 'A'), evaluated("NTB", 'A'), evaluated("NTC", 'A'), evaluated("NTL", 'C')});
  ASSERT_TRUE(p->wait_for("4 alerts (standard)", 20s, mark)) << p->output();
  ASSERT_TRUE(p->wait_for("\x1b]99;;Kestrune: NTA hod break $12.50 A\x1b\\", 10s, mark))
      << p->output();
  const std::string summary = "\x1b]99;;Kestrune: 2 alerts: NTB, NTC\x1b\\";
  if (std::chrono::steady_clock::now() - published < 4s) {
    EXPECT_EQ(p->output().find(summary, mark), std::string::npos) << "not before five seconds";
  }
  ASSERT_TRUE(p->wait_for(summary, 15s, mark)) << p->output();
  EXPECT_GE(std::chrono::steady_clock::now() - published, 5s);
  const std::string since = p->output().substr(mark);
  std::size_t count = 0;
  for (auto at = since.find("\x1b]99;"); at != std::string::npos;
       at = since.find("\x1b]99;", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << "tier C raises none\n" << since;
  p->send("q");
  EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
}

// The window title follows the alerts and the one found is restored on every way out.
TEST_F(AlertFocus, TheTitleIsRestoredOnQuitOnSigtermAndAfterAFailedStart) {
  constexpr std::string_view kSave = "\x1b[22;0t", kRestore = "\x1b[23;0t";
  const std::string display = "audio_alerts = false\ntitle = true\n";
  {
    SCOPED_TRACE("quit");
    auto p = start(options_for(display));
    EXPECT_NE(p->output().find(std::string(kSave) + "\x1b]2;Kestrune - 0 alerts\a"),
              std::string::npos);
    publish({evaluated("TTLA", 'A'), evaluated("TTLB", 'B')});
    ASSERT_TRUE(p->wait_for("\x1b]2;Kestrune - 2 alerts - TTLA ", 20s)) << p->output();
    p->send("q");
    EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
    EXPECT_TRUE(p->output().ends_with(kRestore)) << p->output();
  }
  {
    SCOPED_TRACE("SIGTERM");
    auto p = start(options_for(display));
    ::kill(p->pid(), SIGTERM);
    EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
    EXPECT_TRUE(p->output().ends_with(kRestore)) << p->output();
  }
  {
    SCOPED_TRACE("a failed start");
    const std::string url = fmt::format("amqp://guest:N0tThis@localhost:5672/{}", vhost_.name());
    PtyProcess p(KESTRUNE_BINARY, options_for(display, url));
    EXPECT_EQ(p.wait_exit(30s), 1) << p.output();
    const auto saved = p.output().find(kSave);
    ASSERT_NE(saved, std::string::npos) << p.output();
    EXPECT_NE(p.output().find(kRestore, saved), std::string::npos) << p.output();
  }
}

}  // namespace
}  // namespace kestrune_test
