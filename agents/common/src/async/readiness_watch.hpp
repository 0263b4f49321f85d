// ReadinessWatch: wakes a loop that waits on several sources at once when any of them is ready.
//
// Each source's readiness wait is armed once and stays armed across the loop's iterations until
// it completes, however it completes (ready, failed or cancelled); the source is then disarmed
// and the loop woken. The loop re-arms a source after it has completed, so a wait costs one
// asynchronous operation per readiness of its source rather than one per iteration of the
// loop, and nothing is cancelled between iterations. A wait wakes the loop and carries nothing
// else: the loop asks the sources themselves what is ready, so a wake-up that finds nothing
// ready (a spurious one) does no harm.
//
// The completion handler that `arm` hands to a source is bound to the loop's executor and
// carries a cancellation slot of the source's own (`cancel`). It keeps the wake-up's state
// alive, so a completion that runs after the wake-up has gone touches nothing freed; still, the
// loop should `disarm_all` before it returns, so that no wait stays parked in a source.
//
// Used by one task on one thread (its executor's): not thread-safe. The sources may complete
// from any thread as long as they complete on the handler's executor, as Asio operations do.
//
//     ReadinessWatch wake(executor, 2);
//     wake.arm(0, [&](auto handler) { timer.async_wait(std::move(handler)); });
//     wake.arm(1, [&](auto handler) { events.async_wait_ready(std::move(handler)); });
//     co_await wake.wait();  // either completed: look at both
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel_common {

class ReadinessWatch {
  struct State;

 public:
  /// The handler `arm` gives to a source's wait: callable with any completion arguments
  /// (`error_code` of an operation, `exception_ptr` of a spawned coroutine), all ignored.
  class Completion {
   public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    executor_type get_executor() const noexcept;
    cancellation_slot_type get_cancellation_slot() const noexcept;

    template <class... Args>
    void operator()(Args&&...) {
      complete();
    }

   private:
    friend class ReadinessWatch;
    Completion(std::shared_ptr<State> state, std::size_t source)
        : state_(std::move(state)), source_(source) {}
    void complete();

    std::shared_ptr<State> state_;
    std::size_t source_;
  };

  /// A wake-up for `sources` sources, numbered from 0, none armed.
  ReadinessWatch(boost::asio::any_io_executor executor, std::size_t sources);
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  /// True from `arm` until the source's wait has completed.
  bool armed(std::size_t source) const;

  /// Arms `source` unless it is armed: `start(Completion)` starts a wait that completes the
  /// handler once the source is ready. Returns whether it armed the source now.
  template <class Start>
  bool arm(std::size_t source, Start&& start) {
    if (armed(source)) return false;
    set_armed(source);
    std::forward<Start>(start)(Completion(state_, source));
    return true;
  }

  /// Cancels the armed wait of `source`, if any; the source stays armed until that wait has
  /// completed (which wakes the loop too).
  void cancel(std::size_t source);

  /// Completes once a wait has completed since the previous `wait` (at once if one has).
  /// Never cancelled by the wake-up itself.
  boost::asio::awaitable<void> wait();

  /// Cancels every armed wait and completes once none is armed.
  boost::asio::awaitable<void> disarm_all();

 private:
  void set_armed(std::size_t source);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel_common
