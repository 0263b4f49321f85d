#include "rabbitmq/connection_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "process_exit.hpp"
#include "rabbitmq/amqp_session.hpp"

namespace quorvel_common::rabbitmq::detail {

namespace asio = boost::asio;

// Everything the thread uses; shared with the thread, so a thread left behind at the end of the
// process never reaches freed memory. The members from `socket` on are the thread's alone.
struct ConnectionThread::State {
  explicit State(std::weak_ptr<ConnectionCore> owner)
      : session(std::move(owner), [this] { unwatch(); }) {}

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  // Shared with posting threads.
  std::mutex mutex;
  bool accepting = true;  // false once the session is closed: posts run at once, without it
  bool ended = false;     // the thread has left its loop
  std::condition_variable ended_changed;
  // Completed once the thread has left its loop.
  std::vector<quorvel_common::detail::PendingCompletion<>> on_end;

  asio::posix::stream_descriptor socket{context};
  asio::steady_timer heartbeat_timer{context};
  Session session;
  bool stopped = false;
  bool watching = false;        // a wait for the socket is pending
  bool pump_scheduled = false;  // a drain is posted

  void run(Work& work_item) {
    work_item.run(stopped ? nullptr : &session);
    if (stopped || !session.connected()) return;
    if (!socket.is_open()) watch();  // the connect operation has just succeeded
    // An operation that read replies may have left other frames in the library's buffers.
    if (session.has_buffered_input()) schedule_pump();
  }

  void watch() {
    boost::system::error_code ignored;
    socket.assign(session.socket_fd(), ignored);
    arm();
    start_heartbeat_timer();
  }

  // The library is about to close the socket: give up the descriptor without closing it.
  void unwatch() {
    if (socket.is_open()) socket.release();  // cancels the pending wait
    heartbeat_timer.cancel();
  }

  void arm() {
    if (watching || !socket.is_open()) return;
    watching = true;
    socket.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this](boost::system::error_code ec) {
                        watching = false;
                        if (!ec) pump();
                      });
  }

  // Handles what has arrived; waits for the socket again only once the library holds nothing
  // more (readiness does not show what it or OpenSSL already buffered).
  void pump() {
    if (stopped || !session.connected()) return;
    const bool more = session.drain();
    if (!session.connected()) return;
    if (more) {
      schedule_pump();
    } else {
      arm();
    }
  }

  void schedule_pump() {
    if (pump_scheduled) return;
    pump_scheduled = true;
    asio::post(context, [this] {
      pump_scheduled = false;
      pump();
    });
  }

  // Wakes at half the heartbeat interval: our heartbeat goes out in time, and a broker that
  // went silent is noticed.
  void start_heartbeat_timer() {
    const std::uint16_t seconds = session.heartbeat_seconds();
    if (seconds == 0) return;
    heartbeat_timer.expires_after(std::chrono::milliseconds(seconds * 500));
    heartbeat_timer.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped) return;
      pump();
      if (session.connected()) start_heartbeat_timer();
    });
  }

  void shut_down() {
    if (stopped) return;
    session.finish();
    unwatch();
    stopped = true;
    {
      std::lock_guard lock(mutex);
      accepting = false;
    }
    work.reset();  // the loop ends once the operations already posted have run
  }
};

namespace {

// Signals from outside (SIGTERM, SIGHUP, SIGWINCH...) are taken by the program's other threads:
// one handled on this thread would interrupt rabbitmq-c's blocking calls, which report it as a
// failed read or a timeout. The signals of a fault stay unblocked.
void block_signals_from_outside() {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigdelset(&set, fault);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

ConnectionThread::ConnectionThread(std::weak_ptr<ConnectionCore> owner)
    : state_(std::make_shared<State>(std::move(owner))) {
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "amqp-connection");
    block_signals_from_outside();
    state->context.run();
    std::vector<quorvel_common::detail::PendingCompletion<>> waiting;
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
      waiting.swap(state->on_end);
      state->ended_changed.notify_all();
    }
    for (auto& done : waiting) done.complete();
  });
}

// The one place that decides how long a connection's end may hold its owner: until the session
// has said goodbye, EXIT_GRACE at most; once the process has begun to end, not at all (the
// process's own deadline bounds what is left). A thread not done by then is detached with the
// state it uses and left to the end of the process.
ConnectionThread::~ConnectionThread() {
  stop();
  if (!thread_.joinable()) return;
  // The last handle may go on the thread itself (a delivery dropped there): it ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  const auto bound = exit_begun() ? std::chrono::steady_clock::now()
                                  : std::chrono::steady_clock::now() + EXIT_GRACE;
  std::unique_lock lock(state_->mutex);
  const bool ended =
      state_->ended_changed.wait_until(lock, bound, [this] { return state_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

boost::asio::any_io_executor ConnectionThread::executor() const {
  return state_->context.get_executor();
}

void ConnectionThread::post_erased(std::unique_ptr<Work> work) {
  std::unique_lock lock(state_->mutex);
  if (!state_->accepting) {
    lock.unlock();
    work->run(nullptr);
    return;
  }
  asio::post(state_->context,
             [state = state_.get(), work = std::move(work)] { state->run(*work); });
}

void ConnectionThread::dispatch_erased(std::unique_ptr<Work> work) {
  if (state_->context.get_executor().running_in_this_thread()) {
    state_->run(*work);
    return;
  }
  post_erased(std::move(work));
}

void ConnectionThread::stop(quorvel_common::detail::PendingCompletion<> done) {
  std::unique_lock lock(state_->mutex);
  if (state_->ended) {
    lock.unlock();
    done.complete();
    return;
  }
  state_->on_end.push_back(std::move(done));
  if (!state_->accepting) return;
  asio::post(state_->context, [state = state_.get()] { state->shut_down(); });
}

}  // namespace quorvel_common::rabbitmq::detail
