// The built program in a terminal against an alert server that sends as fast as it can, with
// no end: a terminal that takes nothing more does not keep q from ending the program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../integration/feed_process.hpp"
#include "pty_process.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

// Checks `condition` every millisecond until it holds or `timeout` passes, reading nothing
// from the terminal meanwhile.
bool wait_unread(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FloodSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-flood-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    feed_ = std::make_unique<FeedProcess>(
        std::vector<std::string>{"ws", "--port", "0", "--seed", "7", "--rate", "0", "--count", "0",
                                 "--news-every", "5", "--api-key", "k", "--quiet"});
    const unsigned short port = feed_->port();
    ASSERT_NE(port, 0) << feed_->stderr_text();
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[connection]\n"
        << fmt::format("websocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n", port)
        << "[display]\nupdate_interval_ms = 100\naudio_alerts = true\ndisplay_lines = 3\n"
        << "display_mode = \"standard\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options() const {
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "NO_COLOR"};
    options.set_env = {{"API_KEY", "k"}};
    options.cwd = dir_.string();
    return options;
  }

  std::filesystem::path dir_;
  std::unique_ptr<FeedProcess> feed_;
};

TEST_F(FloodSession, QQuitsWhileTheTerminalTakesNothing) {
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(" alerts (standard) - q ", 15s)) << p.output();
  ASSERT_TRUE(p.raw_mode());

  // From here on the test reads nothing until the program has let go of the terminal: the
  // flood goes on, and the frames fill the terminal's buffer.
  ASSERT_TRUE(wait_unread([&] { return p.output_full(); }, 20s)) << "the output never filled";
  p.send("q");
  EXPECT_TRUE(wait_unread([&] { return !p.raw_mode(); }, 10s))
      << "q was not taken while the terminal took nothing";

  EXPECT_EQ(p.wait_exit(20s), 0);
  EXPECT_NE(p.output().find("Kestrune stopped"), std::string::npos);
}

}  // namespace
}  // namespace kestrune_test
