// Signal watchers: how signals from outside reach the program's shutdown.
//
// `watch_ctrl_c` asks every task to stop when SIGINT arrives before raw mode is on (for instance
// while the broker is being reached); in raw mode the key arrives through the keyboard instead.
// The watch is in place from the call on and stays for the whole run: a second Ctrl+C is taken
// like the first. Its waits run on the executor given, which must outlive the run.
//
// `CtrlCOnTheWayOut` keeps Ctrl+C from killing the program on its way out: made before the
// runtime and ended after it, it holds a registration of its own while the runtime's threads
// end, and leaves the signal ignored from then on.
//
//     const CtrlCOnTheWayOut on_the_way_out;   // first thing in `run`
//     ...
//     watch_ctrl_c(runtime.make_task_executor(), stop_tx);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "async/shutdown_signal.hpp"

namespace kestrune {

/// Sets `stop` on every SIGINT from now on; a failure to listen is logged.
void watch_ctrl_c(const boost::asio::any_io_executor& executor,
                  quorvel_common::ShutdownSender stop);

class CtrlCOnTheWayOut {
 public:
  CtrlCOnTheWayOut();
  CtrlCOnTheWayOut(const CtrlCOnTheWayOut&) = delete;
  CtrlCOnTheWayOut& operator=(const CtrlCOnTheWayOut&) = delete;
  ~CtrlCOnTheWayOut();

 private:
  boost::asio::io_context context_;  // never run: a Ctrl+C only waits in the set, unclaimed
  boost::asio::signal_set signals_{context_};
};

}  // namespace kestrune
