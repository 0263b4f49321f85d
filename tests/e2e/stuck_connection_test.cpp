// Quitting while the WebSocket connection attempt is stuck: the server accepted TCP and never
// answers the upgrade, or TCP connect itself never completes. Either way a quit key ends the
// program cleanly, with the terminal put back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pty_process.hpp"
#include "silent_listener.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

// True once a socket of this machine is trying to connect to `port` (state SYN_SENT).
bool connect_pending_to(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X 02", port);
  std::ifstream table("/proc/net/tcp");
  std::stringstream text;
  text << table.rdbuf();
  return text.str().find(remote) != std::string::npos;
}

class StuckConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-stuck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "kestrune.toml") << "[agent]\n[display]\nupdate_interval_ms = 50\n"
                                          << "audio_alerts = false\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options_for(int port) const {
    ProcessOptions options;
    options.args = {"--websocket-url", "ws://127.0.0.1:" + std::to_string(port) + "/alerts"};
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.cwd = dir_.string();
    return options;
  }

  // The key ends the program at once: status 0, the last line, the terminal out of raw mode.
  static void expect_clean_stop(PtyProcess& p, std::string_view key) {
    const std::size_t before = p.output().size();
    p.send(key);
    EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
    EXPECT_NE(p.output().find("\r\nKestrune stopped\r\n", before), std::string::npos) << p.output();
  }

  std::filesystem::path dir_;
};

TEST_F(StuckConnection, QuitWhileTheServerNeverAnswersTheUpgrade) {
  SilentListener server(8);
  // Accepts one connection and reads the upgrade request, then stays silent.
  std::atomic<bool> request_read = false;
  std::thread acceptor([&] {
    const int client = ::accept(server.fd(), nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    request_read = true;
    // Hold the connection until the program has gone.
    while (::read(client, buffer, sizeof buffer) > 0) {
    }
    ::close(client);
  });

  PtyProcess p(KESTRUNE_BINARY, options_for(server.port()));
  ASSERT_TRUE(p.wait_for("0 alerts (standard) - \x1b[0m\x1b[93mconnecting", 20s)) << p.output();
  for (int i = 0; i < 400 && !request_read; ++i) ::usleep(50'000);
  EXPECT_TRUE(request_read) << "the program is waiting for the upgrade response";
  expect_clean_stop(p, "q");
  ::shutdown(server.fd(), SHUT_RDWR);
  acceptor.join();
}

TEST_F(StuckConnection, CtrlCWhileTcpConnectNeverCompletes) {
  // A listener that never accepts, its queue full: further connects wait for an answer.
  SilentListener server(0);
  server.connect_self();
  server.connect_self();

  PtyProcess p(KESTRUNE_BINARY, options_for(server.port()));
  ASSERT_TRUE(p.wait_for("0 alerts (standard) - \x1b[0m\x1b[93mconnecting", 20s)) << p.output();
  bool pending = false;
  for (int i = 0; i < 400 && !(pending = connect_pending_to(server.port())); ++i) ::usleep(50'000);
  EXPECT_TRUE(pending) << "the program's connect is under way";
  expect_clean_stop(p, "\x03");
}

}  // namespace
}  // namespace kestrune_test
