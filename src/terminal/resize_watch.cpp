#include "terminal/resize_watch.hpp"

#include <spdlog/spdlog.h>

#include <csignal>

namespace kestrune {

ResizeWatch::ResizeWatch(const boost::asio::any_io_executor& executor) : signals_(executor) {
  boost::system::error_code ec;
  signals_.add(SIGWINCH, ec);
  if (ec) {
    spdlog::error("Failed to listen for terminal resizes: {}", ec.message());
    return;
  }
  listen();
}

ResizeWatch::~ResizeWatch() {
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

bool ResizeWatch::take() {
  bool came = false;
  while (signalled_.receiver.try_receive()) came = true;
  return came;
}

void ResizeWatch::listen() {
  // The handler of a cancelled wait may run after the watch is gone: it touches nothing then.
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    signalled_.sender.send(true);
    listen();
  });
}

}  // namespace kestrune
