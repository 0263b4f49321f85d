// Args: the parsed command line.
//
// Four options fall back to an environment variable when they are absent from the command
// line (QUORVEL_CONFIG, RABBITMQ_URL, WEBSOCKET_URL, API_KEY). Parsing is pure apart from
// reading those variables: the caller decides what to print and which status to exit with.
// --rabbitmq-url may be given more than once, and each of its values (like RABBITMQ_URL) may
// hold several URLs separated by commas (a comma inside a URL is written %2C).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace kestrune {

struct Args {
  std::string config = "kestrune.toml";
  bool config_given = false;               // --config or QUORVEL_CONFIG named the file
  std::vector<std::string> rabbitmq_urls;  // none: not given; several: one per broker node
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::optional<std::string> tier;
  std::optional<std::uint64_t> lines;
  bool standard = false;
  std::optional<std::string> record;  // append every received document to this file
  std::optional<std::string> replay;  // play this recorded session instead of connecting
  double replay_speed = 1.0;          // 1: the recorded pace; 0: as fast as possible
};

/// Why parsing did not produce Args: help or version text (status 0, standard output) or a
/// usage error (status 2, standard error).
struct ArgsExit {
  int status = 0;
  std::string text;
};

/// Parses argv (argv[0] is the program name).
///
///     auto args = parse_args(argc, argv);
///     if (!args) { print(args.error().text); return args.error().status; }
quorvel_common::Result<Args, ArgsExit> parse_args(int argc, const char* const* argv);

}  // namespace kestrune
