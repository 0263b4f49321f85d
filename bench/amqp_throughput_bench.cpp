// End-to-end broker throughput: kestrune against a floor consumer of our own.
//
// N evaluated alerts are published with `kestrune-feed amqp --rate 0` to the alert exchange of a
// vhost of the benchmark's own, twice:
//   1. consumed by `kestrune` running in a pseudo-terminal whose output is read and dropped
//      (prefetch 10, the default; every alert parsed, handed to the main loop and drawn);
//   2. consumed by a minimal rabbitmq-c consumer (prefetch 10, one basic.ack per message, no
//      parsing, no drawing): the floor.
// Each run is timed from the start of publishing until its queue holds no ready message after
// the publisher finished (the rest, at most the prefetch window, is checked to be acked).
// Messages older than the queue's 5 s TTL are dead-lettered, not consumed: they are counted
// apart and left out of the rates.
//
// Needs the local broker (guest/guest on localhost:5672) and rabbitmqctl. Run by hand:
//   build/<dir>/bench/amqp_throughput_bench [--benchmark_counters_tabular=true]
// AMQP_BENCH_COUNT sets N (default 50000).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr std::uint16_t kPrefetch = 10;
constexpr amqp_channel_t kChannel = 1;

using broker_test::shell;
using Vhost = broker_test::ScopedVhost;

// A blocking rabbitmq-c connection with one channel; throws on any failure.
class Amqp {
 public:
  explicit Amqp(const std::string& vhost) : state_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, "localhost", 5672) != AMQP_STATUS_OK)
      throw std::runtime_error("cannot reach the broker");
    check(amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                     "guest", "guest"),
          "login");
    amqp_channel_open(state_, kChannel);
    check(amqp_get_rpc_reply(state_), "channel.open");
  }
  ~Amqp() {
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  amqp_connection_state_t state() const { return state_; }

  // Ready messages and consumers of `queue` (passive queue.declare).
  std::pair<std::uint32_t, std::uint32_t> queue_counts(const std::string& queue) {
    auto* ok = amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                  amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.declare " + queue);
    return {ok->message_count, ok->consumer_count};
  }

  // A queue like the program's own: 5 s message TTL, dead-lettered to `queue`.dlq (60 s TTL),
  // bound to the alert exchange.
  void declare_consumer_queue(const std::string& queue) {
    const std::string dlq = queue + ".dlq";
    amqp_table_entry_t dlq_args[] = {entry("x-message-ttl", 60000)};
    amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(dlq.c_str()), 0, 0, 0, 0,
                       amqp_table_t{1, dlq_args});
    check(amqp_get_rpc_reply(state_), "queue.declare " + dlq);
    amqp_table_entry_t args[] = {entry("x-dead-letter-exchange", ""),
                                 entry("x-dead-letter-routing-key", dlq.c_str()),
                                 entry("x-message-ttl", 5000)};
    amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0,
                       amqp_table_t{3, args});
    check(amqp_get_rpc_reply(state_), "queue.declare " + queue);
    amqp_exchange_declare(state_, kChannel, amqp_cstring_bytes(kExchange),
                          amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "exchange.declare");
    amqp_queue_bind(state_, kChannel, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(kExchange), amqp_empty_bytes, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.bind");
  }

  static amqp_table_entry_t entry(const char* key, std::int64_t value) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_I64;
    e.value.value.i64 = value;
    return e;
  }
  static amqp_table_entry_t entry(const char* key, const char* text) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = amqp_cstring_bytes(text);
    return e;
  }

  static void check(const amqp_rpc_reply_t& reply, const std::string& what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what + " failed");
  }

 private:
  amqp_connection_state_t state_;
};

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

// kestrune-feed amqp publishing `count` alerts as fast as it can, as a child process.
class Feed {
 public:
  Feed(const std::string& url, std::uint64_t count) {
    const std::string count_text = std::to_string(count);
    std::vector<std::string> args = {KESTRUNE_FEED_BINARY,
                                     "amqp",
                                     "--url",
                                     url,
                                     "--count",
                                     count_text,
                                     "--rate",
                                     "0",
                                     "--seed",
                                     "1",
                                     "-q"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start kestrune-feed");
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Feed() {
    if (running()) ::kill(pid_, SIGKILL);
    if (!done_) ::waitpid(pid_, nullptr, 0);
  }
  bool running() {
    int status = 0;
    if (!done_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      finished_ = Clock::now();
    }
    return !done_;
  }
  bool ok() const { return ok_; }
  Clock::time_point finished() const { return finished_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  bool ok_ = false;
  Clock::time_point finished_;
};

struct RunResult {
  double seconds = 0;  // start of publishing to the last acknowledgement
  double publish_seconds = 0;
  std::uint64_t consumed = 0;
  std::uint64_t dead_lettered = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(consumed) / seconds : 0; }
};

// Publishes `count` alerts and waits until `queue` has no ready message left after the feed
// ended; `pump` runs between polls. Yields the start and the moment the queue was seen empty.
template <class Pump>
std::pair<Clock::time_point, Clock::time_point> publish_and_drain(Amqp& amqp, const Vhost& vhost,
                                                                  const std::string& queue,
                                                                  std::uint64_t count, Pump pump,
                                                                  double& published) {
  const auto start = Clock::now();
  Feed feed(vhost.url(), count);
  const auto give_up = start + 10min;
  for (;;) {
    pump();
    const bool publishing = feed.running();
    if (!publishing && amqp.queue_counts(queue).first == 0) {
      const auto end = Clock::now();
      if (!feed.ok()) throw std::runtime_error("kestrune-feed failed");
      published = std::chrono::duration<double>(feed.finished() - start).count();
      return {start, end};
    }
    if (Clock::now() > give_up) throw std::runtime_error("the queue never drained");
  }
}

std::uint64_t peak_resident_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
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
  peak_kb = peak_resident_kb(program.pid());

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
  result.dead_lettered = amqp.queue_counts(queue + ".dlq").first;
  result.consumed = count - result.dead_lettered;
  for (int i = 0; i < 500 && floor.acked() < result.consumed; ++i) std::this_thread::sleep_for(1ms);
  if (floor.acked() != result.consumed) throw std::runtime_error("the floor lost messages");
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
      state.counters["feed_per_s_in_kestrune_run"] =
          static_cast<double>(count) / app.publish_seconds;
      state.counters["feed_per_s_in_floor_run"] =
          static_cast<double>(count) / floor.publish_seconds;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_BrokerThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
