/*
 * Ties parked handlers to the lifetime of their execution context. The context's service owns a
 * registry and empties it at shutdown. Completion goes through the same registry mutex, so a
 * registered handler is either posted or dropped, not both.
 */
#include "async/pending_completion.hpp"

#include <vector>

namespace quorvel_common::detail {

namespace {

// Owns the registry of one execution context and drops its parked handlers at shutdown.
class ParkedService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ParkedService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        registry_(std::make_shared<ParkedRegistry>()) {}

  std::shared_ptr<ParkedRegistry> registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<ParkedRegistry> registry_;
};

}  // namespace

bool ParkedRegistry::add(ParkedHandler* p) {
  std::lock_guard lock(mutex_);
  // The sweep in shutdown happens once; a handler added after it would stay parked.
  if (shut_down_) return false;
  parked_.insert(p);
  return true;
}

void ParkedRegistry::shutdown() {
  // Destroying a handler can destroy another pending completion, whose destructor locks this same
  // non-recursive mutex.
  std::vector<std::unique_ptr<DroppedHandler>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (ParkedHandler* p : parked_) dropped.push_back(p->drop());
    parked_.clear();
  }
  dropped.clear();  // handlers are destroyed outside the lock
}

std::shared_ptr<ParkedRegistry> registry_of(boost::asio::execution_context& context) {
  return boost::asio::use_service<ParkedService>(context).registry();
}

}  // namespace quorvel_common::detail
