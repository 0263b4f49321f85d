// Event channel: an unbounded multi-producer, single-consumer queue of T between tasks.
//
//     auto [tx, rx] = make_event_channel<ConsumerEvent>();
//     tx.send(event);                 // any thread; never waits; dropped once the receiver is gone
//     co_await rx.wait_ready();       // an item or the close is ready; takes nothing
//     if (auto event = rx.try_receive()) handle(*event);
//     else if (rx.closed()) stop();   // every sender gone and every item taken
//
// EventSender<T> is a copyable handle; copies may be used from any thread at the same time.
// `send` never blocks on the receiver and never fails loudly: it returns false and drops the
// value when the receiver has been destroyed. The channel closes when the last sender handle
// is destroyed (or released); the receiver still takes every item sent before, in order, and
// then reports closed.
//
// EventReceiver<T> is move-only and used by one task at a time. Waiting only for readiness
// means a wait can be cancelled (for instance the loser of `||`) without losing an item. The
// wait completes on the waiting task's executor (see parked_waits.hpp). Destroying the
// receiver drops the queued items, fails later sends and aborts a pending wait.
#pragma once

#include "async/parked_waits.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kestrune_core {

namespace detail {

template <class T>
struct EventChannelState final : ParkedWaits {
  // All guarded by mutex().
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool ready() const { return !items.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class EventSender {
 public:
  /// A sender of no channel: `send` drops everything.
  EventSender() = default;

  EventSender(const EventSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex());
      ++state_->senders;
    }
  }
  EventSender(EventSender&& other) noexcept = default;
  EventSender& operator=(EventSender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~EventSender() { release(); }

  /// Queues `value` for the receiver. Never waits. Returns false, dropping the value, when the
  /// receiver is gone (or this handle was released).
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex());
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->complete_all(lock);
    return true;
  }

  /// Gives up this handle now; the last one to go closes the channel.
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex());
    if (--state->senders == 0) state->complete_all(lock);
  }

 private:
  template <class U>
  friend struct EventChannel;
  explicit EventSender(std::shared_ptr<detail::EventChannelState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::EventChannelState<T>> state_;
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
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~EventReceiver() { release(); }

  /// True when an item or the close is waiting (what `wait_ready` waits for).
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex());
    return state_->ready();
  }

  /// Takes the oldest item, or nothing when none is queued. Never waits.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex());
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  /// True when every sender is gone and every item has been taken: nothing will ever come.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex());
    return state_->items.empty() && state_->senders == 0;
  }

  /// Waits until `ready()`; completes with `void(error_code)`, operation_aborted on
  /// cancellation. Takes nothing.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::EventChannelState<T>> state) {
          if (!state) {
            detail::ParkedWaitFor<decltype(handler)>(std::move(handler)).complete({});
            return;
          }
          auto* raw = state.get();
          raw->park_unless(std::move(handler), [raw] { return raw->ready(); });
        },
        token, state_);
  }

  /// `co_await rx.wait_ready();` throws boost::system::system_error when cancelled.
  boost::asio::awaitable<void> wait_ready() { return async_wait_ready(boost::asio::use_awaitable); }

 private:
  template <class U>
  friend struct EventChannel;
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    std::unique_lock lock(state->mutex());
    state->receiver_alive = false;
    dropped.swap(state->items);
    state->complete_all(lock, boost::asio::error::operation_aborted);
  }

  std::shared_ptr<detail::EventChannelState<T>> state_;
};

/// Both ends of a new channel, open, empty.
template <class T>
struct EventChannel {
  EventSender<T> sender;
  EventReceiver<T> receiver;

  EventChannel() {
    auto state = std::make_shared<detail::EventChannelState<T>>();
    sender = EventSender<T>(state);
    receiver = EventReceiver<T>(std::move(state));
  }
};

/// `auto [tx, rx] = make_event_channel<T>();`
template <class T>
EventChannel<T> make_event_channel() {
  return EventChannel<T>();
}

}  // namespace kestrune_core
