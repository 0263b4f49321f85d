#include "app/signal_watch.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <memory>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using quorvel_common::ShutdownSender;

// The handler of each wait; it carries the set, so the set lives as long as a wait is pending.
class CtrlCWatch {
 public:
  CtrlCWatch(std::unique_ptr<asio::signal_set> signals, ShutdownSender stop)
      : signals_(std::move(signals)), stop_(std::move(stop)) {}

  void wait() {
    asio::signal_set& set = *signals_;
    set.async_wait(std::move(*this));
  }

  void operator()(const boost::system::error_code& ec, int) {
    if (ec) {
      if (ec != asio::error::operation_aborted)
        spdlog::error("Failed to listen for Ctrl+C: {}", ec.message());
      return;
    }
    spdlog::info("Shutdown signal received");
    stop_.set();
    wait();
  }

 private:
  std::unique_ptr<asio::signal_set> signals_;
  ShutdownSender stop_;
};

}  // namespace

void watch_ctrl_c(const asio::any_io_executor& executor, ShutdownSender stop) {
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = std::make_unique<asio::signal_set>(executor, SIGINT);
  } catch (const boost::system::system_error& e) {
    spdlog::error("Failed to listen for Ctrl+C: {}", e.code().message());
    return;
  }
  CtrlCWatch{std::move(signals), std::move(stop)}.wait();
}

CtrlCOnTheWayOut::CtrlCOnTheWayOut() {
  boost::system::error_code ignored;
  signals_.add(SIGINT, ignored);
}

CtrlCOnTheWayOut::~CtrlCOnTheWayOut() {
  boost::system::error_code ignored;
  signals_.clear(ignored);  // puts back the default action, which ends the program
  std::signal(SIGINT, SIG_IGN);
}

}  // namespace kestrune
