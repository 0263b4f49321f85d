#include "terminal/job_control.hpp"

#include <spdlog/spdlog.h>

#include <csignal>

namespace kestrune {

JobControlWatch::JobControlWatch(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
  boost::system::error_code ec;
  state_->signals.add(SIGTSTP, ec);
  if (ec) spdlog::error("Failed to listen for SIGTSTP: {}", ec.message());
  stop_watched_ = !ec;
  state_->signals.add(SIGCONT, ec);
  if (ec) spdlog::error("Failed to listen for SIGCONT: {}", ec.message());
  listen(state_);
}

JobControlWatch::~JobControlWatch() {
  // Leaving the set gives each signal its default action back.
  boost::system::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
}

JobControlWatch::Signals JobControlWatch::take() {
  Signals came;
  while (auto signal = state_->signalled.receiver.try_receive()) {
    if (*signal == SIGTSTP) came.stop = true;
    if (*signal == SIGCONT) came.continued = true;
  }
  return came;
}

void JobControlWatch::stop_process() {
  boost::system::error_code ec;
  if (stop_watched_) state_->signals.remove(SIGTSTP, ec);
  // With the default action back, the signal stops every thread of the process; raise returns
  // when SIGCONT continues it.
  std::raise(SIGTSTP);
  if (stop_watched_) {
    state_->signals.add(SIGTSTP, ec);
    if (ec) {
      spdlog::error("Failed to listen for SIGTSTP again: {}", ec.message());
      stop_watched_ = false;
    }
  }
}

void JobControlWatch::listen(const std::shared_ptr<State>& state) {
  // As in ResizeWatch: a completion queued before the watch went finds the state gone.
  state->signals.async_wait(
      [weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec, int signal) {
        const auto state = weak.lock();
        if (ec || !state) return;
        state->signalled.sender.send(signal);
        listen(state);
      });
}

}  // namespace kestrune
