/*
 * Exercises Runtime and TaskHandle with one worker thread: where root and background tasks run,
 * how a failure leaves each, and what becomes of a task that is still waiting when the runtime
 * goes. The small coroutines above the tests report through pointers, so what they point at must
 * outlive the task.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a lambda's captures would die with the lambda,
// before the coroutine runs.
asio::awaitable<void> note_thread(std::thread::id* thread) {
  *thread = std::this_thread::get_id();
  co_return;
}

// The co_return is never reached but makes this a coroutine: the exception is raised when the task
// runs, not when fail() is called.
asio::awaitable<void> fail() {
  throw std::runtime_error("task failed");
  co_return;
}

// The second parameter is never read. It lives in the coroutine's frame, so its owner count tells
// a test whether the frame has been destroyed.
asio::awaitable<void> wait_then_note(std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<int> /*held*/, std::atomic<bool>* resumed) {
  co_await timer->async_wait(asio::use_awaitable);
  *resumed = true;
}

TEST(Runtime, RootTaskRunsOnTheCallingThreadAndBackgroundTasksOnAWorker) {
  Runtime runtime(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id root_thread;
  std::thread::id task_thread;
  TaskHandle task;
  runtime.run_root([&]() -> asio::awaitable<void> {
    root_thread = std::this_thread::get_id();
    task = spawn_task(runtime.make_task_executor(), note_thread(&task_thread));
    co_return;
  });
  // task_thread is written on the worker, so it may be read only after the handle reports the
  // task's end.
  ASSERT_TRUE(task.wait_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(root_thread, caller);
  EXPECT_NE(task_thread, caller);
}

TEST(Runtime, RootTaskFailureIsRethrownAndTheRuntimeRunsAnotherRoot) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.run_root(fail), std::runtime_error);
  bool ran = false;
  runtime.run_root([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(ran);
}

TEST(TaskHandle, EndsWhateverWayTheTaskEnds) {
  Runtime runtime(1);
  TaskHandle failing = spawn_task(runtime.make_task_executor(), fail());
  EXPECT_TRUE(failing.wait_until(std::chrono::steady_clock::now() + 10s));
  // A handle without a task counts as ended, even with a deadline that has already come.
  EXPECT_TRUE(TaskHandle{}.wait_until(std::chrono::steady_clock::now()));
}

TEST(TaskHandle, ReportsATaskStillRunningAtTheDeadline) {
  Runtime runtime(1);
  auto timer = std::make_shared<asio::steady_timer>(runtime.make_task_executor(), 1h);
  std::atomic<bool> resumed{false};
  TaskHandle waiting =
      spawn_task(runtime.make_task_executor(), wait_then_note(timer, nullptr, &resumed));
  EXPECT_FALSE(waiting.wait_until(std::chrono::steady_clock::now() + 20ms));
}

TEST(Runtime, DestroyingItDestroysPendingTasksUnresumed) {
  std::atomic<bool> resumed{false};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    Runtime runtime(1);
    auto timer = std::make_shared<asio::steady_timer>(runtime.make_task_executor(), 1h);
    // Moving alive leaves the frame as its only owner, so the weak pointer expires exactly when
    // the frame is destroyed.
    spawn_task(runtime.make_task_executor(), wait_then_note(timer, std::move(alive), &resumed));
  }
  // Had the end of the runtime resumed the coroutine, as a cancelled timer wait could, the flag
  // would be true.
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(watch.expired()) << "the task's frame must be destroyed with the runtime";
}

}  // namespace
}  // namespace kestrune
