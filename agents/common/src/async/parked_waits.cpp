/*
 * Wakes, cancels or drops parked completion handlers. Each of these paths takes its entries out of
 * waits_ under mutex_ and completes or destroys them only after unlocking, so one entry cannot be
 * consumed twice. Before parking, park_unless calls track_in, which records the owner in a service
 * of the handler's context; that service calls drop_waits_of when the context shuts down.
 */
#include "async/parked_waits.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace kestrune_core::detail {
namespace {

// Remembers, per execution context, which ParkedWaits have ever parked one of its handlers, so
// that shutting the context down can drop them (see drop_waits_of).
class ParkedWaitsService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaitsService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void track(const std::weak_ptr<ParkedWaits>& owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(owners_, [](const auto& known) { return known.expired(); });
    // Neither weak_ptr ordering before the other means the same owner, so repeated parking adds
    // one entry.
    const bool known = std::any_of(owners_.begin(), owners_.end(), [&](const auto& other) {
      return !other.owner_before(owner) && !owner.owner_before(other);
    });
    if (!known) owners_.push_back(owner);
  }

 private:
  void shutdown() override {
    // Swapped out first so that drop_waits_of, which locks the owner and destroys handlers, runs
    // without this mutex.
    std::vector<std::weak_ptr<ParkedWaits>> owners;
    {
      std::lock_guard lock(mutex_);
      owners.swap(owners_);
    }
    for (const auto& weak : owners) {
      if (auto owner = weak.lock()) owner->drop_waits_of(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ParkedWaits>> owners_;
};

}  // namespace

// No lock is needed: cancellation slots and the service come in through weak_ptr::lock, which
// fails once destruction has begun.
ParkedWaits::~ParkedWaits() {
  for (auto& entry : waits_) entry.wait->complete(boost::asio::error::operation_aborted);
}

void ParkedWaits::complete_all(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
  std::vector<Entry> woken;
  woken.swap(waits_);
  lock.unlock();
  for (auto& entry : woken) entry.wait->complete(ec);
}

void ParkedWaits::drop_waits_of(boost::asio::execution_context& context) {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // With contexts A, B, A and A shutting down, the order becomes B, A, A: B stays parked and
    // both A entries move out.
    auto keep = std::stable_partition(waits_.begin(), waits_.end(),
                                      [&](const Entry& e) { return e.context != &context; });
    dropped.assign(std::make_move_iterator(keep), std::make_move_iterator(waits_.end()));
    waits_.erase(keep, waits_.end());
  }
  // Destroyed here, outside the lock: destroying a handler may destroy a coroutine frame that
  // owns one of our handles.
}

void ParkedWaits::cancel(std::uint64_t id) {
  std::unique_ptr<ParkedWait> wait;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(waits_.begin(), waits_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == waits_.end()) return;  // already woken
    wait = std::move(it->wait);
    waits_.erase(it);
  }
  wait->complete(boost::asio::error::operation_aborted);
}

void ParkedWaits::track_in(boost::asio::execution_context& context) {
  boost::asio::use_service<ParkedWaitsService>(context).track(weak_from_this());
}

}  // namespace kestrune_core::detail
