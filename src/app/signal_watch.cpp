/*
 * Catches SIGINT, SIGTERM and SIGHUP with Asio signal sets and turns each into a log line and a
 * set shutdown signal. ProcessSignals settles the process-wide dispositions first, and
 * watch_stop_signals asks it whether to leave SIGHUP alone before building a second set on the
 * given executor. From there one StopSignalWatch moves itself into each pending wait and starts
 * the next one when a signal arrives.
 */
#include "app/signal_watch.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <memory>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using quorvel_common::ShutdownSender;

// A null new action makes sigaction a pure query; a query that fails counts as not ignored.
bool ignored_now(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The handler of each wait; it carries the set, so the set lives as long as a wait is pending.
class StopSignalWatch {
 public:
  StopSignalWatch(std::unique_ptr<asio::signal_set> signals, ShutdownSender stop)
      : signals_(std::move(signals)), stop_(std::move(stop)) {}

  void wait() {
    // Taken before the move: the handler takes over signals_, while the set itself stays at the
    // same heap address.
    asio::signal_set& set = *signals_;
    set.async_wait(std::move(*this));
  }

  void operator()(const boost::system::error_code& ec, int signal) {
    if (ec) {
      if (ec != asio::error::operation_aborted)
        spdlog::error("Failed to listen for stop signals: {}", ec.message());
      return;
    }
    spdlog::info("{}", stop_signal_message(signal));
    stop_.set();
    wait();
  }

 private:
  std::unique_ptr<asio::signal_set> signals_;
  ShutdownSender stop_;
};

}  // namespace

std::string_view stop_signal_message(int signal) {
  switch (signal) {
    case SIGTERM:
      return "Received SIGTERM, stopping";
    case SIGHUP:
      return "Received SIGHUP, stopping";
    default:
      return "Shutdown signal received";
  }
}

// SIGHUP's disposition is read before anything is registered, since signals_.add replaces it with
// Asio's handler.
ProcessSignals::ProcessSignals() : hangup_ignored_(ignored_now(SIGHUP)) {
  std::signal(SIGPIPE, SIG_IGN);
  boost::system::error_code ignored;
  signals_.add(SIGINT, ignored);
  signals_.add(SIGTERM, ignored);
  if (!hangup_ignored_) signals_.add(SIGHUP, ignored);
}

ProcessSignals::~ProcessSignals() {
  // The clear must precede the SIG_IGN calls, or it would undo them.
  boost::system::error_code ignored;
  signals_.clear(ignored);  // puts back the default actions, which end the program
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
}

void watch_stop_signals(const asio::any_io_executor& executor, ShutdownSender stop,
                        const ProcessSignals& process) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (signal == SIGHUP && process.hangup_ignored()) continue;
    boost::system::error_code ec;
    signals->add(signal, ec);
    if (ec) spdlog::error("Failed to listen for signal {}: {}", signal, ec.message());
  }
  StopSignalWatch{std::move(signals), std::move(stop)}.wait();
}

}  // namespace kestrune
