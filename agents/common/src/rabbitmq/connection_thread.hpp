// ConnectionThread: the thread that owns one AMQP session (amqp_session.hpp).
//
// rabbitmq-c connections are not thread-safe and their calls block, so each connection gets a
// thread of its own, running a private io_context: operations posted to it run one at a time;
// between them it waits for the socket to become readable (posix::stream_descriptor::async_wait)
// and drains the frames that arrived (deliveries, a broker's channel.close or connection.close,
// consumer cancellations), also after any operation that left frames in the library's buffers;
// a steady_timer wakes it at half the heartbeat interval so the library sends our heartbeat in
// time and notices the broker's missing ones.
//
// The thread has one owner, this object. `stop` is a message like any other: the session says
// goodbye to the broker, later operations run without a session (and fail), and the thread
// ends. The destructor stops the thread and joins it, waiting EXIT_GRACE at most, and not at
// all once the process has begun to end (process_exit.hpp); a thread still blocked inside
// rabbitmq-c by then is left to the end of the process (everything it uses is shared with it,
// so nothing is freed under it).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "async/pending_completion.hpp"

namespace quorvel_common::rabbitmq::detail {

class Session;
class ConnectionCore;

class ConnectionThread {
 public:
  /// Starts the thread; `owner` is what the session's deliveries point back to. Throws
  /// std::system_error when no thread can be started.
  explicit ConnectionThread(std::weak_ptr<ConnectionCore> owner);
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;
  ~ConnectionThread();

  /// Runs `fn(Session*)` on the thread; with a null session (at once, on the calling thread,
  /// when the thread has ended) after `stop`.
  template <class Fn>
  void post(Fn fn) {
    post_erased(std::make_unique<Erased<Fn>>(std::move(fn)));
  }

  /// As `post`, but runs `fn` at once when called on the thread itself, from a task running on
  /// `executor()` (so between operations, never inside one).
  template <class Fn>
  void dispatch(Fn fn) {
    dispatch_erased(std::make_unique<Erased<Fn>>(std::move(fn)));
  }

  /// The executor of the thread's io_context: what runs there runs between the operations and
  /// the reading of frames.
  boost::asio::any_io_executor executor() const;

  /// Closes the session and ends the thread; `done` completes once the thread has left its
  /// loop (the session is closed by then), so that joining it no longer waits.
  void stop(quorvel_common::detail::PendingCompletion<> done = {});

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run(Session* session) = 0;
  };
  template <class Fn>
  struct Erased final : Work {
    explicit Erased(Fn f) : fn(std::move(f)) {}
    void run(Session* session) override { fn(session); }
    Fn fn;
  };
  struct State;

  void post_erased(std::unique_ptr<Work> work);
  void dispatch_erased(std::unique_ptr<Work> work);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorvel_common::rabbitmq::detail
