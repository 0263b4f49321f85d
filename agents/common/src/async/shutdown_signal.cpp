/*
 * Keeps a one-way flag and a change counter under one mutex, and parks waiting receivers in a list
 * behind that same mutex. Setting the flag or dropping the last sender updates the state first and
 * then wakes the waits; a woken receiver loops back and reads the state again instead of relying
 * on the wake-up itself. Senders reach the state through an extra shared object whose destructor
 * marks the moment no sender is left, while receivers hold the state directly.
 */
#include "async/shutdown_signal.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "async/wait_list.hpp"

namespace quorvel_common {

namespace detail {

struct ShutdownState {
  quorvel_common::detail::WaitList waits;  // its mutex guards the members below
  bool value = false;
  std::uint64_t version = 0;  // number of changes so far
  bool senders_gone = false;
};

struct ShutdownSenders {
  explicit ShutdownSenders(std::shared_ptr<ShutdownState> s) : state(std::move(s)) {}
  ShutdownSenders(const ShutdownSenders&) = delete;
  ShutdownSenders& operator=(const ShutdownSenders&) = delete;
  ~ShutdownSenders() {
    std::unique_lock lock(state->waits.mutex());
    state->senders_gone = true;
    state->waits.wake_all(lock);
  }

  std::shared_ptr<ShutdownState> state;
};

}  // namespace detail

namespace {

bool read_value(const detail::ShutdownState& state) {
  std::lock_guard lock(state.waits.mutex());
  return state.value;
}

// Completes `void(error_code)` once the version differs from `seen` or no sender is left.
template <class CompletionToken>
auto async_wait_change(std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen,
                       CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen) {
        auto* raw = state.get();
        // The predicate runs under the lock, so a change made after changed() released it is found
        // here instead of being slept through.
        raw->waits.park_unless(std::move(state), std::move(handler),
                               [raw, seen] { return raw->version != seen || raw->senders_gone; });
      },
      token, std::move(state), seen);
}

}  // namespace

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownSenders> senders)
    : senders_(std::move(senders)) {}

void ShutdownSender::set() const {
  if (!senders_) return;
  auto& state = *senders_->state;
  std::unique_lock lock(state.waits.mutex());
  // A repeated call leaves the version alone, so a receiver is told of one change at most.
  if (state.value) return;
  state.value = true;
  ++state.version;
  state.waits.wake_all(lock);
}

bool ShutdownSender::value() const {
  return senders_ && read_value(*senders_->state);
}

void ShutdownSender::release() {
  senders_.reset();
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

bool ShutdownReceiver::value() const {
  return state_ && read_value(*state_);
}

boost::asio::awaitable<bool> ShutdownReceiver::changed() {
  for (;;) {
    if (!state_) co_return false;
    bool changed = false;
    bool senders_gone = false;
    {
      // The lock must end with this block, because parking the wait below takes the same mutex.
      std::lock_guard lock(state_->waits.mutex());
      changed = state_->version != seen_version_;
      if (changed) seen_version_ = state_->version;
      senders_gone = state_->senders_gone;
    }
    // Tested before senders_gone, so set() followed at once by release() still yields true; the
    // call after that yields false.
    if (changed) co_return true;
    if (senders_gone) co_return false;
    co_await async_wait_change(state_, seen_version_, boost::asio::use_awaitable);
  }
}

ShutdownSignal::ShutdownSignal() {
  auto state = std::make_shared<detail::ShutdownState>();
  sender = ShutdownSender(std::make_shared<detail::ShutdownSenders>(state));
  receiver = ShutdownReceiver(std::move(state));
}

ShutdownSignal make_shutdown_signal() {
  return ShutdownSignal();
}

}  // namespace quorvel_common
