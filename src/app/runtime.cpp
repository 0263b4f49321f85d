/*
 * Keeps two event loops apart: worker threads share one for background tasks, while the calling
 * thread drives the other until the root task ends.
 */
#include "app/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace kestrune {

Runtime::Runtime(unsigned threads) : work_(workers_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { workers_.run(); });
  } catch (...) {
    stop_workers();  // the threads already started must not outlive a failed construction
    throw;
  }
}

Runtime::~Runtime() {
  stop_workers();
}

void Runtime::stop_workers() {
  work_.reset();
  // stop makes run return without draining the queue; the joins then ensure that no worker still
  // uses the context when it is destroyed.
  workers_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Runtime::run_root(std::function<boost::asio::awaitable<void>()> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(root_, std::move(task),
                        [&failure](std::exception_ptr e) { failure = std::move(e); });
  root_.run();
  // run leaves the context stopped once it is out of work; without restart, a later root task
  // would not run.
  root_.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune
