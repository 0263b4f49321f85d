#include "args.hpp"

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
  EXPECT_FALSE(args->rabbitmq_url || args->websocket_url || args->api_key || args->tier ||
               args->lines);
  EXPECT_FALSE(args->standard);
}

TEST_F(ArgsTest, EveryOptionInShortAndLongForm) {
  auto args = parse({"-c", "a.toml", "--rabbitmq-url", "amqp://x", "--websocket-url", "ws://y",
                     "--api-key", "k", "-t", "b", "-n", "0", "--standard"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->config, "a.toml");
  EXPECT_EQ(args->rabbitmq_url, "amqp://x");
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
  EXPECT_EQ(from_env->rabbitmq_url, "amqp://env");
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
  EXPECT_FALSE(from_empty->rabbitmq_url || from_empty->websocket_url || from_empty->api_key);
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

TEST_F(ArgsTest, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto help = parse({flag});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_THAT(help.error().text,
                HasSubstr("Kestrune - Real-time terminal display of trading alerts"));
    EXPECT_THAT(help.error().text,
                HasSubstr("Use standard display mode (2 lines per alert with company info)"));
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
