// kestrune-feed amqp against the real broker on localhost: what it publishes (counted in a queue
// bound to an exchange of the test's own), Ctrl+C without losing messages, and its failures.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <regex>
#include <set>
#include <tuple>

#include "feed_process.hpp"
#include "model/evaluated_alert.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string bytes_text(amqp_bytes_t b) {
  return {static_cast<const char*>(b.bytes), b.len};
}

// A blocking broker session for the test: declares the exchange and a queue bound to it,
// and reads the queue back.
class Broker {
 public:
  Broker() {
    conn_ = amqp_new_connection();
    auto* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK)
      throw std::runtime_error(
          "the broker on localhost:5672 is not running (scripts/start-broker)");
    expect_ok(amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest",
                         "guest"),
              "login");
    amqp_channel_open(conn_, 1);
    expect_ok(amqp_get_rpc_reply(conn_), "channel.open");
  }
  ~Broker() {
    for (const auto& e : exchanges_) {
      amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(e.c_str()), 0);
      amqp_get_rpc_reply(conn_);
    }
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  // A fresh exchange name, deleted when the test ends.
  std::string exchange_name(const std::string& what) {
    exchanges_.push_back(fmt::format("kestrune-feed-test.{}.{}.{}", what, ::getpid(),
                                     std::chrono::steady_clock::now().time_since_epoch().count()));
    return exchanges_.back();
  }

  void declare_exchange(const std::string& name, const char* type) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type), 0,
                          1, 0, 0, amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(conn_), "exchange.declare");
  }

  // An exclusive queue bound to `exchange`; returns its name.
  std::string bound_queue(const std::string& exchange) {
    auto* ok = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(conn_), "queue.declare");
    auto queue = bytes_text(ok->queue);
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes, amqp_empty_table);
    expect_ok(amqp_get_rpc_reply(conn_), "queue.bind");
    return queue;
  }

  // Takes every message from `queue` (basic.get with automatic acknowledgement).
  std::vector<std::string> drain(const std::string& queue) {
    std::vector<std::string> bodies;
    for (;;) {
      amqp_maybe_release_buffers(conn_);
      const auto reply = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      expect_ok(reply, "basic.get");
      if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return bodies;
      amqp_message_t message;
      expect_ok(amqp_read_message(conn_, 1, &message, 0), "read message");
      bodies.push_back(bytes_text(message.body));
      amqp_destroy_message(&message);
    }
  }

 private:
  static void expect_ok(const amqp_rpc_reply_t& r, const char* what) {
    if (r.reply_type != AMQP_RESPONSE_NORMAL)
      throw std::runtime_error(std::string("broker operation failed: ") + what);
  }

  amqp_connection_state_t conn_;
  std::vector<std::string> exchanges_;
};

std::uint64_t published_in_summary(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"(published (\d+) messages?)"))) return 0;
  return std::stoull(m[1]);
}

TEST(FeedAmqp, PublishesEveryMessageWithTheMalformedOnesAtTheirPlace) {
  Broker broker;
  const auto exchange = broker.exchange_name("count");
  broker.declare_exchange(exchange, "fanout");  // as the feed declares it
  const auto queue = broker.bound_queue(exchange);

  FeedProcess feed({"amqp", "--exchange", exchange, "--count", "60", "--rate", "0",
                    "--malformed-every", "10", "--seed", "3", "--quiet"});
  ASSERT_EQ(feed.wait(), 0) << feed.stderr_text();
  EXPECT_THAT(feed.stderr_text(),
              HasSubstr("published 60 messages (54 well-formed, 6 malformed), 60 confirmed"));

  const auto bodies = broker.drain(queue);
  ASSERT_EQ(bodies.size(), 60U);
  simdjson::dom::parser parser;
  std::set<kestrune_core::AlertType> kinds;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto alert = kestrune_core::read_evaluated_alert(bodies[i], parser);
    const bool malformed = (i + 1) % 10 == 0;
    EXPECT_EQ(alert.has_value(), !malformed) << "message " << i << ": " << bodies[i];
    if (alert) kinds.insert(alert->enriched.base.alert_type);
  }
  EXPECT_EQ(kinds.size(), 7U);
}

TEST(FeedAmqp, DeclaresAMissingExchangeAndStopsCleanlyOnCtrlC) {
  Broker broker;
  const auto exchange = broker.exchange_name("interrupt");
  FeedProcess feed({"amqp", "--exchange", exchange, "--rate", "200"});
  ASSERT_TRUE(feed.wait_for("publishing to exchange")) << feed.stderr_text();
  // The feed declared the exchange; declaring it again the same way succeeds.
  broker.declare_exchange(exchange, "fanout");
  const auto queue = broker.bound_queue(exchange);
  ASSERT_TRUE(feed.wait_for("published ")) << feed.stderr_text();  // a progress line

  feed.signal(SIGINT);
  ASSERT_EQ(feed.wait(), 0) << feed.stderr_text();
  const auto log = feed.stderr_text();
  EXPECT_THAT(log, HasSubstr("stopping (interrupted)"));
  // Everything published after the queue was bound is in it; what came before went nowhere.
  const auto published = published_in_summary(log);
  const auto queued = broker.drain(queue).size();
  EXPECT_GT(queued, 0U);
  EXPECT_LE(queued, published);
  EXPECT_THAT(log, HasSubstr(fmt::format("{} confirmed", published)));
}

TEST(FeedAmqp, FailuresEndWithStatusOneAndNoPassword) {
  Broker broker;
  const auto direct = broker.exchange_name("direct");
  broker.declare_exchange(direct, "direct");
  const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
      {{"amqp", "--url", "amqp://guest:sekrit@127.0.0.1:1/%2f", "--count", "1"},
       1,
       "could not connect to 127.0.0.1:1"},
      {{"amqp", "--url", "amqp://guest:sekrit@127.0.0.1:5672/%2f", "--count", "1"},
       1,
       "ACCESS_REFUSED"},
      {{"amqp", "--url", "http://guest:sekrit@127.0.0.1/", "--count", "1"},
       1,
       "unsupported scheme 'http'"},
      {{"amqp", "--exchange", direct, "--count", "1"}, 1, "PRECONDITION_FAILED"},
      {{"amqp", "--malformed-every", "-3"}, 2, "--malformed-every"},
  };
  for (const auto& [args, status, text] : cases) {
    FeedProcess feed(args);
    EXPECT_EQ(feed.wait(), status) << ::testing::PrintToString(args);
    EXPECT_THAT(feed.stderr_text(), HasSubstr(text));
    EXPECT_THAT(feed.stderr_text(), Not(HasSubstr("sekrit")));
  }
}

}  // namespace
