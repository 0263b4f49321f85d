#include "async/shutdown_signal.hpp"

#include "async/parked_waits.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <utility>

namespace kestrune_core {

namespace detail {

struct ShutdownState final : ParkedWaits {
  // All guarded by mutex().
  bool value = false;
  std::uint64_t version = 0;  // number of changes so far
  std::size_t senders = 1;
};

}  // namespace detail

namespace {

// Completes `void(error_code)` once the version differs from `seen` or no sender is left.
template <class CompletionToken>
auto async_wait_change(std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen,
                       CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen) {
        auto* raw = state.get();
        raw->park_unless(std::move(handler),
                         [raw, seen] { return raw->version != seen || raw->senders == 0; });
      },
      token, std::move(state), seen);
}

}  // namespace

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex());
    ++state_->senders;
  }
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender other) noexcept {
  state_.swap(other.state_);
  return *this;
}

ShutdownSender::~ShutdownSender() {
  release();
}

void ShutdownSender::set() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex());
  if (state_->value) return;
  state_->value = true;
  ++state_->version;
  state_->complete_all(lock);
}

bool ShutdownSender::value() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex());
  return state_->value;
}

void ShutdownSender::release() {
  auto state = std::move(state_);
  if (!state) return;
  std::unique_lock lock(state->mutex());
  if (--state->senders == 0) state->complete_all(lock);
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

bool ShutdownReceiver::value() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex());
  return state_->value;
}

boost::asio::awaitable<bool> ShutdownReceiver::changed() {
  for (;;) {
    if (!state_) co_return false;
    bool changed = false;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex());
      changed = state_->version != seen_version_;
      if (changed) seen_version_ = state_->version;
      closed = state_->senders == 0;
    }
    if (changed) co_return true;
    if (closed) co_return false;
    co_await async_wait_change(state_, seen_version_, boost::asio::use_awaitable);
  }
}

ShutdownSignal::ShutdownSignal() {
  auto state = std::make_shared<detail::ShutdownState>();
  sender = ShutdownSender(state);
  receiver = ShutdownReceiver(std::move(state));
}

ShutdownSignal make_shutdown_signal() {
  return ShutdownSignal();
}

}  // namespace kestrune_core
