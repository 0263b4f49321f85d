/*
 * Wake-up and cancellation both take a wait off the list under the lock and complete it after
 * unlocking, so whichever comes first is the only one to complete it.
 */
#include "async/wait_list.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace quorvel_common::detail {

WaitList::~WaitList() {
  // Needs no lock against cancellation, whose weak_ptr to the owner can no longer be locked by
  // now.
  for (auto& waiter : waiters_) waiter.completion.complete(boost::asio::error::operation_aborted);
}

void WaitList::wake_all(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
  auto woken = std::exchange(waiters_, {});
  lock.unlock();
  for (auto& waiter : woken) waiter.completion.complete(ec);
}

void WaitList::cancel(std::uint64_t id) {
  Completion cancelled;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [id](const Waiter& waiter) { return waiter.id == id; });
    if (it == waiters_.end()) return;  // already woken
    cancelled = std::move(it->completion);
    waiters_.erase(it);
  }
  cancelled.complete(boost::asio::error::operation_aborted);
}

}  // namespace quorvel_common::detail
