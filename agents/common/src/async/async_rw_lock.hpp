// AsyncRwLock: a reader-writer lock for coroutines; waiting suspends the task, not the thread.
//
// Any number of readers or one writer hold it at a time. Waiters are served in arrival order,
// so a waiting writer is not starved by readers that come after it: a reader arriving while a
// writer waits queues behind that writer. Locking returns a guard that releases on destruction
// (from any thread); a waiter that is granted the lock resumes on its own executor.
//
// Waits for the lock are not cancellable: a granted lock must reach its guard. The lock must
// outlive its guards and waiters. Thread-safe.
//
//     auto guard = co_await lock.lock_shared();   // released when `guard` goes
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

#include "async/pending_completion.hpp"

namespace quorvel_common {

class AsyncRwLock {
 public:
  /// Releases a hold on the lock when destroyed; movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }

    /// Releases early; the guard then holds nothing.
    void release();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  /// Waits for a shared (reading) hold.
  boost::asio::awaitable<Guard> lock_shared() { co_return co_await acquire(false); }
  /// Waits for the exclusive (writing) hold.
  boost::asio::awaitable<Guard> lock() { co_return co_await acquire(true); }

  /// Current holders, for tests and diagnostics.
  std::size_t readers() const;
  bool has_writer() const;

 private:
  struct Waiter {
    bool exclusive;
    detail::PendingCompletion<> completion;
  };

  boost::asio::awaitable<Guard> acquire(bool exclusive);
  // True when the hold was taken at once; otherwise `completion` was queued.
  bool try_take_or_enqueue(bool exclusive, detail::PendingCompletion<>* completion);
  void unlock(bool exclusive);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quorvel_common
