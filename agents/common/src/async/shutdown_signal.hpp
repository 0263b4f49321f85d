// Shutdown signal: a watched boolean that starts false and is set to true to ask tasks to stop.
//
//     auto [stop_tx, stop_rx] = make_shutdown_signal();
//     stop_tx.set();                                 // any thread; wakes every waiting receiver
//
//     // in a consumer task:
//     while (!stop_rx.value()) {
//       auto next = co_await (stop_rx.changed() || read_something());
//       ...
//     }
//
// ShutdownSender and ShutdownReceiver are copyable handles onto one shared value; any handle
// may be used from any thread. The value is read and changed under the signal's own lock.
// `set` is idempotent: only the first call changes the value and wakes waiters. A set with no
// receiver left changes nothing anyone can see, and is harmless.
//
// Each receiver copy remembers the last change it has seen; `changed()` completes at once if
// the value changed since, and otherwise waits for the next change. It also completes (with
// false) once every sender is gone, since the value can then never change. A waiting receiver
// resumes on its own executor; a wait is cancellable (e.g. as the loser of `||`) and the
// receiver handle must outlive its wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace quorvel_common {

namespace detail {
struct ShutdownState;
struct ShutdownSenders;
}  // namespace detail

class ShutdownSender {
 public:
  /// A sender of no signal: `set` does nothing, `value` is false.
  ShutdownSender() = default;

  /// Sets the value to true and wakes every receiver waiting for a change.
  void set() const;
  bool value() const;
  /// Gives up this handle now; receivers learn when the last sender is gone.
  void release();

 private:
  friend struct ShutdownSignal;
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownSenders> senders);

  // Shared by every sender handle; the last handle to go tells the receivers.
  std::shared_ptr<detail::ShutdownSenders> senders_;
};

class ShutdownReceiver {
 public:
  /// A receiver of no signal: value false, `changed()` returns false at once.
  ShutdownReceiver() = default;

  bool value() const;

  /// Waits until the value changes after what this handle last saw, then marks the change
  /// seen and returns true. Returns false without waiting when every sender is gone (and no
  /// unseen change is left). Throws boost::system::system_error when the wait is cancelled.
  boost::asio::awaitable<bool> changed();

 private:
  friend struct ShutdownSignal;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);

  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_version_ = 0;
};

/// Both ends of a new signal whose value is false.
struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;

  ShutdownSignal();
};

/// `auto [tx, rx] = make_shutdown_signal();`
ShutdownSignal make_shutdown_signal();

}  // namespace quorvel_common
