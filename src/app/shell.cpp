#include "app/shell.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "app/args.hpp"
#include "app/config.hpp"
#include "app/config_location.hpp"
#include "app/log.hpp"
#include "app/runtime.hpp"
#include "app/session_recorder.hpp"
#include "app/signal_watch.hpp"
#include "app/startup.hpp"
#include "async/attempt.hpp"
#include "async/event_channel.hpp"
#include "async/shutdown_signal.hpp"
#include "main_loop.hpp"
#include "process_exit.hpp"
#include "sources/consumer.hpp"
#include "sources/consumer_event.hpp"
#include "sources/replay.hpp"
#include "sources/ws_consumer.hpp"
#include "sources/ws_url.hpp"
#include "terminal/screen_writer.hpp"
#include "terminal/terminal.hpp"
#include "view/display.hpp"
#include "view/terminal_signals.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using kestrune_core::ConsumerEvent;
using kestrune_core::consumer::AlertConsumer;
using quorvel_common::ShutdownSender;
using quorvel_common::Unit;

// Runs the broker consumer to its end. A failure that does not follow a requested shutdown is
// logged, kept in `failure` and ends the run.
asio::awaitable<void> run_alert_consumer(std::shared_ptr<AlertConsumer> consumer,
                                         kestrune_core::ConsumerEventSender events,
                                         quorvel_common::ShutdownReceiver shutdown,
                                         ShutdownSender stop,
                                         std::shared_ptr<std::optional<AppError>> failure,
                                         kestrune_core::DocumentTap tap) {
  // The channel stays open until the outcome is settled: closed as the consumer ends, it would
  // end the main loop, the run would be stopped, and a failure would pass for that stop.
  const kestrune_core::ConsumerEventSender open_until_settled = events;
  auto outcome = co_await consumer->run(std::move(events), std::move(shutdown), std::move(tap));
  if (outcome || stop.value()) co_return;
  const kestrune_core::consumer::ConsumerError& error = outcome.error();
  spdlog::error("Alert consumer failed: {}: {}", error.message, error.cause.to_string());
  *failure =
      AppError{error.cause.to_string()}.context(error.message).context("Alert consumer failed");
  stop.set();
}

// The start-up report of a consumer that could not be created: with several broker URLs, one
// cause per URL.
AppError consumer_creation_error(const kestrune_core::consumer::ConsumerError& error) {
  std::vector<std::string> causes;
  for (const auto& each : error.each_url) causes.push_back(each.to_string());
  if (causes.empty()) causes.push_back(error.cause.to_string());
  return AppError{std::move(causes)}
      .context(error.message)
      .context("Failed to create alert consumer");
}

// The refresh period; beyond a year the timer would gain nothing but an overflow.
std::chrono::milliseconds refresh_period(std::uint64_t ms) {
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600 * 1000;
  return std::chrono::milliseconds{static_cast<std::int64_t>(std::min(ms, kLongest))};
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the feed line calls the source; a broker's node and queue come with its connection.
std::string source_description(const AlertSource& source) {
  if (source.replay_file) return "replay " + *source.replay_file;
  if (source.websocket_url) {
    const auto url = kestrune_core::ws_consumer::parse_ws_url(*source.websocket_url);
    return url ? fmt::format("websocket {}:{}", url->host, url->port) : "websocket";
  }
  return "rabbitmq";
}

// What the environment says of the terminal, for the choice of a notification's sequence.
TerminalIdentity terminal_identity() {
  const auto text = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  const auto set = [](const char* name) { return std::getenv(name) != nullptr; };
  return {text("TERM"), text("TERM_PROGRAM"), set("VTE_VERSION"), set("KITTY_WINDOW_ID"),
          set("TMUX")};
}

// The terminal's window title while Kestrune runs: the title found is saved and Kestrune's own
// set at once, and the one found is restored on every way out, a failed start included.
class WindowTitle {
 public:
  explicit WindowTitle(bool wanted) : wanted_(wanted) {
    if (wanted_) print_out(std::string(kSaveTitle) + title_sequence(window_title(0, nullptr)));
  }
  ~WindowTitle() {
    if (wanted_) (void)write_all(STDOUT_FILENO, kRestoreTitle);
  }
  WindowTitle(const WindowTitle&) = delete;
  WindowTitle& operator=(const WindowTitle&) = delete;

 private:
  bool wanted_;
};

// A replay needs no configuration file: when none is found, the defaults apply. A file named by
// --config or QUORVEL_CONFIG must be there, replay or not.
bool replay_on_defaults(const Args& args, const ConfigLocation& config) {
  return args.replay && !config.found;
}

// The footer clock of a replay: the recorded time, or the real one before the first record.
AlertDisplay::Clock recorded_clock(std::shared_ptr<kestrune_core::replay::ReplayClock> clock) {
  return [clock = std::move(clock)] {
    const auto recorded = clock->at(std::chrono::steady_clock::now());
    return recorded ? kestrune_core::to_local(*recorded) : kestrune_core::local_now();
  };
}

// The files of --replay and --record, opened before anything is shown: either failing is a
// start-up error.
struct SessionFiles {
  std::optional<kestrune_core::replay::ReplayFile> replay;
  std::shared_ptr<SessionRecorder> recorder;
};

AppResult<SessionFiles> open_session_files(const Args& args) {
  SessionFiles files;
  if (args.replay) {
    auto opened = kestrune_core::replay::ReplayFile::open(*args.replay);
    if (!opened) {
      return Err{AppError{opened.error()}.context(
          fmt::format("Failed to open replay file: {}", *args.replay))};
    }
    files.replay.emplace(std::move(*opened));
  }
  if (args.record) {
    auto opened = SessionRecorder::open(*args.record);
    if (!opened) return Err{std::move(opened).error()};
    files.recorder = std::move(*opened);
    spdlog::info("Recording received documents to {}", *args.record);
  }
  return files;
}

// What each way of starting the alert source is given: the channel's sending end, the
// shutdown signal's receiving end, and the tap that records what the source reads.
struct SourceStart {
  Runtime& runtime;
  kestrune_core::ConsumerEventSender events;
  quorvel_common::ShutdownReceiver shutdown;
  kestrune_core::DocumentTap tap;
};

TaskHandle start_replay(SourceStart start, const std::string& path,
                        kestrune_core::replay::ReplayFile file, double speed,
                        std::shared_ptr<kestrune_core::replay::ReplayClock> clock) {
  spdlog::info("Using replay of {}", path);
  return spawn_task(
      start.runtime.make_task_executor(),
      kestrune_core::replay::run_replay(std::move(file), speed, std::move(start.events),
                                        std::move(start.shutdown), std::move(clock)));
}

TaskHandle start_websocket_consumer(SourceStart start, const AlertSource& source) {
  spdlog::info("Using WebSocket consumer");
  return spawn_task(start.runtime.make_task_executor(),
                    kestrune_core::ws_consumer::run_websocket_consumer(
                        websocket_connection_url(*source.websocket_url, source.api_key),
                        std::move(start.events), std::move(start.shutdown), std::move(start.tap)));
}

// Connects to the broker, then starts the consumer. Nothing when shutdown was asked for while
// connecting; an error when the consumer could not be created.
asio::awaitable<AppResult<std::optional<TaskHandle>>> start_broker_consumer(
    SourceStart start, const RabbitMQConfig& broker, ShutdownSender stop,
    std::shared_ptr<std::optional<AppError>> failure) {
  // Off the root task: a connection given up on shutdown must not keep it running.
  auto creating = AlertConsumer::create(broker.urls, broker.alerts_exchange, broker.consumer_name,
                                        broker.prefetch_count);
  auto creating_or_stop = quorvel_common::attempt_until_shutdown(
      std::move(creating), start.shutdown, std::nullopt, start.runtime.make_task_executor());
  auto ended = co_await std::move(creating_or_stop);
  // A failure that comes once the program is stopping (a signal cut the login short) is the
  // stop, not a failure to report.
  if (std::holds_alternative<quorvel_common::Abandoned>(ended) ||
      (!std::get<0>(ended) && start.shutdown.value())) {
    spdlog::info("Shutdown requested while connecting, not starting the consumer");
    co_return std::optional<TaskHandle>{};
  }
  auto& created = std::get<0>(ended);
  if (!created) {
    co_return Err{consumer_creation_error(created.error())};
  }
  auto alert_consumer = std::make_shared<AlertConsumer>(std::move(*created));
  spdlog::info("Consumer created for queue: {}", alert_consumer->queue_name());
  co_return spawn_task(start.runtime.make_task_executor(),
                       run_alert_consumer(std::move(alert_consumer), std::move(start.events),
                                          std::move(start.shutdown), std::move(stop),
                                          std::move(failure), std::move(start.tap)));
}

AppResult<Unit> run_program(Runtime& runtime, const Args& args, const ProcessSignals& signals) {
  auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
  watch_stop_signals(runtime.make_task_executor(), stop_tx, signals);

  const ConfigLocation config_file = locate_config(args);
  const bool defaults = replay_on_defaults(args, config_file);
  auto config = defaults ? AppResult<Config>{Config{}} : Config::load(config_file.path);
  if (!config) {
    return Err{std::move(config).error().context(
        fmt::format("Failed to load config from {}", config_file.path))};
  }
  config->apply_overrides(args);
  auto chosen = choose_alert_source(args, *config);
  if (!chosen) return Err{std::move(chosen).error()};
  const AlertSource source = std::move(*chosen);
  init_logging();

  auto files = open_session_files(args);
  if (!files) return Err{std::move(files).error()};
  std::optional<kestrune_core::replay::ReplayFile>& replay_file = files->replay;
  const std::shared_ptr<SessionRecorder>& recorder = files->recorder;
  const bool replaying = replay_file.has_value();

  print_out(startup_lines(defaults ? config_file.path + " (not found, defaults)" : config_file.path,
                          *config, source));

  const DisplayConfig& shown = config->display;
  const TerminalIdentity terminal = terminal_identity();
  const DisplaySettings settings{shown.max_alerts,
                                 shown.display_lines,
                                 shown.audio_alerts,
                                 shown.display_mode,
                                 min_tier_from(shown.min_tier),
                                 log_colours_wanted(),
                                 shown.watch,
                                 notify_style(shown.notify, terminal),
                                 terminal.tmux,
                                 shown.title};
  const WindowTitle title(shown.title);
  auto replay_clock = std::make_shared<kestrune_core::replay::ReplayClock>();
  AlertDisplay display =
      replay_file ? AlertDisplay{settings, recorded_clock(replay_clock)} : AlertDisplay{settings};
  print_header(display, STDOUT_FILENO);

  auto [events_tx, events_rx] = quorvel_common::make_event_channel<ConsumerEvent>();

  AppResult<Unit> outcome = Unit{};
  auto consumer_failure = std::make_shared<std::optional<AppError>>();
  TaskHandle consumer;
  std::optional<RawMode> raw_mode;
  const auto tap = [&recorder](kestrune_core::RecordSource from) {
    return recorder ? recorder->tap(from) : kestrune_core::DocumentTap{};
  };
  runtime.run_root([&]() -> asio::awaitable<void> {
    SourceStart start{runtime, std::move(events_tx), stop_rx, {}};
    if (replay_file) {
      consumer = start_replay(std::move(start), *source.replay_file, std::move(*replay_file),
                              args.replay_speed, replay_clock);
    } else if (source.websocket_url) {
      start.tap = tap(kestrune_core::RecordSource::WebSocket);
      consumer = start_websocket_consumer(std::move(start), source);
    } else {
      start.tap = tap(kestrune_core::RecordSource::RabbitMQ);
      auto started = co_await start_broker_consumer(std::move(start), config->rabbitmq, stop_tx,
                                                    consumer_failure);
      if (!started || !*started) {
        if (!started) outcome = Err{std::move(started).error()};
        co_return;
      }
      consumer = std::move(**started);
    }

    auto raw = RawMode::enable(STDIN_FILENO);
    if (!raw) {
      outcome = Err{AppError{raw.error()}.context("Failed to enable raw mode")};
      co_return;
    }
    raw_mode.emplace(std::move(*raw));
    MainLoopOptions loop_options;
    loop_options.update_interval = refresh_period(shown.update_interval_ms);
    loop_options.frame_interval = frame_interval_of(static_cast<int>(shown.max_fps));
    loop_options.replay = replaying;
    loop_options.source = source_description(source);
    if (recorder && !replaying) {
      loop_options.record_change =
          recorder->change_tap(source.websocket_url ? kestrune_core::RecordSource::WebSocket
                                                    : kestrune_core::RecordSource::RabbitMQ);
    }
    loop_options.quiet_after = std::chrono::seconds{shown.quiet_after_s};
    loop_options.stop_requested = stop_rx;
    loop_options.terminal_mode = &*raw_mode;
    co_await run_main_loop(display, events_rx, stop_tx, loop_options);
  });
  // However the root task ended, every task is asked to stop: a consumer left running after a
  // failed start would go on taking alerts that nobody is shown.
  stop_tx.set();

  // From here on the program ends, stuck consumer or not; a failed start waits for it too, so
  // that nothing it took is left unsettled.
  if (!consumer.wait_until(quorvel_common::exit_deadline()))
    spdlog::warn("Alert consumer did not stop in time; leaving it behind");
  if (!outcome) return outcome;
  // A frame the pacer held back is still written raw, as every frame is.
  write_owed(display, STDOUT_FILENO);
  raw_mode.reset();
  spdlog::info("Alerts: {} received, {} admitted, {} below the tier minimum", display.received(),
               display.alerts_admitted(), display.received() - display.alerts_admitted());
  clear_area(display, STDOUT_FILENO);
  // Bounded by the exit deadline, as clear_area is: a terminal that is gone holds nothing.
  (void)write_all(STDOUT_FILENO, "\nKestrune stopped\n");
  if (*consumer_failure) return Err{std::move(**consumer_failure)};
  return outcome;
}

}  // namespace

int run(int argc, const char* const* argv) {
  // One worker thread: the background tasks are each a strand of their own and light but for
  // the consumer, which runs on one thread at a time anyway; more workers would only hand its
  // completions from thread to thread.
  constexpr unsigned kWorkerThreads = 1;
  const ProcessSignals signals;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(kWorkerThreads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs(args.error().text.c_str(), args.error().status == 0 ? stdout : stderr);
    return args.error().status;
  }

  // An unexpected failure unwinds through run_program, which puts the terminal back on the way.
  AppResult<Unit> outcome = Unit{};
  try {
    outcome = run_program(*runtime, *args, signals);
  } catch (const std::exception& e) {
    outcome = Err{AppError{e.what()}.context("Kestrune failed")};
  }
  const int status = outcome ? 0 : 1;
  std::fflush(stdout);
  if (!outcome) std::fputs(outcome.error().report().c_str(), stderr);
  std::fflush(stderr);
  // Whatever is still stuck (a connection thread, a name lookup) must not hold the exit.
  quorvel_common::end_process_at_deadline(status);
  return status;
}

}  // namespace kestrune
