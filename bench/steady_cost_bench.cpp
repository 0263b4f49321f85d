// What watching costs: Kestrune's CPU per alert at a steady 1,000 alerts/s, with the frames and
// bytes it writes to its terminal a second; and how fast a long tape replays, with its peak
// resident memory.
//
// SteadyCost runs each source (WebSocket: `kestrune-feed ws --rate 1000`; broker: the benchmark
// publishing the feed's evaluated alerts at 1,000/s from one connection) with the example
// configuration's 3 standard rows and with 50 compact rows, for KESTRUNE_STEADY_SECONDS (10 by
// default). The span measured runs from the first alert seen on screen to the last: over it,
// `us_per_alert` is Kestrune's user + system CPU time per alert sent in it, `reader_us_per_alert`
// that of the thread reading the terminal (standing in for a terminal), `frames_per_s` the
// footers written a second (one per frame) and `bytes_per_s` the bytes.
//
// Syscalls counts, with strace, the system calls per alert of the WebSocket path at 1,000
// alerts/s, bells off and on.
//
// Replay writes a tape of 100,000 WebSocket alert documents and replays it at
// `--replay-speed 0` with `max_alerts` 1,000 and 100,000: `alerts_per_s` from the start of
// Kestrune to the last alert on screen, and the peak resident memory.
//
// Needs the local broker for the broker rows. Run by hand in a release build:
//   build/release/bench/steady_cost_bench [--benchmark_filter=Replay]
// Benchmarks report; they never assert timings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/e2e/pty_process.hpp"
#include "../tests/integration/broker_vhost.hpp"
#include "../tests/integration/feed_process.hpp"
#include "e2e_bench_support.hpp"
#include "feed_documents.hpp"
#include "model/date_time.hpp"
#include "model/session_record.hpp"

namespace {

using e2e_bench::Clock;
using e2e_bench::Kestrune;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "bench-key";
constexpr double kRate = 1'000;

struct Layout {
  const char* display;  // the [display] keys
  unsigned short rows;  // of the terminal
};
constexpr Layout kStandard3{"audio_alerts = false\n", 40};
constexpr Layout kCompact50{
    "audio_alerts = false\ndisplay_lines = 50\ndisplay_mode = \"compact\"\n", 60};

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the terminal until alert `count - 1` is on screen, and measures the span from the first
// alert seen to the last.
struct SteadyFigures {
  double seconds = 0;
  std::uint64_t alerts = 0;
  double kestrune_cpu = 0;
  double reader_cpu = 0;
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

SteadyFigures watch(Kestrune& kestrune, std::size_t count,
                    const std::function<void()>& on_start = {},
                    const std::function<void()>& on_end = {}) {
  e2e_bench::StampScanner scanner(kestrune_feed::stamp_index);
  auto& pty = kestrune.pty();
  SteadyFigures f;
  std::optional<std::uint64_t> first, newest;
  Clock::time_point start;
  double cpu_start = 0, reader_start = 0;
  std::string carry;  // the end of the last read, for footers cut in two
  for (const auto deadline = Clock::now() + 10min; !newest || *newest + 1 < count;) {
    if (Clock::now() > deadline || !pty.running())
      throw std::runtime_error(
          fmt::format("kestrune showed {} of {} alerts", newest ? *newest + 1 : 0, count));
    pty.clear_output();
    if (!pty.read_available(2ms)) continue;
    const std::string& out = pty.output();
    scanner.feed(out, [&](std::uint64_t index) {
      if (!newest || index > *newest) newest = index;
    });
    if (!first && newest) {
      first = newest;
      start = Clock::now();
      cpu_start = e2e_bench::cpu_seconds(pty.pid());
      reader_start = thread_cpu_seconds();
      carry.clear();
      if (on_start) on_start();
      continue;
    }
    if (!first) continue;
    const std::string joined = carry + out;
    f.frames += count_of(joined, " alerts (") - count_of(carry, " alerts (");
    carry = joined.substr(joined.size() - std::min<std::size_t>(joined.size(), 16));
    f.bytes += out.size();
  }
  if (on_end) on_end();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.kestrune_cpu = e2e_bench::cpu_seconds(pty.pid()) - cpu_start;
  f.reader_cpu = thread_cpu_seconds() - reader_start;
  f.alerts = *newest - *first;
  return f;
}

void report(benchmark::State& state, const SteadyFigures& f) {
  state.SetIterationTime(f.seconds);
  const double alerts = static_cast<double>(std::max<std::uint64_t>(f.alerts, 1));
  state.counters["alerts"] = static_cast<double>(f.alerts);
  state.counters["us_per_alert"] = 1e6 * f.kestrune_cpu / alerts;
  state.counters["cpu_percent_of_core"] = 100 * f.kestrune_cpu / f.seconds;
  state.counters["reader_us_per_alert"] = 1e6 * f.reader_cpu / alerts;
  state.counters["frames_per_s"] = static_cast<double>(f.frames) / f.seconds;
  state.counters["bytes_per_s"] = static_cast<double>(f.bytes) / f.seconds;
}

std::size_t steady_count() {
  const char* configured = std::getenv("KESTRUNE_STEADY_SECONDS");
  return static_cast<std::size_t>((configured ? std::stod(configured) : 10) * kRate);
}

// `strace -c -f` attached to `pid` from `start()` until `stop()`: the system calls it made
// meanwhile, by name, and the failed ones.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) : pid_(pid) {
    char tmpl[] = "/tmp/kestrune-strace-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("cannot make a file for strace");
    ::close(fd);
    file_ = tmpl;
  }
  ~SyscallCount() {
    if (child_ > 0) stop();
    std::filesystem::remove(file_);
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  void start() {
    const std::string pid = std::to_string(pid_);
    const char* argv[] = {"strace",    "-c", "-f",          "-q",   "-p",
                          pid.c_str(), "-o", file_.c_str(), nullptr};
    if (::posix_spawnp(&child_, "strace", nullptr, nullptr, const_cast<char* const*>(argv),
                       environ) != 0)
      throw std::runtime_error("cannot start strace");
    std::this_thread::sleep_for(200ms);  // attached by then
  }
  void stop() {
    ::kill(child_, SIGINT);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      // "% time  seconds  usecs/call  calls  errors syscall", errors left out when none.
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
      const bool with_errors = f.size() >= 6;
      const std::string name = f.back();
      calls[name] = std::stod(f[3]);
      errors[name] = with_errors ? std::stod(f[4]) : 0;
    }
  }

  std::map<std::string, double> calls, errors;  // "total" among them

 private:
  pid_t pid_;
  pid_t child_ = -1;
  std::string file_;
};

SteadyFigures websocket_steady(const Layout& layout) {
  const auto count = steady_count();
  FeedProcess feed({"ws",
                    "--port",
                    "0",
                    "--seed",
                    "5",
                    "--rate",
                    fmt::format("{}", kRate),
                    "--count",
                    std::to_string(count),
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
                    "-q"});
  const auto port = feed.port();
  if (port == 0) throw std::runtime_error("the feed did not start: " + feed.stderr_text());
  Kestrune kestrune(
      fmt::format("[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n"
                  "[display]\n{}",
                  port, layout.display),
      {{"API_KEY", kApiKey}}, {}, layout.rows);
  const auto figures = watch(kestrune, count);
  kestrune.quit();
  if (feed.wait() != 0) throw std::runtime_error("the feed failed: " + feed.stderr_text());
  return figures;
}

// The system calls per alert of the WebSocket path (both threads of Kestrune), at a steady
// 1,000 alerts/s with the example configuration's display; strace slows the program down, so
// only the counts are reported.
void Syscalls(benchmark::State& state, bool bells) {
  for (auto _ : state) {
    try {
      const auto count = steady_count();
      FeedProcess feed({"ws",
                        "--port",
                        "0",
                        "--seed",
                        "5",
                        "--rate",
                        fmt::format("{}", kRate),
                        "--count",
                        std::to_string(count),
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
                        "-q"});
      const auto port = feed.port();
      if (port == 0) throw std::runtime_error("the feed did not start: " + feed.stderr_text());
      Kestrune kestrune(
          fmt::format("[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n"
                      "[display]\naudio_alerts = {}\n",
                      port, bells),
          {{"API_KEY", kApiKey}});
      SyscallCount strace(kestrune.pty().pid());
      const auto f = watch(
          kestrune, count, [&] { strace.start(); }, [&] { strace.stop(); });
      kestrune.quit();
      if (feed.wait() != 0) throw std::runtime_error("the feed failed: " + feed.stderr_text());
      state.SetIterationTime(f.seconds);
      const double alerts = static_cast<double>(std::max<std::uint64_t>(f.alerts, 1));
      state.counters["alerts"] = static_cast<double>(f.alerts);
      state.counters["calls_per_alert"] = strace.calls["total"] / alerts;
      for (const char* name : {"recvmsg", "epoll_wait", "epoll_ctl", "poll", "write"})
        state.counters[fmt::format("{}_per_alert", name)] = strace.calls[name] / alerts;
      state.counters["failed_recvmsg_per_alert"] = strace.errors["recvmsg"] / alerts;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK_CAPTURE(Syscalls, WebSocket_bells_off, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Syscalls, WebSocket_bells_on, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

SteadyFigures broker_steady(const Layout& layout) {
  const auto count = steady_count();
  broker_test::ScopedVhost vhost("kestrune-steady");
  std::vector<std::string> bodies;
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  for (std::size_t i = 0; i < count; ++i) {
    bodies.push_back(boost::json::serialize(kestrune_feed::evaluated_alert(
        kestrune_feed::stamped(kestrune_feed::make_scenario(5, i, now)))));
  }
  Kestrune kestrune(
      fmt::format("[agent]\n[rabbitmq]\nurl = \"{}\"\n[display]\n{}", vhost.url(), layout.display),
      {}, {}, layout.rows);
  auto& pty = kestrune.pty();
  const auto amqp = e2e_bench::wait_until_consumed(vhost.name(), e2e_bench::kKestruneQueue, [&] {
    pty.clear_output();
    pty.read_available(2ms);
  });
  e2e_bench::BrokerPublisher publisher(vhost.name(), bodies, count, kRate, 1);
  const auto figures = watch(kestrune, count);
  publisher.join();
  kestrune.quit();
  return figures;
}

template <class Run>
void SteadyCost(benchmark::State& state, Run run, Layout layout) {
  for (auto _ : state) {
    try {
      report(state, run(layout));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

#define STEADY(source, run, layout)                             \
  BENCHMARK_CAPTURE(SteadyCost, source##_##layout, run, layout) \
      ->Iterations(1)                                           \
      ->UseManualTime()                                         \
      ->Unit(benchmark::kSecond)

STEADY(WebSocket, websocket_steady, kStandard3);
STEADY(WebSocket, websocket_steady, kCompact50);
STEADY(Broker, broker_steady, kStandard3);
STEADY(Broker, broker_steady, kCompact50);

constexpr std::size_t kTapeAlerts = 100'000;

// A tape of `kTapeAlerts` stamped WebSocket alert documents.
std::filesystem::path write_tape() {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("kestrune-replay-tape-{}.jsonl", ::getpid());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto now = std::chrono::system_clock::now();
  const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  const auto received = kestrune_core::UtcDateTime::from_sys_time(now);
  for (std::size_t i = 0; i < kTapeAlerts; ++i) {
    out << kestrune_core::format_session_record(
        {received, kestrune_core::RecordSource::WebSocket,
         kestrune_feed::alert_message(
             kestrune_feed::stamped(kestrune_feed::make_scenario(5, i, at)))});
  }
  if (!out) throw std::runtime_error("cannot write the tape");
  return path;
}

void Replay(benchmark::State& state) {
  const auto max_alerts = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    try {
      state.PauseTiming();
      const auto tape = write_tape();
      state.ResumeTiming();
      const auto start = Clock::now();
      Kestrune kestrune(
          fmt::format("[agent]\n[display]\naudio_alerts = false\nmax_alerts = {}\n", max_alerts),
          {}, {"--replay", tape.string(), "--replay-speed", "0"});
      e2e_bench::StampScanner scanner(kestrune_feed::stamp_index);
      auto& pty = kestrune.pty();
      std::uint64_t newest = 0;
      bool any = false;
      for (const auto deadline = Clock::now() + 10min; !any || newest + 1 < kTapeAlerts;) {
        if (Clock::now() > deadline || !pty.running())
          throw std::runtime_error(fmt::format("kestrune showed {} alerts", newest));
        pty.clear_output();
        if (!pty.read_available(2ms)) continue;
        scanner.feed(pty.output(), [&](std::uint64_t index) {
          newest = std::max(newest, index);
          any = true;
        });
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
      state.counters["alerts_per_s"] = static_cast<double>(kTapeAlerts) / seconds;
      state.counters["peak_rss_MiB"] = static_cast<double>(kestrune.quit()) / 1024;
      std::filesystem::remove(tape);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(Replay)
    ->ArgName("max_alerts")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
