#include "sources/ws_consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "model/document_limit.hpp"
#include "ws_test_server.hpp"

namespace kestrune_core::ws_consumer {
namespace {

using namespace std::chrono_literals;
using kestrune_test::Received;
using kestrune_test::ServerSession;
using kestrune_test::TestServer;
using quorvel_common::make_event_channel;
using quorvel_common::ShutdownSignal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;

constexpr std::string_view API_KEY = "SECRETKEY42";
constexpr std::string_view PING = R"({"type":"Ping"})";

std::string alert(std::string_view symbol) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2024-03-05T14:30:00Z","symbol":"{}",)"
      R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",)"
      R"("price":3.5,"move_amount":0.1,"move_percent":2.9,"volume":1000,"volume_display":"1K",)"
      R"("volume_ratio":1.5,"tier":"B","tier_display":"B","details":"d","recommendation":)"
      R"("CAUTION","confidence_score":0.5,"reasoning":[]}}}})",
      symbol);
}

std::string news(std::string_view symbol) {
  return fmt::format(
      R"({{"data":{{"symbol":"{}","timestamp":"2024-03-05T14:30:00Z","has_breaking_news":true,)"
      R"("articles":[],"lookback_minutes":30,"keywords":["fda"]}},"type":"NewsContext"}})",
      symbol);
}

// ---- what the consumer says: log lines and events ----------------------------------------------

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRIT", ""};
    lines_.push_back(fmt::format("{} {}", names[msg.level],
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

std::string describe(const ConsumerEvent& event) {
  if (auto* row = std::get_if<ConsumerEvent::Row>(&event.kind)) return "Row " + row->row.symbol;
  if (auto* news = std::get_if<ConsumerEvent::News>(&event.kind)) {
    return "News " + news->context.symbol;
  }
  if (std::holds_alternative<ConsumerEvent::Connected>(event.kind)) return "Connected";
  if (std::holds_alternative<ConsumerEvent::Disconnected>(event.kind)) return "Disconnected";
  if (std::holds_alternative<ConsumerEvent::Unreadable>(event.kind)) return "Unreadable";
  return "unexpected event";
}

// Runs `run_websocket_consumer` on a two-thread pool, as the shell does.
class RunningConsumer {
 public:
  explicit RunningConsumer(std::string url, DocumentTap tap = {}, ConnectionLimits limits = {}) {
    auto channel = make_event_channel<ConsumerEvent>();
    events_ = std::move(channel.receiver);
    net::co_spawn(io_,
                  run_websocket_consumer(std::move(url), std::move(channel.sender),
                                         signal_.receiver, std::move(tap), limits),
                  [this](std::exception_ptr failure) {
                    failure_ = failure;
                    ended_.set_value();
                  });
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  // Never throws: a failure of the task that the test did not collect is reported instead.
  ~RunningConsumer() {
    signal_.sender.set();
    if (ended_future_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the consumer did not end on shutdown";
      io_.stop();
    } else if (failure_ && !failure_collected_) {
      ADD_FAILURE() << "the consumer task ended with an exception";
    }
    for (auto& thread : threads_) thread.join();
  }
  RunningConsumer(const RunningConsumer&) = delete;
  RunningConsumer& operator=(const RunningConsumer&) = delete;

  void shutdown() { signal_.sender.set(); }
  /// Drops the last sender of the shutdown signal without setting it.
  void drop_shutdown_sender() { signal_.sender.release(); }
  bool ended_within(std::chrono::seconds limit) {
    const bool ended = ended_future_.wait_for(limit) == std::future_status::ready;
    if (ended && failure_) {
      failure_collected_ = true;
      std::rethrow_exception(failure_);
    }
    return ended;
  }

  /// The next event, waiting up to `limit` for it.
  std::optional<std::string> next_event(std::chrono::seconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto event = events_.try_receive()) return describe(*event);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::vector<std::string> events(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto event = next_event();
      if (!event) break;
      out.push_back(*event);
    }
    return out;
  }
  /// Events pushed so far and not yet taken.
  std::vector<std::string> remaining_events() {
    std::vector<std::string> out;
    while (auto event = events_.try_receive()) out.push_back(describe(*event));
    return out;
  }

 private:
  net::io_context io_;
  ShutdownSignal signal_;
  ConsumerEventReceiver events_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::exception_ptr failure_;
  bool failure_collected_ = false;
  std::thread threads_[2];
};

class WsConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    for (const auto& line : sink_->lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(API_KEY))) << "the API key reached the log";
    }
    spdlog::set_default_logger(previous_);
  }

  std::vector<std::string> log() { return sink_->lines(); }
  bool wait_for_log(std::string_view text, std::chrono::seconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const auto& line : log()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  static bool wait_for_close(const TestServer& server) {
    const auto deadline = Clock::now() + 10s;
    while (server.close_codes().empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return !server.close_codes().empty();
  }

  static std::string url(std::string_view scheme, std::string_view host, std::uint16_t port) {
    return fmt::format("{}://{}:{}/api/ws/alerts?api_key={}", scheme, host, port, API_KEY);
  }
  static std::string shown(std::string_view scheme, std::string_view host, std::uint16_t port) {
    return fmt::format("INFO Connecting to WebSocket: {}://{}:{}/api/ws/alerts", scheme, host,
                       port);
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<CaptureSink> sink_;
};

// What a script saw, handed from the server thread to the test.
struct Seen {
  std::promise<Received> pong;
  std::promise<std::vector<std::string>> pongs_before_text_pong;
  std::promise<Received> last;
};

constexpr std::string_view CONNECTED_101 =
    "INFO WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)";

TEST_F(WsConsumer, FramesBecomeEventsInOrderAndShutdownSendsACloseFrame) {
  Seen seen;
  TestServer* server_ptr = nullptr;
  TestServer server([&](ServerSession& s) -> net::awaitable<void> {
    co_await s.send_text(R"({"type":"Status","data":{"connected":true}})");
    co_await s.send_text(alert("AAA"));
    co_await s.send_binary("\x01\x02");
    co_await s.send_text("{\"type\":\"alert\",\r\n\"data\":{}}");
    co_await s.send_text(news("AAA"));
    // An application Ping, then a WebSocket ping: the text pong must come first, because the
    // client answers a frame before it reads the next one.
    co_await s.send_text(std::string(PING));
    co_await s.send_ping("p1");
    Received pong = co_await s.read();
    seen.pongs_before_text_pong.set_value(server_ptr->pongs());
    seen.pong.set_value(std::move(pong));
    co_await s.send_text(alert("BBB"));
    co_await s.send_text(R"(["Status",{"connected":false}])");
    seen.last.set_value(co_await s.read());
  });
  server_ptr = &server;
  std::mutex tapped_mutex;
  std::vector<std::string> tapped;  // every Text frame, as a recorder sees it
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()), [&](std::string_view text) {
    const std::lock_guard lock(tapped_mutex);
    tapped.emplace_back(text);
  });

  EXPECT_THAT(consumer.events(7), ElementsAre("Connected", "Connected", "Row AAA", "Unreadable",
                                              "News AAA", "Row BBB", "Disconnected"));
  const Received pong = seen.pong.get_future().get();
  EXPECT_EQ(pong.kind, Received::Kind::Text);
  EXPECT_EQ(pong.text, R"({"type":"Pong"})");
  EXPECT_THAT(seen.pongs_before_text_pong.get_future().get(), ElementsAre());

  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  seen.last.get_future().wait();
  EXPECT_THAT(server.close_codes(), ElementsAre(boost::beast::websocket::close_code::none))
      << "one Close frame, without status code";
  EXPECT_THAT(server.pongs(), ElementsAre("p1"));
  EXPECT_THAT(server.targets(), ElementsAre(fmt::format("/api/ws/alerts?api_key={}", API_KEY)));
  EXPECT_THAT(consumer.remaining_events(), ElementsAre()) << "no Disconnected after shutdown";
  {
    const std::lock_guard lock(tapped_mutex);
    EXPECT_THAT(tapped, ElementsAre(R"({"type":"Status","data":{"connected":true}})", alert("AAA"),
                                    "{\"type\":\"alert\",\r\n\"data\":{}}", news("AAA"), PING,
                                    alert("BBB"), R"(["Status",{"connected":false}])"));
  }
  EXPECT_THAT(
      log(),
      ElementsAre(
          shown("ws", "127.0.0.1", server.port()), CONNECTED_101,
          "DEBUG Received status: connected=true", "DEBUG Received binary message (ignored)",
          "WARN Failed to parse WebSocket message: unknown variant `alert`, "
          "expected one of `Alert`, `NewsContext`, `Status`, `Ping` at line 1 "
          "column 9 - {\"type\":\"alert\",\\u000D\\u000A\"data\":{}}",
          "DEBUG Received NewsContext for AAA", "INFO Received app-level ping, sending text pong",
          "INFO Received WS ping, sending WS pong", "DEBUG Received status: connected=false",
          "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumer, ApiKeyReachesTheServerByteForByteAndNeverTheLog) {
  // Every byte value, then the ones that mean something in a URL.
  std::string key;
  for (int byte = 0; byte < 256; ++byte) key += static_cast<char>(byte);
  key += "k+1 &api_key=x#frag%41@host/?é~._-";
  TestServer server([](ServerSession& s) -> net::awaitable<void> { co_await s.read(); });
  const std::string configured = fmt::format("ws://127.0.0.1:{}/api/ws/alerts?x=1", server.port());
  RunningConsumer consumer(kestrune::websocket_connection_url(configured, key));
  EXPECT_EQ(consumer.next_event(), "Connected");
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));

  const auto targets = server.targets();
  ASSERT_EQ(targets.size(), 1u);
  const auto target = boost::urls::parse_origin_form(targets[0]);
  ASSERT_TRUE(target) << targets[0];
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& param : target->params()) params.emplace_back(param.key, param.value);
  EXPECT_THAT(params, ElementsAre(std::pair<std::string, std::string>{"x", "1"},
                                  std::pair<std::string, std::string>{"api_key", key}));
  EXPECT_EQ(log().front(), shown("ws", "127.0.0.1", server.port()));
}

TEST_F(WsConsumer, ServerCloseFrameIsLoggedThenRetriedAfterTheDelay) {
  std::atomic<int> connections = 0;
  TestServer server([&](ServerSession& s) -> net::awaitable<void> {
    if (connections++ == 0) {
      const boost::beast::websocket::close_reason bye{boost::beast::websocket::close_code::normal,
                                                      "bye"};
      co_await s.close(bye);
    } else {
      co_await s.read();
    }
  });
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()));

  EXPECT_THAT(consumer.events(2), ElementsAre("Connected", "Disconnected"));
  const auto failed_at = Clock::now();
  EXPECT_EQ(consumer.next_event(), "Connected");
  EXPECT_GE(Clock::now() - failed_at, 4500ms) << "the next attempt waits 5 seconds";
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_THAT(consumer.remaining_events(), ElementsAre());
  ASSERT_TRUE(wait_for_close(server));
  EXPECT_THAT(server.close_codes(), ElementsAre(boost::beast::websocket::close_code::none));

  const std::string connecting = shown("ws", "127.0.0.1", server.port());
  EXPECT_THAT(log(), ElementsAre(connecting, CONNECTED_101,
                                 "INFO Alert WS: received Close frame from server: code Normal "
                                 "(1000), reason \"bye\"",
                                 "ERROR WebSocket error: Connection closed by server",
                                 "INFO Reconnecting to WebSocket...", connecting, CONNECTED_101,
                                 "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumer, CloseFrameFollowedBySilenceIsDroppedAfterTheLimit) {
  TestServer server([](ServerSession& s) -> net::awaitable<void> {
    // Close 1000 "bye", then the TCP connection is held open and nothing more is read or sent.
    co_await s.send_raw(
        std::string("\x88\x05\x03\xe8"
                    "bye",
                    7));
    net::steady_timer forever(co_await net::this_coro::executor, 1h);
    co_await forever.async_wait(net::as_tuple(net::use_awaitable));
  });
  ConnectionLimits limits;
  limits.server_close = 1s;
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()), {}, limits);

  EXPECT_EQ(consumer.next_event(), "Connected");
  const auto connected_at = Clock::now();
  EXPECT_EQ(consumer.next_event(), "Disconnected");
  EXPECT_GE(Clock::now() - connected_at, 900ms) << "dropped before the limit";
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));

  const auto lines = log();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector(lines.begin() + 2, lines.begin() + 4),
              ElementsAre("INFO Alert WS: received Close frame from server: code Normal (1000), "
                          "reason \"bye\"",
                          "ERROR WebSocket error: Connection closed by server (not ended by the "
                          "server within 1 s of its Close frame)"));
}

TEST_F(WsConsumer, WriteWithoutProgressFailsTheConnectionWhichIsRetried) {
  // The first connection pings and never reads, with a small receive buffer: the pongs fill the
  // buffers until the consumer's write can go no further. WebSocket pings with the largest
  // payload fill them fastest (Beast writes the pongs inside the read; the consumer's own pong
  // to an application ping goes through the same stream layer, but at 15 bytes a reply a slow
  // build takes minutes to fill the buffers with them).
  std::atomic<int> connections = 0;
  TestServer server(
      [&connections](ServerSession& s) -> net::awaitable<void> {
        if (connections++ > 0) {
          co_await s.read();
          co_return;
        }
        while (s.is_open()) co_await s.send_ping(std::string(125, 'p'));
      },
      nullptr, 0, 4096);
  ConnectionLimits limits;
  limits.write_stall = 1s;
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()), {}, limits);

  EXPECT_EQ(consumer.next_event(), "Connected");
  EXPECT_EQ(consumer.next_event(120s), "Disconnected");
  EXPECT_EQ(consumer.next_event(), "Connected") << "connected again";
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_THAT(log(), ::testing::Contains("ERROR WebSocket error: a write to the server made no "
                                         "progress for 1 s"));
}

TEST_F(WsConsumer, MessagesOverTheDocumentLimitAreDroppedAndTheConnectionStays) {
  // A valid alert padded with spaces to `size` bytes.
  const auto padded = [](std::string_view symbol, std::size_t size) {
    std::string text = alert(symbol);
    text.resize(size, ' ');
    return text;
  };
  TestServer server([&](ServerSession& s) -> net::awaitable<void> {
    co_await s.send_text(padded("LIM", MAX_DOCUMENT_BYTES));
    co_await s.send_text(padded("OVER", MAX_DOCUMENT_BYTES + 1));
    co_await s.send_text(std::string(2 * MAX_DOCUMENT_BYTES, 'x'));
    co_await s.send_text(alert("END"));
    co_await s.read();
  });
  std::atomic<std::size_t> tapped = 0;
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()),
                           [&tapped](std::string_view) { ++tapped; });

  EXPECT_THAT(consumer.events(5),
              ElementsAre("Connected", "Row LIM", "Unreadable", "Unreadable", "Row END"));
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_EQ(tapped.load(), 2u) << "only the documents that were read";
  EXPECT_THAT(log(), ElementsAre(shown("ws", "127.0.0.1", server.port()), CONNECTED_101,
                                 "WARN Failed to parse WebSocket message: document of 1048577 "
                                 "bytes is larger than the limit of 1048576 bytes",
                                 "WARN Failed to parse WebSocket message: document of 2097152 "
                                 "bytes is larger than the limit of 1048576 bytes",
                                 "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumer, RefusedConnectionIsRetriedAndShutdownDuringTheWaitEndsTheTask) {
  std::uint16_t port = 0;
  {
    // A port nobody listens on: bound once, then released.
    net::io_context io;
    net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  RunningConsumer consumer(url("ws", "127.0.0.1", port));

  EXPECT_EQ(consumer.next_event(), "Disconnected");
  const auto failed_at = Clock::now();
  EXPECT_EQ(consumer.next_event(), "Disconnected");
  EXPECT_GE(Clock::now() - failed_at, 4500ms);
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));

  const std::string connecting = shown("ws", "127.0.0.1", port);
  const std::string refused = fmt::format(
      "ERROR WebSocket error: failed to connect to 127.0.0.1:{}: Connection refused", port);
  // Shutdown during the wait ends the task with no further line.
  EXPECT_THAT(log(), ElementsAre(connecting, refused, "INFO Reconnecting to WebSocket...",
                                 connecting, refused));
}

TEST_F(WsConsumer, ShutdownWhileConnectedDoesNotWaitForTheServersReply) {
  std::promise<void> connected;
  TestServer server([&](ServerSession&) -> net::awaitable<void> {
    // A server that never reads again, so it never answers the Close frame.
    connected.set_value();
    net::steady_timer forever(co_await net::this_coro::executor, 1h);
    co_await forever.async_wait(net::as_tuple(net::use_awaitable));
  });
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()));
  EXPECT_EQ(consumer.next_event(), "Connected");
  connected.get_future().wait();

  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_THAT(consumer.remaining_events(), ElementsAre());
  EXPECT_THAT(log(), ElementsAre(shown("ws", "127.0.0.1", server.port()), CONNECTED_101,
                                 "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumer, ShutdownEndsAConnectionWhoseWritesCannotFinish) {
  // A server that pings and never reads: the consumer's pongs fill the socket buffers (the
  // server's kept small) until its write cannot go on, and the Close frame would wait behind it.
  // The consumer reads the next frame only once its pong is written, so when the server's pings
  // stop going out, the consumer's write is the one that is stuck.
  std::atomic<std::size_t> pings_sent = 0;
  TestServer server(
      [&pings_sent](ServerSession& s) -> net::awaitable<void> {
        while (s.is_open()) {
          co_await s.send_text(std::string(PING));
          ++pings_sent;
        }
      },
      nullptr, 0, 4096);
  // The stuck write is left to shutdown here, not to the write watch.
  ConnectionLimits limits;
  limits.write_stall = 1h;
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()), {}, limits);
  EXPECT_EQ(consumer.next_event(), "Connected");
  // Stuck once no ping has gone out for a good while (a slow build pauses too).
  const auto give_up = Clock::now() + 120s;
  for (std::size_t sent = 0;;) {
    std::this_thread::sleep_for(2s);
    const std::size_t now_sent = pings_sent.load();
    if (now_sent == sent && sent > 0) break;
    sent = now_sent;
    ASSERT_LT(Clock::now(), give_up) << "the consumer kept reading";
  }

  consumer.shutdown();
  // Either the cancelled pong write fails the stream at once, or the Close frame waits behind
  // it until its limit: never longer.
  ASSERT_TRUE(consumer.ended_within(CLOSE_TIME_LIMIT + 5s))
      << "shutdown waited for the stuck write";
  EXPECT_THAT(consumer.remaining_events(), ElementsAre());
  EXPECT_EQ(log().back(), "INFO Shutdown signal received, closing WebSocket");
}

TEST_F(WsConsumer, ShutdownSignalWithoutSendersEndsTheConsumerLikeShutdown) {
  TestServer server([](ServerSession& s) -> net::awaitable<void> { co_await s.read(); });
  RunningConsumer consumer(url("ws", "127.0.0.1", server.port()));
  EXPECT_EQ(consumer.next_event(), "Connected");

  // The signal can then never be set; the consumer leaves rather than wait on it forever.
  consumer.drop_shutdown_sender();
  ASSERT_TRUE(consumer.ended_within(10s));
  ASSERT_TRUE(wait_for_close(server));
  EXPECT_THAT(server.close_codes(), ElementsAre(boost::beast::websocket::close_code::none));
  EXPECT_THAT(log(), ElementsAre(shown("ws", "127.0.0.1", server.port()), CONNECTED_101,
                                 "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumer, ConnectionEndsAreReportedWithTheirCause) {
  struct Case {
    TestServer::Script script;
    unsigned refuse_status;
    std::string error;
  };
  const Case cases[] = {
      {[](ServerSession& s) -> net::awaitable<void> {
         s.drop();
         co_return;
       },
       0, "ERROR WebSocket error: WebSocket stream ended"},
      {[](ServerSession& s) -> net::awaitable<void> {
         // A Text frame that is not UTF-8 is a protocol violation.
         co_await s.send_text("\xff\xfe");
         co_await s.read();
       },
       0, "ERROR WebSocket error: WebSocket receive error: "},
      {nullptr, 401,
       "ERROR WebSocket error: WebSocket handshake refused by the server: HTTP 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    const std::size_t first_line = log().size();
    TestServer server(c.script, nullptr, c.refuse_status);
    RunningConsumer consumer(url("ws", "127.0.0.1", server.port()));
    std::optional<std::string> event;
    do {
      event = consumer.next_event();
    } while (event && *event != "Disconnected");
    EXPECT_EQ(event, "Disconnected") << c.error;
    consumer.shutdown();
    ASSERT_TRUE(consumer.ended_within(10s));
    const auto lines = log();
    ASSERT_GT(lines.size(), first_line);
    EXPECT_EQ(lines[first_line], shown("ws", "127.0.0.1", server.port()));
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.error));
  }
}

// ---- TLS
// -----------------------------------------------------------------------------------------

class WsConsumerTls : public WsConsumer {
 protected:
  // A throwaway CA, trusted through SSL_CERT_FILE, and certificates it signed for two hosts.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-ws-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string script = fmt::format(
        R"(set -e; cd '{}'
key() {{ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }}
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Kestrune Test CA"
for host in localhost other.example; do
  key $host.key
  openssl req -new -key $host.key -out $host.csr -subj "/CN=$host"
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' $host > $host.ext
  openssl x509 -req -in $host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $host.pem \
    -days 2 -extfile $host.ext
done)",
        dir_.string());
    std::ofstream(dir_ / "make-certificates.sh") << script;
    const std::string command = "sh '" + (dir_ / "make-certificates.sh").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  static std::shared_ptr<net::ssl::context> server_tls(std::string_view host) {
    auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    tls->use_certificate_chain_file((dir_ / (std::string(host) + ".pem")).string());
    tls->use_private_key_file((dir_ / (std::string(host) + ".key")).string(),
                              net::ssl::context::pem);
    return tls;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(WsConsumerTls, TrustedCertificateForTheHostCarriesAlerts) {
  std::promise<Received> pong;
  std::promise<Received> last;
  TestServer server(
      [&](ServerSession& s) -> net::awaitable<void> {
        co_await s.send_text(alert("TLS"));
        co_await s.send_text(std::string(PING));
        pong.set_value(co_await s.read());
        last.set_value(co_await s.read());
      },
      server_tls("localhost"));
  RunningConsumer consumer(url("wss", "localhost", server.port()));

  EXPECT_THAT(consumer.events(2), ElementsAre("Connected", "Row TLS"));
  ASSERT_TRUE(wait_for_log("sending text pong"));
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_EQ(pong.get_future().get().text, R"({"type":"Pong"})");
  last.get_future().wait();
  EXPECT_THAT(server.close_codes(), ElementsAre(boost::beast::websocket::close_code::none));
  EXPECT_THAT(server.targets(), ElementsAre(fmt::format("/api/ws/alerts?api_key={}", API_KEY)));
  EXPECT_THAT(log(), ElementsAre(shown("wss", "localhost", server.port()), CONNECTED_101,
                                 "INFO Received app-level ping, sending text pong",
                                 "INFO Shutdown signal received, closing WebSocket"));
}

TEST_F(WsConsumerTls, CertificateForAnotherHostIsRefused) {
  TestServer server([](ServerSession& s) -> net::awaitable<void> { co_await s.read(); },
                    server_tls("other.example"));
  RunningConsumer consumer(url("wss", "localhost", server.port()));

  EXPECT_EQ(consumer.next_event(), "Disconnected");
  consumer.shutdown();
  ASSERT_TRUE(consumer.ended_within(10s));
  EXPECT_TRUE(server.targets().empty()) << "no request reached the server";
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR WebSocket error: TLS handshake failed: "));
  EXPECT_THAT(lines[1], HasSubstr("hostname mismatch"));
}

// ---- the socket under a connection
// ---------------------------------------------------------------

TEST(TcpKeepalive, SetsNoDelayAndKeepaliveTimesOnAnOpenSocket) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  ASSERT_TRUE(enable_tcp_keepalive(socket));

  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);

  net::ip::tcp::socket closed(io);
  EXPECT_FALSE(enable_tcp_keepalive(closed));
}

}  // namespace
}  // namespace kestrune_core::ws_consumer
