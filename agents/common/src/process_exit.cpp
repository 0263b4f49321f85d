#include "process_exit.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace quorvel_common {

std::chrono::steady_clock::time_point exit_deadline() {
  static const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + EXIT_GRACE;
  return deadline;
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
