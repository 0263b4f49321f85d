// Test helper: a real WebSocket server written with Beast, plain or TLS, on 127.0.0.1.
//
// The server runs on a thread of its own. Each accepted connection runs the test's script, a
// coroutine that talks to the client through a `ServerSession`: send frames, read what the
// client sends, close, or drop the TCP connection. The server records the request target of
// every handshake (to check the API key), the payload of every pong and the status code of
// every Close frame it receives.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrune_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

/// What the server read from the client.
struct Received {
  enum class Kind { Text, Binary, Closed, Failed };
  Kind kind = Kind::Failed;
  std::string text;                 // Text and Binary payloads
  boost::system::error_code error;  // Failed
};

/// One accepted connection, as the script sees it.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual net::awaitable<void> send_text(std::string text) = 0;
  virtual net::awaitable<void> send_binary(std::string data) = 0;
  virtual net::awaitable<void> send_ping(std::string payload) = 0;
  /// Sends a Close frame and waits for the client's reply and the end of the connection.
  virtual net::awaitable<void> close(websocket::close_reason reason) = 0;
  /// The next message, or the client's Close frame, or the failure.
  virtual net::awaitable<Received> read() = 0;
  /// Ends the TCP connection without a Close frame.
  virtual void drop() = 0;
  /// Whether the WebSocket connection is still open.
  virtual bool is_open() const = 0;
};

class TestServer {
 public:
  using Script = std::function<net::awaitable<void>(ServerSession&)>;

  /// Listens on 127.0.0.1 on a free port. With `tls`, connections are TLS (the context holds
  /// the certificate). With `refuse_status` not 0, handshakes get that HTTP status instead.
  /// With `receive_buffer` not 0, connections get a TCP receive buffer of about that many bytes.
  explicit TestServer(Script script, std::shared_ptr<net::ssl::context> tls = nullptr,
                      unsigned refuse_status = 0, int receive_buffer = 0)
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
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
  }
  /// The status code of every Close frame received (close_code::none when it had none). The
  /// read that met the frame may still fail: a client that leaves without waiting for the
  /// server's reply resets the connection under the server's own closing handshake.
  std::vector<std::uint16_t> close_codes() const {
    std::lock_guard lock(mutex_);
    return close_codes_;
  }

 private:
  template <class Ws>
  class Session final : public ServerSession {
   public:
    template <class... Args>
    explicit Session(TestServer& server, Args&&... args)
        : server_(server), ws_(std::forward<Args>(args)...) {}

    Ws& ws() { return ws_; }
    bool is_open() const override { return ws_.is_open(); }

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
    net::awaitable<void> close(websocket::close_reason reason) override {
      co_await ws_.async_close(reason, net::as_tuple(net::use_awaitable));
    }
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
    void drop() override {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    }

   private:
    TestServer& server_;
    Ws ws_;
  };

  net::awaitable<void> accept_loop() {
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

  template <class Ws>
  net::awaitable<void> serve(std::shared_ptr<Session<Ws>> session) {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    Ws& ws = session->ws();
    if constexpr (!std::is_same_v<Ws, websocket::stream<net::ip::tcp::socket>>) {
      auto [error] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, tuple);
      if (error) co_return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [read_error, n] =
        co_await beast::http::async_read(ws.next_layer(), buffer, request, tuple);
    if (read_error) co_return;
    {
      std::lock_guard lock(mutex_);
      targets_.emplace_back(request.target());
    }
    if (refuse_status_ != 0) {
      beast::http::response<beast::http::string_body> response(
          static_cast<beast::http::status>(refuse_status_), request.version());
      response.body() = "refused";
      response.prepare_payload();
      co_await beast::http::async_write(ws.next_layer(), response, tuple);
      co_return;
    }
    ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == websocket::frame_type::close) close_codes_.push_back(ws.reason().code);
    });
    auto [accept_error] = co_await ws.async_accept(request, tuple);
    if (accept_error) co_return;
    co_await script_(*session);
  }

  Script script_;
  std::shared_ptr<net::ssl::context> tls_;
  unsigned refuse_status_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> pongs_;
  std::vector<std::uint16_t> close_codes_;
};

}  // namespace kestrune_test
