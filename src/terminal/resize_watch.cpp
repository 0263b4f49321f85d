#include "terminal/resize_watch.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <memory>

namespace kestrune {

ResizeWatch::ResizeWatch(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
  boost::system::error_code ec;
  state_->signals.add(SIGWINCH, ec);
  if (ec) {
    spdlog::error("Failed to listen for terminal resizes: {}", ec.message());
    return;
  }
  listen(state_);
}

ResizeWatch::~ResizeWatch() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

bool ResizeWatch::take() {
  bool came = false;
  while (state_->signalled.receiver.try_receive()) came = true;
  return came;
}

void ResizeWatch::listen(const std::shared_ptr<State>& state) {
  // Cancelling cannot recall a completion already queued: the handler holds the state weakly
  // and finds it gone once the watch is.
  state->signals.async_wait(
      [weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec, int) {
        const auto state = weak.lock();
        if (ec || !state) return;
        state->signalled.sender.send(true);
        listen(state);
      });
}

}  // namespace kestrune
