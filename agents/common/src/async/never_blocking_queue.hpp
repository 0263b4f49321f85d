// NeverBlockingQueue: an unbounded queue from any thread to one receiving task; pushing never
// blocks and drops the item once either end has closed.
//
//     auto queue = std::make_shared<NeverBlockingQueue<Item>>();
//     queue->push_or_drop(item);           // any thread; never waits
//     queue->close();                      // the sending side is done: the end follows the items
//     co_await queue->async_wait_ready(use_awaitable);  // an item or the end is ready
//     if (auto item = queue->try_pop()) handle(*item);
//     else if (queue->closed()) stop();    // closed and drained: nothing will ever come
//
// The receiver waits for readiness only (cancellable, so it can lose a race in `||` without
// losing an item) and takes items with `try_pop`, or all at once with `take_all`, in the order
// they were pushed. When the
// receiving side goes (`close_receiver`) the queued items are dropped, later pushes too, and a
// pending wait is aborted. A waiter resumes on its own executor (see wait_list.hpp).
//
// The event channel (event_channel.hpp) is this queue behind sender-counting handles; the AMQP
// connection thread feeds each consumer's deliveries through one. Create it with
// std::make_shared; every member is thread-safe.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wait_list.hpp"

namespace quorvel_common {

template <class T>
class NeverBlockingQueue : public std::enable_shared_from_this<NeverBlockingQueue<T>> {
 public:
  /// Appends `item` without waiting. Returns false, dropping it, when either end has closed.
  bool push_or_drop(T item) {
    std::unique_lock lock(waits_.mutex());
    if (closed_ || receiver_closed_) return false;
    items_.push_back(std::move(item));
    waits_.wake_all(lock);
    return true;
  }

  /// Ends the stream from the sending side: the receiver sees the end after the queued items.
  void close() {
    std::unique_lock lock(waits_.mutex());
    if (closed_) return;
    closed_ = true;
    waits_.wake_all(lock);
  }

  /// The receiving side is gone: drops the queued items and later pushes, aborts pending waits.
  void close_receiver() {
    std::deque<T> dropped;  // destroyed after the lock is released
    std::unique_lock lock(waits_.mutex());
    receiver_closed_ = true;
    dropped.swap(items_);
    waits_.wake_all(lock, boost::asio::error::operation_aborted);
  }

  /// True when `try_pop` has an item or the end is reached (what a wait waits for).
  bool ready() const {
    std::lock_guard lock(waits_.mutex());
    return ready_locked();
  }

  /// True once closed and every item taken: nothing will ever come.
  bool closed() const {
    std::lock_guard lock(waits_.mutex());
    return items_.empty() && (closed_ || receiver_closed_);
  }

  /// Takes the oldest item, or nothing when none is queued. Never waits.
  std::optional<T> try_pop() {
    std::lock_guard lock(waits_.mutex());
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  /// Moves every queued item, in order, to the end of `into`: one lock for a whole batch.
  /// Never waits.
  void take_all(std::deque<T>& into) {
    std::lock_guard lock(waits_.mutex());
    if (into.empty()) {
      into.swap(items_);
      return;
    }
    for (auto& item : items_) into.push_back(std::move(item));
    items_.clear();
  }

  /// Completes once `ready()` holds; takes nothing. Signature: void(boost::system::error_code),
  /// operation_aborted when cancelled or when the receiving side was closed meanwhile.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [self = this->shared_from_this()](auto handler) {
          self->waits_.park_unless(self, std::move(handler),
                                   [raw = self.get()] { return raw->ready_locked(); });
        },
        token);
  }

 private:
  bool ready_locked() const { return !items_.empty() || closed_ || receiver_closed_; }

  detail::WaitList waits_;  // its mutex guards the members below
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace quorvel_common
