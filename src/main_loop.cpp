#include "main_loop.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>
#include <type_traits>
#include <utility>

#include "async/periodic_timer.hpp"
#include "async/readiness_watch.hpp"
#include "model/alert_conversion.hpp"
#include "model/date_time.hpp"
#include "model/escaped_text.hpp"
#include "terminal/job_control.hpp"
#include "terminal/key_decoder.hpp"
#include "terminal/keyboard.hpp"
#include "terminal/resize_watch.hpp"
#include "terminal/screen_writer.hpp"
#include "terminal/terminal.hpp"
#include "view/terminal_signals.hpp"
#include "view/view_state.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune {
namespace {

using kestrune_core::ConsumerEvent;
using quorvel_common::PeriodicTimer;
using quorvel_common::ReadinessWatch;

// What one source's turn did: nothing (it was not ready), handled one item, or ended the loop.
enum class Turn { NothingReady, Handled, Stop };

// How long the footer says what was copied.
constexpr std::chrono::seconds kCopiedShown{2};

// Applies a key to the view and shows the changed view; true for a quit key. A copy sends the
// symbol to the clipboard and notes until when the footer says so.
bool apply_key(AlertDisplay& display, ViewState& view, const InputEvent& input,
               std::optional<SteadyTime>& copied_until) {
  const ViewChange change = apply_input(view, input, display);
  if (change == ViewChange::None || change == ViewChange::Quit) return change == ViewChange::Quit;
  if (change == ViewChange::Copy) {
    display.signal(clipboard_sequence(view.copied, display.settings().tmux));
    copied_until = std::chrono::steady_clock::now() + kCopiedShown;
  }
  display.set_view(view);
  if (change == ViewChange::RedrawAfresh) {
    display.redraw();
  } else {
    display.render();
  }
  return false;
}

}  // namespace

void apply_news(AlertDisplay& display, const kestrune_core::NewsContext& news) {
  if (!news.has_breaking_news) return;
  if (news.articles.empty()) {
    display.mark_breaking_news(news.symbol, "Breaking news available", std::nullopt, news.keywords,
                               news.news_sentiment);
    return;
  }
  const auto& first = news.articles.front();
  display.mark_breaking_news(news.symbol, first.headline,
                             kestrune_core::format_rfc3339(first.article_time), news.keywords,
                             news.news_sentiment);
}

void apply_event(AlertDisplay& display, ConsumerEvent event, FeedStatus* feed, SteadyTime now,
                 const ChangeWatch& record_change) {
  FeedStatus unused;
  FeedStatus& noted = feed != nullptr ? *feed : unused;
  // Noted with its delivery lag (live sources only: a replay's alerts are old by design) and
  // whether the tier minimum admitted it.
  const auto add = [&display, &noted, now](kestrune_core::AlertRow row) {
    std::optional<std::chrono::milliseconds> lag;
    if (noted.measure_lag) {
      const auto sent = std::chrono::time_point_cast<std::chrono::milliseconds>(
          row.timestamp.utc.seconds + std::chrono::nanoseconds{row.timestamp.utc.nanoseconds});
      lag = std::chrono::time_point_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now()) -
            sent;
    }
    const std::uint64_t admitted = display.admitted();
    display.add_alert(std::move(row));
    noted.on_alert(now, lag, display.admitted() != admitted);
  };
  // A change counts from the instant it carries (a replay's), else from the display's now: the
  // recorder and the display mark it at the same instant, so a replay shows the same gaps.
  const auto changed = [&record_change](kestrune_core::ConnectionChange change,
                                        const kestrune_core::LocalDateTime& at) {
    if (record_change) record_change(change, at.utc);
  };
  const auto instant = [&display](const std::optional<kestrune_core::UtcDateTime>& at) {
    return at ? kestrune_core::to_local(*at) : display.now();
  };
  std::visit(
      [&display, &noted, &add, &changed, &instant, now](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ConsumerEvent::Evaluated>) {
          kestrune_core::AlertRow row = kestrune_core::to_alert_row(e.alert);
          // Delivered again after a lost acknowledgement, and shown already: one alert, one row.
          if (e.redelivered && display.rows().holds_alert_like(row)) {
            spdlog::info("Alert for {} delivered again and shown already, not added again",
                         kestrune_core::text_for_log(row.symbol));
            ++noted.repeats;
            noted.heard = now;
            return;
          }
          add(std::move(row));
        } else if constexpr (std::is_same_v<E, ConsumerEvent::Row>) {
          add(std::move(e.row));
        } else if constexpr (std::is_same_v<E, ConsumerEvent::News>) {
          apply_news(display, e.context);
        } else if constexpr (std::is_same_v<E, ConsumerEvent::Unreadable>) {
          ++noted.unreadable;
        } else if constexpr (std::is_same_v<E, ConsumerEvent::Connected>) {
          if (!e.where.empty()) noted.where = std::move(e.where);
          const kestrune_core::LocalDateTime at = instant(e.at);
          if (!noted.live) changed(kestrune_core::ConnectionChange::Connected, at);
          noted.on_connected(now);
          display.set_source_state(SourceState::Live, at);
        } else {
          // Disconnected or Error: the source delivers nothing until it connects again.
          std::optional<kestrune_core::UtcDateTime> carried;
          if constexpr (std::is_same_v<E, ConsumerEvent::Disconnected>) carried = e.at;
          const kestrune_core::LocalDateTime at = instant(carried);
          if (noted.live) changed(kestrune_core::ConnectionChange::Disconnected, at);
          noted.on_disconnected(now);
          display.set_source_state(SourceState::Disconnected, at);
        }
      },
      event.kind);
}

std::size_t apply_waiting_events(AlertDisplay& display,
                                 kestrune_core::ConsumerEventReceiver& events, EventBatch batch,
                                 FeedStatus* feed, const ChangeWatch& record_change) {
  const auto deadline = std::chrono::steady_clock::now() + batch.max_time;
  std::size_t applied = 0;
  while (auto event = events.try_receive()) {
    apply_event(display, std::move(*event), feed, std::chrono::steady_clock::now(), record_change);
    ++applied;
    if (applied >= batch.max_events || std::chrono::steady_clock::now() >= deadline) break;
  }
  return applied;
}

boost::asio::awaitable<void> run_main_loop(AlertDisplay& display,
                                           kestrune_core::ConsumerEventReceiver& events,
                                           const quorvel_common::ShutdownSender& shutdown,
                                           MainLoopOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  PeriodicTimer timer(executor, options.update_interval);
  KeyboardSource keyboard(executor, options.keyboard_fd);
  ResizeWatch resizes(executor);
  JobControlWatch jobs(executor);
  ScreenWriter screen(executor, options.screen_fd, options.frame_interval);
  std::minstd_rand random(std::random_device{}());
  ViewState view = display.view();
  view.replay = options.replay;
  display.set_view(view);
  std::optional<SteadyTime> copied_until;  // the footer says what was copied until then
  FeedStatus feed;
  feed.source = options.source;
  feed.started = std::chrono::steady_clock::now();
  feed.since = feed.started;
  feed.measure_lag = !options.replay;
  const std::chrono::seconds quiet_after =
      options.replay ? std::chrono::seconds::zero() : options.quiet_after;
  // The footer's staleness and, while the view shows it, the feed line, as of now.
  const auto show_feed = [&] {
    const SteadyTime now = std::chrono::steady_clock::now();
    display.set_quiet(quiet_age(feed, now, quiet_after));
    if (view.feed_line) display.set_feed_line(feed_line(feed, now));
  };

  // Header and area from the top, in the terminal's size of now.
  const auto draw_afresh = [&] {
    display.follow_terminal_size(read_terminal_size(options.screen_fd));
    screen.draw_at_once();
    display.redraw();
  };
  // Gives the terminal back as it was found, stops the process until it is continued, then
  // takes the terminal again. Nothing is cleared: the area stays on screen, the cursor below it.
  const auto stop_process = [&] {
    spdlog::info("Suspended");
    screen.suspend();
    keyboard.suspend();
    leave_area(display, options.screen_fd);  // written raw, as the frame was begun
    if (options.terminal_mode != nullptr) options.terminal_mode->suspend();
    jobs.stop_process();
    if (options.terminal_mode != nullptr) options.terminal_mode->resume();
    keyboard.resume();
    screen.resume();
    spdlog::info("Resumed");
    draw_afresh();
  };
  const std::optional<unsigned char> suspend_key = options.terminal_mode != nullptr
                                                       ? options.terminal_mode->suspend_character()
                                                       : std::optional<unsigned char>{};
  // The wait for a stop asked from outside; over once the signal can no longer change.
  bool stop_watched = true;
  const auto watch_stop = [&]() -> boost::asio::awaitable<void> {
    if (!co_await options.stop_requested.changed()) stop_watched = false;
  };

  // Nothing has been heard from the source yet; and the terminal may have changed its size
  // since the header was printed.
  display.set_source_state(SourceState::Connecting);
  display.follow_terminal_size(read_terminal_size(options.screen_fd));

  // The loop's sources: all but the screen are examined in turn, the screen is written to at the
  // top of each iteration. Each has a wait of its own, kept armed until the source is ready.
  enum Source : std::size_t {
    kTimer,
    kEvents,
    kResize,
    kJobs,
    kStop,
    kKeyboard,
    kTakingTurns = kKeyboard + 1,
    kScreen = kTakingTurns,
    kSources
  };
  const auto take_turn = [&](std::size_t source) -> Turn {
    switch (source) {
      case kTimer: {
        if (!timer.take_tick()) return Turn::NothingReady;
        const SteadyTime now = std::chrono::steady_clock::now();
        if (copied_until && now >= *copied_until) {
          copied_until.reset();
          view.copied.clear();
          display.set_view(view);
        }
        display.notify_held(now);
        show_feed();
        display.render();
        return Turn::Handled;
      }
      case kEvents:
        if (!events.ready()) return Turn::NothingReady;
        if (events.closed()) return Turn::Stop;  // every sender is gone, every event handled
        apply_waiting_events(display, events, options.batch, &feed, options.record_change);
        show_feed();
        return Turn::Handled;
      case kResize:
        if (!resizes.ready()) return Turn::NothingReady;
        if (resizes.take()) {
          const auto size = read_terminal_size(options.screen_fd);
          // A new size is drawn afresh at once: the old frame no longer fits the screen.
          if (size != display.terminal_size()) screen.draw_at_once();
          display.follow_terminal_size(size);
        }
        return Turn::Handled;
      case kJobs: {
        if (!jobs.ready()) return Turn::NothingReady;
        const JobControlWatch::Signals came = jobs.take();
        if (came.stop) {
          stop_process();
        } else if (came.continued) {
          draw_afresh();  // stopped by a signal the program could not see (SIGSTOP)
        }
        return Turn::Handled;
      }
      case kStop:
        return options.stop_requested.value() ? Turn::Stop : Turn::NothingReady;
      default:
        if (keyboard.ready()) {
          auto input = keyboard.take();
          if (input && suspend_key && is_key_of_byte(*input, *suspend_key)) {
            stop_process();
          } else if (input && apply_key(display, view, *input, copied_until)) {
            shutdown.set();
            return Turn::Stop;
          } else if (input) {
            show_feed();  // the feed line may have just been asked for
          }
          return Turn::Handled;
        }
        if (!keyboard.input_ended()) return Turn::NothingReady;
        // The terminal has hung up or input was closed: nobody is there to watch.
        spdlog::info("Terminal input ended, stopping");
        shutdown.set();
        return Turn::Stop;
    }
  };

  ReadinessWatch wake(executor, kSources);
  const auto arm_waits = [&](bool writing, bool for_events) {
    wake.arm(kTimer, [&](auto handler) { timer.async_wait_ready(std::move(handler)); });
    if (for_events) {
      wake.arm(kEvents, [&](auto handler) { events.async_wait_ready(std::move(handler)); });
    }
    wake.arm(kResize, [&](auto handler) { resizes.async_wait_ready(std::move(handler)); });
    wake.arm(kJobs, [&](auto handler) { jobs.async_wait_ready(std::move(handler)); });
    if (stop_watched) {
      wake.arm(kStop, [&](auto handler) {
        boost::asio::co_spawn(executor, watch_stop(), std::move(handler));
      });
    }
    if (!keyboard.finished()) {
      // Rare, and a wait of two parts (input, or the escape delay): a coroutine of its own.
      wake.arm(kKeyboard, [&](auto handler) {
        boost::asio::co_spawn(executor, keyboard.wait_ready(), std::move(handler));
      });
    }
    if (writing) {
      wake.arm(kScreen, [&](auto handler) { screen.async_wait_ready(std::move(handler)); });
    }
  };

  for (bool running = true; running;) {
    screen.write(display);
    // Output left: the terminal is full for now, or the next frame is not due yet.
    const bool writing = display.has_output();
    // While the next frame is not due, events are taken as they come only for their bells;
    // without bells they wait in the channel for the frame, and a burst wakes the loop once per
    // frame rather than once per event.
    const bool events_wait = screen.held_back() && !display.settings().audio_alerts;
    if (!timer.ready() && (events_wait || !events.ready()) && !resizes.ready() && !jobs.ready() &&
        !options.stop_requested.value() && !keyboard.ready() && !keyboard.input_ended() &&
        !(writing && screen.ready())) {
      arm_waits(writing, !events_wait);
      co_await wake.wait();
    }
    const std::size_t start = random() % kTakingTurns;
    for (std::size_t i = 0; i < kTakingTurns; ++i) {
      const std::size_t source = (start + i) % kTakingTurns;
      if (source == kEvents && screen.held_back() && !display.settings().audio_alerts) continue;
      const Turn turn = take_turn(source);
      if (turn == Turn::NothingReady) continue;
      // A read of the keyboard may have begun an escape sequence: its wait is armed afresh,
      // with the escape delay.
      if (source == kKeyboard) wake.cancel(kKeyboard);
      running = turn != Turn::Stop;
      break;
    }
  }
  co_await wake.disarm_all();
}

}  // namespace kestrune
