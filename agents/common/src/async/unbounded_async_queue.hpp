// UnboundedAsyncQueue: a never-blocking, unbounded queue from any thread to coroutines.
//
// Senders `push` (never blocks, never fails loudly: once the receiver has closed its end the
// item is dropped) and `close` (the end of the stream, seen after every item already queued).
// The receiver asks whether something is ready, waits for readiness without taking anything
// (`async_wait_ready`, cancellable, so it can lose a race in `||` without losing an item), and
// takes items with `try_pop`. The AMQP connection thread feeds deliveries through it.
//
// Create it with std::make_shared; every member is thread-safe. A waiter resumes on its own
// executor.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/pending_completion.hpp"

namespace quorvel_common {

template <class T>
class UnboundedAsyncQueue : public std::enable_shared_from_this<UnboundedAsyncQueue<T>> {
 public:
  /// Appends `item`; dropped when the receiver has closed its end or the queue was closed.
  void push(T item) {
    std::unique_lock lock(mutex_);
    if (receiver_closed_ || closed_) return;
    items_.push_back(std::move(item));
    wake_all(lock);
  }

  /// Ends the stream: the receiver sees the end after the items already queued.
  void close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wake_all(lock);
  }

  /// The receiver is gone: queued items are dropped, later pushes too, waiters are released.
  void close_receiver() {
    std::unique_lock lock(mutex_);
    receiver_closed_ = true;
    auto dropped = std::exchange(items_, {});
    wake_all(lock);  // unlocks: the dropped items go outside the lock
  }

  /// True when `try_pop` has an item or the end is reached.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return ready_locked();
  }

  /// True once closed and every item taken.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && (closed_ || receiver_closed_);
  }

  /// Takes the next item without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Completes (with no error) once `ready()` holds; takes nothing. Honours per-operation
  /// cancellation (operation_aborted). Signature: void(boost::system::error_code).
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [self = this->shared_from_this()](auto handler) { self->park(std::move(handler)); }, token);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    detail::PendingCompletion<boost::system::error_code> completion;
  };

  bool ready_locked() const { return !items_.empty() || closed_ || receiver_closed_; }

  template <class Handler>
  void park(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    detail::PendingCompletion<boost::system::error_code> completion(std::move(handler));
    std::unique_lock lock(mutex_);
    if (ready_locked()) {
      lock.unlock();
      completion.complete({});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.push_back(Waiter{id, std::move(completion)});
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      auto completion = std::move(it->completion);
      waiters_.erase(it);
      lock.unlock();
      completion.complete(boost::asio::error::operation_aborted);
      return;
    }
  }

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto waiters = std::exchange(waiters_, {});
    lock.unlock();
    for (auto& w : waiters) w.completion.complete({});
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_closed_ = false;
  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace quorvel_common
