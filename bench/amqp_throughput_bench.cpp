// End-to-end broker throughput: kestrune against a floor consumer of our own.
//
// N evaluated alerts (the feed's documents, prepared before the run) are published to the alert
// exchange of a vhost of the benchmark's own, twice, each time from two connections on two
// threads without publisher confirms, at R alerts per second in all: faster than either consumer
// takes them, so that the rates measure the consumers (each figure has the publish rate of its
// run beside it). R is a pace, not "as fast as possible": an unpaced flood on this 2-core
// machine keeps the broker so busy taking messages that it hardly delivers any, and the figures
// then measure the broker.
//   1. consumed by `kestrune` running in a pseudo-terminal whose output is read and dropped
//      (prefetch 10, the default; every alert parsed, handed to the main loop and drawn);
//   2. consumed by a minimal rabbitmq-c consumer (prefetch 10, one basic.ack per message, no
//      parsing, no drawing): the floor.
// Each run is timed from the start of publishing until its queue holds no ready message after
// the publisher finished (the rest, at most the prefetch window, is checked to be acked).
// Messages older than the queue's 5 s TTL are dead-lettered, not consumed: they are counted
// (the messages in the dead-letter queue) and left out of the rates.
//
// Needs the local broker (guest/guest on localhost:5672) and rabbitmqctl. Run by hand:
//   build/<dir>/bench/amqp_throughput_bench [--benchmark_counters_tabular=true]
// AMQP_BENCH_COUNT sets N (default 50000), AMQP_BENCH_PUBLISH_RATE sets R (default 10000).
#include <amqp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
using e2e_bench::kExchange;
using namespace std::chrono_literals;

constexpr std::uint16_t kPrefetch = 10;
constexpr unsigned kPublisherConnections = 2;

using broker_test::shell;
using Vhost = broker_test::ScopedVhost;

// The floor: basic.qos, basic.consume, then one basic.ack per delivery, nothing else.
class FloorConsumer {
 public:
  FloorConsumer(const std::string& vhost, const std::string& queue)
      : amqp_(vhost), thread_([this, queue] { consume(queue); }) {}
  ~FloorConsumer() {
    stop_ = true;
    thread_.join();
  }
  bool consuming() const { return consuming_; }
  std::uint64_t acked() const { return acked_; }
  Clock::time_point last_ack() const { return Clock::time_point(Clock::duration(last_ack_)); }

 private:
  void consume(const std::string& queue) {
    amqp_connection_state_t state = amqp_.state();
    amqp_basic_qos(state, kChannel, 0, kPrefetch, 0);
    amqp_basic_consume(state, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0,
                       0, amqp_empty_table);
    Amqp::check(amqp_get_rpc_reply(state), "basic.consume");
    consuming_ = true;
    while (!stop_) {
      amqp_maybe_release_buffers(state);
      amqp_envelope_t envelope;
      timeval wait{0, 100'000};
      const amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &wait, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) continue;  // timeout
      amqp_basic_ack(state, kChannel, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
      last_ack_ = Clock::now().time_since_epoch().count();
      ++acked_;
    }
  }

  Amqp amqp_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> consuming_{false};
  std::atomic<std::uint64_t> acked_{0};
  std::atomic<Clock::rep> last_ack_{0};
  std::thread thread_;
};

struct RunResult {
  double seconds = 0;  // start of publishing to the last acknowledgement
  double publish_seconds = 0;
  std::uint64_t consumed = 0;
  std::uint64_t dead_lettered = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(consumed) / seconds : 0; }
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

// Publishes `count` alerts and waits until `queue` has no ready message left after the
// publishers ended; `pump` runs between polls. Yields the start and the moment the queue was
// seen empty, and sets `published` to the seconds publishing took.
template <class Pump>
std::pair<Clock::time_point, Clock::time_point> publish_and_drain(Amqp& amqp, const Vhost& vhost,
                                                                  const std::string& queue,
                                                                  std::uint64_t count, Pump pump,
                                                                  double& published) {
  const char* configured = std::getenv("AMQP_BENCH_PUBLISH_RATE");
  const double rate = configured ? std::stod(configured) : 10'000;
  e2e_bench::BrokerPublisher publisher(vhost.name(), bodies(), count, rate, kPublisherConnections);
  const auto start = publisher.start();
  const auto give_up = start + 10min;
  for (;;) {
    pump();
    if (publisher.done() && amqp.queue_counts(queue).first == 0) {
      const auto end = Clock::now();
      publisher.join();
      published = publisher.seconds();
      return {start, end};
    }
    if (Clock::now() > give_up) throw std::runtime_error("the queue never drained");
  }
}

// Ready plus unacknowledged messages of `queue`, as the broker counts them.
std::string left_in(const Vhost& vhost, const std::string& queue) {
  return shell(
      fmt::format("rabbitmqctl -q list_queues -p '{}' --no-table-headers name messages | grep -F "
                  "'{}	' || true",
                  vhost.name(), queue));
}

RunResult run_kestrune(const Vhost& vhost, std::uint64_t count, std::uint64_t& peak_kb) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kestrune-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kestrune.toml")
      << "[agent]\n[rabbitmq]\nurl = \"" << vhost.url() << "\"\n[display]\naudio_alerts = false\n";
  kestrune_test::ProcessOptions options;
  options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
  options.cwd = dir.string();
  kestrune_test::PtyProcess program(KESTRUNE_BINARY, options);
  auto drain = [&] {
    program.read_available(2ms);
    program.clear_output();
  };

  std::optional<Amqp> amqp;
  const std::string queue = std::string{kExchange} + ".kestrune-terminal";
  for (const auto deadline = Clock::now() + 60s;;) {
    drain();
    try {
      // A passive declare of a queue not there yet closes the channel: start afresh each time.
      if (!amqp) amqp.emplace(vhost.name());
      if (amqp->queue_counts(queue).second == 1) break;
    } catch (const std::runtime_error&) {
      amqp.reset();
    }
    if (Clock::now() > deadline) throw std::runtime_error("kestrune never consumed");
  }

  RunResult result;
  const auto [start, end] =
      publish_and_drain(*amqp, vhost, queue, count, drain, result.publish_seconds);
  result.seconds = std::chrono::duration<double>(end - start).count();
  // What is left (at most the prefetch window, on its way to an ack) settles at once.
  for (int i = 0; i < 50 && left_in(vhost, queue) != queue + "\t0\n"; ++i) drain();
  if (left_in(vhost, queue) != queue + "\t0\n") throw std::runtime_error("kestrune left messages");
  result.dead_lettered = amqp->queue_counts(queue + ".dlq").first;
  result.consumed = count - result.dead_lettered;
  peak_kb = e2e_bench::peak_resident_kib(program.pid());

  program.send("q");
  program.wait_exit(30s);
  std::filesystem::remove_all(dir);
  return result;
}

RunResult run_floor(const Vhost& vhost, std::uint64_t count) {
  const std::string queue = "bench.floor";
  Amqp amqp(vhost.name());
  amqp.declare_consumer_queue(queue);
  FloorConsumer floor(vhost.name(), queue);
  while (!floor.consuming()) std::this_thread::sleep_for(1ms);

  RunResult result;
  const auto [start, end] = publish_and_drain(
      amqp, vhost, queue, count, [] { std::this_thread::sleep_for(2ms); }, result.publish_seconds);
  // Every message is either acknowledged by the floor or dead-lettered; the last few of either
  // may still be on their way.
  for (const auto deadline = Clock::now() + 30s;;) {
    result.dead_lettered = amqp.queue_counts(queue + ".dlq").first;
    if (floor.acked() + result.dead_lettered >= count) break;
    if (Clock::now() > deadline) throw std::runtime_error("the floor lost messages");
    std::this_thread::sleep_for(10ms);
  }
  result.consumed = count - result.dead_lettered;
  if (floor.acked() != result.consumed) throw std::runtime_error("the floor got more than sent");
  result.seconds = std::chrono::duration<double>(floor.last_ack() - start).count();
  (void)end;
  return result;
}

void BM_BrokerThroughput(benchmark::State& state) {
  const char* configured = std::getenv("AMQP_BENCH_COUNT");
  const std::uint64_t count = configured ? std::stoull(configured) : 50'000;
  for (auto _ : state) {
    try {
      Vhost vhost{"kestrune-bench"};
      std::uint64_t peak_kb = 0;
      const RunResult app = run_kestrune(vhost, count, peak_kb);
      const RunResult floor = run_floor(vhost, count);
      state.counters["alerts"] = static_cast<double>(count);
      state.counters["kestrune_per_s"] = app.rate();
      state.counters["floor_per_s"] = floor.rate();
      state.counters["ratio"] = floor.rate() > 0 ? app.rate() / floor.rate() : 0;
      state.counters["kestrune_peak_rss_MiB"] = static_cast<double>(peak_kb) / 1024;
      state.counters["kestrune_dead_lettered"] = static_cast<double>(app.dead_lettered);
      state.counters["floor_dead_lettered"] = static_cast<double>(floor.dead_lettered);
      state.counters["published_per_s_in_kestrune_run"] =
          static_cast<double>(count) / app.publish_seconds;
      state.counters["published_per_s_in_floor_run"] =
          static_cast<double>(count) / floor.publish_seconds;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_BrokerThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
