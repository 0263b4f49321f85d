/*
 * Takes the alert program from its command line to an exit status. `run` builds the runtime and
 * parses the arguments, then `run_program` loads the config, prints the startup text, starts one
 * of two consumers as a task and runs the main loop beside it. The consumer sends into an event
 * channel that the main loop reads, and both share one stop signal, which Ctrl+C can set too.
 * Expected failures come back as `AppResult`, which `run` turns into text on stderr and status 1.
 */
#include "shell.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

#include "args.hpp"
#include "config.hpp"
#include "sources/consumer.hpp"
#include "sources/consumer_event.hpp"
#include "display.hpp"
#include "async/event_channel.hpp"
#include "log.hpp"
#include "main_loop.hpp"
#include "runtime.hpp"
#include "async/shutdown_signal.hpp"
#include "startup.hpp"
#include "terminal.hpp"
#include "sources/ws_consumer.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using kestrune_core::ConsumerEvent;
using kestrune_core::ShutdownSender;
using kestrune_core::consumer::AlertConsumer;
using quorvel_common::Unit;

// Ctrl+C before raw mode is on (for instance while the broker is being reached) asks every
// task to stop; in raw mode the key arrives through the keyboard instead. The handler is in place
// from the call on; the wait runs on the executor.
void watch_ctrl_c(const asio::any_io_executor& executor, ShutdownSender stop) {
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = std::make_unique<asio::signal_set>(executor, SIGINT);
  } catch (const boost::system::system_error& e) {
    spdlog::error("Failed to listen for Ctrl+C: {}", e.code().message());
    return;
  }
  // Moving the pointer into the handler leaves the set where it is on the heap, so this reference
  // stays good for the call below. The handler then owns the set and keeps it alive while the wait
  // is pending.
  asio::signal_set& set = *signals;
  set.async_wait([signals = std::move(signals), stop = std::move(stop)](
                     const boost::system::error_code& ec, int) mutable {
    if (ec) {
      // A cancelled wait also completes, with operation_aborted; that is no failure and is not
      // logged.
      if (ec != asio::error::operation_aborted)
        spdlog::error("Failed to listen for Ctrl+C: {}", ec.message());
      return;
    }
    spdlog::info("Shutdown signal received");
    stop.set();
  });
}

// Runs the broker consumer to its end; its outcome is not reported anywhere.
asio::awaitable<void> run_alert_consumer(std::shared_ptr<AlertConsumer> consumer,
                                         kestrune_core::ConsumerEventSender events,
                                         kestrune_core::ShutdownReceiver shutdown) {
  (void)co_await consumer->run(std::move(events), std::move(shutdown));
}

// The refresh period; beyond a year the timer would gain nothing but an overflow.
std::chrono::milliseconds refresh_period(std::uint64_t ms) {
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600 * 1000;
  // Clamped before the cast: 2^64 - 1 becomes 31,536,000,000 ms instead of a negative count, while
  // 0 passes through unchanged.
  return std::chrono::milliseconds{static_cast<std::int64_t>(std::min(ms, kLongest))};
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

AppResult<Unit> run_program(Runtime& runtime, const Args& args) {
  auto config = Config::load(args.config);
  if (!config) {
    return Err{std::move(config).error().context(
        fmt::format("Failed to load config from {}", args.config))};
  }
  // Must come before the source is chosen and the display settings are read, since both use the
  // config as overridden.
  config->apply_overrides(args);
  init_logging();

  const AlertSource source = choose_alert_source(args, *config);
  print_out(startup_lines(args.config, *config, source));

  const DisplayConfig& shown = config->display;
  AlertDisplay display{DisplaySettings{shown.max_alerts, shown.display_lines, shown.audio_alerts,
                                       shown.display_mode, min_tier_from(shown.min_tier),
                                       log_colours_wanted()}};
  display.print_header();

  auto [events_tx, events_rx] = kestrune_core::make_event_channel<ConsumerEvent>();
  auto [stop_tx, stop_rx] = kestrune_core::make_shutdown_signal();
  // Passes a copy of `stop_tx`, because the main loop needs the sender as well.
  watch_ctrl_c(runtime.make_task_executor(), stop_tx);

  // The coroutine below captures by reference and leaves its results in these locals, which are
  // read after `run_root` returns. `raw_mode` is declared last, so when an exception unwinds it is
  // destroyed first.
  AppResult<Unit> outcome = Unit{};
  TaskHandle consumer;
  std::optional<RawMode> raw_mode;
  runtime.run_root([&]() -> asio::awaitable<void> {
    if (source.websocket_url) {
      spdlog::info("Using WebSocket consumer");
      consumer = spawn_task(runtime.make_task_executor(),
                            kestrune_core::ws_consumer::run_websocket_consumer(
                                websocket_connection_url(*source.websocket_url, source.api_key),
                                std::move(events_tx), std::move(stop_rx)));
    } else {
      const RabbitMQConfig& broker = config->rabbitmq;
      auto creating = AlertConsumer::create(broker.url, broker.alerts_exchange, "terminal",
                                            broker.prefetch_count);
      auto created = co_await std::move(creating);
      if (!created) {
        outcome = Err{AppError{created.error().cause.to_string()}
                          .context(created.error().message)
                          .context("Failed to create alert consumer")};
        co_return;
      }
      // `run_alert_consumer` holds this pointer in its coroutine frame, so the consumer outlives
      // the block that created it.
      auto alert_consumer = std::make_shared<AlertConsumer>(std::move(*created));
      spdlog::info("Consumer created for queue: {}", alert_consumer->queue_name());
      consumer = spawn_task(
          runtime.make_task_executor(),
          run_alert_consumer(std::move(alert_consumer), std::move(events_tx), std::move(stop_rx)));
    }

    // Raw mode waits until the consumer is created, so Ctrl+C still raises SIGINT during a slow
    // connection.
    auto raw = RawMode::enable(STDIN_FILENO);
    if (!raw) {
      outcome = Err{AppError{raw.error()}.context("Failed to enable raw mode")};
      co_return;
    }
    raw_mode.emplace(std::move(*raw));
    const MainLoopOptions loop_options{STDIN_FILENO, refresh_period(shown.update_interval_ms)};
    co_await run_main_loop(display, events_rx, stop_tx, loop_options);
  });
  if (!outcome) return outcome;

  // The order matters: the consumer finishes while the terminal is still raw, then raw mode goes,
  // and the closing text comes after the clearing so that it stays visible.
  consumer.wait();
  raw_mode.reset();
  display.clear_area();
  print_out("\nKestrune stopped\n");
  return outcome;
}

}  // namespace

int run(int argc, const char* const* argv) {
  // Optional, so that construction can sit inside the try block while the runtime lives until
  // `run` returns.
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  auto args = parse_args(argc, argv);
  if (!args) {
    // Parsing can end the program without an error: status 0 sends its text to stdout, any other
    // status to stderr.
    std::fputs(args.error().text.c_str(), args.error().status == 0 ? stdout : stderr);
    return args.error().status;
  }

  // An unexpected failure unwinds through run_program, which puts the terminal back on the way.
  AppResult<Unit> outcome = Unit{};
  try {
    outcome = run_program(*runtime, *args);
  } catch (const std::exception& e) {
    outcome = Err{AppError{e.what()}.context("Kestrune failed")};
  }
  if (!outcome) {
    // Pushes out buffered normal output first, so the error report appears after it.
    std::fflush(stdout);
    std::fputs(outcome.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace kestrune
