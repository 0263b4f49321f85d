// PendingCompletion: a coroutine's completion handler parked until another thread completes it.
//
// The one handler holder of this library's asynchronous primitives: the wait list (and so the
// never-blocking queue, the event channel and the shutdown signal), the reader-writer lock and
// the AMQP connection thread. The handler is captured when an operation
// starts; later any thread calls `complete(args...)` exactly once, which *posts* the handler
// to its own associated executor (the handler never runs on the completing thread). While
// parked, outstanding work is tracked on that executor, so its context keeps running.
//
// If the handler's execution context shuts down while the handler is parked, the handler is
// destroyed there unrun (as the context does with its own pending operations); a later
// `complete` then does nothing. This keeps a thread that finishes late from posting into a
// destroyed context.
//
// Handles are cheap shared references; `complete` is thread-safe.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace quorvel_common::detail {

/// What is left of a dropped handler; destroying it destroys the handler unrun.
class DroppedHandler {
 public:
  virtual ~DroppedHandler() = default;
};

/// Something parked that its execution context may drop unrun at shutdown.
class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  /// Gives up the handler without running it. Called with the registry's lock held; the
  /// caller destroys the dropped after releasing that lock (the handler's destruction may
  /// reach other parked handlers).
  virtual std::unique_ptr<DroppedHandler> drop() noexcept = 0;
};

/// The parked handlers of one execution context (one registry per context).
class ParkedRegistry {
 public:
  /// Registers `p`; false when the context has already shut down.
  bool add(ParkedHandler* p);
  /// Runs `fn` with the registry locked if `p` is still registered, removing it first. Returns
  /// false (without running `fn`) when `p` was dropped or already removed.
  template <class Fn>
  bool remove_and(ParkedHandler* p, Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (parked_.erase(p) == 0) return false;
    fn();
    return true;
  }
  /// Drops every parked handler; later `add` calls fail.
  void shutdown();

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_set<ParkedHandler*> parked_;
};

/// The registry of `context`, created on first use.
std::shared_ptr<ParkedRegistry> registry_of(boost::asio::execution_context& context);

/// The execution context of an executor, or nullptr when it cannot tell.
template <class Executor>
boost::asio::execution_context* context_of(const Executor& ex) {
  using Query = boost::asio::execution::context_as_t<boost::asio::execution_context&>;
  if constexpr (boost::asio::can_query<const Executor&, Query>::value) {
    return &boost::asio::query(ex,
                               boost::asio::execution::context_as<boost::asio::execution_context&>);
  } else if constexpr (requires { ex.context(); }) {
    return &static_cast<boost::asio::execution_context&>(ex.context());
  } else {
    return nullptr;
  }
}

template <class... Args>
class PendingCompletion {
 public:
  PendingCompletion() = default;

  template <class Handler>
  explicit PendingCompletion(Handler handler) {
    auto state = std::make_shared<StateFor<std::decay_t<Handler>>>(std::move(handler));
    if (auto* context = context_of(state->executor())) {
      state->registry = registry_of(*context);
      if (!state->registry->add(state.get())) {  // the context has shut down: never run it
        state->registry.reset();
        auto dropped = state->drop();
      }
    }
    state_ = std::move(state);
  }

  explicit operator bool() const { return state_ != nullptr; }

  /// Posts the handler with `args` to its executor. Returns false (and does nothing) when it
  /// was completed before or its context dropped it.
  bool complete(Args... args) const {
    if (!state_) return false;
    auto& s = *state_;
    if (s.registry) {
      return s.registry->remove_and(&s, [&] { s.post(std::move(args)...); });
    }
    std::lock_guard lock(s.mutex);
    if (!s.live) return false;
    s.post(std::move(args)...);
    return true;
  }

  friend bool operator==(const PendingCompletion& a, const PendingCompletion& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State : ParkedHandler {
    std::mutex mutex;  // guards `live` for handlers without a registry
    bool live = true;
    std::shared_ptr<ParkedRegistry> registry;
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct StateFor final : State {
    using Executor = boost::asio::associated_executor_t<Handler>;
    using Work = std::decay_t<decltype(boost::asio::prefer(
        std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

    explicit StateFor(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(*handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    // Abandoned without completion: leave the registry before the handler goes.
    ~StateFor() override {
      if (this->registry) this->registry->remove_and(this, [] {});
    }

    Executor executor() const { return boost::asio::get_associated_executor(*handler); }

    void post(Args&&... args) override {
      this->live = false;
      auto ex = executor();
      boost::asio::post(ex, boost::asio::append(std::move(*handler), std::move(args)...));
      handler.reset();
      work.reset();
    }

    std::unique_ptr<DroppedHandler> drop() noexcept override {
      this->live = false;
      auto dropped = std::make_unique<DroppedHandlerOf>();
      if (handler) dropped->handler.emplace(std::move(*handler));
      if (work) dropped->work.emplace(std::move(*work));
      handler.reset();
      work.reset();
      return dropped;
    }

    struct DroppedHandlerOf final : DroppedHandler {
      std::optional<Handler> handler;
      std::optional<Work> work;
    };

    std::optional<Handler> handler;
    std::optional<Work> work;
  };

  std::shared_ptr<State> state_;
};

}  // namespace quorvel_common::detail
