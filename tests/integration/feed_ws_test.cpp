// kestrune-feed ws against a Beast client: what a connection receives, the API key check at the
// handshake, TLS, the client limit, Ctrl+C, and usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "feed_process.hpp"
#include "model/server_message.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws_consumer = kestrune_core::ws_consumer;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* key = "k3y-for-tests";
constexpr const char* path = "/api/ws/alerts";

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Connects and shakes hands; the error and the server's response are kept for the test.
  beast::error_code connect(unsigned short port, const std::string& target,
                            websocket::response_type* response = nullptr) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    websocket::response_type ignored;
    beast::error_code ec;
    ws.handshake(response ? *response : ignored, "127.0.0.1", target, ec);
    return ec;
  }

  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

ws_consumer::ServerMessage parse(const std::string& text, simdjson::dom::parser& parser) {
  auto message = ws_consumer::read_server_message(text, parser);
  if (!message) ADD_FAILURE() << message.error() << "\n" << text;
  return message ? *message : ws_consumer::ServerMessage{};
}

std::string with_key(const std::string& k) {
  return std::string(path) + "?api_key=" + k;
}

TEST(FeedWebSocket, SendsStatusAlertsNewsAndPingsAndCountsPongs) {
  FeedProcess feed({"ws", "--port", "0", "--api-key", key, "--rate", "0", "--count", "150",
                    "--ping-interval", "0.2", "--news-every", "3", "--seed", "9"});
  const auto port = feed.port();
  ASSERT_NE(port, 0) << feed.stderr_text();

  Client client;
  ASSERT_FALSE(client.connect(port, with_key(key)));
  simdjson::dom::parser parser;
  const auto first = parse(client.read(), parser);
  ASSERT_TRUE(std::holds_alternative<ws_consumer::StatusMessage>(first));
  EXPECT_TRUE(std::get<ws_consumer::StatusMessage>(first).connected);

  int alerts = 0, news = 0, pongs = 0;
  std::deque<std::string> recent;  // symbols of the last few alerts
  while (alerts < 150 || pongs < 2) {
    const auto message = parse(client.read(), parser);
    if (const auto* alert = std::get_if<ws_consumer::AlertMessage>(&message)) {
      ++alerts;
      recent.push_back(alert->row.symbol);
      if (recent.size() > 4) recent.pop_front();
    } else if (const auto* context = std::get_if<ws_consumer::NewsContextMessage>(&message)) {
      ++news;
      EXPECT_THAT(recent, ::testing::Contains(context->context.symbol));
    } else if (std::holds_alternative<ws_consumer::PingMessage>(message)) {
      client.ws.write(asio::buffer(ws_consumer::PONG_DOCUMENT));
      ++pongs;
    } else {
      ADD_FAILURE() << "unexpected Status after the first message";
    }
  }
  EXPECT_EQ(alerts, 150);
  EXPECT_GT(news, 10);

  // Ctrl+C with the client still connected: it gets a Close frame, the feed a clean end.
  feed.signal(SIGINT);
  beast::flat_buffer rest;
  beast::error_code ec;
  while (!ec) client.ws.read(rest, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(feed.wait(), 0);
  const auto log = feed.stderr_text();
  EXPECT_THAT(log, HasSubstr("stopping (interrupted)"));
  EXPECT_THAT(log, HasSubstr("sent 150 alerts"));
  EXPECT_THAT(log, HasSubstr("received " + std::to_string(pongs) + " pongs"));
  EXPECT_THAT(log, HasSubstr("clients: 1 served"));
  EXPECT_THAT(log, Not(HasSubstr(key)));
}

TEST(FeedWebSocket, HandshakeRefusesWrongOrMissingKeyAndWrongPath) {
  FeedProcess feed({"ws", "--port", "0", "--api-key", key, "--quiet"});
  const auto port = feed.port();
  ASSERT_NE(port, 0) << feed.stderr_text();
  const std::pair<std::string, unsigned> cases[] = {
      {with_key("wrong"), 401},
      {path, 401},
      {with_key(""), 401},
      {std::string(path) + "?other=" + key, 401},
      {with_key(std::string(key) + "x"), 401},
      {"/elsewhere?api_key=" + std::string(key), 404},
  };
  for (const auto& [target, status] : cases) {
    Client client;
    websocket::response_type response;
    EXPECT_EQ(client.connect(port, target, &response), websocket::error::upgrade_declined)
        << target;
    EXPECT_EQ(response.result_int(), status) << target;
  }
  // The right key still gets in, and sees the Status first.
  Client client;
  ASSERT_FALSE(client.connect(port, std::string(path) + "?x=1&api_key=" + key));
  EXPECT_THAT(client.read(), HasSubstr(R"("type":"Status")"));
}

TEST(FeedWebSocket, ClientLimitAndCloseWhenDoneEndTheFeed) {
  FeedProcess feed({"ws", "--port", "0", "--count", "25", "--rate", "0", "--ping-interval", "0",
                    "--news-every", "0", "--max-clients", "1", "--close-when-done"});
  const auto port = feed.port();
  ASSERT_NE(port, 0) << feed.stderr_text();
  Client client;
  ASSERT_FALSE(client.connect(port, path));
  simdjson::dom::parser parser;
  int alerts = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    client.ws.read(buffer, ec);
    if (ec) break;
    alerts += std::holds_alternative<ws_consumer::AlertMessage>(
        parse(beast::buffers_to_string(buffer.data()), parser));
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  EXPECT_EQ(alerts, 25);
  EXPECT_EQ(feed.wait(), 0);
  EXPECT_THAT(feed.stderr_text(), HasSubstr("stopping (served 1 client)"));
  EXPECT_THAT(feed.stderr_text(), Not(HasSubstr("accept failed")));
}

TEST(FeedWebSocket, ServesTlsWithTheGivenCertificate) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-feed-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto pkey = (dir / "key.pem").string();
  const auto make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      pkey + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);

  FeedProcess feed({"ws", "--port", "0", "--cert", cert, "--key", pkey, "--quiet"});
  const auto port = feed.port();
  ASSERT_NE(port, 0) << feed.stderr_text();
  EXPECT_THAT(feed.stderr_text(), HasSubstr("listening on wss://"));

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(cert);
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, tls);
  ws.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", path);
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_THAT(beast::buffers_to_string(buffer.data()), HasSubstr(R"("type":"Status")"));
  buffer.clear();
  ws.read(buffer);
  EXPECT_THAT(beast::buffers_to_string(buffer.data()), HasSubstr(R"("type":"Alert")"));
  std::filesystem::remove_all(dir);
}

TEST(FeedWebSocket, AddressBeyondLoopbackIsServedWithAWarning) {
  FeedProcess loopback({"ws", "--port", "0", "--quiet"});
  ASSERT_NE(loopback.port(), 0) << loopback.stderr_text();
  EXPECT_THAT(loopback.stderr_text(), Not(HasSubstr("warning")));

  FeedProcess any({"ws", "--host", "0.0.0.0", "--port", "0", "--quiet"});
  ASSERT_NE(any.port(), 0) << any.stderr_text();
  EXPECT_THAT(any.stderr_text(),
              HasSubstr("warning: 0.0.0.0 is not a loopback address: other machines can reach "
                        "the feed"));
}

TEST(FeedWebSocket, BadOptionsAndUnusablePortFail) {
  // A port someone else holds.
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = std::to_string(taken.local_endpoint().port());

  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2},
      {{"ws", "--rate", "-1"}, 2},
      {{"ws", "--rate", "1e-12"}, 2},  // one alert in 30 000 years does not fit the clock
      {{"ws", "--port", "70000"}, 2},
      {{"ws", "--count", "-1"}, 2},  // not wrapped around to a huge count
      {{"ws", "--host", "not-an-address"}, 2},
      {{"ws", "--path", "no-slash"}, 2},
      {{"ws", "--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"}, 2},
      {{"ws", "--cert", KESTRUNE_FEED_BINARY}, 2},  // --cert without --key
      {{"ws", "--no-such-option"}, 2},
      {{"ws", "--port", busy}, 1},
      {{"ws", "--cert", KESTRUNE_FEED_BINARY, "--key", KESTRUNE_FEED_BINARY}, 1},
  };
  for (const auto& [args, status] : cases) {
    FeedProcess feed(args);
    EXPECT_EQ(feed.wait(), status) << ::testing::PrintToString(args);
    EXPECT_FALSE(feed.stderr_text().empty()) << ::testing::PrintToString(args);
  }
}

}  // namespace
