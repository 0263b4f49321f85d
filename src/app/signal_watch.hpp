// Signal watchers: how signals from outside reach the program's shutdown.
//
// `ProcessSignals`, made first thing in `run` and ended after the runtime, sets the process's
// dispositions for the whole run: SIGPIPE is ignored (a write to a closed pipe or socket fails
// with EPIPE, like any failed write, instead of killing the process with the terminal raw), and
// it holds a registration of its own for SIGINT, SIGTERM and SIGHUP, so that one of them that
// arrives while the runtime's threads end cannot kill the program; it leaves them ignored from
// then on. A SIGHUP that was ignored when the program started (`nohup`) stays ignored.
//
// `watch_stop_signals` asks every task to stop when SIGINT (before raw mode is on, for instance
// while the broker is being reached; in raw mode Ctrl+C arrives through the keyboard), SIGTERM
// or SIGHUP arrives, and logs which. The watch stays for the whole run: a second signal is
// taken like the first. Its waits run on the executor given, which must outlive the run.
//
//     const ProcessSignals signals;   // first thing in `run`
//     ...
//     watch_stop_signals(runtime.make_task_executor(), stop_tx, signals);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <string_view>

#include "async/shutdown_signal.hpp"

namespace kestrune {

class ProcessSignals {
 public:
  ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;
  ~ProcessSignals();

  /// True when SIGHUP was ignored at start: it is neither watched nor ever taken.
  bool hangup_ignored() const { return hangup_ignored_; }

 private:
  bool hangup_ignored_;
  boost::asio::io_context context_;  // never run: a signal only waits in the set, unclaimed
  boost::asio::signal_set signals_{context_};
};

/// Sets `stop` on every SIGINT, SIGTERM and (unless ignored at start) SIGHUP from now on; a
/// failure to listen is logged.
void watch_stop_signals(const boost::asio::any_io_executor& executor,
                        quorvel_common::ShutdownSender stop, const ProcessSignals& signals);

/// The log line for a stop signal: "Received SIGTERM, stopping".
std::string_view stop_signal_message(int signal);

}  // namespace kestrune
