// End-to-end WebSocket throughput: how fast alerts go from `kestrune-feed ws` (sending as fast as
// it can) to the screen of `kestrune` running in a pseudo-terminal whose output is drained,
// against the floor: a minimal client of our own that only reads the same frames and parses each
// with the program's reader of server messages.
//
// Each iteration runs both against a fresh feed and reports alerts per second for each, and
// kestrune's rate as a fraction of the floor's, and kestrune's peak resident memory (VmHWM,
// read before it quits). Run by hand, on a quiet machine, in a release
// build:
//
//     build/release/bench/ws_throughput_bench --benchmark_counters_tabular=true
//
// KESTRUNE_WS_BENCH_ALERTS sets the number of alerts per run (default 20000).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../tests/e2e/pty_process.hpp"
#include "../tests/integration/feed_process.hpp"
#include "e2e_bench_support.hpp"
#include "model/server_message.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* API_KEY = "bench-key";

std::uint64_t alert_count() {
  const char* text = std::getenv("KESTRUNE_WS_BENCH_ALERTS");
  const auto n = text ? std::strtoull(text, nullptr, 10) : 0;
  return n > 0 ? n : 20000;
}

// A feed that sends `count` alerts to one client as fast as it can and then closes.
FeedProcess start_feed(std::uint64_t count) {
  return FeedProcess({"ws", "--port", "0", "--seed", "3", "--rate", "0", "--count",
                      std::to_string(count), "--ping-interval", "0", "--max-clients", "1",
                      "--close-when-done", "--api-key", API_KEY});
}

unsigned short port_of(FeedProcess& feed) {
  const auto port = feed.port();
  if (port == 0) throw std::runtime_error("the feed did not start: " + feed.stderr_text());
  return port;
}

// The cells of a row's main line that identify it on screen: symbol (padded, colour reset),
// price and move.
std::string row_cells(const kestrune_core::AlertRow& row) {
  return fmt::format("{:<6}\x1b[0m {:>8} {:>8} ", row.symbol, fmt::format("${:.2f}", row.price),
                     fmt::format("{:+.2f}%", row.move_percent));
}

struct FloorRun {
  double seconds = 0;      // from the end of the handshake to the last alert
  std::string last_cells;  // how the last alert shows on screen
};

// The floor: reads frames until the feed closes, parsing each.
FloorRun floor_run(std::uint64_t count) {
  FeedProcess feed = start_feed(count);
  const auto port = port_of(feed);
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.handshake(fmt::format("127.0.0.1:{}", port),
               fmt::format("/api/ws/alerts?api_key={}", API_KEY));
  simdjson::dom::parser parser;
  beast::flat_buffer buffer;
  std::uint64_t alerts = 0;
  std::vector<std::string> cells;
  const auto start = Clock::now();
  auto last = start;
  for (;;) {
    beast::error_code error;
    const auto size = ws.read(buffer, error);
    if (error) break;
    const std::string_view text(static_cast<const char*>(buffer.cdata().data()), size);
    auto message = kestrune_core::ws_consumer::read_server_message(text, parser);
    if (message && std::holds_alternative<kestrune_core::ws_consumer::AlertMessage>(*message)) {
      ++alerts;
      last = Clock::now();
      cells.push_back(row_cells(std::get<kestrune_core::ws_consumer::AlertMessage>(*message).row));
    }
    buffer.clear();
  }
  feed.wait();
  if (alerts != count) throw std::runtime_error(fmt::format("floor read {} alerts", alerts));
  // The timing is taken out of the loop above; telling the last alert apart is not.
  if (std::count(cells.begin(), cells.end(), cells.back()) != 1) {
    throw std::runtime_error("the last alert looks like an earlier one; choose another count");
  }
  return {std::chrono::duration<double>(last - start).count(), cells.back()};
}

// kestrune in a pseudo-terminal, drawing every alert with its default settings. Seconds from the
// feed's "connected" note to the first frame that shows the last alert; `peak_kib` is set to its
// peak resident memory.
double kestrune_run(std::uint64_t count, const std::string& last_cells, std::uint64_t& peak_kib) {
  FeedProcess feed = start_feed(count);
  const auto port = port_of(feed);
  e2e_bench::Kestrune kestrune(
      fmt::format("[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n"
                  "[display]\naudio_alerts = true\n",
                  port),
      {{"API_KEY", API_KEY}});
  kestrune_test::PtyProcess& p = kestrune.pty();

  const std::string& done = last_cells;
  std::optional<Clock::time_point> start;
  const auto deadline = Clock::now() + 10min;
  for (;;) {
    // Looks only at what the last read added: the whole output runs to many megabytes.
    const std::size_t before = p.output().size();
    // 2 ms: a 1 ms wait rounds down to a poll that does not wait, and the reader would spin.
    const bool read = p.read_available(2ms);
    if (!start && feed.stderr_text().find("connected from") != std::string::npos) {
      start = Clock::now();
    }
    const std::size_t from = before > done.size() ? before - done.size() : 0;
    if (read && p.output().find(done, from) != std::string::npos) break;
    // Growing a string of many megabytes would cost the reader more than kestrune's drawing.
    if (p.output().size() > (1u << 20)) p.keep_output_tail(done.size());
    if (Clock::now() > deadline || (!read && !p.running())) {
      const auto& out = p.output();
      throw std::runtime_error("kestrune did not show every alert: " +
                               out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
    }
  }
  const auto end = Clock::now();
  peak_kib = kestrune.quit();
  feed.wait();
  return std::chrono::duration<double>(end - *start).count();
}

void BM_WebSocketThroughput(benchmark::State& state) {
  const std::uint64_t count = alert_count();
  double floor_seconds = 0;
  double kestrune_seconds = 0;
  std::uint64_t peak_kib = 0;
  try {
    for (auto _ : state) {
      const FloorRun floor = floor_run(count);
      std::uint64_t run_peak_kib = 0;
      const double program = kestrune_run(count, floor.last_cells, run_peak_kib);
      peak_kib = std::max(peak_kib, run_peak_kib);
      floor_seconds += floor.seconds;
      kestrune_seconds += program;
      state.SetIterationTime(floor.seconds + program);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  const auto runs = static_cast<double>(state.iterations());
  const double alerts = static_cast<double>(count) * runs;
  state.counters["alerts"] = static_cast<double>(count);
  state.counters["floor_alerts_per_s"] = alerts / floor_seconds;
  state.counters["kestrune_alerts_per_s"] = alerts / kestrune_seconds;
  state.counters["kestrune_to_floor"] = floor_seconds / kestrune_seconds;
  state.counters["kestrune_peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_WebSocketThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
