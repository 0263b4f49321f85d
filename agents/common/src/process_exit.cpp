/*
 * Fixes one shared exit moment at the first request and can start a detached thread that ends the
 * process then.
 */
#include "process_exit.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace quorvel_common {

namespace {
std::atomic<bool> exit_has_begun{false};
}  // namespace

std::chrono::steady_clock::time_point exit_deadline() {
  // A function static is initialised once even when several threads call first, so they share one
  // deadline.
  static const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + EXIT_GRACE;
  exit_has_begun.store(true);
  return deadline;
}

bool exit_begun() {
  return exit_has_begun.load();
}

void end_process_at_deadline(int status) {
  const auto deadline = exit_deadline();
  try {
    std::thread([deadline, status] {
      std::this_thread::sleep_until(deadline);
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread left to start: the exit goes unguarded.
  }
}

}  // namespace quorvel_common
