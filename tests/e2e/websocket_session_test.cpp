// The built program in a terminal against the built alert server: `kestrune` shows what
// `kestrune-feed ws` sends. The feed is deterministic for a seed, so the rows the screen must
// show are worked out here from the same alert sequence.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../integration/feed_process.hpp"
#include "feed_documents.hpp"
#include "model/server_message.hpp"
#include "pty_process.hpp"
#include "test_files.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using kestrune_core::QualityTier;
using kestrune_core::ws_consumer::AlertMessage;
using kestrune_core::ws_consumer::NewsContextMessage;
using kestrune_core::ws_consumer::read_server_message;

constexpr std::string_view API_KEY = "e2e-KEY-5f3a9c";
constexpr std::uint64_t SEED = 11;
constexpr std::uint64_t COUNT = 9;
constexpr std::uint64_t NEWS_EVERY = 3;
constexpr const char* LOG_PATH = "/tmp/kestrune.log";

// What the screen must show for one alert of the feed.
struct ExpectedRow {
  std::string symbol;
  QualityTier tier;
  std::string cells;  // symbol cell, its reset, price and move: "AAPL  \e[0m   $5.00   +1.50% "
};

// What the feed sends a client: its alerts in order, and the headlines of the breaking news
// about them.
struct ExpectedFeed {
  std::vector<ExpectedRow> rows;
  std::vector<std::string> breaking_headlines;

  std::size_t count(QualityTier tier) const {
    return static_cast<std::size_t>(
        std::ranges::count(rows, tier, [](const ExpectedRow& r) { return r.tier; }));
  }
};

// The feed's documents, read back with the program's own reader of server messages.
ExpectedFeed expected_feed() {
  ExpectedFeed feed;
  simdjson::dom::parser parser;
  const kestrune_feed::Instant at{};
  for (std::uint64_t i = 0; i < COUNT; ++i) {
    auto alert = read_server_message(
        kestrune_feed::alert_message(kestrune_feed::make_scenario(SEED, i, at)), parser);
    if (!alert || !std::holds_alternative<AlertMessage>(*alert)) {
      ADD_FAILURE() << "the feed's alert " << i << " is unreadable";
      continue;
    }
    const auto& row = std::get<AlertMessage>(*alert).row;
    // Main line cells: symbol padded to 6 and its colour reset, price and move right-aligned in 8.
    feed.rows.push_back(
        {row.symbol, row.tier,
         fmt::format("{:<6}\x1b[0m {:>8} {:>8} ", row.symbol, fmt::format("${:.2f}", row.price),
                     fmt::format("{:+.2f}%", row.move_percent))});
    if (row.has_breaking_news && row.news_headline)
      feed.breaking_headlines.push_back(*row.news_headline);

    const auto plan = kestrune_feed::news_after(SEED, i, NEWS_EVERY);
    if (!plan || !plan->breaking) continue;
    const auto about = kestrune_feed::symbol_of(SEED, plan->about_index);
    auto news = read_server_message(
        kestrune_feed::news_message(kestrune_feed::news_context(SEED, i, about, true, at)), parser);
    if (!news || !std::holds_alternative<NewsContextMessage>(*news)) {
      ADD_FAILURE() << "the feed's news after alert " << i << " is unreadable";
      continue;
    }
    const auto& context = std::get<NewsContextMessage>(*news).context;
    feed.breaking_headlines.push_back(context.articles.empty() ? "Breaking news available"
                                                               : context.articles.front().headline);
  }
  return feed;
}

// `kestrune-feed ws` on a free port with an API key, and a working directory whose
// kestrune.toml points the program at it. Every alert fits on the screen at once.
class WebSocketSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-ws-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    start_feed();
  }

  // (Re)starts the feed; with `close_when_done` it closes each connection after its sequence.
  void start_feed(bool close_when_done = false) {
    std::vector<std::string> args;
    args.assign({"ws", "--port", "0", "--seed", std::to_string(SEED), "--rate", "50", "--count",
                 std::to_string(COUNT), "--news-every", std::to_string(NEWS_EVERY),
                 "--ping-interval", "0.2", "--api-key", std::string(API_KEY), "--quiet"});
    if (close_when_done) args.emplace_back("--close-when-done");
    feed_ = std::make_unique<FeedProcess>(std::move(args));
    port_ = feed_->port();
    ASSERT_NE(port_, 0) << feed_->stderr_text();
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[connection]\n"
        << fmt::format("websocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n", port_)
        << "[display]\nupdate_interval_ms = 50\naudio_alerts = true\n"
        << fmt::format("display_lines = {}\n", COUNT) << "display_mode = \"standard\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> args = {}) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "NO_COLOR"};
    options.set_env = {{"API_KEY", std::string(API_KEY)}};
    options.cwd = dir_.string();
    options.rows = 60;
    return options;
  }

  // The footer of a frame whose buffer holds `rows` rows.
  static std::string footer(std::size_t rows) {
    return fmt::format(" - {} alerts (standard) - q ", rows);
  }

  // The last whole frame on screen: from the last cursor-up over the area to its footer.
  static std::string last_frame(const std::string& screen) {
    const std::string up = fmt::format("\x1b[{}A", COUNT * 2 + 4);
    const auto end = screen.rfind("┘");
    const auto start = end == std::string::npos ? end : screen.rfind(up, end);
    return start == std::string::npos ? std::string() : screen.substr(start, end - start);
  }

  std::filesystem::path dir_;
  std::unique_ptr<FeedProcess> feed_;
  unsigned short port_ = 0;
  const ExpectedFeed expected_ = expected_feed();
};

TEST_F(WebSocketSession, ShowsEveryAlertNewestFirstMarksNewsRingsForTierAAndQuits) {
  ASSERT_EQ(expected_.rows.size(), COUNT);
  // The seed must give a run worth checking: bells and silence, and breaking news.
  ASSERT_GT(expected_.count(QualityTier::A), 0u);
  ASSERT_LT(expected_.count(QualityTier::A), COUNT);
  ASSERT_FALSE(expected_.breaking_headlines.empty());

  const std::uintmax_t log_start = file_size_or_zero(LOG_PATH);
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(footer(COUNT), 15s)) << p.output();
  // A later frame, drawn after the news that follows the last alert.
  const std::size_t full = p.output().size();
  ASSERT_TRUE(p.wait_for(footer(COUNT), 5s, full + 1)) << p.output().substr(full);

  const std::string screen = p.output();
  EXPECT_NE(screen.find("Connection: WebSocket (ws://127.0.0.1:" + std::to_string(port_) +
                        "/api/ws/alerts (with auth))"),
            std::string::npos)
      << screen.substr(0, 600);
  EXPECT_EQ(screen.find(API_KEY), std::string::npos) << "the API key reached the screen";

  const std::string frame = last_frame(screen);
  ASSERT_FALSE(frame.empty()) << screen;
  std::size_t previous = std::string::npos;  // rows are drawn newest first
  for (const auto& row : expected_.rows) {
    const auto at = frame.find(row.cells);
    ASSERT_NE(at, std::string::npos) << "row of " << row.symbol << " not shown: " << row.cells;
    if (previous != std::string::npos) {
      EXPECT_LT(at, previous) << row.symbol;
    }
    previous = at;
  }
  // The last breaking news marks its symbol's rows: its headline is on their news line.
  const std::string& headline = expected_.breaking_headlines.back();
  EXPECT_NE(frame.find(">> " + headline.substr(0, 79)), std::string::npos) << frame;

  EXPECT_EQ(std::ranges::count(screen, '\x07'),
            static_cast<std::ptrdiff_t>(expected_.count(QualityTier::A)))
      << "one bell per tier A alert";

  const std::size_t before_quit = p.output().size();
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output().substr(before_quit);
  EXPECT_NE(p.output().find("Kestrune stopped", before_quit), std::string::npos);

  // What this run added to the log: the connection is there, the key is not.
  const std::string log = file_text(LOG_PATH).substr(log_start);
  EXPECT_NE(
      log.find(fmt::format("Connecting to WebSocket: ws://127.0.0.1:{}/api/ws/alerts", port_)),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(API_KEY), std::string::npos) << "the API key reached the log";
}

TEST_F(WebSocketSession, TierOptionShowsOnlyTierAAlerts) {
  const std::size_t tier_a = expected_.count(QualityTier::A);
  ASSERT_GT(tier_a, 0u);
  ASSERT_LT(tier_a, COUNT);

  start_feed(/*close_when_done=*/true);
  PtyProcess p(KESTRUNE_BINARY, options({"--tier", "A"}));
  ASSERT_TRUE(p.wait_for(footer(tier_a), 15s)) << p.output();
  // The feed closes the connection once it has sent its whole sequence, and the footer then
  // tells the source is disconnected: by then every alert has been applied.
  ASSERT_TRUE(p.wait_for("disconnected", 15s)) << p.output();

  const std::string screen = p.output();
  EXPECT_EQ(screen.find(footer(tier_a + 1)), std::string::npos) << "a lower tier was admitted";
  const std::string frame = last_frame(screen);
  for (const auto& row : expected_.rows) {
    const bool shown = frame.find(row.cells) != std::string::npos;
    EXPECT_EQ(shown, row.tier == QualityTier::A) << row.symbol << ": " << row.cells;
  }
  EXPECT_EQ(std::ranges::count(screen, '\x07'), static_cast<std::ptrdiff_t>(tier_a));

  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
}

}  // namespace
}  // namespace kestrune_test
