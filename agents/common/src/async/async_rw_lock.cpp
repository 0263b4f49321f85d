#include "async/async_rw_lock.hpp"

#include <vector>

namespace quorvel_common {

void AsyncRwLock::Guard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(exclusive_);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool AsyncRwLock::has_writer() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
  // Fast path: a free lock is taken without suspending.
  if (try_take_or_enqueue(exclusive, nullptr)) co_return Guard(this, exclusive);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        detail::PendingCompletion<> completion(std::move(handler));
        if (try_take_or_enqueue(exclusive, &completion) && !completion.complete()) {
          unlock(exclusive);  // the waiter's context is gone: nobody will hold it
        }
      },
      boost::asio::use_awaitable);
  // The hold was taken for us by whoever completed the wait.
  co_return Guard(this, exclusive);
}

bool AsyncRwLock::try_take_or_enqueue(bool exclusive, detail::PendingCompletion<>* completion) {
  std::lock_guard lock(mutex_);
  const bool free_for_us = waiters_.empty() && !writer_ && (!exclusive || readers_ == 0);
  if (free_for_us) {
    if (exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  if (completion != nullptr) waiters_.push_back(Waiter{exclusive, std::move(*completion)});
  return false;
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Grant in arrival order: one writer alone, or every reader up to the next writer.
    while (!waiters_.empty() && !writer_) {
      Waiter& next = waiters_.front();
      if (next.exclusive) {
        if (readers_ != 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(std::move(next));
      waiters_.pop_front();
    }
  }
  for (auto& waiter : granted) {
    // A waiter whose context is gone never takes its hold: give it back.
    if (!waiter.completion.complete()) unlock(waiter.exclusive);
  }
}

}  // namespace quorvel_common
