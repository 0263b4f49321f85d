/*
 * Runs a WebSocket server on a loopback port and plays a supplied script against each client that
 * completes the upgrade. The constructor starts accept_loop on a background thread. The loop wraps
 * each connection in a Session, over TLS when a context was given, and hands it to its own serve
 * coroutine, which performs the handshakes and then runs the script. Request targets, pongs and
 * close codes are collected under mutex_, and the destructor stops the io_context and joins the
 * thread.
 */
#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <type_traits>
#include <utility>

namespace kestrune_test {

template <class Ws>
class TestServer::Session final : public ServerSession {
 public:
  template <class... Args>
  explicit Session(TestServer& server, Args&&... args)
      : server_(server), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  bool is_open() const override { return ws_.is_open(); }

  // Taking the string by value keeps the bytes in the coroutine frame until the write finishes.
  // as_tuple turns a failure into a returned value instead of an exception, and that value is
  // dropped here, so a script does not learn of a failed send.
  net::awaitable<void> send_text(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
  }
  net::awaitable<void> send_binary(std::string data) override {
    ws_.binary(true);
    co_await ws_.async_write(net::buffer(data), net::as_tuple(net::use_awaitable));
  }
  net::awaitable<void> send_ping(std::string payload) override {
    co_await ws_.async_ping(websocket::ping_data(payload.c_str()),
                            net::as_tuple(net::use_awaitable));
  }
  // Writes beneath the WebSocket layer, so the bytes get no frame header, though a TLS session
  // still encrypts them.
  net::awaitable<void> send_raw(std::string bytes) override {
    co_await net::async_write(ws_.next_layer(), net::buffer(bytes),
                              net::as_tuple(net::use_awaitable));
  }
  net::awaitable<void> close(websocket::close_reason reason) override {
    co_await ws_.async_close(reason, net::as_tuple(net::use_awaitable));
  }
  // Reads one whole message. A completed close handshake yields Kind::Closed, while other failures
  // set only the error field.
  net::awaitable<Received> read() override {
    beast::flat_buffer buffer;
    auto [error, n] = co_await ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
    Received out;
    if (error == websocket::error::closed) {
      out.kind = Received::Kind::Closed;
    } else if (error) {
      out.error = error;
    } else {
      out.kind = ws_.got_text() ? Received::Kind::Text : Received::Kind::Binary;
      out.text = beast::buffers_to_string(buffer.data());
    }
    co_return out;
  }
  // Closes the TCP socket directly, with no close frame or TLS shutdown first.
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  TestServer& server_;
  Ws ws_;
};

// Port 0 lets the system pick a free port, and the acceptor is already listening when the
// constructor returns.
TestServer::TestServer(Script script, std::shared_ptr<net::ssl::context> tls,
                       unsigned refuse_status, int receive_buffer)
    : script_(std::move(script)),
      tls_(std::move(tls)),
      refuse_status_(refuse_status),
      acceptor_(io_, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  // Accepted connections inherit it from the listening socket.
  if (receive_buffer != 0) {
    acceptor_.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  }
  net::co_spawn(io_, accept_loop(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  // Stopping makes run() return even with sessions still suspended; without it the join would wait
  // on the pending accept.
  io_.stop();
  thread_.join();
}

template <class Ws>
net::awaitable<void> TestServer::serve(std::shared_ptr<Session<Ws>> session) {
  constexpr auto tuple = net::as_tuple(net::use_awaitable);
  Ws& ws = session->ws();
  // Only the TLS stream has a handshake to perform, so this branch must not be compiled for a
  // plain socket.
  if constexpr (!std::is_same_v<Ws, websocket::stream<net::ip::tcp::socket>>) {
    auto [error] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, tuple);
    if (error) co_return;
  }
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  // The upgrade request is read by hand so its target can be recorded, and the upgrade refused,
  // before async_accept answers it.
  auto [read_error, n] = co_await beast::http::async_read(ws.next_layer(), buffer, request, tuple);
  if (read_error) co_return;
  {
    std::lock_guard lock(mutex_);
    targets_.emplace_back(request.target());
  }
  // With 503, for example, the client gets a 503 response with a 7-byte body and the script never
  // runs.
  if (refuse_status_ != 0) {
    beast::http::response<beast::http::string_body> response(
        static_cast<beast::http::status>(refuse_status_), request.version());
    response.body() = "refused";
    response.prepare_payload();
    co_await beast::http::async_write(ws.next_layer(), response, tuple);
    co_return;
  }
  // Beast calls this during reads, so a script has to be reading for a pong to be recorded.
  ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
    std::lock_guard lock(mutex_);
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    if (kind == websocket::frame_type::close) close_codes_.push_back(ws.reason().code);
  });
  auto [accept_error] = co_await ws.async_accept(request, tuple);
  if (accept_error) co_return;
  co_await script_(*session);
}

net::awaitable<void> TestServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
    if (error) co_return;
    if (tls_) {
      using Ws = websocket::stream<net::ssl::stream<net::ip::tcp::socket>>;
      auto session = std::make_shared<Session<Ws>>(*this, std::move(socket), *tls_);
      net::co_spawn(io_, serve(session), net::detached);
    } else {
      using Ws = websocket::stream<net::ip::tcp::socket>;
      auto session = std::make_shared<Session<Ws>>(*this, std::move(socket));
      net::co_spawn(io_, serve(session), net::detached);
    }
  }
}

}  // namespace kestrune_test
