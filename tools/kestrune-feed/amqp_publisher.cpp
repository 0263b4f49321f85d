// kestrune-feed amqp: publishes evaluated alerts to a fanout exchange.
//
// The publisher talks to the broker through the program's own AMQP adapter (so both programs
// read a broker URL the same way): one connection, one channel in confirm mode, so that
// "published" means the broker has taken the message. Publishing runs ahead of the broker's
// confirms by at most CONFIRM_WINDOW messages, in batches when unpaced. Everything runs on one
// io_context on the main thread, which also catches Ctrl+C and SIGTERM; the run then waits a
// bounded time for the outstanding confirms and closes the connection.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <exception>
#include <memory>

#include "feed_documents.hpp"
#include "feed_options.hpp"
#include "feed_report.hpp"
#include "rabbitmq/amqp_connection.hpp"
#include "url_mask.hpp"

namespace kestrune_feed {
namespace {

namespace asio = boost::asio;
using quorvel_common::rabbitmq::Channel;
using quorvel_common::rabbitmq::ConfirmCounts;
using quorvel_common::rabbitmq::Connection;
using quorvel_common::rabbitmq::ExchangeOptions;
using quorvel_common::rabbitmq::OutgoingMessage;
using quorvel_common::rabbitmq::PublishOptions;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Publishing runs ahead of the broker's confirms by at most this many messages.
constexpr std::uint64_t CONFIRM_WINDOW = 2000;
// Messages handed to the connection at once when publishing flat out.
constexpr std::uint64_t UNPACED_BATCH = 256;
// How long the end of a run waits for the last confirms.
constexpr auto FINAL_CONFIRM_WAIT = 10s;

Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

asio::awaitable<void> close_connection(std::shared_ptr<Connection> connection) {
  co_await connection->close();
}

// One run of the publisher; `stop_reason` is set by the signal handler, which also cancels the
// pacing wait.
class PublishRun {
 public:
  PublishRun(const AmqpOptions& options, const std::string& stop_reason, asio::steady_timer& pacing)
      : options_(options), stop_reason_(stop_reason), pacing_(pacing) {}

  // The process's exit status.
  asio::awaitable<int> run() {
    const auto where = quorvel_common::mask_password(options_.url);
    auto opened = co_await Connection::open(options_.url);
    if (!opened) {
      say(fmt::format("{}: {}", where, opened.error()));
      co_return 1;
    }
    // Shared with the final wait's time limit, whose handler may run after the wait is over.
    const auto connection = std::make_shared<Connection>(std::move(*opened));
    auto channel = co_await connection->open_channel();
    if (!channel) {
      say(fmt::format("cannot open a channel: {}", channel.error()));
      co_return 1;
    }
    // The same declaration the program's consumers make, so either side may create it first.
    ExchangeOptions fanout;
    fanout.type = "fanout";
    fanout.durable = true;
    if (auto declared = co_await channel->exchange_declare(options_.exchange, fanout); !declared) {
      say(fmt::format("cannot declare the exchange '{}' as a durable fanout: {}", options_.exchange,
                      declared.error()));
      co_return 1;
    }
    if (auto selected = co_await channel->confirm_select(); !selected) {
      say(fmt::format("cannot switch the channel to publisher confirms: {}", selected.error()));
      co_return 1;
    }
    say(fmt::format("publishing to exchange '{}' at {}", options_.exchange, where));

    const bool published_all = co_await publish(*channel);
    if (!stop_reason_.empty()) say(fmt::format("stopping ({})", stop_reason_));
    const bool settled = published_all && co_await wait_for_confirms(*channel, connection);
    co_await connection->close();

    counters_.confirmed = counts_.acked;
    counters_.rejected = counts_.nacked;
    if (!failure_.empty()) say(failure_);
    say(summary_text(FeedMode::amqp, counters_));
    const auto unsettled = counts_.outstanding();
    if (failure_.empty() && unsettled > 0)
      say(fmt::format("{} messages were never confirmed by the broker", unsettled));
    co_return failure_.empty() && settled&& unsettled == 0 && counters_.rejected == 0 ? 0 : 1;
  }

 private:
  // Publishes the stream; false after a failure (in `failure_`).
  asio::awaitable<bool> publish(Channel& channel) {
    const auto& stream = options_.stream;
    const auto period = stream.rate > 0 ? std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(1.0 / stream.rate))
                                        : SteadyClock::duration::zero();
    const std::uint64_t batch_size = stream.rate > 0 ? 1 : UNPACED_BATCH;
    PublishOptions properties;
    properties.content_type = "application/json";
    ProgressMeter meter(FeedMode::amqp, stream.quiet);
    auto due = SteadyClock::now();
    std::uint64_t i = 0;
    while (stream.count == 0 || i < stream.count) {
      if (stream.rate > 0) {
        pacing_.expires_at(due);
        boost::system::error_code ignored;
        co_await pacing_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (!stop_reason_.empty()) break;

      std::vector<OutgoingMessage> batch;
      batch.reserve(batch_size);
      for (; batch.size() < batch_size && (stream.count == 0 || i < stream.count); ++i) {
        const auto scenario = make_scenario(stream.seed, i, wall_now());
        const bool malformed =
            options_.malformed_every > 0 && (i + 1) % options_.malformed_every == 0;
        auto body = malformed ? malformed_body(scenario, static_cast<int>(counters_.malformed))
                              : boost::json::serialize(evaluated_alert(scenario));
        batch.push_back(OutgoingMessage{options_.exchange, "", std::move(body)});
        ++(malformed ? counters_.malformed : counters_.alerts);
      }
      auto published =
          co_await channel.publish_confirmed(std::move(batch), properties, CONFIRM_WINDOW);
      if (!published) {
        failure_ = fmt::format("publishing failed: {}", published.error());
        co_return false;
      }
      counts_ = *published;
      counters_.confirmed = counts_.acked;
      meter.tick(counters_, SteadyClock::now());

      due += period;
      const auto now = SteadyClock::now();
      if (now - due > 1s) due = now;  // after a stall, go on at the rate instead of bursting
    }
    co_return true;
  }

  // Waits for the broker to answer every published message, FINAL_CONFIRM_WAIT at most (the
  // connection is then closed under the wait). False when it gave up or the channel failed.
  asio::awaitable<bool> wait_for_confirms(Channel& channel,
                                          const std::shared_ptr<Connection>& connection) {
    const auto executor = co_await asio::this_coro::executor;
    // Cancelling the limit cannot recall a completion already queued: its handler owns what it
    // touches.
    const auto gave_up = std::make_shared<bool>(false);
    asio::steady_timer limit(executor, FINAL_CONFIRM_WAIT);
    limit.async_wait([gave_up, connection, executor](boost::system::error_code ec) {
      if (ec) return;
      *gave_up = true;
      asio::co_spawn(executor, close_connection(connection), asio::detached);
    });
    // Nothing more to publish, and no message left unanswered.
    std::vector<OutgoingMessage> nothing;
    PublishOptions unused;
    auto waiting = channel.publish_confirmed(std::move(nothing), unused, 0);
    auto settled = co_await std::move(waiting);
    limit.cancel();
    if (settled) {
      counts_ = *settled;
      co_return true;
    }
    if (!*gave_up) failure_ = fmt::format("lost the broker connection: {}", settled.error());
    co_return false;
  }

  const AmqpOptions& options_;
  const std::string& stop_reason_;
  asio::steady_timer& pacing_;
  FeedCounters counters_;
  ConfirmCounts counts_;
  std::string failure_;
};

}  // namespace

int run_amqp_publisher(const AmqpOptions& options) {
  asio::io_context io{1};
  std::string stop_reason;
  asio::steady_timer pacing(io);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int signal) {
    if (ec) return;
    stop_reason = signal == SIGINT ? "interrupted" : "terminated";
    pacing.cancel();
  });
  PublishRun run(options, stop_reason, pacing);
  int status = 1;
  asio::co_spawn(io, run.run(), [&](std::exception_ptr error, int result) {
    signals.cancel();
    if (error) std::rethrow_exception(error);
    status = result;
  });
  io.run();
  return status;
}

}  // namespace kestrune_feed
