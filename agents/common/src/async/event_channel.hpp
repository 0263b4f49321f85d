// Event channel: an unbounded multi-producer, single-consumer channel of T between tasks; a
// NeverBlockingQueue behind sender-counting handles.
//
//     auto [tx, rx] = make_event_channel<ConsumerEvent>();
//     tx.send(event);                 // any thread; never waits; dropped once the receiver is gone
//     co_await rx.wait_ready();       // an item or the close is ready; takes nothing
//     if (auto event = rx.try_receive()) handle(*event);
//     else if (rx.closed()) stop();   // every sender gone and every item taken
//
// EventSender<T> is a copyable handle; copies may be used from any thread at the same time.
// `send` never blocks on the receiver and never fails loudly: it returns false and drops the
// value when the receiver has been destroyed. `backlog` tells how many values sent the receiver
// has not taken yet, so that a sender that can outrun its receiver (a replay at full speed) can
// wait while it is high and keep memory bounded. The channel closes when the last sender handle
// is destroyed (or released); the receiver still takes every item sent before, in order, and
// then reports closed.
//
// EventReceiver<T> is move-only and used by one task at a time. Waiting only for readiness
// means a wait can be cancelled (for instance the loser of `||`) without losing an item. The
// wait completes on the waiting task's executor. Destroying the receiver drops the queued
// items, fails later sends and aborts a pending wait. The receiver takes the queued items all
// at once into a buffer of its own and hands them out from there, so a burst costs the senders
// and the receiver one contended lock per batch rather than one per item.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/never_blocking_queue.hpp"
#include "async/pending_completion.hpp"

namespace quorvel_common {

namespace detail {

// Shared by every sender handle of one channel: the last handle to go closes the queue.
template <class T>
struct EventSenders {
  EventSenders(std::shared_ptr<quorvel_common::NeverBlockingQueue<T>> q,
               std::shared_ptr<std::atomic<std::size_t>> b)
      : queue(std::move(q)), backlog(std::move(b)) {}
  EventSenders(const EventSenders&) = delete;
  EventSenders& operator=(const EventSenders&) = delete;
  ~EventSenders() { queue->close(); }

  std::shared_ptr<quorvel_common::NeverBlockingQueue<T>> queue;
  // Values sent and not yet taken by the receiver; counted up before a value is queued, so
  // that the receiver, which counts down once it has taken it, never counts below zero.
  std::shared_ptr<std::atomic<std::size_t>> backlog;
};

}  // namespace detail

template <class T>
class EventSender {
 public:
  /// A sender of no channel: `send` drops everything.
  EventSender() = default;

  /// Queues `value` for the receiver. Never waits. Returns false, dropping the value, when the
  /// receiver is gone (or this handle was released).
  bool send(T value) const {
    if (!senders_) return false;
    senders_->backlog->fetch_add(1, std::memory_order_relaxed);
    if (senders_->queue->push_or_drop(std::move(value))) return true;
    senders_->backlog->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  /// How many values sent the receiver has not taken yet (while it lives); 0 for a sender of no
  /// channel.
  std::size_t backlog() const {
    return senders_ ? senders_->backlog->load(std::memory_order_relaxed) : 0;
  }

  /// Gives up this handle now; the last one to go closes the channel.
  void release() { senders_.reset(); }

 private:
  template <class U>
  friend struct EventChannel;
  explicit EventSender(std::shared_ptr<detail::EventSenders<T>> senders)
      : senders_(std::move(senders)) {}

  std::shared_ptr<detail::EventSenders<T>> senders_;
};

template <class T>
class EventReceiver {
 public:
  /// A receiver of no channel: closed from the start.
  EventReceiver() = default;

  EventReceiver(const EventReceiver&) = delete;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
      backlog_ = std::move(other.backlog_);
      taken_ = std::move(other.taken_);
    }
    return *this;
  }
  ~EventReceiver() { release(); }

  /// True when an item or the close is waiting (what `wait_ready` waits for).
  bool ready() const { return !taken_.empty() || !queue_ || queue_->ready(); }

  /// Takes the oldest item, or nothing when none is queued. Never waits.
  std::optional<T> try_receive() {
    if (taken_.empty() && queue_) queue_->take_all(taken_);
    if (taken_.empty()) return std::nullopt;
    std::optional<T> item(std::move(taken_.front()));
    taken_.pop_front();
    backlog_->fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  /// True when every sender is gone and every item has been taken: nothing will ever come.
  bool closed() const { return taken_.empty() && (!queue_ || queue_->closed()); }

  /// Waits until `ready()`; completes with `void(error_code)`, operation_aborted on
  /// cancellation. Takes nothing.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<quorvel_common::NeverBlockingQueue<T>> queue) {
          if (queue) {
            queue->async_wait_ready(std::move(handler));
          } else {
            quorvel_common::detail::PendingCompletion<boost::system::error_code>(std::move(handler))
                .complete({});
          }
        },
        token, taken_.empty() ? queue_ : nullptr);  // items taken already: ready at once
  }

  /// `co_await rx.wait_ready();` throws boost::system::system_error when cancelled.
  boost::asio::awaitable<void> wait_ready() { return async_wait_ready(boost::asio::use_awaitable); }

 private:
  template <class U>
  friend struct EventChannel;
  EventReceiver(std::shared_ptr<quorvel_common::NeverBlockingQueue<T>> queue,
                std::shared_ptr<std::atomic<std::size_t>> backlog)
      : queue_(std::move(queue)), backlog_(std::move(backlog)) {}

  void release() {
    if (auto queue = std::move(queue_)) queue->close_receiver();
    taken_.clear();
  }

  std::shared_ptr<quorvel_common::NeverBlockingQueue<T>> queue_;
  std::shared_ptr<std::atomic<std::size_t>> backlog_;  // shared with the senders
  std::deque<T> taken_;                                // taken from the queue, not yet handed out
};

/// Both ends of a new channel, open, empty.
template <class T>
struct EventChannel {
  EventSender<T> sender;
  EventReceiver<T> receiver;

  EventChannel() {
    auto queue = std::make_shared<quorvel_common::NeverBlockingQueue<T>>();
    auto backlog = std::make_shared<std::atomic<std::size_t>>(0);
    sender = EventSender<T>(std::make_shared<detail::EventSenders<T>>(queue, backlog));
    receiver = EventReceiver<T>(std::move(queue), std::move(backlog));
  }
};

/// `auto [tx, rx] = make_event_channel<T>();`
template <class T>
EventChannel<T> make_event_channel() {
  return EventChannel<T>();
}

}  // namespace quorvel_common
