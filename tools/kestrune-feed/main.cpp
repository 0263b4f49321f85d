// kestrune-feed: the project's own alert source for demos, tests and benchmarks.
//
//     kestrune-feed ws --port 0 --rate 20 --api-key secret
//     kestrune-feed amqp --count 1000 --rate 0 --malformed-every 100
//
// Exit status: 0 after a normal end (count reached, client limit reached, Ctrl+C), 1 when the
// feed cannot do its work (address in use, broker unreachable, unreadable certificate),
// 2 for a usage error.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>

#include "feed_options.hpp"

namespace {

using kestrune_feed::AmqpOptions;
using kestrune_feed::StreamOptions;
using kestrune_feed::WsOptions;

// Unsigned options take digits only: CLI11 would otherwise wrap "-3" around to a huge count.
const auto whole_number = CLI::Validator(
    [](const std::string& text) {
      // CLI11 takes an empty result as success and other text as the error message. The empty
      // string needs its own test, since find_first_not_of finds no offending character in it and
      // would let it pass.
      const bool digits =
          !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
      return digits ? std::string() : "not a whole number: " + text;
    },
    "", "whole number");

// The time between two messages, 1/rate, must fit the clock the feed paces with; half its range
// leaves room to add the period to the current time.
const auto pace_fits_the_clock = CLI::Validator(
    [](const std::string& text) {
      // Text that is no number becomes 0 here and passes; the range check on the same option is
      // what refuses it.
      const double rate = std::strtod(text.c_str(), nullptr);
      // With a steady clock that counts nanoseconds in 64 bits this is about 4.6e9 seconds. A rate
      // of 1e-9 (1e9 seconds apart) passes, and 1e-10 (1e10 seconds apart) is refused.
      const double longest =
          std::chrono::duration<double>(std::chrono::steady_clock::duration::max()).count() / 2;
      // Zero is tested first because it means no pacing at all and has no period to compute.
      if (rate == 0 || 1 / rate <= longest) return std::string();
      return fmt::format(
          "rate {} is too small: the time between two messages must be at most {:.3g} "
          "seconds (0 means as fast as possible)",
          text, longest);
    },
    "", "rate");

// `what` names what is counted and paced: "alerts" (to each client) or "messages".
void add_stream_options(CLI::App& app, StreamOptions& s, std::string_view what) {
  // The options are bound to the fields of s by reference and filled in while parsing, so s must
  // outlive the parse. capture_default_str copies the current field value into the help text,
  // which is why the defaults must already be in place here.
  app.add_option("--seed", s.seed,
                 "Seed of the alert sequence; the same seed gives the same alerts")
      ->check(whole_number)
      ->capture_default_str();
  app.add_option("--rate", s.rate,
                 fmt::format("{} per second (fractions allowed); 0: as fast as possible", what))
      ->check(CLI::Range(0.0, 1'000'000.0))
      ->check(pace_fits_the_clock)
      ->capture_default_str();
  app.add_option("--count", s.count, fmt::format("{} to send; 0: no end", what))
      ->check(whole_number)
      ->capture_default_str();
  app.add_flag("-q,--quiet", s.quiet, "No progress lines, only the start and the summary");
}

const auto ip_address = CLI::Validator(
    [](const std::string& text) {
      // The overload with an error code does not throw, so a bad address becomes an ordinary usage
      // error. Host names such as localhost are refused as well, because nothing is resolved.
      boost::system::error_code ec;
      boost::asio::ip::make_address(text, ec);
      return ec ? "not an IP address: " + text : std::string();
    },
    "IP", "IP address");

const auto url_path = CLI::Validator(
    [](const std::string& text) {
      return text.starts_with('/') ? std::string() : "the path must start with '/': " + text;
    },
    "PATH", "URL path");

}  // namespace

// Declares both subcommands, parses once and hands the filled options to the chosen mode, whose
// return value becomes the exit status. Both option structs live in main because the parser writes
// into them through references.
int main(int argc, char** argv) {
  CLI::App app{
      "kestrune-feed - the project's own alert source for Kestrune demos, tests and benchmarks.\n"
      "Serves realistic alert rows over WebSocket, or publishes evaluated alerts to a RabbitMQ\n"
      "fanout exchange. Progress and a final summary go to standard error.",
      "kestrune-feed"};
  // Exactly one subcommand must be given. The dispatch at the end relies on this: if ws was not
  // parsed, amqp was.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", KESTRUNE_VERSION);

  WsOptions ws;
  auto* ws_cmd = app.add_subcommand("ws", "Serve alert rows to WebSocket clients");
  add_stream_options(*ws_cmd, ws.stream, "Alerts (to each client)");
  ws_cmd->add_option("--host", ws.host, "Address to listen on")
      ->check(ip_address)
      ->capture_default_str();
  // With port 0 the system picks the port at bind time, and Server::start reads it back to
  // announce it.
  ws_cmd->add_option("--port", ws.port, "Port to listen on; 0: any free port (announced)")
      ->check(whole_number)
      ->capture_default_str();
  ws_cmd->add_option("--path", ws.path, "Path of the WebSocket endpoint")
      ->check(url_path)
      ->capture_default_str();
  auto* cert = ws_cmd->add_option("--cert", ws.cert_file, "TLS certificate chain (PEM); serves wss")
                   ->check(CLI::ExistingFile);
  auto* key = ws_cmd->add_option("--key", ws.key_file, "TLS private key (PEM) of --cert")
                  ->check(CLI::ExistingFile);
  // The requirement goes both ways, so a certificate without a key, or a key without a
  // certificate, is a usage error. That lets run_ws_server decide on TLS by looking at cert_file
  // alone.
  cert->needs(key);
  key->needs(cert);
  // The environment variable is read only when the option is absent from the command line, so an
  // explicit --api-key wins. It also keeps the key out of the process arguments.
  ws_cmd
      ->add_option("--api-key", ws.api_key,
                   "Require this key in the api_key query parameter (others get HTTP 401)")
      ->envname("KESTRUNE_FEED_API_KEY");
  ws_cmd
      ->add_option("--ping-interval", ws.ping_interval,
                   "Seconds between application-level pings (fractions allowed); 0: none")
      ->check(CLI::Range(0.0, 86'400.0))
      ->capture_default_str();
  ws_cmd
      ->add_option("--news-every", ws.news_every,
                   "About one NewsContext per that many alerts; 0: none")
      ->check(whole_number)
      ->capture_default_str();
  ws_cmd
      ->add_option("--max-clients", ws.max_clients,
                   "Stop once that many clients have been served; 0: no limit")
      ->check(whole_number)
      ->capture_default_str();
  ws_cmd->add_flag("--close-when-done", ws.close_when_done,
                   "Close a connection (code 1000) once --count alerts are sent to it");
  ws_cmd->add_flag("--stamp", ws.stamp,
                   "Write each alert's index into its price (index + 1 cents), so a reader of "
                   "the screen can tell the alerts apart");
  // The path is not opened until the run has ended; if writing fails then, the summary has already
  // been printed and the exit status is 1.
  ws_cmd->add_option("--send-times", ws.send_times_file,
                     "At exit, write to this file one line 'index nanoseconds' per alert sent, "
                     "read from the monotonic clock just before the alert went to the socket");

  AmqpOptions amqp;
  auto* amqp_cmd =
      app.add_subcommand("amqp", "Publish evaluated alerts to a RabbitMQ fanout exchange");
  add_stream_options(*amqp_cmd, amqp.stream, "Messages");
  amqp_cmd->add_option("--url", amqp.url, "Broker URL (amqp:// or amqps://)")
      ->envname("RABBITMQ_URL")
      ->capture_default_str();
  amqp_cmd
      ->add_option("--exchange", amqp.exchange,
                   "Fanout exchange to publish to (declared durable if missing)")
      ->capture_default_str();
  amqp_cmd
      ->add_option("--malformed-every", amqp.malformed_every,
                   "Make every K-th message an unreadable body; 0: none")
      ->check(whole_number)
      ->capture_default_str();

  // Help and version requests reach us as exceptions derived from ParseError, so their handlers
  // must come before the general one. Otherwise asking for help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit prints the message and returns CLI11's own error code, which is dropped in favour of
    // the single status for usage errors.
    app.exit(e);
    return 2;
  }

  if (ws_cmd->parsed()) return kestrune_feed::run_ws_server(ws);
  return kestrune_feed::run_amqp_publisher(amqp);
}
