// WriteWatch: a stream layer that fails a connection whose writes make no progress.
//
// Included by the WebSocket consumer alone: it is Beast code, kept out of widely included
// headers.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestrune_core::ws_consumer {

// A stream layer between the WebSocket and the transport that closes the socket under it when a
// write makes no progress for the limit given to `watch_writes`. Each write of the layer below
// ends as soon as it has taken some bytes, so one still pending at the limit means the peer has
// stopped reading. Every write through the WebSocket passes here: ours, and the pongs and Close
// replies Beast sends inside a read. Used on the connection's strand only.
template <class Next>
class WriteWatch {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteWatch(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<State>(next_)) {}
  // The timer's handler holds the state, not the layer: it finds the socket gone.
  ~WriteWatch() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  /// Watches every write from now on; until then none is.
  void watch_writes(std::chrono::milliseconds limit) { state_->limit = limit; }
  /// Whether the socket was closed under a write that made no progress.
  bool stalled() const { return state_->stalled; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::uint64_t write = state_->begin_write();
          // The caller's executor and cancellation go with its handler to the layer below.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          auto done = [state = state_, write, handler = std::move(handler)](
                          boost::system::error_code error, std::size_t size) mutable {
            state->end_write(write);
            std::move(handler)(error, size);
          };
          next_.async_write_some(
              buffers, boost::asio::bind_cancellation_slot(
                           slot, boost::asio::bind_executor(std::move(executor), std::move(done))));
        },
        token, buffers);
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(Next& next)
        : timer(next.get_executor()), socket(&boost::beast::get_lowest_layer(next)) {}

    std::uint64_t begin_write() {
      const std::uint64_t write = ++writes;
      if (limit.count() == 0) return write;
      timer.expires_after(limit);
      // An expiry already queued for an earlier write finds a later number and does nothing.
      timer.async_wait(
          [state = this->shared_from_this(), write](boost::system::error_code cancelled) {
            if (cancelled || state->writes != write || !state->writing || !state->socket) return;
            state->stalled = true;
            boost::system::error_code ignored;
            state->socket->close(ignored);
          });
      writing = true;
      return write;
    }
    void end_write(std::uint64_t write) {
      if (write != writes) return;
      writing = false;
      timer.cancel();
    }
    boost::asio::steady_timer timer;
    // The socket under the layer; null once the layer is gone.
    boost::asio::ip::tcp::socket* socket;
    std::chrono::milliseconds limit{0};  // 0: no watch
    std::uint64_t writes = 0;            // numbers the writes
    bool writing = false;
    bool stalled = false;
  };

  Next next_;
  std::shared_ptr<State> state_;
};

// The closing handshake tears down the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WriteWatch<Next>& stream,
              boost::system::error_code& error) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteWatch<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrune_core::ws_consumer
