// Test helper: a real WebSocket server written with Beast, plain or TLS, on 127.0.0.1.
//
// The server runs on a thread of its own. Each accepted connection runs the test's script, a
// coroutine that talks to the client through a `ServerSession`: send frames, read what the
// client sends, close, or drop the TCP connection. The server records the request target of
// every handshake (to check the API key), the payload of every pong and the status code of
// every Close frame it receives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  /// Writes bytes as they are to the stream under the WebSocket: frames of the script's making,
  /// a Close frame without the closing handshake after it, say.
  virtual net::awaitable<void> send_raw(std::string bytes) = 0;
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
                      unsigned refuse_status = 0, int receive_buffer = 0);
  ~TestServer();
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
  class Session;

  net::awaitable<void> accept_loop();
  template <class Ws>
  net::awaitable<void> serve(std::shared_ptr<Session<Ws>> session);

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
