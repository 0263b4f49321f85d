/*
 * Checks the way from TOML text to the settings a run uses: parsing with defaults and limits,
 * loading from disk, overriding with command line arguments, and choosing the alert source and its
 * WebSocket URL. Most cases feed a small document through parse_ok or parse_error and compare a
 * field or the whole error text, so wording, line and column are part of what is held fixed. The
 * file tests use a temporary directory to separate read failures from parse failures. Later tests
 * start from a parsed Config and apply Args to it, which shows which side wins.
 */
#include "app/config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <tuple>

namespace kestrune {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reports a failed parse with its error text but does not stop the test: the caller then goes on
// with a default Config, so later expectations may fail as a consequence of the first one.
Config parse_ok(std::string_view text) {
  auto config = Config::parse(text);
  EXPECT_TRUE(config) << (config ? "" : config.error());
  return config ? *config : Config{};
}

// Gives an empty string when the text unexpectedly parses, so a caller comparing with a full
// message sees a second failure next to the one recorded here.
std::string parse_error(std::string_view text) {
  auto config = Config::parse(text);
  EXPECT_FALSE(config);
  return config ? "" : config.error();
}

TEST(ConfigParse, EmptyRequiredTablesAndAbsentRabbitmqTableGiveDefaults) {
  // Both tables have to be present even when they hold no key, since leaving either out is an
  // error; [connection] and [rabbitmq] may be absent.
  const Config c = parse_ok("[agent]\n[display]\n");
  EXPECT_EQ(c.agent.id, "kestrune-1");
  EXPECT_EQ(c.agent.log_level, "info");
  EXPECT_FALSE(c.connection.websocket_url);
  EXPECT_FALSE(c.connection.api_key);
  EXPECT_EQ(c.rabbitmq.urls, std::vector<std::string>{""});
  EXPECT_EQ(c.rabbitmq.alerts_exchange, "quorvel.alerts.evaluated");
  EXPECT_EQ(c.rabbitmq.prefetch_count, 10);
  EXPECT_EQ(c.display.max_alerts, 1000u);
  EXPECT_EQ(c.display.min_tier, "C");
  EXPECT_TRUE(c.display.audio_alerts);
  EXPECT_EQ(c.display.update_interval_ms, 500u);
  EXPECT_EQ(c.display.max_fps, 120u);
  EXPECT_EQ(c.display.quiet_after_s, 60u);
  EXPECT_EQ(c.display.display_lines, 3u);
  EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);
  EXPECT_FALSE(c.display.always_on_top);
  EXPECT_TRUE(c.display.watch.empty());
  EXPECT_EQ(c.display.notify, NotifySetting::Off);
  EXPECT_FALSE(c.display.title);
}

TEST(ConfigParse, PresentRabbitmqTableTakesPerKeyDefaults) {
  // Writing one key must not reset or demand the others: the table sets only url, and the exchange
  // and prefetch count keep the values they have when the whole table is absent.
  const Config c = parse_ok("[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://h\"\n");
  EXPECT_EQ(c.rabbitmq.urls, std::vector<std::string>{"amqp://h"});
  EXPECT_EQ(c.rabbitmq.alerts_exchange, "quorvel.alerts.evaluated");
  EXPECT_EQ(c.rabbitmq.prefetch_count, 10);
}

TEST(ConfigParse, EveryKeyIsRead) {
  // Several values sit on the edge of their range: 65535 is the highest prefetch_count, 1 the
  // lowest update_interval_ms, 1000 the highest max_fps, and 0 is allowed for quiet_after_s and
  // display_lines. The unknown keys at the top and in [display], and the unknown table, must not
  // make the parse fail.
  const Config c = parse_ok(R"(
unknown_top = 1
[agent]
id = "x"
log_level = "debug"
[connection]
websocket_url = "ws://h/a"
api_key = "k"
[rabbitmq]
url = "amqp://u:p@h"
alerts_exchange = "ex"
prefetch_count = 65535
consumer_name = "desk-7"
[display]
max_alerts = 5
min_tier = "b"
audio_alerts = false
update_interval_ms = 1
max_fps = 1000
quiet_after_s = 0
display_lines = 0
display_mode = "compact"
always_on_top = true
watch = ["tsla", "BRK.B"]
notify = "on"
title = true
not_a_key = "ignored"
[elsewhere]
x = 1
)");
  EXPECT_EQ(c.agent.id, "x");
  EXPECT_EQ(c.connection.websocket_url, "ws://h/a");
  EXPECT_EQ(c.connection.api_key, "k");
  EXPECT_EQ(c.rabbitmq.alerts_exchange, "ex");
  EXPECT_EQ(c.rabbitmq.prefetch_count, 65535);
  EXPECT_EQ(c.rabbitmq.consumer_name, "desk-7");
  EXPECT_EQ(c.display.max_alerts, 5u);
  EXPECT_EQ(c.display.min_tier, "b");
  EXPECT_FALSE(c.display.audio_alerts);
  EXPECT_EQ(c.display.update_interval_ms, 1u);
  EXPECT_EQ(c.display.max_fps, 1000u);
  EXPECT_EQ(c.display.quiet_after_s, 0u);
  EXPECT_EQ(c.display.display_lines, 0u);
  EXPECT_EQ(c.display.display_mode, DisplayMode::Compact);
  EXPECT_TRUE(c.display.always_on_top);
  // Symbols come back in the order and letter case of the file; nothing is turned to upper case at
  // this stage.
  EXPECT_EQ(c.display.watch, (std::vector<std::string>{"tsla", "BRK.B"}));
  EXPECT_EQ(c.display.notify, NotifySetting::On);
  EXPECT_TRUE(c.display.title);
}

TEST(ConfigParse, NotifyIsOneOfFiveNames) {
  const std::pair<std::string_view, NotifySetting> good[] = {
      {"\"off\"", NotifySetting::Off},     {"\"on\"", NotifySetting::On},
      {"\"osc9\"", NotifySetting::Osc9},   {"\"osc777\"", NotifySetting::Osc777},
      {"\"osc99\"", NotifySetting::Osc99},
  };
  for (const auto& [value, setting] : good) {
    EXPECT_EQ(parse_ok(fmt::format("[agent]\n[display]\nnotify = {}\n", value)).display.notify,
              setting)
        << value;
  }
  // Columns count from 1 and point at the value, not the key: "notify = " takes nine characters,
  // so the value starts at column 10, on the third line of the generated text.
  const std::string expected =
      "expected one of `off`, `on`, `osc9`, `osc777`, `osc99` for key `display.notify` at line 3 "
      "column 10";
  // Names are matched exactly, so "On" is refused although "on" is accepted. A wrong TOML type
  // gets a different opening, "invalid type", but the same list of choices.
  const std::pair<std::string_view, std::string> bad[] = {
      {"\"On\"", "unknown variant `On`, " + expected},
      {"\"osc 9\"", "unknown variant `osc 9`, " + expected},
      {"\"\"", "unknown variant ``, " + expected},
      {"\"bell\"", "unknown variant `bell`, " + expected},
      {"true", "invalid type: boolean, " + expected},
      {"9", "invalid type: integer, " + expected},
  };
  for (const auto& [value, message] : bad) {
    EXPECT_EQ(parse_error(fmt::format("[agent]\n[display]\nnotify = {}\n", value)), message)
        << value;
  }
}

TEST(ConfigParse, WatchIsAnArrayOfSymbolsKeptAsWritten) {
  const std::string longest(MAX_WATCH_SYMBOL_LENGTH, 'W');
  std::string wide;
  for (std::size_t i = 0; i < MAX_WATCH_SYMBOL_LENGTH; ++i) wide += "\u00e9";
  // Repeated symbols are kept, as the two "nvda" entries show, so code that needs distinct symbols
  // cannot rely on the parser for it.
  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"[]", {}},
      {"[\"TSLA\"]", {"TSLA"}},
      {"[\"nvda\", \"BRK.B\", \"nvda\"]", {"nvda", "BRK.B", "nvda"}},
      {"[\"" + longest + "\"]", {longest}},
      {"[\"\u00e9\u00e9\"]", {"\u00e9\u00e9"}},
      {"[\"" + wide + "\"]", {wide}},  // 16 characters in 32 bytes
  };
  for (const auto& [value, watch] : good) {
    EXPECT_EQ(parse_ok(fmt::format("[agent]\n[display]\nwatch = {}\n", value)).display.watch, watch)
        << value;
  }
  // The position is left out of the shared text because it follows the offending element. "watch =
  // " takes eight characters, so the array opens at column 9 and its first element at 10; after
  // "TSLA", a comma and a space, the second starts at 18.
  const std::string expected =
      "expected a symbol of 1 to 16 characters without spaces or control characters for key "
      "`display.watch`";
  // Control characters are refused and also escaped in the message, so a tab is shown as \t and
  // U+001B as \x1b instead of reaching the output raw. U+0085 counts as a control character too,
  // although it lies outside ASCII. A value that is no array at all is reported at the array's own
  // column, 9.
  const std::pair<std::string, std::string> bad[] = {
      {"[\"\"]", "invalid value: \"\", " + expected + " at line 3 column 10"},
      {"[\"" + longest + "W\"]",
       "invalid value: \"" + longest + "W\", " + expected + " at line 3 column 10"},
      {"[\"TSLA\", \"BRK B\"]", "invalid value: \"BRK B\", " + expected + " at line 3 column 18"},
      {"[\"TS\\tLA\"]", "invalid value: \"TS\\tLA\", " + expected + " at line 3 column 10"},
      {"[\"TS\\u001bLA\"]", "invalid value: \"TS\\x1bLA\", " + expected + " at line 3 column 10"},
      {"[\"TS\\u0085LA\"]", "invalid value: \"TS\\x85LA\", " + expected + " at line 3 column 10"},
      {"[\"TSLA\", 7]",
       "invalid type: integer, expected a string for key `display.watch` at line 3 column 18"},
      {"\"TSLA\"",
       "invalid type: string, expected an array of strings for key `display.watch` at line 3 "
       "column 9"},
  };
  for (const auto& [value, message] : bad) {
    EXPECT_EQ(parse_error(fmt::format("[agent]\n[display]\nwatch = {}\n", value)), message)
        << value;
  }
}

TEST(ConfigParse, TitleIsABoolean) {
  EXPECT_TRUE(parse_ok("[agent]\n[display]\ntitle = true\n").display.title);
  EXPECT_FALSE(parse_ok("[agent]\n[display]\ntitle = false\n").display.title);
  // A quoted value is not converted to a boolean; the type itself has to match.
  EXPECT_EQ(parse_error("[agent]\n[display]\ntitle = \"Kestrune\"\n"),
            "invalid type: string, expected a boolean for key `display.title` at line 3 column 9");
}

TEST(ConfigParse, ErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[agent]\n", "missing field `display` at line 1 column 1"},
      {"[display]\n", "missing field `agent` at line 1 column 1"},
      {"[agent]\n[display]\ndisplay_mode = \"Compact\"\n",
       "unknown variant `Compact`, expected `compact` or `standard` for key `display.display_mode` "
       "at line 3 "
       "column 16"},
      {"[agent]\n[display]\nmax_alerts = -1\n",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 for key "
       "`display.max_alerts` at line 3 column 14"},
      {"[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n",
       "invalid value: integer `65536`, expected an integer from 0 to 65535 for key "
       "`rabbitmq.prefetch_count` "
       "at line 4 column 18"},
      {"[agent]\n[display]\nupdate_interval_ms = 0\n",
       "invalid value: integer `0`, expected an integer from 1 to 18446744073709551615 for key "
       "`display.update_interval_ms` at line 3 column 22"},
      {"[agent]\n[display]\nmax_fps = 0\n",
       "invalid value: integer `0`, expected an integer from 1 to 1000 for key `display.max_fps` "
       "at line 3 column 11"},
      {"[agent]\n[display]\nmax_fps = 1001\n",
       "invalid value: integer `1001`, expected an integer from 1 to 1000 for key "
       "`display.max_fps` at line 3 column 11"},
      {"[agent]\n[display]\nquiet_after_s = 86401\n",
       "invalid value: integer `86401`, expected an integer from 0 to 86400 for key "
       "`display.quiet_after_s` at line 3 column 17"},
      {"[agent]\n[display]\naudio_alerts = \"yes\"\n",
       "invalid type: string, expected a boolean for key `display.audio_alerts` at line 3 column "
       "16"},
      {"[agent]\n[display]\ndisplay_lines = 10001\n",
       "invalid value: integer `10001`, expected an integer from 0 to 10000 for key "
       "`display.display_lines` at line 3 column 17"},
      {"[agent]\n[display]\ndisplay_lines = 2.0\n",
       "invalid type: float, expected an unsigned integer for key `display.display_lines` at line "
       "3 column 17"},
      {"agent = 1\n[display]\n",
       "invalid type: integer, expected a table for key `agent` at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(ConfigParse, RabbitmqUrlIsAStringOrAnArrayOfUrls) {
  // Either form ends up in the same list: a plain string gives one entry, and an array keeps its
  // URLs in order.
  EXPECT_EQ(parse_ok("[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://h1\", \"amqp://h2\"]\n")
                .rabbitmq.urls,
            (std::vector<std::string>{"amqp://h1", "amqp://h2"}));
  EXPECT_EQ(parse_ok("[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://h1\"]\n").rabbitmq.urls,
            std::vector<std::string>{"amqp://h1"});
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"[]",
       "invalid length 0, expected at least one string for key `rabbitmq.url` at line 4 "
       "column 7"},
      {"[\"amqp://h1\", 2]",
       "invalid type: integer, expected a string for key `rabbitmq.url` at line 4 column 21"},
      {"[\"amqp://h1\", \"\"]",
       "invalid value: empty string, expected a URL for key `rabbitmq.url` at line 4 column 21"},
      {"5",
       "invalid type: integer, expected a string or an array of strings for key "
       "`rabbitmq.url` at line 4 column 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(fmt::format("[agent]\n[display]\n[rabbitmq]\nurl = {}\n", c.url)),
              c.message)
        << c.url;
  }
}

TEST(ConfigParse, ConsumerNameIsUpToAHundredLettersDigitsDotsUnderscoresAndHyphens) {
  EXPECT_EQ(parse_ok("[agent]\n[display]\n").rabbitmq.consumer_name, "kestrune-terminal");
  // Built from the constant so that the accepted name is exactly at the limit; the refused case
  // below adds a single character to it.
  const std::string longest(MAX_CONSUMER_NAME_LENGTH, 'n');
  for (const std::string& name :
       {std::string{"desk-7.trader_ann"}, std::string{"A"}, std::string{"0-9"}, longest}) {
    // The names cover each kind of allowed character, a single letter, and a start with a digit,
    // so no rule about the first character may creep in.
    EXPECT_EQ(
        parse_ok(fmt::format("[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"{}\"\n", name))
            .rabbitmq.consumer_name,
        name);
  }
  const std::string expected =
      "expected 1 to 100 letters, digits, `.`, `_` or `-` for key "
      "`rabbitmq.consumer_name` at line 4 column 17";
  struct Case {
    std::string value;  // as written in the file
    std::string message;
  };
  const Case cases[] = {
      {"\"\"", "invalid value: \"\", " + expected},
      {"\"" + longest + "x\"", "invalid value: \"" + longest + "x\", " + expected},
      {"\"desk 7\"", "invalid value: \"desk 7\", " + expected},
      {"\"a/b\"", "invalid value: \"a/b\", " + expected},
      {"\"h\u00e9\"", "invalid value: \"h\u00e9\", " + expected},
      {"\"tab\\there\"", "invalid value: \"tab\\there\", " + expected},
      {"7",
       "invalid type: integer, expected a string for key `rabbitmq.consumer_name` at line 4 "
       "column 17"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        parse_error(fmt::format("[agent]\n[display]\n[rabbitmq]\nconsumer_name = {}\n", c.value)),
        c.message)
        << c.value;
  }
}

TEST(ConfigParse, SyntaxErrorCarriesLineAndColumn) {
  EXPECT_THAT(parse_error("[agent]\n[display\n"), HasSubstr("at line 2 column"));
}

// Gives each test a directory of its own that is removed afterwards. The process id in the name
// keeps test processes running at the same time apart; tests within one process reuse the same
// path one after the other.
class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kestrune-config-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view contents) {
    const auto path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to Config::load. Binary mode keeps the bytes exactly as
    // given, which the Latin-1 case depends on.
    std::ofstream{path, std::ios::binary} << contents;
    return path;
  }
};

TEST_F(ConfigFile, LoadsAValidFile) {
  auto config = Config::load(write("ok.toml", "[agent]\n[display]\ndisplay_lines = 7\n"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->display.display_lines, 7u);
}

TEST_F(ConfigFile, ReadAndParseFailuresWrapTheCause) {
  const std::string missing = (dir_ / "missing.toml").string();
  // The outer message names the step and the path, and the causes hold the system's reason, so the
  // two can be shown separately.
  auto absent = Config::load(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Failed to read config: " + missing);
  EXPECT_EQ(absent.error().causes(), std::vector<std::string>{"No such file or directory"});

  // A path that exists but is a directory must also end as a read failure with its own reason, not
  // as an empty document that then fails to parse.
  auto directory = Config::load(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Failed to read config: " + dir_.string());
  EXPECT_EQ(directory.error().causes(), std::vector<std::string>{"Is a directory"});

  const std::string latin1 = write("latin1.toml", "[agent]\nid = \"caf\xe9\"\n[display]\n");
  auto not_utf8 = Config::load(latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "Failed to read config: " + latin1);

  // The file is readable and valid TOML, so the failure moves to the parse step, and its cause is
  // the same text that Config::parse gives.
  const std::string bad = write("bad.toml", "[agent]\n");
  auto invalid = Config::load(bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Failed to parse config: " + bad);
  EXPECT_EQ(invalid.error().causes(),
            std::vector<std::string>{"missing field `display` at line 1 column 1"});
}

TEST(ConfigMerge, CommandLineOverridesTheFile) {
  Config c = parse_ok(
      "[agent]\n[display]\ndisplay_mode = \"compact\"\n[rabbitmq]\nurl = \"amqp://file\"\n");
  Args args;
  args.rabbitmq_urls = {"amqp://cli"};
  args.tier = "b";
  // Zero has to count as a given value. If it were taken for "not set", display_lines would stay
  // at its default of 3.
  args.lines = 0;
  // The file asks for compact, so the flag has to be able to switch back to standard, not merely
  // leave the mode alone.
  args.standard = true;
  c.apply_overrides(args);
  EXPECT_EQ(c.rabbitmq.urls, std::vector<std::string>{"amqp://cli"});
  EXPECT_EQ(c.display.min_tier, "b");
  EXPECT_EQ(c.display.display_lines, 0u);
  EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);

  // Arguments left at their defaults must change nothing: the file's compact mode and the default
  // tier both survive the merge.
  Config untouched = parse_ok("[agent]\n[display]\ndisplay_mode = \"compact\"\n");
  untouched.apply_overrides(Args{});
  EXPECT_EQ(untouched.display.display_mode, DisplayMode::Compact);
  EXPECT_EQ(untouched.display.min_tier, "C");
}

TEST(MinTier, OnlyASingleAOrBNarrowsTheFilter) {
  using kestrune_core::QualityTier;
  // The whole text must be the single letter, in either case. "AB" and " a" are neither trimmed
  // nor cut to their first letter, and unknown text such as "Z" falls back to C without an error.
  const std::pair<std::string_view, QualityTier> cases[] = {
      {"A", QualityTier::A},  {"a", QualityTier::A}, {"b", QualityTier::B},
      {"B", QualityTier::B},  {"C", QualityTier::C}, {"", QualityTier::C},
      {"AB", QualityTier::C}, {"Z", QualityTier::C}, {" a", QualityTier::C}};
  for (auto [text, tier] : cases) EXPECT_EQ(min_tier_from(text), tier) << text;
}

TEST(AlertSourceChoice, CommandLineThenFileAndRabbitmqWithoutUrl) {
  Config c = parse_ok(
      "[agent]\n[display]\n[connection]\nwebsocket_url = \"ws://file\"\napi_key = \"fk\"\n");
  Args args;
  EXPECT_EQ(choose_alert_source(args, c)->websocket_url, "ws://file");
  EXPECT_EQ(choose_alert_source(args, c)->api_key, "fk");
  // From here both sources hold a URL and a key, and the command line has to win for each of them.
  args.websocket_url = "ws://cli";
  args.api_key = "ck";
  EXPECT_EQ(choose_alert_source(args, c)->websocket_url, "ws://cli");
  EXPECT_EQ(choose_alert_source(args, c)->api_key, "ck");

  // A key alone does not produce a WebSocket URL, and the choice still succeeds.
  Config key_only = parse_ok("[agent]\n[display]\n[connection]\napi_key = \"k\"\n");
  EXPECT_FALSE(choose_alert_source(Args{}, key_only)->websocket_url);
}

TEST(AlertSourceChoice, FragmentInTheMergedWebSocketUrlIsRefused) {
  const Config file_url =
      parse_ok("[agent]\n[display]\n[connection]\nwebsocket_url = \"ws://file/p#k\"\n");
  const Config file_key = parse_ok("[agent]\n[display]\n[connection]\napi_key = \"fk\"\n");
  Args cli;
  cli.websocket_url = "ws://cli/p#frag";
  Args cli_with_key = cli;
  cli_with_key.api_key = "ck";
  Args cli_plain;
  cli_plain.websocket_url = "ws://cli/p?x=1";
  // The check has to run on the merged result: the fragment is refused whether the URL comes from
  // the file or the command line, and whether the key comes from the file or from Args. The
  // configs are held by pointer, so they must outlive this array.
  const std::tuple<const char*, Args, const Config*> refused[] = {
      {"file", Args{}, &file_url},
      {"command line", cli, &file_key},
      {"command line with key", cli_with_key, &file_key},
  };
  for (const auto& [name, args, config] : refused) {
    const auto chosen = choose_alert_source(args, *config);
    ASSERT_FALSE(chosen) << name;
    EXPECT_EQ(chosen.error().report(),
              "Error: Invalid WebSocket URL\n\nCaused by:\n"
              "    a WebSocket URL cannot have a fragment (a \"#\" part, RFC 6455)\n")
        << name;
  }
  // The command line's URL replaces the file's; a replay uses no URL.
  EXPECT_TRUE(choose_alert_source(cli_plain, file_url)) << "file's URL replaced";
  // Both the arguments and the file carry a URL with a fragment here, so success shows that a
  // replay is chosen before the URL is checked.
  Args replay = cli;
  replay.replay = "day.jsonl";
  EXPECT_TRUE(choose_alert_source(replay, file_url)) << "replay";
}

TEST(WebSocketUrl, ApiKeyIsAppendedAndSecretsHiddenWhenShown) {
  struct Case {
    std::string url;
    std::optional<std::string> key;
    std::string connect;
    std::string shown;
  };
  const Case cases[] = {
      {"ws://h:8080/a", "s3cret", "ws://h:8080/a?api_key=s3cret", "ws://h:8080/a (with auth)"},
      {"ws://h/a?x=1", "s3cret", "ws://h/a?x=1&api_key=s3cret", "ws://h/a (with auth)"},
      {"ws://h/a?x=1", "", "ws://h/a?x=1", "ws://h/a (with auth)"},
      {"ws://h/a?x=1", std::nullopt, "ws://h/a?x=1", "ws://h/a"},
      {"ws://h/a?api_key=inline", std::nullopt, "ws://h/a?api_key=inline", "ws://h/a"},
      {"ws://h/a", "Az09-._~", "ws://h/a?api_key=Az09-._~", "ws://h/a (with auth)"},
      {"ws://h/a", "a+b&c#d%e@f g/h?\xc3\xa9",
       "ws://h/a?api_key=a%2Bb%26c%23d%25e%40f%20g%2Fh%3F%C3%A9", "ws://h/a (with auth)"},
      {"ws://u:pw@h/a", std::nullopt, "ws://u:pw@h/a", "ws://u:****@h/a"},
      {"wss://u:pw@h/a?x=1", "k", "wss://u:pw@h/a?x=1&api_key=k", "wss://u:****@h/a (with auth)"},
  };
  for (const Case& c : cases) {
    // The two results serve different ends: the first carries the secrets needed to connect, so
    // text meant for display has to come from the second.
    EXPECT_EQ(websocket_connection_url(c.url, c.key), c.connect);
    EXPECT_EQ(shown_websocket_url(c.url, c.key), c.shown);
  }
}

}  // namespace
}  // namespace kestrune
