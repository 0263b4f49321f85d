#include "async/readiness_watch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pending_completion.hpp"

namespace quorvel_common {

struct ReadinessWatch::State {
  State(boost::asio::any_io_executor ex, std::size_t sources)
      : executor(std::move(ex)),
        armed(sources, false),
        signals(std::make_unique<boost::asio::cancellation_signal[]>(sources)) {}

  // Wakes the waiting loop, or keeps the wake-up for its next wait.
  void wake() {
    if (!waiter) {
      woken = true;
      return;
    }
    std::exchange(waiter, {}).complete();
  }

  bool any_armed() const {
    for (bool a : armed) {
      if (a) return true;
    }
    return false;
  }

  boost::asio::any_io_executor executor;
  std::vector<bool> armed;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals;  // one per source
  bool woken = false;
  // The loop's wait, parked. ParkedHandler as the library's waits are, so that a context shut down
  // while the loop waits destroys the loop instead of keeping it alive through its own state.
  detail::PendingCompletion<> waiter;
};

ReadinessWatch::Completion::executor_type ReadinessWatch::Completion::get_executor()
    const noexcept {
  return state_->executor;
}

ReadinessWatch::Completion::cancellation_slot_type
ReadinessWatch::Completion::get_cancellation_slot() const noexcept {
  return state_->signals[source_].slot();
}

void ReadinessWatch::Completion::complete() {
  state_->armed[source_] = false;
  state_->wake();
}

ReadinessWatch::ReadinessWatch(boost::asio::any_io_executor executor, std::size_t sources)
    : state_(std::make_shared<State>(std::move(executor), sources)) {}

bool ReadinessWatch::armed(std::size_t source) const {
  return state_->armed[source];
}

void ReadinessWatch::set_armed(std::size_t source) {
  state_->armed[source] = true;
}

void ReadinessWatch::cancel(std::size_t source) {
  if (state_->armed[source]) state_->signals[source].emit(boost::asio::cancellation_type::terminal);
}

boost::asio::awaitable<void> ReadinessWatch::wait() {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [state = state_](auto handler) {
        if (std::exchange(state->woken, false)) {
          boost::asio::post(state->executor, std::move(handler));
        } else {
          state->waiter = detail::PendingCompletion<>(std::move(handler));
        }
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> ReadinessWatch::disarm_all() {
  for (std::size_t source = 0; source < state_->armed.size(); ++source) cancel(source);
  while (state_->any_armed()) co_await wait();
  state_->woken = false;
}

}  // namespace quorvel_common
