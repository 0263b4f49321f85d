// The built program's start-up failures, help and version: statuses and what goes where.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "pty_process.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  PipedResult run(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.set_env = std::move(env);
    options.cwd = dir_.string();
    return run_piped(KESTRUNE_BINARY, options, "", 20s);
  }

  std::filesystem::path dir_;
};

TEST_F(Startup, MissingDefaultConfigIsReportedOnStandardErrorOnly) {
  const PipedResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Failed to load config from kestrune.toml\n\nCaused by:\n"
            "    0: Failed to read config: kestrune.toml\n    1: No such file or directory\n");
}

TEST_F(Startup, InvalidConfigNamesTheParseError) {
  std::ofstream(dir_ / "bad.toml") << "[agent]\n";
  const PipedResult r = run({}, {{"QUORVEL_CONFIG", "bad.toml"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: Failed to load config from bad.toml\n"));
  EXPECT_THAT(r.err,
              HasSubstr("    0: Failed to parse config: bad.toml\n    1: missing field `display`"));

  std::ofstream(dir_ / "syntax.toml") << "[agent]\nid = \n[display]\n";
  EXPECT_EQ(run({"-c", "syntax.toml"}).err,
            "Error: Failed to load config from syntax.toml\n\nCaused by:\n"
            "    0: Failed to parse config: syntax.toml\n"
            "    1: Error while parsing key-value pair: expected value, saw '\\n' at line 2 column "
            "6\n");

  // --config wins over the environment.
  std::ofstream(dir_ / "other.toml") << "[display]\n";
  EXPECT_THAT(run({"--config", "other.toml"}, {{"QUORVEL_CONFIG", "bad.toml"}}).err,
              HasSubstr("missing field `agent`"));
}

TEST_F(Startup, HelpVersionAndUsageErrors) {
  const PipedResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--websocket-url"));
  EXPECT_EQ(help.err, "");

  const PipedResult version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrune 0.1.0\n");

  const PipedResult usage = run({"--lines", "many"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_THAT(usage.err, HasSubstr("Usage: kestrune [OPTIONS]"));
}

TEST_F(Startup, ApiKeyNeverReachesTheScreen) {
  std::ofstream(dir_ / "kestrune.toml")
      << "[agent]\n[display]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:9/a?x=1\"\n"
      << "api_key = \"topsecret\"\n";
  const PipedResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Starting Kestrune\nConfig: kestrune.toml\n"
                                "Connection: WebSocket (ws://127.0.0.1:9/a (with auth))\n\n"));
  EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.err.find("topsecret"), std::string::npos);

  // A key written straight into the URL's query is cut off too.
  std::ofstream(dir_ / "kestrune.toml")
      << "[agent]\n[display]\n[connection]\n"
      << "websocket_url = \"ws://127.0.0.1:9/a?api_key=topsecret\"\n";
  const PipedResult inline_key = run({});
  EXPECT_THAT(inline_key.out, HasSubstr("Connection: WebSocket (ws://127.0.0.1:9/a)\n\n"));
  EXPECT_EQ(inline_key.out.find("topsecret"), std::string::npos);
}

TEST_F(Startup, WebSocketUrlWithAFragmentIsRefusedBeforeAnythingIsShown) {
  std::ofstream(dir_ / "kestrune.toml") << "[agent]\n[display]\n[connection]\n"
                                        << "websocket_url = \"ws://127.0.0.1:9/a\"\n";
  const PipedResult r =
      run({}, {{"WEBSOCKET_URL", "ws://127.0.0.1:9/a#topsecret"}, {"API_KEY", "k"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Invalid WebSocket URL\n\nCaused by:\n"
            "    a WebSocket URL cannot have a fragment (a \"#\" part, RFC 6455)\n");
}

// Without --config the working directory's file comes first, then the user's configuration
// folder; the start-up line gives the folder's file by its full path.
TEST_F(Startup, ConfigIsLookedForInTheWorkingDirectoryThenTheUserFolder) {
  const std::filesystem::path xdg = dir_ / "xdg";
  const std::filesystem::path home = dir_ / "home";
  const std::filesystem::path xdg_file = xdg / "kestrune" / "kestrune.toml";
  const std::filesystem::path home_file = home / ".config" / "kestrune" / "kestrune.toml";
  std::filesystem::create_directories(xdg_file.parent_path());
  std::filesystem::create_directories(home_file.parent_path());
  // Each file names a source of its own, so the connection line tells which one was read.
  const auto write_config = [](const std::filesystem::path& path, std::string_view host) {
    std::ofstream(path) << "[agent]\n[display]\n[connection]\nwebsocket_url = \"ws://" << host
                        << ":9/\"\n";
  };
  write_config(xdg_file, "127.0.0.2");
  write_config(home_file, "127.0.0.3");
  const auto shown = [](const std::string& path, std::string_view host) {
    return fmt::format("Starting Kestrune\nConfig: {}\nConnection: WebSocket (ws://{}:9/)\n", path,
                       host);
  };
  const std::pair<std::string, std::string> both = {"XDG_CONFIG_HOME", xdg.string()};
  const std::pair<std::string, std::string> in_home = {"HOME", home.string()};

  EXPECT_THAT(run({}, {both, in_home}).out, StartsWith(shown(xdg_file.string(), "127.0.0.2")));
  EXPECT_THAT(run({}, {{"XDG_CONFIG_HOME", ""}, in_home}).out,
              StartsWith(shown(home_file.string(), "127.0.0.3")));

  write_config(dir_ / "kestrune.toml", "127.0.0.4");
  EXPECT_THAT(run({}, {both, in_home}).out, StartsWith(shown("kestrune.toml", "127.0.0.4")));
  std::filesystem::remove(dir_ / "kestrune.toml");

  // A broken file in the folder is reported by its full path, not passed over.
  std::ofstream(xdg_file) << "[agent]\n";
  const PipedResult broken = run({}, {both, in_home});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err,
              StartsWith(fmt::format("Error: Failed to load config from {}\n", xdg_file.string())));

  // With no file anywhere the report names the working directory's file, as before.
  std::filesystem::remove_all(xdg);
  std::filesystem::remove_all(home);
  EXPECT_THAT(run({}, {both, in_home}).err,
              StartsWith("Error: Failed to load config from kestrune.toml\n"));
}

TEST_F(Startup, UnreachableBrokerEndsStartUpAfterTheHeader) {
  std::ofstream(dir_ / "kestrune.toml")
      << "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://guest:pw@127.0.0.1:9/\"\n";
  const PipedResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Connection: RabbitMQ (amqp://guest:****@127.0.0.1:9/)\n"));
  EXPECT_THAT(r.out, HasSubstr("NEWS = Breaking News Keywords"));
  EXPECT_THAT(r.err, StartsWith("Error: Failed to create alert consumer\n\nCaused by:\n"
                                "    0: Failed to create RabbitMQ pool\n    1: RabbitMQ error: "));
}

}  // namespace
}  // namespace kestrune_test
