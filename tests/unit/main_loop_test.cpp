/*
 * Runs the terminal main loop against pipes standing in for keyboard and screen, then checks the
 * event application functions directly. In the loop tests, events go in through the channel and
 * key bytes through one pipe, while a driver acts once a condition holds. Results are read from
 * the display's rows, the shutdown signal and the bytes in the screen pipe. Frames are recognised
 * by their cursor-up sequence, so a change to how a frame starts breaks the counting here. The
 * later tests call the apply functions without a loop and compare state and pending output.
 */
#include "main_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "display_output.hpp"
#include "run_task.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune_core::AlertRow;
using kestrune_core::ConsumerEvent;
using kestrune_core::QualityTier;
using kestrune_test::take_output;

// Fields other than symbol and tier keep their defaults. Tier A is the default because it is the
// tier that rings in the bell tests.
AlertRow row(std::string symbol, QualityTier tier = QualityTier::A) {
  AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  return r;
}

// The articles are filled in even when has_news is false, so code that ignored the flag would
// still find a headline to show and fail the test.
kestrune_core::NewsContext breaking(std::string symbol, bool has_news = true) {
  kestrune_core::NewsContext news;
  news.symbol = std::move(symbol);
  news.has_breaking_news = has_news;
  news.keywords = {"FDA"};
  news.news_sentiment = 0.9F;
  kestrune_core::NewsContextArticle article;
  article.headline = "First headline";
  article.article_time = *kestrune_core::parse_rfc3339("2024-03-05T12:30:00.25Z");
  // Both entries are copies with the same time and differ only in the headline set next, so a test
  // that expects "First headline" shows which of the two was taken.
  news.articles = {article, article};
  news.articles[1].headline = "Second headline";
  return news;
}

// Everything the loop runs against: a real channel and signal, a pipe as the keyboard, and a
// pipe as the screen, read as the test looks at it.
struct Harness {
  Harness() {
    EXPECT_EQ(::pipe(keys), 0);
    // The read end is made non-blocking next, so screen_text can drain the pipe and return when it
    // is empty. The two ends of a pipe have separate status flags, so the write end given to the
    // loop is not changed by this.
    EXPECT_EQ(::pipe(screen), 0);
    ::fcntl(screen[0], F_SETFL, O_NONBLOCK);
    // With bells off the loop leaves events in the channel until a frame is due. Tests that need
    // bells replace the display before calling run.
    DisplaySettings s;
    s.audio_alerts = false;
    display.emplace(s);
  }
  ~Harness() {
    ::close(keys[0]);
    // The number is -1 once close_keyboard has run. Closing it a second time could hit a
    // descriptor that has been reused since.
    if (keys[1] >= 0) ::close(keys[1]);
    ::close(screen[0]);
    ::close(screen[1]);
  }

  // The few bytes the tests type fit easily in an empty pipe, so this write does not block. A
  // failed assertion leaves only this function, not the calling test.
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // This is the only write end, so once it is closed the reader gets the bytes still queued and
  // then end of file.
  void close_keyboard() {
    ::close(keys[1]);
    keys[1] = -1;
  }
  // FIONREAD gives the bytes still unread in the pipe. A failing ioctl counts as not consumed, so
  // a broken descriptor cannot pass for an idle keyboard.
  bool keys_consumed() const {
    int pending = 0;
    return ::ioctl(keys[0], FIONREAD, &pending) == 0 && pending == 0;
  }
  // Everything written to the screen so far.
  const std::string& screen_text() {
    char buffer[64 * 1024];
    // Stops at end of file or at the error an empty non-blocking pipe gives. Bytes can be read
    // from a pipe only once, so they are gathered in screen_seen. Draining also makes room for the
    // loop to write more.
    for (ssize_t n; (n = ::read(screen[0], buffer, sizeof buffer)) > 0;) {
      screen_seen.append(buffer, static_cast<std::size_t>(n));
    }
    return screen_seen;
  }
  // Counts the sequences that move the cursor up ten lines, one for each frame. The whole text
  // gathered so far is searched again on each call, so the result is a total and not the number of
  // new frames.
  std::size_t frames_drawn() {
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
          // The driver shares the io_context with the loop and sleeps between checks, so the loop
          // gets to run while the condition is still false.
          asio::steady_timer poll(co_await asio::this_coro::executor);
          for (int i = 0; i < 10000 && !ready(); ++i) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          // After a timeout the driver still runs, because in most tests it is what makes the loop
          // end. Returning early would leave run waiting for ever.
          EXPECT_TRUE(ready()) << "the loop never got there";
          driver();
        },
        asio::detached);
    // The loop gets the read end of the keyboard and the write end of the screen; the test keeps
    // the opposite ends.
    MainLoopOptions options{keys[0], update_interval, screen[1]};
    options.frame_interval = frame_interval;
    options.stop_requested = stop_requested;
    kestrune_test::run_task(io, run_main_loop(*display, channel.receiver, signal.sender, options));
  }

  // Short enough that frames keep coming without any event. The outside-stop test needs this for
  // its second frame, since it sends nothing.
  std::chrono::milliseconds update_interval{5};
  // None by default: each change is drawn as soon as the screen takes it.
  std::chrono::nanoseconds frame_interval{0};
  // -1 marks an end that is not open, which the destructor checks for the keyboard's write end.
  int keys[2] = {-1, -1};
  int screen[2] = {-1, -1};
  std::string screen_seen;
  // Optional so that a test can put in a display with other settings before the loop starts.
  std::optional<AlertDisplay> display;
  quorvel_common::EventChannel<ConsumerEvent> channel =
      quorvel_common::make_event_channel<ConsumerEvent>();
  quorvel_common::ShutdownSignal signal = quorvel_common::make_shutdown_signal();
  quorvel_common::ShutdownReceiver stop_requested;  // none: nothing from outside
};

// Nine events leave four rows, newest first: the later ABC, EVAL, LOW and the earlier ABC. The
// connection, error and news events add none, and the default settings admit the tier C row.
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

  // The sender stays open, so a receiver that is not ready means an empty channel and not its end:
  // all nine events have been taken before a key is typed.
  h.run([&] { return !h.channel.receiver.ready(); },
        [&] {
          // An arrow key starts with the same byte as Escape, so the loop has to recognise the
          // whole sequence and not quit on its first byte. The x is an ordinary key without
          // effect.
          h.type("\x1b[Ax");
          h.type("q");
        });

  EXPECT_TRUE(h.signal.sender.value());
  ASSERT_EQ(h.display->rows().size(), 4u);
  EXPECT_EQ(h.display->rows()[0].symbol, "ABC");
  EXPECT_EQ(h.display->rows()[1].symbol, "EVAL");
  EXPECT_EQ(h.display->rows()[2].symbol, "LOW");
  EXPECT_EQ(h.display->rows()[3].symbol, "ABC");
  // Rows 0 and 3 share the symbol ABC, and one news event has to reach both. The input time ending
  // in .25Z comes back with three decimals and a numeric offset.
  for (std::size_t i : {0u, 3u}) {
    const auto r = h.display->rows().news(i);
    EXPECT_TRUE(r.has_breaking_news);
    EXPECT_EQ(r.headline, "First headline");
    EXPECT_EQ(r.latest_news_ts, "2024-03-05T12:30:00.250+00:00");
    EXPECT_EQ(r.sentiment, 0.9F);
  }
  EXPECT_FALSE(h.display->rows().news(1).has_breaking_news)
      << "news without the flag changes nothing";
  // The error and the final Disconnected both lead to this state. The text is searched in
  // everything drawn, so it may be in any frame.
  EXPECT_NE(h.screen_text().find(" - 4 alerts (standard) - \x1b[0m\x1b[91mdisconnected"),
            std::string::npos)
      << "a frame shows the state after every event";
}

// Frames come at most once per interval. With bells on, the events that come meanwhile are
// applied at once and their bells rung while the frame waits; with bells off they wait in the
// channel.
TEST(MainLoop, EventsMeanwhileAreAppliedAndRungAtOnceAndDrawnInTheNextFrame) {
  {
    Harness h;  // bells off
    // An hour puts the second frame out of reach, so whatever happens after the first is seen
    // without a redraw.
    h.frame_interval = std::chrono::hours(1);
    // Waiting for the first frame matters: events sent earlier could be part of it and would prove
    // nothing about the time between frames.
    h.run([&] { return h.frames_drawn() >= 1; },
          [&] {
            for (const char* symbol : {"ONE", "TWO"})
              h.channel.sender.send(ConsumerEvent::Row{row(symbol)});
            // The q has to work while events are waiting, since with the frame an hour away
            // nothing will take them from the channel.
            h.type("q");
          });
    EXPECT_EQ(h.frames_drawn(), 1u);
    EXPECT_TRUE(h.display->rows().empty());
    EXPECT_TRUE(h.channel.receiver.ready()) << "the events wait for a frame that is not due";
  }
  {
    Harness h;
    DisplaySettings s;
    s.audio_alerts = true;
    h.display.emplace(s);
    h.frame_interval = std::chrono::hours(1);
    h.run([&] { return h.frames_drawn() >= 1; },
          [&] {
            for (const char* symbol : {"ONE", "TWO"})
              h.channel.sender.send(ConsumerEvent::Row{row(symbol)});
            // Closing the channel ends the loop only after the queued rows are taken, so both are
            // applied without a q.
            h.channel.sender.release();
          });
    EXPECT_EQ(h.frames_drawn(), 1u);
    EXPECT_EQ(h.display->rows().size(), 2u);
    // The rows changed after the only frame, so the display still holds output that was not
    // written when the loop ended.
    EXPECT_TRUE(h.display->has_output()) << "the frame is owed";
    const std::string out = h.screen_text();
    // Two tier A rows give two bells. Being the very last bytes, they cannot have come before the
    // frame. The frame seen earlier makes the text long enough for the subtraction.
    EXPECT_EQ(out.substr(out.size() - 2), "\a\a") << "the bells came after the first frame";
  }
  {
    // No refresh: only the frame coming due draws the events after the first.
    Harness h;
    // A frame can be due 20 ms after the last one, while the periodic refresh is an hour away and
    // cannot be what draws the later rows.
    h.frame_interval = std::chrono::milliseconds(20);
    h.update_interval = std::chrono::hours(1);
    for (const char* symbol : {"ONE", "TWO", "THREE"})
      h.channel.sender.send(ConsumerEvent::Row{row(symbol)});
    h.run([&] { return h.screen_text().find("THREE") != std::string::npos; },
          [&] { h.channel.sender.release(); });
    EXPECT_EQ(h.display->rows().size(), 3u);
    EXPECT_NE(h.screen_text().find(" - 3 alerts (standard) - "), std::string::npos);
  }
}

TEST(MainLoop, ClosedChannelEndsTheLoopWithoutSettingTheSignal) {
  Harness h;
  h.channel.sender.send(ConsumerEvent::Row{row("ONE")});
  h.type("\x1b[A\x1b[1;1:3q\x1b[B");  // an arrow, a released q, another arrow: none quits
  // Both conditions are needed. If the channel closed before the keys were read, the loop could
  // end without looking at them and the test would pass for the wrong reason.
  h.run([&] { return h.keys_consumed() && !h.channel.receiver.ready(); },
        [&] { h.channel.sender.release(); });
  EXPECT_FALSE(h.signal.sender.value());
  EXPECT_EQ(h.display->rows().size(), 1u);
}

TEST(MainLoop, EndOfKeyboardInputEndsTheLoopAndSetsTheSignal) {
  // A hung-up terminal or closed input: nobody is left to watch, whatever the channel does.
  Harness h;
  h.type("x");
  h.close_keyboard();
  // The end of input is already in the pipe when the loop starts, and the driver does nothing. The
  // channel stays open, so only the keyboard can end the loop.
  h.run([] { return true; }, [] {});
  EXPECT_TRUE(h.signal.sender.value());
  // The x typed before the close is still read; end of file comes after the queued bytes.
  EXPECT_TRUE(h.keys_consumed());
}

TEST(MainLoop, AStopAskedFromOutsideEndsTheLoop) {
  Harness h;
  auto outside = quorvel_common::make_shutdown_signal();
  h.stop_requested = outside.receiver;
  // A second frame shows that the loop keeps going while the outside signal is connected but not
  // set.
  h.run([&] { return h.frames_drawn() >= 2; }, [&] { outside.sender.set(); });
  EXPECT_TRUE(outside.sender.value());
  EXPECT_FALSE(h.signal.sender.value());  // the loop's own signal is the caller's to set
}

TEST(MainLoop, CtrlCAndEscapeQuit) {
  // A fresh harness for each key, because a quit leaves the signal set and the next key would then
  // prove nothing. A lone Escape quits, unlike the one that begins an arrow sequence.
  for (std::string_view key : {"\x03", "\x1b", "Q"}) {
    Harness h;
    h.run([] { return true; }, [&] { h.type(key); });
    // Printed as a number because two of the keys are control characters.
    EXPECT_TRUE(h.signal.sender.value()) << int(key[0]);
  }
}

TEST(MainLoop, StartsConnectingAndFollowsConnectionEvents) {
  Harness h;
  h.run([&] { return h.frames_drawn() >= 1; },
        [&] {
          // Checked inside the driver, before any event is sent, because the state after the loop
          // is already a later one.
          EXPECT_EQ(h.display->source_state(), SourceState::Connecting);
          EXPECT_NE(h.screen_text().find(" - 0 alerts (standard) - \x1b[0m\x1b[93mconnecting"),
                    std::string::npos);
          h.channel.sender.send(ConsumerEvent::Connected{});
          h.channel.sender.release();
        });
  EXPECT_EQ(h.display->source_state(), SourceState::Live);
  // A live source has no state text: the key help follows the alert count directly.
  EXPECT_NE(h.screen_text().find(" - 0 alerts (standard) - q "), std::string::npos);
}

// A screen that takes nothing more while events keep coming: the loop never waits for the
// screen, so it still sees the q and ends.
TEST(MainLoop, QuitsInAFloodWhileTheScreenTakesNothing) {
  // The run helper is not used here. Its driver shares the loop's io_context, so it could not act
  // if the loop blocked on the screen. Typing and rescue therefore have a thread of their own.
  Harness h;
  std::atomic<bool> flooding = true;
  // The thread holds its own copy of the sender, so the channel stays open for as long as the
  // flood lasts.
  std::thread feed([&flooding, tx = h.channel.sender] {
    while (flooding) {
      for (int i = 0; i < 100; ++i) tx.send(ConsumerEvent::Row{row("FLOOD")});
      std::this_thread::sleep_for(1ms);
    }
  });
  // Nobody reads the screen: the q comes once its pipe is full (no page free for a frame).
  const auto screen_full = [&] {
    // With a timeout of zero, poll returns at once, and 0 means that the pipe is not writable now.
    pollfd p{h.screen[1], POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  // Plain bools are enough for filled and rescued: the user thread alone touches them until it is
  // joined. The atomic flags are shared while both threads run.
  bool filled = false;
  std::atomic<bool> ended = false;
  bool rescued = false;  // the loop did not end within 10 s of the q: the screen was read
  std::thread user([&] {
    for (int i = 0; i < 10000 && !filled; ++i) {
      filled = screen_full();
      std::this_thread::sleep_for(1ms);
    }
    h.type("q");
    for (int i = 0; i < 10000 && !ended; ++i) std::this_thread::sleep_for(1ms);
    // Reading makes room for a loop stuck on the screen, so the test fails instead of hanging. The
    // read end does not block, so ended is checked again even when there is nothing to read.
    char buffer[4096];
    while (!ended) rescued = ::read(h.screen[0], buffer, sizeof buffer) > 0 || rescued;
  });
  asio::io_context io;
  kestrune_test::run_task(io, run_main_loop(*h.display, h.channel.receiver, h.signal.sender,
                                            {h.keys[0], 5ms, h.screen[1]}));
  // Both flags have to be set before the joins, since each thread loops until it sees its own.
  ended = true;
  flooding = false;
  feed.join();
  user.join();
  EXPECT_TRUE(filled) << "the screen never filled";
  EXPECT_FALSE(rescued) << "the loop waited for the screen";
  EXPECT_TRUE(h.signal.sender.value());
  EXPECT_FALSE(h.display->rows().empty());
}

// Each step changes the state, starting from the initial one, and an error has the same effect as
// a disconnect. Taking the output at each step leaves nothing pending, so the last check sees only
// the repeated Connected.
TEST(ApplyEvent, ConnectionEventsSetTheSourceStateAndRedrawOnChange) {
  AlertDisplay display({});
  const std::pair<ConsumerEvent, SourceState> steps[] = {
      {ConsumerEvent::Disconnected{}, SourceState::Disconnected},
      {ConsumerEvent::Connected{}, SourceState::Live},
      {ConsumerEvent::Error{"gone"}, SourceState::Disconnected},
      {ConsumerEvent::Connected{}, SourceState::Live},
  };
  for (const auto& [event, state] : steps) {
    apply_event(display, event);
    EXPECT_EQ(display.source_state(), state);
    EXPECT_NE(take_output(display), "") << "a change redraws";
  }
  apply_event(display, ConsumerEvent::Connected{});
  EXPECT_FALSE(display.has_output()) << "no change, no redraw";
}

// Rows of every tier, news and connection events, for a display that admits tiers A and B,
// keeps three rows and rings for tier A: what one batch leaves must be what one event at a time
// leaves.
TEST(ApplyWaitingEvents, OneBatchLeavesTheFrameAndBellsOfEventByEventDrawing) {
  DisplaySettings s;
  s.min_tier = QualityTier::B;
  s.max_alerts = 3;
  // A fixed clock makes frames built at different moments equal byte for byte.
  const auto clock = [] { return kestrune_core::LocalDateTime{}; };
  // Five of the seven rows pass the tier filter but three are kept, so the batch has to filter and
  // drop rows as well as add them.
  const std::vector<ConsumerEvent> events = {
      ConsumerEvent::Row{row("ONE")},
      ConsumerEvent::Connected{},
      ConsumerEvent::Row{row("LOW", QualityTier::C)},
      ConsumerEvent::Row{row("TWO", QualityTier::B)},
      ConsumerEvent::News{breaking("ONE")},
      ConsumerEvent::Row{row("THREE")},
      ConsumerEvent::Row{row("FOUR", QualityTier::B)},
      ConsumerEvent::News{breaking("TWO", false)},
      ConsumerEvent::Row{row("FIVE")},
      ConsumerEvent::Disconnected{},
      ConsumerEvent::Row{row("LOWER", QualityTier::C)},
  };
  // Bells count rows admitted, not rows kept. TWO and FOUR are admitted too but are tier B and
  // stay silent.
  const std::size_t tier_a_admitted = 3;  // ONE, THREE, FIVE

  AlertDisplay one_by_one(s, clock);
  std::string drawn;
  for (const auto& event : events) {
    apply_event(one_by_one, event);
    drawn += take_output(one_by_one);
  }

  AlertDisplay batched(s, clock);
  auto channel = quorvel_common::make_event_channel<ConsumerEvent>();
  for (const auto& event : events) channel.sender.send(event);
  // The count includes events that leave no row, such as the two tier C rows, so all eleven are
  // reported.
  EXPECT_EQ(apply_waiting_events(batched, channel.receiver, {}), events.size());
  const std::string batch_drawn = take_output(batched);

  const auto frames = [](const std::string& out) {
    std::size_t n = 0;
    for (auto at = out.find("\x1b[10A"); at != std::string::npos; at = out.find("\x1b[10A", at + 1))
      ++n;
    return n;
  };
  const auto last_frame = [](const std::string& out) { return out.substr(out.rfind("\x1b[10A")); };
  EXPECT_EQ(frames(batch_drawn), 1u);
  EXPECT_EQ(last_frame(batch_drawn), last_frame(drawn));
  // Comparing with a freshly built frame shows that the last drawing is complete and not merely
  // the same in both runs.
  EXPECT_EQ(last_frame(batch_drawn), build_frame(one_by_one, clock()));
  EXPECT_EQ(std::ranges::count(batch_drawn, '\a'), tier_a_admitted);
  EXPECT_EQ(std::ranges::count(drawn, '\a'), tier_a_admitted);
  // The index of the first byte that is not a bell equals the number of bells only if all three
  // stand before the frame.
  EXPECT_EQ(batch_drawn.find_first_not_of('\a'), tier_a_admitted) << "the bells come first";
}

// The calls take 1000, 1000, 1 and 499 events, which adds up to the 2500 sent, so no event is lost
// or counted twice at a batch boundary.
TEST(ApplyWaitingEvents, StopsAtTheBatchBoundsButAppliesOneAtLeast) {
  AlertDisplay display({});
  auto channel = quorvel_common::make_event_channel<ConsumerEvent>();
  for (int i = 0; i < 2500; ++i) channel.sender.send(ConsumerEvent::Connected{});
  const EventBatch by_count{1000, std::chrono::hours(1)};
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, by_count), 1000u);
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, by_count), 1000u);
  // No time at all still lets one event through. Without that, a loop with a spent time budget
  // would never get on.
  const EventBatch no_time{1000, std::chrono::microseconds(0)};
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, no_time), 1u);
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, by_count), 499u);
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, by_count), 0u);
  // A closed channel gives 0 just as an empty one does, so a caller cannot tell them apart by the
  // count.
  channel.sender.release();
  EXPECT_EQ(apply_waiting_events(display, channel.receiver, by_count), 0u) << "closed";
}

TEST(ApplyNews, ArticlesOrTheFixedHeadline) {
  AlertDisplay display({});
  display.add_alert(row("ABC"));
  auto news = breaking("ABC");
  // The flag stays true, so this is still breaking news, only without articles or sentiment.
  // Applied second, it replaces the headline and clears the time but leaves the earlier sentiment.
  news.articles.clear();
  news.news_sentiment.reset();
  apply_news(display, breaking("ABC"));
  apply_news(display, news);
  const auto r = display.rows().news(0);
  EXPECT_EQ(r.headline, "Breaking news available");
  EXPECT_EQ(r.latest_news_ts, std::nullopt);
  EXPECT_EQ(r.sentiment, 0.9F) << "kept from the first news";
}

}  // namespace
}  // namespace kestrune
