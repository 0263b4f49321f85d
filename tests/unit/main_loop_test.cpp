#include "main_loop.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "run_task.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune_core::AlertRow;
using kestrune_core::ConsumerEvent;
using kestrune_core::QualityTier;

AlertRow row(std::string symbol, QualityTier tier = QualityTier::A) {
  AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  return r;
}

kestrune_core::NewsContext breaking(std::string symbol, bool has_news = true) {
  kestrune_core::NewsContext news;
  news.symbol = std::move(symbol);
  news.has_breaking_news = has_news;
  news.keywords = {"FDA"};
  news.news_sentiment = 0.9F;
  kestrune_core::NewsContextArticle article;
  article.headline = "First headline";
  article.article_time = *kestrune_core::parse_rfc3339("2024-03-05T12:30:00.25Z");
  news.articles = {article, article};
  news.articles[1].headline = "Second headline";
  return news;
}

// Everything the loop runs against: a real channel and signal, a pipe as the keyboard, and a
// display drawing into an in-memory file.
struct Harness {
  Harness() {
    EXPECT_EQ(::pipe(keys), 0);
    DisplaySettings s;
    s.audio_alerts = false;
    display.emplace(s, screen, [] { return kestrune_core::local_now(); });
  }
  ~Harness() {
    ::close(keys[0]);
    if (keys[1] >= 0) ::close(keys[1]);
    ::close(screen);
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_keyboard() {
    ::close(keys[1]);
    keys[1] = -1;
  }
  bool keys_consumed() const {
    int pending = 0;
    return ::ioctl(keys[0], FIONREAD, &pending) == 0 && pending == 0;
  }
  std::string screen_text() const {
    struct stat st {};
    ::fstat(screen, &st);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    ::pread(screen, out.data(), out.size(), 0);
    return out;
  }
  std::size_t frames_drawn() const {
    const std::string out = screen_text();
    std::size_t n = 0;
    for (auto at = out.find("\x1b[10A"); at != std::string::npos; at = out.find("\x1b[10A", at + 1))
      ++n;
    return n;
  }

  // Runs the loop, and beside it `driver`, which acts once `ready` holds (checked every
  // millisecond, for at most ten seconds).
  void run(std::function<bool()> ready, std::function<void()> driver) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer poll(co_await asio::this_coro::executor);
          for (int i = 0; i < 10000 && !ready(); ++i) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          EXPECT_TRUE(ready()) << "the loop never got there";
          driver();
        },
        asio::detached);
    kestrune_test::run_task(
        io, run_main_loop(*display, channel.receiver, signal.sender, {keys[0], 5ms}));
  }

  int keys[2] = {-1, -1};
  int screen = ::memfd_create("screen", 0);
  std::optional<AlertDisplay> display;
  kestrune_core::EventChannel<ConsumerEvent> channel =
      kestrune_core::make_event_channel<ConsumerEvent>();
  kestrune_core::ShutdownSignal signal = kestrune_core::make_shutdown_signal();
};

TEST(MainLoop, HandlesEveryEventThenQuitsOnQAndSetsTheSignal) {
  Harness h;
  auto& tx = h.channel.sender;
  kestrune_core::EvaluatedAlert evaluated;
  evaluated.enriched.base.symbol = "EVAL";
  evaluated.enriched.quality_tier = QualityTier::A;
  tx.send(ConsumerEvent::Row{row("ABC")});
  tx.send(ConsumerEvent::Connected{});
  tx.send(ConsumerEvent::Row{row("LOW", QualityTier::C)});
  tx.send(ConsumerEvent::Evaluated{evaluated});
  tx.send(ConsumerEvent::Row{row("ABC")});
  tx.send(ConsumerEvent::Error{"broker trouble"});
  tx.send(ConsumerEvent::News{breaking("ABC")});
  tx.send(ConsumerEvent::News{breaking("EVAL", false)});
  tx.send(ConsumerEvent::Disconnected{});

  h.run([&] { return !h.channel.receiver.ready(); },
        [&] {
          h.type("\x1b[Ax");
          h.type("q");
        });

  EXPECT_TRUE(h.signal.sender.value());
  ASSERT_EQ(h.display->rows().size(), 4u);
  EXPECT_EQ(h.display->rows()[0].symbol, "ABC");
  EXPECT_EQ(h.display->rows()[1].symbol, "EVAL");
  EXPECT_EQ(h.display->rows()[2].symbol, "LOW");
  EXPECT_EQ(h.display->rows()[3].symbol, "ABC");
  for (std::size_t i : {0u, 3u}) {
    const auto& r = h.display->rows()[i];
    EXPECT_TRUE(r.has_breaking_news);
    EXPECT_EQ(r.news_headline, "First headline");
    EXPECT_EQ(r.latest_news_ts, "2024-03-05T12:30:00.250+00:00");
    EXPECT_EQ(r.news_sentiment, 0.9F);
  }
  EXPECT_FALSE(h.display->rows()[1].has_breaking_news) << "news without the flag changes nothing";
  EXPECT_GE(h.frames_drawn(), 5u) << "four rows and one news, each redrawn, and timer ticks";
}

TEST(MainLoop, ClosedChannelEndsTheLoopWithoutSettingTheSignal) {
  Harness h;
  h.channel.sender.send(ConsumerEvent::Row{row("ONE")});
  h.type("\x1b[A\x1b[1;1:3q\x1b[B");  // an arrow, a released q, another arrow: none quits
  h.run([&] { return h.keys_consumed() && !h.channel.receiver.ready(); },
        [&] { h.channel.sender.release(); });
  EXPECT_FALSE(h.signal.sender.value());
  EXPECT_EQ(h.display->rows().size(), 1u);
}

TEST(MainLoop, EndOfKeyboardInputLeavesTheTimerRedrawing) {
  Harness h;
  h.close_keyboard();
  h.run([&] { return h.frames_drawn() >= 3; }, [&] { h.channel.sender.release(); });
  EXPECT_FALSE(h.signal.sender.value());
}

TEST(MainLoop, CtrlCAndEscapeQuit) {
  for (std::string_view key : {"\x03", "\x1b", "Q"}) {
    Harness h;
    h.run([] { return true; }, [&] { h.type(key); });
    EXPECT_TRUE(h.signal.sender.value()) << int(key[0]);
  }
}

TEST(MainLoop, StartsConnectingAndFollowsConnectionEvents) {
  Harness h;
  h.run([&] { return h.frames_drawn() >= 1; },
        [&] {
          EXPECT_EQ(h.display->source_state(), SourceState::Connecting);
          EXPECT_NE(h.screen_text().find(" - 0 alerts (standard) - \x1b[0m\x1b[93mconnecting"),
                    std::string::npos);
          h.channel.sender.send(ConsumerEvent::Connected{});
          h.channel.sender.release();
        });
  EXPECT_EQ(h.display->source_state(), SourceState::Live);
  EXPECT_NE(h.screen_text().find(" - 0 alerts (standard) - q "), std::string::npos);
}

TEST(ApplyEvent, ConnectionEventsSetTheSourceStateAndRedrawOnChange) {
  const int screen = ::memfd_create("screen", 0);
  AlertDisplay display({}, screen);
  const auto frames = [&] {
    struct stat st {};
    ::fstat(screen, &st);
    return st.st_size;
  };
  const std::pair<ConsumerEvent, SourceState> steps[] = {
      {ConsumerEvent::Disconnected{}, SourceState::Disconnected},
      {ConsumerEvent::Connected{}, SourceState::Live},
      {ConsumerEvent::Error{"gone"}, SourceState::Disconnected},
      {ConsumerEvent::Connected{}, SourceState::Live},
  };
  for (const auto& [event, state] : steps) {
    const auto before = frames();
    apply_event(display, event);
    EXPECT_EQ(display.source_state(), state);
    EXPECT_GT(frames(), before) << "a change redraws";
  }
  const auto before = frames();
  apply_event(display, ConsumerEvent::Connected{});
  EXPECT_EQ(frames(), before) << "no change, no redraw";
  ::close(screen);
}

TEST(ApplyNews, ArticlesOrTheFixedHeadline) {
  AlertDisplay display({}, -1);
  display.add_alert(row("ABC"));
  auto news = breaking("ABC");
  news.articles.clear();
  news.news_sentiment.reset();
  apply_news(display, breaking("ABC"));
  apply_news(display, news);
  const auto& r = display.rows()[0];
  EXPECT_EQ(r.news_headline, "Breaking news available");
  EXPECT_EQ(r.latest_news_ts, std::nullopt);
  EXPECT_EQ(r.news_sentiment, 0.9F) << "kept from the first news";
}

}  // namespace
}  // namespace kestrune
