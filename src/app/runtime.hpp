// Runtime: the program's asynchronous runtime.
//
// A pool of worker threads (as many as asked for; the program asks for one) runs the background
// tasks: the consumer, the Ctrl+C watcher and the tasks they start. The root task (start-up, main
// loop) runs on the thread that calls `run_root`. Destroying the runtime stops the workers; tasks
// still pending are destroyed without being resumed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace kestrune {

class Runtime {
 public:
  /// Starts `threads` workers (0: one per core). Throws std::system_error when a thread
  /// cannot be started.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// A new strand on the worker pool: each background task gets its own.
  boost::asio::strand<boost::asio::io_context::executor_type> make_task_executor() {
    return boost::asio::make_strand(workers_);
  }

  /// Runs `task` as the root task on the calling thread until it completes; rethrows what it
  /// throws.
  void run_root(std::function<boost::asio::awaitable<void>()> task);

 private:
  void stop_workers();

  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  boost::asio::io_context root_{1};
};

/// A background task's completion, awaited by blocking once the root task has finished.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::future<void> done) : done_(std::move(done)) {}
  /// Waits for the task until `deadline`; its outcome (value or exception) is discarded. True
  /// when the task has ended (or there is none).
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    return !done_.valid() || done_.wait_until(deadline) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

/// Starts `task` on `executor`; the handle completes when the task ends, however it ends.
template <class Executor>
TaskHandle spawn_task(const Executor& executor, boost::asio::awaitable<void> task);

}  // namespace kestrune

#include <boost/asio/co_spawn.hpp>

namespace kestrune {

template <class Executor>
TaskHandle spawn_task(const Executor& executor, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  TaskHandle handle{done->get_future()};
  boost::asio::co_spawn(executor, std::move(task),
                        [done](const std::exception_ptr&) { done->set_value(); });
  return handle;
}

}  // namespace kestrune
