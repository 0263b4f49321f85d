// Alert-to-screen latency: from the moment an alert is sent to the arrival, at the terminal, of
// the first frame that shows it; and the idle cost of the periodic redraw.
//
// Each alert carries its index in its price (`kestrune_feed::stamped`: index + 1 cents), so the
// reader of the pseudo-terminal can tell which alerts a frame shows. The newest alert is the
// top row, and alerts are applied in the order sent, so a frame whose top row is alert m shows
// every alert up to m: alert k is on screen at the first read of the terminal that brings a
// stamp m >= k (the read that brings the frame's top row). Send times:
//   - WebSocket: `kestrune-feed ws --stamp --send-times FILE` keeps the steady-clock reading
//     taken just before each alert went to its socket and writes them at exit;
//   - broker: the benchmark publishes the feed's evaluated alerts itself, from one connection
//     (so they arrive in order), and keeps the time before each basic.publish.
// Alerts that the broker dead-letters after the queue's 5 s TTL never reach the screen: they are
// taken from the dead-letter queue, counted as `expired` and left out of the latencies.
//
// Runs, for each source: 100 alerts/s, 1,000 alerts/s, an unthrottled burst of 20,000, and the
// same burst with a terminal that reads only 2 MB/s (the benchmark reads the pty at that pace;
// `last_ms` is when the last alert became the top row after it was sent); for the broker also
// both bursts with the publisher at 10,000 alerts/s. Each run reports p50, p99 and max in
// milliseconds, and Kestrune's peak resident memory (VmHWM, read before it quits); the
// benchmark's own time is the span over which the alerts were sent, and `sent_per_s` the rate
// that makes. `IdleCpu` runs Kestrune connected to a silent feed and reports its CPU time
// over 60 s (KESTRUNE_IDLE_SECONDS) as a percentage of one core.
//
// Needs the local broker (guest/guest on localhost:5672) and rabbitmqctl. Run by hand in a
// release build:
//   build/release/bench/alert_latency_bench [--benchmark_filter=WebSocket]
// Benchmarks report; they never assert timings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/e2e/pty_process.hpp"
#include "../tests/integration/broker_vhost.hpp"
#include "../tests/integration/feed_process.hpp"
#include "e2e_bench_support.hpp"
#include "feed_documents.hpp"

namespace {

using e2e_bench::Clock;
using e2e_bench::Kestrune;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "bench-key";
constexpr double kSlowTerminalBytesPerSecond = 2e6;
constexpr double kMostSavedBytes = 4096;

using e2e_bench::StampScanner;

// When each alert first showed on screen, from the stamps read off the terminal.
class ScreenLog {
 public:
  explicit ScreenLog(std::size_t count) : shown_(count) {}

  void read(std::string_view bytes, Clock::time_point at) {
    scanner_.feed(bytes, [&](std::uint64_t index) {
      if (index >= shown_.size()) throw std::runtime_error("a stamp beyond the alerts sent");
      for (; newest_shown_ <= index; ++newest_shown_) shown_[newest_shown_] = at;
    });
  }
  bool all_shown() const { return newest_shown_ == shown_.size(); }
  std::size_t shown_count() const { return newest_shown_; }
  const std::vector<std::optional<Clock::time_point>>& shown() const { return shown_; }

 private:
  StampScanner scanner_{kestrune_feed::stamp_index};
  std::vector<std::optional<Clock::time_point>> shown_;
  std::size_t newest_shown_ = 0;  // alerts [0, newest_shown_) are on screen
};

// Reads Kestrune's terminal, at most `bytes_per_second` (0: as fast as it comes).
class TerminalReader {
 public:
  TerminalReader(kestrune_test::PtyProcess& program, double bytes_per_second)
      : program_(program), rate_(bytes_per_second), start_(Clock::now()) {}

  // Reads what is there (waiting 1 to 2 ms for it: a shorter wait would spin on the poll) and
  // hands it to `log`; false when nothing came.
  bool step(ScreenLog* log) {
    std::size_t most = 64 * 1024;
    if (rate_ > 0) {
      double allowed =
          rate_ * std::chrono::duration<double>(Clock::now() - start_).count() - taken_;
      // A slow terminal saves nothing up while the program is quiet: at most a few ms' worth.
      if (allowed > kMostSavedBytes) {
        taken_ += allowed - kMostSavedBytes;
        allowed = kMostSavedBytes;
      }
      if (allowed < 512) {
        std::this_thread::sleep_for(std::chrono::duration<double>((512 - allowed) / rate_));
        return false;
      }
      most = static_cast<std::size_t>(std::min(allowed, 64.0 * 1024));
    }
    program_.clear_output();
    const bool read = program_.read_available(2ms, most);
    if (!read) return false;
    const auto at = Clock::now();
    taken_ += static_cast<double>(program_.output().size());
    if (log) log->read(program_.output(), at);
    return true;
  }

 private:
  kestrune_test::PtyProcess& program_;
  double rate_;
  Clock::time_point start_;
  double taken_ = 0;
};

struct RunSpec {
  std::size_t count;
  double rate;           // alerts per second; 0: as fast as the sender can
  double terminal_rate;  // bytes per second the terminal reads; 0: unthrottled
};

struct RunResult {
  std::vector<Clock::time_point> sent;
  std::vector<std::optional<Clock::time_point>> shown;
  std::vector<bool> expired;
  std::uint64_t peak_kib = 0;
  double send_seconds = 0;
};

void report(benchmark::State& state, const RunSpec& spec, const RunResult& run) {
  std::vector<double> ms;
  std::size_t expired = 0, unseen = 0;
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (run.expired[i]) {
      ++expired;
    } else if (!run.shown[i]) {
      ++unseen;
    } else {
      ms.push_back(std::chrono::duration<double, std::milli>(*run.shown[i] - run.sent[i]).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["alerts"] = static_cast<double>(spec.count);
  state.counters["sent_per_s"] = static_cast<double>(spec.count) / run.send_seconds;
  state.counters["p50_ms"] = e2e_bench::quantile(ms, 0.50);
  state.counters["p99_ms"] = e2e_bench::quantile(ms, 0.99);
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  const auto& last = run.shown.back();
  state.counters["last_ms"] =
      last && !run.expired.back()
          ? std::chrono::duration<double, std::milli>(*last - run.sent.back()).count()
          : -1;
  state.counters["expired"] = static_cast<double>(expired);
  state.counters["never_shown"] = static_cast<double>(unseen);
  state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_kib) / 1024;
}

std::string websocket_config(unsigned short port) {
  return fmt::format(
      "[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n"
      "[display]\naudio_alerts = false\n",
      port);
}

std::vector<Clock::time_point> read_send_times(const std::filesystem::path& file,
                                               std::size_t count) {
  std::vector<Clock::time_point> sent(count);
  std::ifstream in(file);
  std::uint64_t index = 0;
  std::int64_t ns = 0;
  std::size_t lines = 0;
  while (in >> index >> ns) {
    if (index >= count) throw std::runtime_error("a send time beyond the alerts sent");
    sent[index] = Clock::time_point(std::chrono::nanoseconds(ns));
    ++lines;
  }
  if (lines != count) throw std::runtime_error(fmt::format("{} send times for {}", lines, count));
  return sent;
}

RunResult websocket_run(const RunSpec& spec) {
  const auto times_file = std::filesystem::temp_directory_path() /
                          fmt::format("kestrune-latency-send-times-{}", ::getpid());
  FeedProcess feed({"ws",
                    "--port",
                    "0",
                    "--seed",
                    "5",
                    "--rate",
                    fmt::format("{}", spec.rate),
                    "--count",
                    std::to_string(spec.count),
                    "--ping-interval",
                    "0",
                    "--news-every",
                    "0",
                    "--max-clients",
                    "1",
                    "--close-when-done",
                    "--api-key",
                    kApiKey,
                    "--stamp",
                    "--send-times",
                    times_file.string(),
                    "-q"});
  const auto port = feed.port();
  if (port == 0) throw std::runtime_error("the feed did not start: " + feed.stderr_text());

  Kestrune kestrune(websocket_config(port), {{"API_KEY", kApiKey}});
  ScreenLog log(spec.count);
  TerminalReader reader(kestrune.pty(), spec.terminal_rate);
  for (const auto deadline = Clock::now() + 10min; !log.all_shown();) {
    reader.step(&log);
    if (Clock::now() > deadline || !kestrune.pty().running())
      throw std::runtime_error(
          fmt::format("kestrune showed {} of {} alerts", log.shown_count(), spec.count));
  }
  RunResult run;
  run.peak_kib = kestrune.quit();
  if (feed.wait() != 0) throw std::runtime_error("the feed failed: " + feed.stderr_text());
  run.sent = read_send_times(times_file, spec.count);
  std::filesystem::remove(times_file);
  run.shown = log.shown();
  run.expired.assign(spec.count, false);
  run.send_seconds = std::chrono::duration<double>(run.sent.back() - run.sent.front()).count();
  return run;
}

// The feed's evaluated alerts with their index stamped, as the broker carries them.
std::vector<std::string> stamped_bodies(std::size_t count) {
  std::vector<std::string> bodies;
  bodies.reserve(count);
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  for (std::size_t i = 0; i < count; ++i) {
    bodies.push_back(boost::json::serialize(kestrune_feed::evaluated_alert(
        kestrune_feed::stamped(kestrune_feed::make_scenario(5, i, now)))));
  }
  return bodies;
}

RunResult broker_run(const RunSpec& spec) {
  broker_test::ScopedVhost vhost("kestrune-latency");
  const auto bodies = stamped_bodies(spec.count);
  Kestrune kestrune(
      fmt::format("[agent]\n[rabbitmq]\nurl = \"{}\"\n[display]\naudio_alerts = "
                  "false\n",
                  vhost.url()));
  TerminalReader reader(kestrune.pty(), 0);

  const std::string queue = e2e_bench::kKestruneQueue;
  const auto amqp =
      e2e_bench::wait_until_consumed(vhost.name(), queue, [&] { reader.step(nullptr); });

  ScreenLog log(spec.count);
  TerminalReader slow(kestrune.pty(), spec.terminal_rate);
  e2e_bench::BrokerPublisher publisher(vhost.name(), bodies, spec.count, spec.rate, 1);
  // Until every alert is shown, or the queue is empty after the publisher ended and nothing new
  // showed for a second (the rest expired).
  auto last_news = Clock::now();
  auto next_check = Clock::now();
  for (const auto deadline = Clock::now() + 10min; !log.all_shown();) {
    const auto before = log.shown_count();
    slow.step(&log);
    const auto now = Clock::now();
    if (log.shown_count() != before) last_news = now;
    if (publisher.done() && now >= next_check) {
      next_check = now + 200ms;
      if (now - last_news > 1s && amqp->queue_counts(queue).first == 0) break;
    }
    if (now > deadline || !kestrune.pty().running())
      throw std::runtime_error(
          fmt::format("kestrune showed {} of {} alerts", log.shown_count(), spec.count));
  }
  publisher.join();

  RunResult run;
  run.peak_kib = kestrune.quit();
  run.sent = publisher.sent_at();
  run.send_seconds = publisher.seconds();
  run.shown = log.shown();
  run.expired.assign(spec.count, false);
  for (const auto& body : amqp->take_all(queue + ".dlq")) {
    const double price = boost::json::parse(body).at("price").to_number<double>();
    const auto index = kestrune_feed::stamp_index(static_cast<std::uint64_t>(price * 100 + 0.5));
    if (index && *index < spec.count) run.expired[*index] = true;
  }
  return run;
}

template <class Run>
void Latency(benchmark::State& state, Run run, RunSpec spec) {
  for (auto _ : state) {
    try {
      const RunResult result = run(spec);
      state.SetIterationTime(result.send_seconds);
      report(state, spec, result);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

constexpr RunSpec kAt100{1'000, 100, 0};
constexpr RunSpec kAt1000{5'000, 1'000, 0};
constexpr RunSpec kBurst{20'000, 0, 0};
constexpr RunSpec kBurstSlowTerminal{20'000, 0, kSlowTerminalBytesPerSecond};
// The broker's burst as its goal sets it: the publisher at 10,000 alerts/s.
constexpr RunSpec kBurstAt10000{20'000, 10'000, 0};
constexpr RunSpec kBurstAt10000SlowTerminal{20'000, 10'000, kSlowTerminalBytesPerSecond};

#define LATENCY(source, run, spec)                       \
  BENCHMARK_CAPTURE(Latency, source##_##spec, run, spec) \
      ->Iterations(1)                                    \
      ->UseManualTime()                                  \
      ->Unit(benchmark::kMillisecond)

LATENCY(WebSocket, websocket_run, kAt100);
LATENCY(WebSocket, websocket_run, kAt1000);
LATENCY(WebSocket, websocket_run, kBurst);
LATENCY(WebSocket, websocket_run, kBurstSlowTerminal);
LATENCY(Broker, broker_run, kAt100);
LATENCY(Broker, broker_run, kAt1000);
LATENCY(Broker, broker_run, kBurst);
LATENCY(Broker, broker_run, kBurstSlowTerminal);
LATENCY(Broker, broker_run, kBurstAt10000);
LATENCY(Broker, broker_run, kBurstAt10000SlowTerminal);

// Kestrune connected to a feed that sent one alert and then stays silent: only the periodic
// redraw (500 ms by default) is left to do.
void IdleCpu(benchmark::State& state) {
  const char* configured = std::getenv("KESTRUNE_IDLE_SECONDS");
  const double seconds = configured ? std::stod(configured) : 60;
  for (auto _ : state) {
    try {
      FeedProcess feed({"ws", "--port", "0", "--seed", "5", "--rate", "0", "--count", "1",
                        "--ping-interval", "0", "--news-every", "0", "--api-key", kApiKey,
                        "--stamp", "-q"});
      const auto port = feed.port();
      if (port == 0) throw std::runtime_error("the feed did not start: " + feed.stderr_text());
      Kestrune kestrune(websocket_config(port), {{"API_KEY", kApiKey}});
      ScreenLog log(1);
      TerminalReader reader(kestrune.pty(), 0);
      for (const auto deadline = Clock::now() + 30s; !log.all_shown();) {
        reader.step(&log);
        if (Clock::now() > deadline) throw std::runtime_error("the alert never showed");
      }
      // Let the start settle, then measure.
      for (const auto settle = Clock::now() + 1s; Clock::now() < settle;) reader.step(nullptr);
      const auto pid = kestrune.pty().pid();
      const double cpu_before = e2e_bench::cpu_seconds(pid);
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
      while (Clock::now() < end) reader.step(nullptr);
      const double cpu = e2e_bench::cpu_seconds(pid) - cpu_before;
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(wall);
      state.counters["seconds"] = wall;
      state.counters["cpu_percent_of_core"] = 100 * cpu / wall;
      state.counters["peak_rss_MiB"] = static_cast<double>(kestrune.quit()) / 1024;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
