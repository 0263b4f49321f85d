#include "app/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace kestrune {
namespace {

using ::testing::HasSubstr;

quorvel_common::Result<Args, ArgsExit> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "kestrune");
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"})
      ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ArgsTest, DefaultsWithoutOptions) {
  auto args = parse({});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->config, "kestrune.toml");
  EXPECT_FALSE(!args->rabbitmq_urls.empty() || args->websocket_url || args->api_key || args->tier ||
               args->lines);
  EXPECT_FALSE(args->standard);
}

TEST_F(ArgsTest, EveryOptionInShortAndLongForm) {
  auto args = parse({"-c", "a.toml", "--rabbitmq-url", "amqp://x", "--websocket-url", "ws://y",
                     "--api-key", "k", "-t", "b", "-n", "0", "--standard"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->config, "a.toml");
  EXPECT_EQ(args->rabbitmq_urls, std::vector<std::string>{"amqp://x"});
  EXPECT_EQ(args->websocket_url, "ws://y");
  EXPECT_EQ(args->api_key, "k");
  EXPECT_EQ(args->tier, "b");
  EXPECT_EQ(args->lines, 0u);
  EXPECT_TRUE(args->standard);

  auto long_forms = parse({"--config", "b.toml", "--tier", "Z", "--lines", "10000"});
  ASSERT_TRUE(long_forms);
  EXPECT_EQ(long_forms->config, "b.toml");
  EXPECT_EQ(long_forms->tier, "Z");
  EXPECT_EQ(long_forms->lines, 10000u);
}

TEST_F(ArgsTest, EnvironmentIsReadOnlyWhenTheOptionIsAbsent) {
  ::setenv("QUORVEL_CONFIG", "env.toml", 1);
  ::setenv("RABBITMQ_URL", "amqp://env", 1);
  ::setenv("WEBSOCKET_URL", "ws://env", 1);
  ::setenv("API_KEY", "envkey", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->config, "env.toml");
  EXPECT_EQ(from_env->rabbitmq_urls, std::vector<std::string>{"amqp://env"});
  EXPECT_EQ(from_env->websocket_url, "ws://env");
  EXPECT_EQ(from_env->api_key, "envkey");

  auto from_cli = parse({"--config", "cli.toml", "--api-key", "clikey"});
  ASSERT_TRUE(from_cli);
  EXPECT_EQ(from_cli->config, "cli.toml");
  EXPECT_EQ(from_cli->api_key, "clikey");
  EXPECT_EQ(from_cli->websocket_url, "ws://env");

  // Set but empty counts as absent.
  for (const char* name : {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"})
    ::setenv(name, "", 1);
  auto from_empty = parse({});
  ASSERT_TRUE(from_empty);
  EXPECT_EQ(from_empty->config, "kestrune.toml");
  EXPECT_FALSE(!from_empty->rabbitmq_urls.empty() || from_empty->websocket_url ||
               from_empty->api_key);
}

TEST_F(ArgsTest, SeveralRabbitmqUrlsByRepeatingOrByCommas) {
  using Urls = std::vector<std::string>;
  auto repeated = parse({"--rabbitmq-url", "amqp://a", "--rabbitmq-url", "amqp://b,amqp://c"});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->rabbitmq_urls, (Urls{"amqp://a", "amqp://b", "amqp://c"}));

  // An escaped comma stays inside its URL; the client decodes it.
  ::setenv("RABBITMQ_URL", "amqp://u:p%2Cq@h1/,amqp://u:p%2Cq@h2/", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->rabbitmq_urls, (Urls{"amqp://u:p%2Cq@h1/", "amqp://u:p%2Cq@h2/"}));
  auto cli_wins = parse({"--rabbitmq-url", "amqp://cli"});
  ASSERT_TRUE(cli_wins);
  EXPECT_EQ(cli_wins->rabbitmq_urls, Urls{"amqp://cli"});

  // A value without a comma is taken as it is, even empty; a list may not hold an empty URL,
  // and the error does not echo the value (it may hold a password).
  auto empty = parse({"--rabbitmq-url", ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rabbitmq_urls, Urls{""});
  for (const char* list : {"amqp://u:secret@a,", ",amqp://b", "amqp://u:secret@a,,amqp://b"}) {
    auto bad = parse({"--rabbitmq-url", list});
    ASSERT_FALSE(bad) << list;
    EXPECT_EQ(bad.error().status, 2);
    EXPECT_THAT(bad.error().text, HasSubstr("holds an empty URL"));
    EXPECT_THAT(bad.error().text, ::testing::Not(HasSubstr("secret")));
  }
  // One URL per occurrence: a second word is a stray argument.
  EXPECT_FALSE(parse({"--rabbitmq-url", "amqp://a", "amqp://b"}));
}

TEST_F(ArgsTest, UsageErrorsEndWithStatusTwoAndAUsageLine) {
  for (std::vector<const char*> argv :
       std::vector<std::vector<const char*>>{{"--bogus"},
                                             {"--config"},
                                             {"-n", "-1"},
                                             {"-n", "x"},
                                             {"-n", "0x10"},
                                             {"-n", " 5"},
                                             {"-n", "10001"},
                                             {"-n", "18446744073709551616"},
                                             {"stray"}}) {
    auto result = parse(argv);
    ASSERT_FALSE(result) << argv[0];
    EXPECT_EQ(result.error().status, 2);
    EXPECT_THAT(result.error().text, HasSubstr("Usage: kestrune [OPTIONS]"));
  }
}

TEST_F(ArgsTest, RecordAndReplay) {
  auto record = parse({"--record", "s.jsonl"});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->record, "s.jsonl");
  EXPECT_FALSE(record->replay);

  auto replay = parse({"--replay", "s.jsonl"});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->replay, "s.jsonl");
  EXPECT_EQ(replay->replay_speed, 1.0);

  for (const auto& [text, speed] : std::vector<std::pair<const char*, double>>{
           {"0", 0.0}, {"2", 2.0}, {"0.25", 0.25}, {"10.", 10.0}}) {
    auto scaled = parse({"--replay", "s.jsonl", "--replay-speed", text});
    ASSERT_TRUE(scaled) << text;
    EXPECT_EQ(scaled->replay_speed, speed) << text;
  }

  for (std::vector<const char*> argv :
       std::vector<std::vector<const char*>>{{"--replay", "s.jsonl", "--replay-speed", "-1"},
                                             {"--replay", "s.jsonl", "--replay-speed", "fast"},
                                             {"--replay", "s.jsonl", "--replay-speed", "nan"},
                                             {"--replay", "s.jsonl", "--replay-speed", "inf"},
                                             {"--replay", "s.jsonl", "--replay-speed", "1e400"},
                                             {"--replay", "s.jsonl", "--replay-speed", ""},
                                             {"--replay-speed", "2"},
                                             {"--replay", "a.jsonl", "--record", "b.jsonl"}}) {
    auto result = parse(argv);
    ASSERT_FALSE(result) << argv.back();
    EXPECT_EQ(result.error().status, 2);
  }
  auto negative = parse({"--replay", "s.jsonl", "--replay-speed", "-1"});
  ASSERT_FALSE(negative);
  EXPECT_THAT(negative.error().text, HasSubstr("expected a number of 0 or more"));
}

TEST_F(ArgsTest, TellsWhetherTheConfigurationWasNamed) {
  auto unnamed = parse({});
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->config_given);
  auto named = parse({"-c", "kestrune.toml"});
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->config_given);
  ::setenv("QUORVEL_CONFIG", "env.toml", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env);
  EXPECT_TRUE(from_env->config_given);
}

TEST_F(ArgsTest, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto help = parse({flag});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_THAT(help.error().text,
                HasSubstr("Kestrune - Real-time terminal display of trading alerts"));
    EXPECT_THAT(help.error().text,
                HasSubstr("Use standard display mode (2 lines per alert with company info)"));
    for (const char* option : {"--record FILE", "--replay FILE", "--replay-speed SPEED"})
      EXPECT_THAT(help.error().text, HasSubstr(option));
    const bool long_form = std::string_view{flag} == "--help";
    EXPECT_EQ(help.error().text.find("Connects to RabbitMQ to consume enriched alerts.") !=
                  std::string::npos,
              long_form)
        << flag;
  }
  for (const char* flag : {"-V", "--version"}) {
    auto version = parse({flag});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().text, "kestrune 0.1.0\n");
  }
}

}  // namespace
}  // namespace kestrune
