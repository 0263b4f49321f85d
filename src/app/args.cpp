/*
 * Defines the command line with CLI11 and turns its outcome into values: Args on success, or an
 * ArgsExit with the status and text to print. The validators and the final conversion share
 * parse_count, parse_speed and split_urls, so a value that passes its check also converts. CLI11
 * reports help, version and usage errors as exceptions, and parse_args catches all three kinds
 * there.
 */
#include "app/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "view/display.hpp"

namespace kestrune {
namespace {

// -h shows the short description, --help the long one.
constexpr const char* kShortDescription = "Kestrune - Real-time terminal display of trading alerts";
constexpr const char* kLongDescription =
    "Kestrune - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// CLI11 treats -h and --help as one flag and its exception does not say which was typed, so the
// arguments are scanned again. The scan ends at "--", after which words are no longer options.
// With both forms present the long text wins.
bool asks_for_long_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--help") return true;
  }
  return false;
}

// A line count is plain decimal digits: no sign, no base prefix, no blanks.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The digits are known to be good here, so what can still fail is the range:
  // 18446744073709551616 is one too many for 64 bits and gives no value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A replay speed is a plain decimal number of 0 or more.
std::optional<double> parse_speed(const std::string& text) {
  double value = 0;
  // The fixed format takes no exponent: for "1e3" reading stops at the "e", end falls short of the
  // text's end and the value is refused. from_chars does accept "inf" and "nan", hence the
  // isfinite test.
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// The URLs of one --rabbitmq-url value: split at each comma. Without a comma the value is kept
// as it is; with one, no URL of the list may be empty. The text is never echoed: a URL may hold
// a password.
std::optional<std::vector<std::string>> split_urls(const std::string& text) {
  std::vector<std::string> urls;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    // For "a,b" the first pass takes "a" and moves from to 2, and the second finds no comma and
    // takes the rest, "b". "a," ends with an empty piece and is refused below, while "" is a
    // single piece and is kept.
    urls.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (urls.size() > 1 && std::any_of(urls.begin(), urls.end(), [](auto& u) { return u.empty(); }))
    return std::nullopt;
  return urls;
}

}  // namespace

quorvel_common::Result<Args, ArgsExit> parse_args(int argc, const char* const* argv) {
  Args args;
  // Lines and speed are taken as text so that the parsers above decide what is valid, not CLI11's
  // own number conversion. Empty means the option was not given.
  std::string lines;
  std::string speed;
  std::vector<std::string> rabbitmq_urls;

  CLI::App app{kLongDescription, "kestrune"};
  app.set_version_flag("-V,--version", "kestrune " KESTRUNE_VERSION, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.add_option("-c,--config", args.config, "Path to configuration file")
      ->envname("QUORVEL_CONFIG")
      ->option_text("CONFIG")
      ->capture_default_str();
  // A vector option would otherwise go on taking the words that follow it. With extra arguments
  // off, each --rabbitmq-url takes one value and repeated options add up.
  app.add_option("--rabbitmq-url", rabbitmq_urls, "RabbitMQ URL (overrides config file)")
      ->envname("RABBITMQ_URL")
      ->option_text("RABBITMQ_URL")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) {
            // A CLI11 validator returns an empty string to accept a value and the error text to
            // refuse it.
            return split_urls(text)
                       ? std::string{}
                       : std::string{"a comma-separated list of URLs holds an empty URL"};
          },
          "", "urls"));
  app.add_option("--websocket-url", args.websocket_url,
                 "WebSocket URL (overrides RabbitMQ connection) e.g., "
                 "ws://alerts.example.com:8080/api/ws/alerts")
      ->envname("WEBSOCKET_URL")
      ->option_text("WEBSOCKET_URL");
  app.add_option("--api-key", args.api_key, "API key for WebSocket authentication")
      ->envname("API_KEY")
      ->option_text("API_KEY");
  app.add_option("-t,--tier", args.tier, "Minimum quality tier to display (A, B, or C)")
      ->option_text("TIER");
  app.add_option("-n,--lines", lines, "Number of alert lines to display")
      ->option_text("LINES")
      ->check(CLI::Validator(
          [](std::string& text) {
            const auto count = parse_count(text);
            return count && *count <= kMaxDisplayLines
                       ? std::string{}
                       : fmt::format("invalid value '{}': expected an integer from 0 to {}", text,
                                     kMaxDisplayLines);
          },
          "", "count"));
  app.add_flag("--standard", args.standard,
               "Use standard display mode (2 lines per alert with company info)");
  CLI::Option* record =
      app.add_option("--record", args.record,
                     "Append every document received from the source to FILE (JSON Lines)")
          ->option_text("FILE");
  CLI::Option* replay =
      app.add_option("--replay", args.replay,
                     "Replay a session recorded with --record instead of connecting (no "
                     "configuration file needed)")
          ->option_text("FILE")
          ->excludes(record);
  app.add_option("--replay-speed", speed,
                 "Replay speed: 1 keeps the recorded pace, 2 plays twice as fast, 0 as fast as "
                 "possible [default: 1]")
      ->option_text("SPEED")
      ->needs(replay)
      ->check(CLI::Validator(
          [](std::string& text) {
            return parse_speed(text) ? std::string{}
                                     : fmt::format(
                                           "invalid value '{}': expected a number of 0 or "
                                           "more, such as 0, 0.5 or 2",
                                           text);
          },
          "", "speed"));

  // CallForHelp and CallForVersion derive from ParseError, so they must be caught before it, or a
  // request for help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // help() prints the app's current description, so the short one has to be set before the text
    // is built.
    if (!asks_for_long_help(argc, argv)) app.description(kShortDescription);
    return quorvel_common::Err{ArgsExit{0, app.help()}};
  } catch (const CLI::CallForVersion& e) {
    return quorvel_common::Err{ArgsExit{0, std::string{e.what()} + "\n"}};
  } catch (const CLI::ParseError& e) {
    std::ostringstream text;
    text << "error: " << e.what()
         << "\n\nUsage: kestrune [OPTIONS]\n\nFor more information, try '--help'.\n";
    return quorvel_common::Err{ArgsExit{2, text.str()}};
  }
  for (const std::string& value : rabbitmq_urls) {
    // The result is used without a test because the option's validator has already run split_urls
    // on this value. Lists from repeated options are joined in the order given.
    auto urls = split_urls(value);
    args.rabbitmq_urls.insert(args.rabbitmq_urls.end(), urls->begin(), urls->end());
  }
  if (!lines.empty()) args.lines = parse_count(lines);
  if (!speed.empty()) args.replay_speed = *parse_speed(speed);
  // CLI11 counts a value taken from the environment too, but not the default, so this stays false
  // when neither named a file.
  args.config_given = app.count("--config") > 0;
  return args;
}

}  // namespace kestrune
