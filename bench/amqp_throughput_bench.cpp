// End-to-end broker throughput: kestrune against a floor consumer of our own, measured the same
// way on queues with the same arguments (5 s message TTL, dead-letter queue) and the same prefetch
// (10 unless set).
//   kestrune: the built program in a pseudo-terminal whose output is read and dropped (every
//             alert parsed, handed to the main loop and drawn, then acknowledged);
//   floor:    a minimal rabbitmq-c consumer: basic.qos, basic.consume, one basic.ack per
//             delivery, no parsing, no drawing.
// Each consumer is measured in two ways:
//   1. drain: P alerts are published into its queue before it starts consuming; the rate is
//      timed from the first poll that sees the queue's ready count fall to the first that sees
//      it at 0. The queue never runs empty in between, so the rate is the consumer's (and the
//      broker's delivering), with no publisher competing for the two cores. (kestrune, started
//      afresh for each drain, takes the prefilled queue because it has no consumer and the
//      program's own arguments.) Drains alternate, kestrune then floor, for D rounds; the
//      figures are the medians, and the ratio is the median of the rounds' ratios (each pair
//      ran back to back, under about the same load from the rest of the machine).
//   2. sustained: N alerts published from two connections (two threads, no publisher confirms)
//      at R alerts per second in all while the consumer runs; timed from the start of
//      publishing until the queue holds no ready message after the publishers ended. The ready
//      count is sampled while publishing (min and mean): a minimum above 0 means the consumer,
//      not the publisher, bounded the run. R is a pace, not "as fast as possible": an unpaced
//      flood on this 2-core machine keeps the broker so busy taking messages that it hardly
//      delivers any.
// Messages older than the 5 s TTL are dead-lettered, not consumed: they are counted (the
// dead-letter queue, emptied before each measurement) and left out of the rates. Each rate has
// the publish rate and the expired count of its run beside it.
//
// Needs the local broker (guest/guest on localhost:5672) and rabbitmqctl. Run by hand:
//   build/<dir>/bench/amqp_throughput_bench [--benchmark_counters_tabular=true]
// Settings: AMQP_BENCH_PREFILL sets P (default 12000: drained well within the TTL),
// AMQP_BENCH_DRAIN_ROUNDS sets D (default 3), AMQP_BENCH_COUNT sets N (default 50000),
// AMQP_BENCH_PUBLISH_RATE sets R (default 10000), AMQP_BENCH_PREFETCH both consumers' prefetch
// window (default 10, the program's default).
#include <amqp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/pty_process.hpp"
#include "../tests/integration/broker_vhost.hpp"
#include "e2e_bench_support.hpp"
#include "feed_documents.hpp"

namespace {

using e2e_bench::Amqp;
using e2e_bench::Clock;
using e2e_bench::kChannel;
using e2e_bench::Kestrune;
using namespace std::chrono_literals;

constexpr unsigned kPublisherConnections = 2;
// Between two looks at the queue's ready count (a passive queue.declare each).
constexpr auto kPollInterval = 5ms;

using broker_test::shell;
using Vhost = broker_test::ScopedVhost;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* configured = std::getenv(name);
  return configured ? std::stoull(configured) : fallback;
}

// Both consumers' prefetch window: the program's default unless AMQP_BENCH_PREFETCH says.
std::uint16_t prefetch() {
  return static_cast<std::uint16_t>(env_or("AMQP_BENCH_PREFETCH", 10));
}

// The floor: basic.qos, basic.consume, then one basic.ack per delivery, nothing else.
class FloorConsumer {
 public:
  FloorConsumer(const std::string& vhost, const std::string& queue)
      : amqp_(vhost), thread_([this, queue] { consume(queue); }) {}
  ~FloorConsumer() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t acked() const { return acked_; }

 private:
  void consume(const std::string& queue) {
    amqp_connection_state_t state = amqp_.state();
    amqp_basic_qos(state, kChannel, 0, prefetch(), 0);
    amqp_basic_consume(state, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0,
                       0, amqp_empty_table);
    Amqp::check(amqp_get_rpc_reply(state), "basic.consume");
    while (!stop_) {
      amqp_maybe_release_buffers(state);
      amqp_envelope_t envelope;
      timeval wait{0, 100'000};
      const amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &wait, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) continue;  // timeout
      amqp_basic_ack(state, kChannel, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
      ++acked_;
    }
  }

  Amqp amqp_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> acked_{0};
  std::thread thread_;
};

// Distinct alerts, published over and over (the rates do not depend on which alert is sent).
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> prepared = [] {
    std::vector<std::string> out;
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    for (std::uint64_t i = 0; i < 1000; ++i)
      out.push_back(boost::json::serialize(
          kestrune_feed::evaluated_alert(kestrune_feed::make_scenario(1, i, now))));
    return out;
  }();
  return prepared;
}

// One measured run of one consumer.
struct Figures {
  double per_s = 0;            // consumed alerts per second
  double published_per_s = 0;  // the publishers' rate (sustained runs)
  std::uint64_t expired = 0;   // dead-lettered unseen (older than the TTL)
  std::uint32_t min_ready = 0;
  double mean_ready = 0;
};

// A consumer under test: `pump` runs between polls (reads kestrune's terminal, or waits);
// `settled(expected)` tells whether every delivered message was acknowledged.
struct Consumer {
  std::function<void()> pump;
  std::function<bool(std::uint64_t)> settled;
};

// Polls `queue` every kPollInterval, pumping in between, until `stop(ready)` holds.
template <class Stop>
void poll(Amqp& amqp, const std::string& queue, const Consumer& consumer, Stop stop,
          Clock::time_point give_up) {
  for (auto next = Clock::now();; next += kPollInterval) {
    consumer.pump();
    std::this_thread::sleep_until(next);
    if (stop(amqp.queue_counts(queue).first)) return;
    if (Clock::now() > give_up) throw std::runtime_error("the queue never drained");
  }
}

// Waits until every message of a run was acknowledged or dead-lettered; yields the expired ones.
std::uint64_t settle(Amqp& amqp, const std::string& queue, const Consumer& consumer,
                     std::uint64_t count) {
  const auto deadline = Clock::now() + 30s;
  auto expired = [&] { return amqp.queue_counts(queue + ".dlq").first; };
  while (!consumer.settled(count - expired())) {
    if (Clock::now() > deadline) throw std::runtime_error("messages left unacknowledged");
    consumer.pump();
    std::this_thread::sleep_for(10ms);
  }
  // Dead-lettering moves messages to the dead-letter queue a moment after they leave theirs:
  // count once the number holds still.
  for (std::uint64_t last = expired();;) {
    consumer.pump();
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = expired();
    if (now == last) return now;
    last = now;
  }
}

// Publishes `count` alerts into `queue` (bound to the exchange, no consumer yet), unpaced.
void prefill(Amqp& amqp, const Vhost& vhost, const std::string& queue, std::uint64_t count) {
  amqp.purge(queue);
  amqp.purge(queue + ".dlq");
  e2e_bench::BrokerPublisher publisher(vhost.name(), bodies(), count, 0, kPublisherConnections);
  publisher.join();
  // The queue counts what its channels routed to it a moment later.
  for (const auto deadline = Clock::now() + 10s;;) {
    const std::uint32_t ready = amqp.queue_counts(queue).first;
    if (ready == count) break;
    if (Clock::now() > deadline)
      throw std::runtime_error(fmt::format("prefill: {} of {} in the queue", ready, count));
    std::this_thread::sleep_for(10ms);
  }
  fmt::print(stderr, "prefilled {} in {:.2f} s\n", count, publisher.seconds());
}

// Times the consumer (started just before) taking the `count` messages prefilled into `queue`.
Figures drain(Amqp& amqp, const std::string& queue, const Consumer& consumer, std::uint64_t count) {
  std::uint32_t first_seen = 0;
  std::uint64_t expired_before = 0;
  Clock::time_point first_at, empty_at;
  int polls = 0;
  poll(
      amqp, queue, consumer,
      [&](std::uint32_t ready) {
        if (first_seen == 0 && ready < count) {
          first_seen = ready;
          first_at = Clock::now();
          expired_before = amqp.queue_counts(queue + ".dlq").first;
        }
        if (first_seen != 0) ++polls;
        if (ready != 0) return false;
        empty_at = Clock::now();
        return true;
      },
      Clock::now() + 2min);
  // A queue emptied at once was not consumed (e.g. deleted and declared again).
  if (polls < 3) throw std::runtime_error("the prefilled queue was not consumed");
  Figures figures;
  figures.expired = settle(amqp, queue, consumer, count);
  // Messages that expired while it ran left the queue without being consumed.
  const auto consumed =
      static_cast<double>(first_seen + expired_before) - static_cast<double>(figures.expired);
  figures.per_s = consumed / std::chrono::duration<double>(empty_at - first_at).count();
  return figures;
}

// Publishes `count` alerts at the configured pace while the consumer runs, and times it.
Figures sustain(Amqp& amqp, const Vhost& vhost, const std::string& queue, const Consumer& consumer,
                std::uint64_t count) {
  amqp.purge(queue + ".dlq");
  const double rate = static_cast<double>(env_or("AMQP_BENCH_PUBLISH_RATE", 10'000));
  e2e_bench::BrokerPublisher publisher(vhost.name(), bodies(), count, rate, kPublisherConnections);
  std::uint32_t min_ready = std::numeric_limits<std::uint32_t>::max();
  double ready_sum = 0;
  std::uint64_t samples = 0;
  bool published = false;
  // The first half second fills the prefetch windows and the pipes; it is not sampled.
  const auto sampled_from = publisher.start() + 500ms;
  poll(
      amqp, queue, consumer,
      [&](std::uint32_t ready) {
        if (!published && Clock::now() >= sampled_from) {
          min_ready = std::min(min_ready, ready);
          ready_sum += ready;
          ++samples;
        }
        published = published || publisher.done();
        return published && ready == 0;
      },
      publisher.start() + 10min);
  const auto end = Clock::now();
  publisher.join();
  Figures figures;
  figures.expired = settle(amqp, queue, consumer, count);
  if (figures.expired > count) throw std::runtime_error("more expired than were published");
  figures.per_s = static_cast<double>(count - figures.expired) /
                  std::chrono::duration<double>(end - publisher.start()).count();
  figures.published_per_s = static_cast<double>(count) / publisher.seconds();
  fmt::print(stderr, "{}: {} published in {:.2f} s, drained after {:.2f} s, {} expired\n", queue,
             count, publisher.seconds(),
             std::chrono::duration<double>(end - publisher.start()).count(), figures.expired);
  figures.min_ready = samples > 0 ? min_ready : 0;
  figures.mean_ready = samples > 0 ? ready_sum / static_cast<double>(samples) : 0;
  return figures;
}

// Ready plus unacknowledged messages of `queue`, as the broker counts them.
std::uint64_t left_in(const Vhost& vhost, const std::string& queue) {
  const std::string line =
      shell(fmt::format("rabbitmqctl -q list_queues -p '{}' --no-table-headers name messages | "
                        "grep -F '{}	' || true",
                        vhost.name(), queue));
  if (line.empty()) throw std::runtime_error("no queue " + queue);
  return std::stoull(line.substr(queue.size() + 1));
}

// kestrune configured for `vhost`; its terminal is read and dropped.
Kestrune kestrune_for(const Vhost& vhost) {
  return Kestrune(fmt::format(
      "[agent]\n[rabbitmq]\nurl = \"{}\"\nprefetch_count = {}\n[display]\naudio_alerts = false\n",
      vhost.url(), prefetch()));
}

void pump(Kestrune& program) {
  program.pty().read_available(1ms);
  program.pty().clear_output();
}

// What every run of one consumer adds up to.
struct Runs {
  std::vector<Figures> drained;
  Figures sustained;
  std::uint64_t peak_kb = 0;
};

Consumer kestrune_consumer(const Vhost& vhost, const std::string& queue, Kestrune& program) {
  Consumer consumer;
  consumer.pump = [&program] { pump(program); };
  // What kestrune was handed is settled once the broker holds none of it (at most the prefetch
  // window, on its way to an ack).
  consumer.settled = [&vhost, queue](std::uint64_t) { return left_in(vhost, queue) == 0; };
  return consumer;
}

// One drain of a prefilled queue by a kestrune started for it.
void drain_kestrune(const Vhost& vhost, std::uint64_t prefilled, Runs& runs) {
  const std::string queue = e2e_bench::kKestruneQueue;
  Amqp amqp(vhost.name());
  amqp.declare_consumer_queue(queue);
  prefill(amqp, vhost, queue, prefilled);
  Kestrune program = kestrune_for(vhost);
  runs.drained.push_back(drain(amqp, queue, kestrune_consumer(vhost, queue, program), prefilled));
  runs.peak_kb = std::max(runs.peak_kb, program.quit());
  // The next kestrune must find the queue free, or it would choose another.
  for (const auto deadline = Clock::now() + 30s; amqp.queue_counts(queue).second != 0;) {
    if (Clock::now() > deadline) throw std::runtime_error("kestrune's consumer stayed");
    std::this_thread::sleep_for(10ms);
  }
}

void sustain_kestrune(const Vhost& vhost, std::uint64_t count, Runs& runs) {
  const std::string queue = e2e_bench::kKestruneQueue;
  Kestrune program = kestrune_for(vhost);
  auto amqp = e2e_bench::wait_until_consumed(vhost.name(), queue, [&] { pump(program); });
  runs.sustained = sustain(*amqp, vhost, queue, kestrune_consumer(vhost, queue, program), count);
  runs.peak_kb = std::max(runs.peak_kb, program.quit());
}

Consumer floor_consumer(const FloorConsumer& floor, std::uint64_t acked_before) {
  Consumer consumer;
  consumer.pump = [] { std::this_thread::sleep_for(1ms); };
  consumer.settled = [&floor, acked_before](std::uint64_t consumed) {
    return floor.acked() - acked_before >= consumed;
  };
  return consumer;
}

void drain_floor(const Vhost& vhost, std::uint64_t prefilled, Runs& runs) {
  const std::string queue = "bench.floor";
  Amqp amqp(vhost.name());
  amqp.declare_consumer_queue(queue);
  prefill(amqp, vhost, queue, prefilled);
  FloorConsumer floor(vhost.name(), queue);
  runs.drained.push_back(drain(amqp, queue, floor_consumer(floor, 0), prefilled));
}

void sustain_floor(const Vhost& vhost, std::uint64_t count, Runs& runs) {
  const std::string queue = "bench.floor";
  Amqp amqp(vhost.name());
  FloorConsumer floor(vhost.name(), queue);
  runs.sustained = sustain(amqp, vhost, queue, floor_consumer(floor, 0), count);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return e2e_bench::quantile(values, 0.5);
}

void BM_BrokerThroughput(benchmark::State& state) {
  const std::uint64_t prefilled = env_or("AMQP_BENCH_PREFILL", 12'000);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_or("AMQP_BENCH_DRAIN_ROUNDS", 3));
  const std::uint64_t count = env_or("AMQP_BENCH_COUNT", 50'000);
  for (auto _ : state) {
    try {
      // A vhost each: a queue bound to the other's exchange would take (and expire) a copy of
      // every alert published for the other, work for the broker that the other would pay for.
      Vhost app_vhost{"kestrune-bench"}, floor_vhost{"kestrune-bench-floor"};
      Runs app, floor;
      // Drains alternate, so that the ratio of each back-to-back pair sees the same load.
      for (std::uint64_t round = 0; round < rounds; ++round) {
        drain_kestrune(app_vhost, prefilled, app);
        drain_floor(floor_vhost, prefilled, floor);
      }
      sustain_kestrune(app_vhost, count, app);
      sustain_floor(floor_vhost, count, floor);

      std::vector<double> app_rates, floor_rates, ratios;
      double app_expired = 0, floor_expired = 0;
      for (std::uint64_t round = 0; round < rounds; ++round) {
        app_rates.push_back(app.drained[round].per_s);
        floor_rates.push_back(floor.drained[round].per_s);
        ratios.push_back(floor_rates.back() > 0 ? app_rates.back() / floor_rates.back() : 0);
        app_expired += static_cast<double>(app.drained[round].expired);
        floor_expired += static_cast<double>(floor.drained[round].expired);
      }
      auto& c = state.counters;
      c["prefetch"] = prefetch();
      c["prefilled"] = static_cast<double>(prefilled);
      c["drain_rounds"] = static_cast<double>(rounds);
      c["drain_kestrune_per_s"] = median(app_rates);
      c["drain_floor_per_s"] = median(floor_rates);
      c["drain_ratio"] = median(ratios);
      c["drain_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
      c["drain_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
      c["drain_kestrune_expired"] = app_expired;
      c["drain_floor_expired"] = floor_expired;
      c["alerts"] = static_cast<double>(count);
      c["kestrune_per_s"] = app.sustained.per_s;
      c["floor_per_s"] = floor.sustained.per_s;
      c["ratio"] = floor.sustained.per_s > 0 ? app.sustained.per_s / floor.sustained.per_s : 0;
      c["published_per_s_in_kestrune_run"] = app.sustained.published_per_s;
      c["published_per_s_in_floor_run"] = floor.sustained.published_per_s;
      c["kestrune_expired"] = static_cast<double>(app.sustained.expired);
      c["floor_expired"] = static_cast<double>(floor.sustained.expired);
      c["kestrune_min_ready"] = app.sustained.min_ready;
      c["kestrune_mean_ready"] = app.sustained.mean_ready;
      c["floor_min_ready"] = floor.sustained.min_ready;
      c["floor_mean_ready"] = floor.sustained.mean_ready;
      c["kestrune_peak_rss_MiB"] = static_cast<double>(app.peak_kb) / 1024;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_BrokerThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
