// The built program in a terminal: start-up, header, the running alert area, quitting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pty_process.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

// The end of the footer once the first attempt to reach the missing server has failed.
constexpr std::string_view DISCONNECTED_FOOTER =
    " alerts (compact) - \x1b[0m\x1b[91mdisconnected\x1b[0m\x1b[2m - q ";

// A working directory holding a kestrune.toml that points at a WebSocket server that is not
// there: the consumer keeps retrying, so the program runs until told to stop.
class TerminalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "kestrune.toml") << "[agent]\n"
                                          << "[connection]\n"
                                          << "websocket_url = \"ws://127.0.0.1:9/alerts\"\n"
                                          << "[display]\n"
                                          << "update_interval_ms = 50\n"
                                          << "display_mode = \"compact\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options() const {
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.cwd = dir_.string();
    return options;
  }

  std::filesystem::path dir_;
};

TEST_F(TerminalSession, ShowsHeaderAndAreaThenQuitsOnQ) {
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(DISCONNECTED_FOOTER, 10s)) << p.output();
  const std::string& screen = p.output();
  EXPECT_NE(screen.find("Starting Kestrune\r\nConfig: kestrune.toml\r\n"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Connection: WebSocket (ws://127.0.0.1:9/alerts)"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1mKestrune\x1b[0m"), std::string::npos);
  EXPECT_NE(screen.find("NEWS = Breaking News Keywords"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[7A\r\x1b[K\n"), std::string::npos) << "a compact area of 7 lines";

  // Still running a while later: the timer keeps redrawing.
  const std::size_t seen = p.output().size();
  EXPECT_TRUE(p.wait_for("\x1b[7A", 5s, seen));
  ASSERT_TRUE(p.running()) << p.output();

  p.send("\x1b[A");  // an arrow key does not quit
  const std::size_t after_arrow = p.output().size();
  EXPECT_TRUE(p.wait_for("\x1b[7A", 5s, after_arrow));
  ASSERT_TRUE(p.running());

  const std::size_t before_quit = p.output().size();
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
  const std::string ending = p.output().substr(before_quit);
  // Raw mode is off again before the area is cleared: the terminal turns "\n" into "\r\n".
  EXPECT_NE(ending.find("\x1b[7A\r\x1b[K\r\n\x1b[K\r\n"), std::string::npos)
      << "the area is cleared";
  EXPECT_NE(ending.find("\r\nKestrune stopped\r\n"), std::string::npos) << ending;
}

TEST_F(TerminalSession, AltBracketThenQQuits) {
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(DISCONNECTED_FOOTER, 10s)) << p.output();

  // Alt+[ is ESC [, the start of an arrow key too. Nothing follows for a few redraws (the
  // timer ticks every 50 ms, as long as the escape delay): the pause is what a user makes
  // between two keys, so the q that follows is a key of its own.
  p.send("\x1b[");
  std::size_t seen = p.output().size();
  for (int redraw = 0; redraw < 4; ++redraw) {
    ASSERT_TRUE(p.wait_for("\x1b[7A", 5s, seen)) << p.output();
    seen = p.output().find("\x1b[7A", seen) + 1;
  }
  ASSERT_TRUE(p.running()) << "Alt+[ does not quit";

  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
  EXPECT_NE(p.output().find("Kestrune stopped"), std::string::npos);
}

TEST_F(TerminalSession, CtrlCQuitsInRawMode) {
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(DISCONNECTED_FOOTER, 10s)) << p.output();
  p.send("\x03");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
  EXPECT_NE(p.output().find("Kestrune stopped"), std::string::npos);
}

TEST_F(TerminalSession, StandardInputThatIsNoTerminalFailsAfterTheHeader) {
  const auto r = run_piped(KESTRUNE_BINARY, options(), "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("NEWS = Breaking News Keywords"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Error: Failed to enable raw mode\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("Kestrune stopped"), std::string::npos);
}

}  // namespace
}  // namespace kestrune_test
