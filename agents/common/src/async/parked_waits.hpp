// ParkedWaits: the waiting half shared by the event channel and the shutdown signal.
//
// An owner (a channel or a signal) keeps its state under `mutex()` and parks the completion
// handlers of asynchronous waits here until that state changes. Any thread may wake them; a
// woken handler is never run inline: its completion is posted to the handler's own associated
// executor, with outstanding work tracked on that executor while the handler is parked.
//
// A parked wait honours its cancellation slot (so it can lose a race in `||` without losing
// anything: a wait takes no item). Cancellation slots are not thread-safe, so the waiting task's
// executor must be serial (one thread or a strand), as for any Asio operation.
//
// An execution context that shuts down while handlers of its executors are parked destroys them
// without running them, as it does with its own pending operations, so no coroutine frame
// outlives its context.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "async/pending_completion.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune_core::detail {

/// One parked completion handler, type-erased. `complete` posts the handler with `ec`.
class ParkedWait {
 public:
  virtual ~ParkedWait() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class ParkedWaitFor final : public ParkedWait {
 public:
  explicit ParkedWaitFor(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex,
                      [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  using Executor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;
  Executor work_;  // keeps the handler's context running while the handler is parked
  Handler handler_;
};

using quorvel_common::detail::context_of;

class ParkedWaits : public std::enable_shared_from_this<ParkedWaits> {
 public:
  ParkedWaits() = default;
  ParkedWaits(const ParkedWaits&) = delete;
  ParkedWaits& operator=(const ParkedWaits&) = delete;
  /// Waits still parked when the owner goes are completed with operation_aborted.
  virtual ~ParkedWaits();

  /// Guards the owner's state as well as the parked waits.
  std::mutex& mutex() const { return mutex_; }

  /// Parks `handler` unless `ready()` holds, in which case it completes at once (posted). `ready`
  /// runs under the lock, so a wake-up between the check and the parking cannot be lost. Must
  /// be called without the lock held. Must be made on a shared_ptr-owned object.
  template <class Handler, class Ready>
  void park_unless(Handler handler, Ready ready) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto* context = context_of(ex);
    if (context != nullptr) track_in(*context);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_unique<ParkedWaitFor<Handler>>(std::move(handler));

    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      wait->complete({});
      return;
    }
    const std::uint64_t id = next_id_++;
    waits_.push_back(Entry{id, context, std::move(wait)});
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
  }

  /// Completes every parked wait with `ec`. Call with the lock held (through `lock`); the lock
  /// is released before the completions are posted.
  void complete_all(std::unique_lock<std::mutex>& lock, boost::system::error_code ec = {});

  /// Destroys, without running them, the parked waits whose executor belongs to `context`.
  void drop_waits_of(boost::asio::execution_context& context);

 private:
  struct Entry {
    std::uint64_t id;
    boost::asio::execution_context* context;
    std::unique_ptr<ParkedWait> wait;
  };

  void cancel(std::uint64_t id);
  void track_in(boost::asio::execution_context& context);

  mutable std::mutex mutex_;
  std::vector<Entry> waits_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kestrune_core::detail
