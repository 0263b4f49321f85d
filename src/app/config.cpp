/*
 * Turns a TOML file into a Config and settles it against the command line. Config::load reads the
 * bytes, checks that they are UTF-8 and hands them to Config::parse, which reads each table
 * through a TableReader of its own. A TableReader keeps its first error and skips the reads after
 * it, so parse can make a run of reads and check once per table. The remaining functions let
 * command-line values win over the file's, and prepare the WebSocket URL both for connecting and
 * for showing.
 */
#include "app/config.hpp"

#include "sources/ws_url.hpp"
#include "url_mask.hpp"
#include "view/text_cells.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kestrune {
namespace {

using quorvel_common::Result;

// The whole file, or the errno of the open or read that failed: a directory or an I/O error part
// way through is an error, never a shorter text.
Result<std::string, int> read_whole_file(const std::string& path) {
  // On Linux a directory opens without error for reading; it is the first read that fails, with
  // EISDIR.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quorvel_common::Err{errno};
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no failure: nothing was taken, so the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the code of the failed read is saved first.
      const int code = errno;
      ::close(fd);
      return quorvel_common::Err{code};
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string at(const toml::source_region& where) {
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

const char* type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "nothing";
  }
}

// For max_alerts = "x" in the display table this gives "invalid type: string, expected an unsigned
// integer for key `display.max_alerts`", followed by the line and column of the value.
std::string wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(node), expected, key,
                     at(node.source()));
}

// Reads the keys of one table into a record; every read leaves a key that is absent untouched.
class TableReader {
 public:
  // Keeps a reference to the table and a view of the name, so both must outlive the reader.
  TableReader(const toml::table& table, std::string_view name) : table_(table), name_(name) {}

  std::optional<std::string> error() const { return error_; }

  void text(std::string_view key, std::string& out) {
    if (const toml::node* node = find(key)) {
      if (const auto* value = node->as_string()) {
        out = value->get();
      } else {
        fail(wrong_type(*node, path(key), "a string"));
      }
    }
  }

  void text(std::string_view key, std::optional<std::string>& out) {
    // The key is looked up first so that an absent one leaves the optional as it was. emplace()
    // then makes an empty string for the other overload to fill. On a wrong type that empty string
    // stays behind, but the recorded error makes parse drop the whole Config.
    if (find(key)) text(key, out.emplace());
  }

  void boolean(std::string_view key, bool& out) {
    if (const toml::node* node = find(key)) {
      if (const auto* value = node->as_boolean()) {
        out = value->get();
      } else {
        fail(wrong_type(*node, path(key), "a boolean"));
      }
    }
  }

  template <class Unsigned>
  void integer(std::string_view key, Unsigned& out, std::uint64_t min = 0,
               std::uint64_t max = std::numeric_limits<Unsigned>::max()) {
    const toml::node* node = find(key);
    if (!node) return;
    const auto* value = node->as_integer();
    if (!value) return fail(wrong_type(*node, path(key), "an unsigned integer"));
    const std::int64_t v = value->get();
    // TOML integers are signed 64-bit. The sign is tested before the casts, since -1 cast to
    // unsigned would become the largest value and pass any minimum. Without an explicit max the
    // limit is that of the target type, so the narrowing cast below loses nothing.
    if (v < 0 || static_cast<std::uint64_t>(v) < min || static_cast<std::uint64_t>(v) > max) {
      return fail(fmt::format(
          "invalid value: integer `{}`, expected an integer from {} to {} for key `{}`{}", v, min,
          max, path(key), at(node->source())));
    }
    out = static_cast<Unsigned>(v);
  }

  // A string, or a non-empty array of non-empty strings.
  void texts(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = find(key);
    if (!node) return;
    if (const auto* value = node->as_string()) {
      out = {value->get()};
      return;
    }
    const auto* array = node->as_array();
    if (!array) return fail(wrong_type(*node, path(key), "a string or an array of strings"));
    if (array->empty()) {
      return fail(fmt::format("invalid length 0, expected at least one string for key `{}`{}",
                              path(key), at(node->source())));
    }
    // Elements are gathered apart and moved to out at the end, so a bad element half way through
    // leaves out unchanged.
    std::vector<std::string> values;
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (!value) return fail(wrong_type(element, path(key), "a string"));
      if (value->get().empty()) {
        return fail(fmt::format("invalid value: empty string, expected a URL for key `{}`{}",
                                path(key), at(element.source())));
      }
      values.push_back(value->get());
    }
    out = std::move(values);
  }

  // 1 to MAX_CONSUMER_NAME_LENGTH ASCII letters, digits, `.`, `_` and `-`.
  void consumer_name(std::string_view key, std::string& out) {
    const toml::node* node = find(key);
    if (!node) return;
    const auto* value = node->as_string();
    if (!value) return fail(wrong_type(*node, path(key), "a string"));
    const std::string& name = value->get();
    const auto allowed = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    };
    if (name.empty() || name.size() > MAX_CONSUMER_NAME_LENGTH ||
        !std::all_of(name.begin(), name.end(), allowed)) {
      // The {:?} format prints the name quoted and escaped, so a line feed or control character in
      // it cannot break up the message.
      return fail(fmt::format(
          "invalid value: {:?}, expected 1 to {} letters, digits, `.`, `_` or `-` for key `{}`{}",
          name, MAX_CONSUMER_NAME_LENGTH, path(key), at(node->source())));
    }
    out = name;
  }

  // An array of symbols: 1 to MAX_WATCH_SYMBOL_LENGTH characters, no space or control
  // character; it may be empty.
  void symbols(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = find(key);
    if (!node) return;
    const auto* array = node->as_array();
    if (!array) return fail(wrong_type(*node, path(key), "an array of strings"));
    std::vector<std::string> values;
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (!value) return fail(wrong_type(element, path(key), "a string"));
      const std::string& symbol = value->get();
      const std::size_t length = scalar_count(symbol);
      // A symbol that without_controls would alter is refused, not silently cleaned, so the watch
      // list holds what the file says.
      if (length == 0 || length > MAX_WATCH_SYMBOL_LENGTH || without_controls(symbol) != symbol ||
          symbol.find(' ') != std::string::npos) {
        return fail(fmt::format(
            "invalid value: {:?}, expected a symbol of 1 to {} characters without spaces or "
            "control characters for key `{}`{}",
            symbol, MAX_WATCH_SYMBOL_LENGTH, path(key), at(element.source())));
      }
      values.push_back(symbol);
    }
    out = std::move(values);
  }

  void notify_setting(std::string_view key, NotifySetting& out) {
    constexpr std::string_view accepted = "one of `off`, `on`, `osc9`, `osc777`, `osc99`";
    const toml::node* node = find(key);
    if (!node) return;
    const auto* value = node->as_string();
    if (!value) return fail(wrong_type(*node, path(key), accepted));
    // The accepted words are known to parse_notify_setting; the list above only serves the
    // messages, so a new setting has to be added in both places.
    if (const auto setting = parse_notify_setting(value->get())) {
      out = *setting;
    } else {
      fail(fmt::format("unknown variant `{}`, expected {} for key `{}`{}", value->get(), accepted,
                       path(key), at(node->source())));
    }
  }

  void display_mode(std::string_view key, DisplayMode& out) {
    const toml::node* node = find(key);
    if (!node) return;
    const auto* value = node->as_string();
    if (!value) return fail(wrong_type(*node, path(key), "`compact` or `standard`"));
    // The match is exact: "Compact" with a capital is an unknown variant.
    if (value->get() == "compact") {
      out = DisplayMode::Compact;
    } else if (value->get() == "standard") {
      out = DisplayMode::Standard;
    } else {
      fail(fmt::format("unknown variant `{}`, expected `compact` or `standard` for key `{}`{}",
                       value->get(), path(key), at(node->source())));
    }
  }

 private:
  // Once an error is recorded, every lookup answers as if the key were absent, and each read
  // returns without touching its target. This is what lets parse call many reads in a row and look
  // at error() once. The error reported is the first in the order of the calls, not in the order
  // of the file.
  const toml::node* find(std::string_view key) const { return error_ ? nullptr : table_.get(key); }
  std::string path(std::string_view key) const { return fmt::format("{}.{}", name_, key); }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  const toml::table& table_;
  std::string_view name_;
  std::optional<std::string> error_;
};

// The table `name` of the document: absent, a table, or an error naming what is there instead.
Result<const toml::table*, std::string> table_of(const toml::table& root, std::string_view name) {
  const toml::node* node = root.get(name);
  // An absent table is a success holding a null pointer, kept apart from the error for a key of
  // another type. Callers must test the pointer unless they know that the key exists.
  if (!node) return static_cast<const toml::table*>(nullptr);
  if (const auto* table = node->as_table()) return table;
  return quorvel_common::Err{fmt::format("invalid type: {}, expected a table for key `{}`{}",
                                         type_name(*node), name, at(node->source()))};
}

}  // namespace

// Reads agent, connection, rabbitmq and display in that order and returns at the first error, so a
// file with several mistakes shows one of them per run. Tables and keys that are not asked for
// here are ignored without a message.
Result<Config, std::string> Config::parse(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return quorvel_common::Err{std::string{e.description()} + at(e.source())};
  }
  const toml::source_region top{{1, 1}, {1, 1}, nullptr};

  Config config;
  // This check is also what allows agent and display to be dereferenced twice below without a null
  // test: the key exists, so table_of returns either a table or an error. If both are missing,
  // agent is the one reported.
  for (std::string_view required : {"agent", "display"}) {
    if (!root.contains(required)) {
      return quorvel_common::Err{fmt::format("missing field `{}`{}", required, at(top))};
    }
  }

  auto agent = table_of(root, "agent");
  if (!agent) return quorvel_common::Err{agent.error()};
  TableReader agent_keys{**agent, "agent"};
  agent_keys.text("id", config.agent.id);
  agent_keys.text("log_level", config.agent.log_level);
  if (auto e = agent_keys.error()) return quorvel_common::Err{*e};

  auto connection = table_of(root, "connection");
  if (!connection) return quorvel_common::Err{connection.error()};
  // This table may be left out, and the connection settings then keep the values that Config
  // starts with. The same goes for rabbitmq below.
  if (*connection) {
    TableReader keys{**connection, "connection"};
    keys.text("websocket_url", config.connection.websocket_url);
    keys.text("api_key", config.connection.api_key);
    if (auto e = keys.error()) return quorvel_common::Err{*e};
  }

  auto rabbitmq = table_of(root, "rabbitmq");
  if (!rabbitmq) return quorvel_common::Err{rabbitmq.error()};
  if (*rabbitmq) {
    TableReader keys{**rabbitmq, "rabbitmq"};
    keys.texts("url", config.rabbitmq.urls);
    keys.text("alerts_exchange", config.rabbitmq.alerts_exchange);
    keys.integer("prefetch_count", config.rabbitmq.prefetch_count);
    keys.consumer_name("consumer_name", config.rabbitmq.consumer_name);
    if (auto e = keys.error()) return quorvel_common::Err{*e};
  }

  auto display = table_of(root, "display");
  if (!display) return quorvel_common::Err{display.error()};
  TableReader keys{**display, "display"};
  DisplayConfig& d = config.display;
  keys.integer("max_alerts", d.max_alerts);
  // Any string is accepted as a tier here; min_tier_from decides later what it means.
  keys.text("min_tier", d.min_tier);
  keys.boolean("audio_alerts", d.audio_alerts);
  // The 1 is the minimum, so an interval of 0 is an error. display_lines and quiet_after_s below
  // do allow 0.
  keys.integer("update_interval_ms", d.update_interval_ms, 1);
  keys.integer("max_fps", d.max_fps, 1, 1000);
  keys.integer("display_lines", d.display_lines, 0, kMaxDisplayLines);
  keys.integer("quiet_after_s", d.quiet_after_s, 0, 86'400);
  keys.display_mode("display_mode", d.display_mode);
  keys.boolean("always_on_top", d.always_on_top);
  keys.symbols("watch", d.watch);
  keys.notify_setting("notify", d.notify);
  keys.boolean("title", d.title);
  if (auto e = keys.error()) return quorvel_common::Err{*e};
  return config;
}

// Each failure becomes an AppError of two messages: the cause, wrapped in a line that names the
// path. For a file that does not exist, the report reads "Error: Failed to read config: " and the
// path, with the system's text for the errno as its cause.
AppResult<Config> Config::load(const std::string& path) {
  auto read = read_whole_file(path);
  if (!read) {
    return Err{AppError{std::strerror(read.error())}.context(
        fmt::format("Failed to read config: {}", path))};
  }
  const std::string text = std::move(*read);
  // TOML must be UTF-8. Testing it before parsing reports bad bytes as a failure to read the file,
  // not as a syntax error at some line.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return Err{AppError{"stream did not contain valid UTF-8"}.context(
        fmt::format("Failed to read config: {}", path))};
  }
  auto config = parse(text);
  if (!config)
    return Err{AppError{config.error()}.context(fmt::format("Failed to parse config: {}", path))};
  return std::move(*config);
}

// Only options that were given replace the file's values, and --standard can switch the mode to
// standard but not back to compact. The line count needs no range check here, as parse_args has
// applied the same kMaxDisplayLines limit. The WebSocket URL and key are not handled here but in
// choose_alert_source.
void Config::apply_overrides(const Args& args) {
  if (!args.rabbitmq_urls.empty()) rabbitmq.urls = args.rabbitmq_urls;
  if (args.tier) display.min_tier = *args.tier;
  if (args.lines) display.display_lines = *args.lines;
  if (args.standard) display.display_mode = DisplayMode::Standard;
}

// Anything but a single A or B in either case becomes C, so an empty or misspelt tier raises no
// error.
kestrune_core::QualityTier min_tier_from(std::string_view text) {
  if (text == "A" || text == "a") return kestrune_core::QualityTier::A;
  if (text == "B" || text == "b") return kestrune_core::QualityTier::B;
  return kestrune_core::QualityTier::C;
}

AppResult<AlertSource> choose_alert_source(const Args& args, const Config& config) {
  // URL and key are chosen independently, so a URL from the command line can go with a key from
  // the file. An option given as an empty string still counts as given: an empty --api-key hides
  // the configured key, and websocket_connection_url then adds none.
  AlertSource source{args.websocket_url ? args.websocket_url : config.connection.websocket_url,
                     args.api_key ? args.api_key : config.connection.api_key, args.replay};
  // A fragment never reaches the server, and the key appended after it would go with it. The
  // message names neither the URL nor the fragment: either may hold a key.
  if (!source.replay_file && source.websocket_url &&
      kestrune_core::ws_consumer::has_fragment(*source.websocket_url)) {
    return Err{AppError{"a WebSocket URL cannot have a fragment (a \"#\" part, RFC 6455)"}.context(
        "Invalid WebSocket URL")};
  }
  return source;
}

std::string websocket_connection_url(const std::string& url,
                                     const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return url;
  return kestrune_core::ws_consumer::with_api_key(url, *api_key);
}

// Built from the URL without the appended key, so that a set key shows up only as " (with auth)".
// Use this for display and the result of websocket_connection_url for connecting.
std::string shown_websocket_url(const std::string& url, const std::optional<std::string>& api_key) {
  return kestrune_core::ws_consumer::url_for_log(url) + (api_key ? " (with auth)" : "");
}

}  // namespace kestrune
