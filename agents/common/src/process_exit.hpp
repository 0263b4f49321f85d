// The bound on a process's exit.
//
// Once a program starts to end, whatever is still stuck in a blocking library call (a
// connection thread inside rabbitmq-c, the resolver's thread inside getaddrinfo) must not hold
// it. Every wait on the way out waits until `exit_deadline()` at most, and a program may have
// itself ended with its status at that moment, whatever is still running:
//
//     exit_deadline();                 // the exit begins: fixes the deadline
//     ... orderly shutdown, waits bounded by exit_deadline() ...
//     end_process_at_deadline(status); // then return from main as usual
#pragma once

#include <chrono>

namespace quorvel_common {

/// How long a process has to end once its exit has begun.
inline constexpr std::chrono::seconds EXIT_GRACE{3};

/// The moment by which the process must have ended: EXIT_GRACE after the first call (from any
/// thread); later calls return the same moment.
std::chrono::steady_clock::time_point exit_deadline();

/// True once `exit_deadline()` has been called: the process has begun to end.
bool exit_begun();

/// Ends the process with `status` (std::_Exit, nothing more runs) at `exit_deadline()` if it
/// is still running then. Standard output and error should be flushed before.
void end_process_at_deadline(int status);

}  // namespace quorvel_common
