// WaitList: the parked readiness waits of one asynchronous primitive (the never-blocking queue,
// the shutdown signal).
//
// The owner keeps its own state under `mutex()`, so that the readiness check and the parking of
// a wait are one step and a wake-up in between cannot be lost. A wait parks unless its owner is
// ready, is woken with every other wait at once (`wake_all`) or cancelled on its own through its
// cancellation slot (so a readiness wait can lose a race in `||`, taking nothing). Waits are
// held as PendingCompletion: completing one posts it to its own executor, and a context that
// shuts down drops the waits of its executors unrun.
//
// The list lives inside its owner, which must be owned by a std::shared_ptr: a cancellation
// reaches the list only while the owner is alive. Thread-safe; cancellation slots are not, so a
// waiting task's executor must be serial (one thread or a strand), as for any Asio operation.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/pending_completion.hpp"

namespace quorvel_common::detail {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  /// Waits still parked are completed with operation_aborted.
  ~WaitList();

  /// Guards the owner's state as well as the parked waits.
  std::mutex& mutex() const { return mutex_; }

  /// Completes `handler` with `void(error_code)`: at once (posted) when `ready()` holds, else
  /// when woken or cancelled. `ready` runs under the lock; call without holding it. `owner` is
  /// the shared object this list lives in.
  template <class Handler, class Ready>
  void park_unless(std::weak_ptr<const void> owner, Handler handler, Ready ready) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Completion completion(std::move(handler));
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      completion.complete({});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.push_back(Waiter{id, std::move(completion)});
    if (slot.is_connected()) {
      slot.assign([owner = std::move(owner), this, id](boost::asio::cancellation_type) {
        if (auto alive = owner.lock()) cancel(id);
      });
    }
  }

  /// Completes every parked wait with `ec`. Takes the held lock and releases it before the
  /// completions are posted.
  void wake_all(std::unique_lock<std::mutex>& lock, boost::system::error_code ec = {});

 private:
  using Completion = PendingCompletion<boost::system::error_code>;
  struct Waiter {
    std::uint64_t id;
    Completion completion;
  };

  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace quorvel_common::detail
