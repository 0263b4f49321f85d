// The built program fed by the real broker, in a terminal: alerts published with kestrune-feed
// appear as rows, a wrong password ends start-up with the report, Ctrl+C while connecting stops
// cleanly. Each test has a vhost of its own, named in the config file's rabbitmq table.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../integration/broker_support.hpp"
#include "model/alert_conversion.hpp"
#include "model/evaluated_alert.hpp"
#include "pty_process.hpp"
#include "rabbitmq/amqp_connection.hpp"
#include "view/display.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using broker_test::ScopedVhost;
namespace asio = boost::asio;
namespace rmq = quorvel_common::rabbitmq;

// The one exchange the broker layer accepts; the vhost of the test's own keeps it apart.
constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr std::uint64_t kDisplayLines = 4;

// A working directory with a kestrune.toml whose rabbitmq table names the test's broker URL
// and exchange.
class RabbitMQSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // With `url` empty the file has no rabbitmq table.
  // `display` adds lines to the display table.
  ProcessOptions options_for(const std::string& url, const std::string& exchange = kExchange,
                             const std::string& display = "") const {
    std::ofstream config(dir_ / "kestrune.toml");
    config << "[agent]\n";
    if (!url.empty()) {
      config << "[rabbitmq]\n"
             << "url = \"" << url << "\"\n"
             << "alerts_exchange = \"" << exchange << "\"\n";
    }
    config << "[display]\n"
           << "update_interval_ms = 50\n"
           << "display_lines = " << kDisplayLines << "\n"
           << "audio_alerts = false\n"
           << display;
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.cwd = dir_.string();
    return options;
  }

  // Waits until the program consumes from its queue (the broker lists one consumer).
  bool wait_until_consuming(const ScopedVhost& vhost) const {
    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (vhost.list_queues("name consumers").find(queue + "\t1\n") != std::string::npos)
        return true;
      ::usleep(200'000);
    }
    return false;
  }

  std::filesystem::path dir_;
  ScopedVhost vhost_{"kestrune-e2e"};
};

// A queue of the test's own on the same fanout exchange: it receives a copy of every message
// the program receives.
class CopyQueue {
 public:
  explicit CopyQueue(const ScopedVhost& vhost) : url_(vhost.url()) {
    broker_test::run_on_workers([&]() -> asio::awaitable<void> {
      auto connection = co_await rmq::Connection::open(url_);
      CO_REQUIRE(connection, connection.error().text);
      auto channel = co_await connection->open_channel();
      CO_REQUIRE(channel, channel.error().text);
      rmq::ExchangeOptions fanout;
      fanout.type = "fanout";
      fanout.durable = true;  // as the program declares it
      const std::string exchange_name = kExchange;
      auto exchange = co_await channel->exchange_declare(exchange_name, fanout);
      CO_REQUIRE(exchange, exchange.error().text);
      const rmq::QueueOptions plain;
      auto queue = co_await channel->queue_declare(name_, plain);
      CO_REQUIRE(queue, queue.error().text);
      const std::string no_key;
      const rmq::FieldTable no_arguments;
      auto bound = co_await channel->queue_bind(name_, exchange_name, no_key, no_arguments);
      CO_REQUIRE(bound, bound.error().text);
      ready_ = true;
    });
  }

  bool ready() const { return ready_; }

  // The bodies of the first `count` messages, in order (fewer if they do not come in time).
  std::vector<std::string> take(std::size_t count) const {
    return broker_test::run_on_workers([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> bodies;
      auto connection = co_await rmq::Connection::open(url_);
      if (!connection) co_return bodies;
      auto channel = co_await connection->open_channel();
      if (!channel) co_return bodies;
      rmq::ConsumeOptions options;
      options.no_ack = true;
      auto stream = co_await rmq::Channel::basic_consume(std::move(*channel), name_, options);
      if (!stream) co_return bodies;
      asio::steady_timer limit{co_await asio::this_coro::executor, 20s};
      while (bodies.size() < count) {
        if (!stream->ready()) {
          auto woken = co_await (stream->async_wait_ready(asio::use_awaitable) ||
                                 limit.async_wait(asio::use_awaitable));
          if (woken.index() == 1) break;
        }
        auto item = stream->try_next();
        if (!item) continue;
        auto* delivery = std::get_if<rmq::Delivery>(&*item);
        if (delivery == nullptr) break;
        bodies.push_back(delivery->body());
      }
      co_return bodies;
    });
  }

 private:
  std::string url_;
  std::string name_ = broker_test::unique_name("e2e-copy");
  bool ready_ = false;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The alert lines of the frame the program draws for these message bodies, as the display
// builds them: the frame's lines between the column header and the bottom, empty slots aside.
std::vector<std::string> expected_row_lines(const std::vector<std::string>& bodies) {
  kestrune::DisplaySettings settings;
  settings.display_lines = kDisplayLines;
  settings.audio_alerts = false;
  kestrune::AlertDisplay display(settings);
  const auto now = kestrune_core::local_now();
  const auto empty = lines_of(build_frame(display, now));
  const std::string& empty_slot = empty.at(3);  // cursor, box top, column header, first slot

  simdjson::dom::parser parser;
  for (const std::string& body : bodies) {
    auto alert = kestrune_core::read_evaluated_alert(body, parser);
    if (!alert) throw std::runtime_error("the feed sent an unreadable alert: " + alert.error());
    display.add_alert(kestrune_core::to_alert_row(*alert));
  }
  const auto lines = lines_of(build_frame(display, now));
  std::vector<std::string> rows;
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    if (lines[i] != empty_slot) rows.push_back(lines[i]);
  }
  return rows;
}

TEST_F(RabbitMQSession, ShowsPublishedAlertsAndQuitsOnQ) {
  CopyQueue copies(vhost_);
  ASSERT_TRUE(copies.ready());
  PtyProcess p(KESTRUNE_BINARY, options_for(vhost_.url()));
  ASSERT_TRUE(p.wait_for("0 alerts (standard) - q", 20s)) << p.output();
  ASSERT_TRUE(wait_until_consuming(vhost_)) << p.output();

  constexpr int kCount = 3;
  broker_test::shell(
      fmt::format("{} amqp --url '{}' --exchange '{}' --count {} --rate 0 --seed 5 -q",
                  KESTRUNE_FEED_BINARY, vhost_.url(), kExchange, kCount));
  const auto bodies = copies.take(kCount);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kCount));
  const auto rows = expected_row_lines(bodies);
  ASSERT_EQ(rows.size(), 2u * kCount) << "a main line and a company line per alert";

  ASSERT_TRUE(p.wait_for(fmt::format("{} alerts (standard) - q", kCount), 20s)) << p.output();
  for (const std::string& row : rows) {
    EXPECT_NE(p.output().find(row), std::string::npos) << row << "\n---\n" << p.output();
  }

  const std::size_t before_quit = p.output().size();
  p.send("q");
  EXPECT_EQ(p.wait_exit(15s), 0) << p.output();
  EXPECT_NE(p.output().find("\r\nKestrune stopped\r\n", before_quit), std::string::npos)
      << p.output();
}

// At one frame a second, an alert after a quiet spell is drawn at once and the frame of the
// next, published right after it, is held back for the rest of that second: the quit comes
// meanwhile (in an unhurried build; a slow one may see the next alert only after the quit, and
// then only the footer's clock may be owed). Every frame, one owed at the quit too, is written
// while the terminal is raw: its lines end in a bare line feed, never in the carriage return
// and line feed that the terminal's output processing makes of one once the program has given
// the terminal back.
TEST_F(RabbitMQSession, AFrameHeldBackAtTheQuitIsWrittenRaw) {
  PtyProcess p(KESTRUNE_BINARY, options_for(vhost_.url(), kExchange, "max_fps = 1\n"));
  ASSERT_TRUE(p.wait_for("0 alerts (standard) - q", 20s)) << p.output();
  ASSERT_TRUE(wait_until_consuming(vhost_)) << p.output();
  const std::size_t raw_from = p.output().size();
  std::this_thread::sleep_for(1200ms);
  const auto publish = [&](int seed) {
    broker_test::shell(fmt::format("{} amqp --url '{}' --exchange '{}' --count 1 --seed {} -q",
                                   KESTRUNE_FEED_BINARY, vhost_.url(), kExchange, seed));
  };
  publish(5);
  ASSERT_TRUE(p.wait_for("1 alerts (standard) - q", 20s)) << p.output();
  publish(6);
  std::this_thread::sleep_for(100ms);
  p.send("q");
  EXPECT_EQ(p.wait_exit(15s), 0) << p.output();
  const std::string frames = p.output().substr(raw_from);
  EXPECT_EQ(frames.find("\x1b[0m\r\n"), std::string::npos) << frames;
}

TEST_F(RabbitMQSession, AWrongPasswordEndsWithStatusOneAndTheReport) {
  const std::string url = fmt::format("amqp://guest:N0tThis@localhost:5672/{}", vhost_.name());
  PtyProcess p(KESTRUNE_BINARY, options_for(url));
  EXPECT_EQ(p.wait_exit(30s), 1) << p.output();
  const std::string& screen = p.output();
  EXPECT_NE(screen.find("Failed to create alert consumer"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Failed to create RabbitMQ pool"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ACCESS_REFUSED"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("N0tThis"), std::string::npos) << "the password is never shown";
  EXPECT_EQ(screen.find("Kestrune stopped"), std::string::npos);
}

// Ctrl+C while the broker has accepted the connection but never answers: the connection attempt
// is given up, the program stops cleanly, and a second Ctrl+C on the way out is taken like the
// first instead of killing it.
TEST_F(RabbitMQSession, CtrlCWhileConnectingStopsCleanly) {
  broker_test::TcpProxy proxy;
  proxy.hold();
  PtyProcess p(KESTRUNE_BINARY, options_for(vhost_.url(proxy.port())));
  ASSERT_TRUE(p.wait_for("Connection: RabbitMQ (", 20s)) << p.output();
  for (int i = 0; i < 200 && proxy.waiting() == 0; ++i) ::usleep(50'000);
  ASSERT_EQ(proxy.waiting(), 1u) << "the program is connecting";

  p.send("\x03");
  (void)p.wait_for("Kestrune stopped", 1s);  // a program still running gets the second one
  p.send("\x03");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
  EXPECT_NE(p.output().find("\r\nKestrune stopped\r\n"), std::string::npos) << p.output();
}

// A consumer that cannot set up its queue ends the program: the terminal is put back and the
// failure reported as a start-up failure is, with status 1.
TEST_F(RabbitMQSession, AnExchangeOutsideTheKnownOnesEndsWithTheConsumersReport) {
  PtyProcess p(KESTRUNE_BINARY, options_for(vhost_.url(), "quorvel.nowhere"));
  EXPECT_EQ(p.wait_exit(30s), 1) << p.output();
  const std::string& screen = p.output();
  EXPECT_NE(screen.find("\r\nKestrune stopped\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Error: Alert consumer failed\r\n\r\nCaused by:\r\n"
                        "    0: Failed to setup fanout consumer queue\r\n    1: "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Unknown exchange 'quorvel.nowhere'"), std::string::npos) << screen;
}

// Without a rabbitmq table the URL comes from the environment and the exchange is the default.
TEST_F(RabbitMQSession, WithoutARabbitmqTableConsumesFromTheDefaultExchange) {
  ProcessOptions options = options_for("");
  options.set_env = {{"RABBITMQ_URL", vhost_.url()}};
  PtyProcess p(KESTRUNE_BINARY, options);
  ASSERT_TRUE(p.wait_for("0 alerts (standard) - q", 20s)) << p.output();
  EXPECT_TRUE(wait_until_consuming(vhost_)) << p.output();
  p.send("q");
  EXPECT_EQ(p.wait_exit(15s), 0) << p.output();
}

// The broker out of reach: once the connection drops, the footer says so.
TEST_F(RabbitMQSession, FooterSaysDisconnectedWhileTheBrokerIsOutOfReach) {
  broker_test::TcpProxy proxy;
  PtyProcess p(KESTRUNE_BINARY, options_for(vhost_.url(proxy.port())));
  ASSERT_TRUE(p.wait_for(" - 0 alerts (standard) - q ", 30s)) << p.output();

  proxy.shut();
  const std::size_t gone = p.output().size();
  ASSERT_TRUE(p.wait_for("\x1b[91mdisconnected\x1b[0m\x1b[2m - q ", 30s, gone))
      << p.output().substr(gone);

  p.send("q");
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

}  // namespace
}  // namespace kestrune_test
