#include "main_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <type_traits>
#include <utility>

#include "async/periodic_timer.hpp"
#include "keyboard.hpp"
#include "model/alert_conversion.hpp"
#include "model/date_time.hpp"
#include "resize_watch.hpp"
#include "screen_writer.hpp"
#include "terminal.hpp"
#include "view_state.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune {
namespace {

using kestrune_core::ConsumerEvent;
using quorvel_common::PeriodicTimer;
using namespace boost::asio::experimental::awaitable_operators;

enum class Outcome { NotReady, Handled, Stop };

// Applies a key to the view and shows the changed view; true for a quit key.
bool apply_key(AlertDisplay& display, ViewState& view, const InputEvent& input) {
  const ViewChange change = apply_input(view, input, display);
  if (change == ViewChange::None || change == ViewChange::Quit) return change == ViewChange::Quit;
  display.set_view(view);
  if (change == ViewChange::RedrawAfresh) {
    display.redraw();
  } else {
    display.render();
  }
  return false;
}

// `wait` when `wanted`; otherwise a wait that only cancellation ends, for a source of an `||`
// that cannot become ready now.
boost::asio::awaitable<void> wait_if(bool wanted, boost::asio::awaitable<void> wait) {
  if (wanted) {
    co_await std::move(wait);
    co_return;
  }
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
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

void apply_event(AlertDisplay& display, ConsumerEvent event) {
  std::visit(
      [&display](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ConsumerEvent::Evaluated>) {
          display.add_alert(kestrune_core::to_alert_row(e.alert));
        } else if constexpr (std::is_same_v<E, ConsumerEvent::Row>) {
          display.add_alert(std::move(e.row));
        } else if constexpr (std::is_same_v<E, ConsumerEvent::News>) {
          apply_news(display, e.context);
        } else if constexpr (std::is_same_v<E, ConsumerEvent::Connected>) {
          display.set_source_state(SourceState::Live);
        } else {
          // Disconnected or Error: the source delivers nothing until it connects again.
          display.set_source_state(SourceState::Disconnected);
        }
      },
      event.kind);
}

std::size_t apply_waiting_events(AlertDisplay& display,
                                 kestrune_core::ConsumerEventReceiver& events, EventBatch batch) {
  const auto deadline = std::chrono::steady_clock::now() + batch.max_time;
  std::size_t applied = 0;
  while (auto event = events.try_receive()) {
    apply_event(display, std::move(*event));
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
  ScreenWriter screen(executor, options.screen_fd);
  std::minstd_rand random(std::random_device{}());
  ViewState view = display.view();
  view.replay = options.replay;
  display.set_view(view);

  // Nothing has been heard from the source yet; and the terminal may have changed its size
  // since the header was printed.
  display.set_source_state(SourceState::Connecting);
  display.follow_terminal_size(read_terminal_size(options.screen_fd));

  const auto examine = [&](int source) -> Outcome {
    switch (source) {
      case 0:
        if (!timer.take_tick()) return Outcome::NotReady;
        display.render();
        return Outcome::Handled;
      case 1:
        if (!events.ready()) return Outcome::NotReady;
        if (events.closed()) return Outcome::Stop;  // every sender is gone, every event handled
        apply_waiting_events(display, events, options.batch);
        return Outcome::Handled;
      case 2:
        if (!resizes.ready()) return Outcome::NotReady;
        if (resizes.take()) display.follow_terminal_size(read_terminal_size(options.screen_fd));
        return Outcome::Handled;
      default:
        if (!keyboard.ready()) return Outcome::NotReady;
        if (auto input = keyboard.take(); input && apply_key(display, view, *input)) {
          shutdown.set();
          return Outcome::Stop;
        }
        return Outcome::Handled;
    }
  };

  constexpr int kSources = 4;
  for (;;) {
    screen.write(display);
    const bool writing = !display.unwritten().empty();  // the terminal is full for now
    if (!timer.ready() && !events.ready() && !resizes.ready() && !keyboard.ready() &&
        !(writing && screen.ready())) {
      co_await (timer.wait_ready() || events.wait_ready() || resizes.wait_ready() ||
                wait_if(!keyboard.finished(), keyboard.wait_ready()) ||
                wait_if(writing, screen.wait_ready()));
    }
    const int start = static_cast<int>(random() % kSources);
    for (int i = 0; i < kSources; ++i) {
      const Outcome outcome = examine((start + i) % kSources);
      if (outcome == Outcome::Stop) co_return;
      if (outcome == Outcome::Handled) break;
    }
  }
}

}  // namespace kestrune
