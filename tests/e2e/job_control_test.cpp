// The program as the terminal's job control and the system treat it: a stop signal (SIGTERM,
// SIGHUP) in any state ends it as a quit key does, a terminal that goes away ends it, and the
// suspend key stops it under a job-control shell until `fg` brings it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "pty_process.hpp"
#include "silent_listener.hpp"
#include "test_files.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogPath = "/tmp/kestrune.log";

// The modes of a new terminal: what the program found, and must leave, in each test.
termios new_terminal_modes() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  termios modes{};
  ::tcgetattr(slave, &modes);
  ::close(slave);
  ::close(master);
  return modes;
}

// The modes compared field by field, so a failure says which differs.
void expect_same_modes(const termios& found, const termios& expected, const std::string& when) {
  EXPECT_EQ(found.c_iflag, expected.c_iflag) << when;
  EXPECT_EQ(found.c_oflag, expected.c_oflag) << when;
  EXPECT_EQ(found.c_cflag, expected.c_cflag) << when;
  EXPECT_EQ(found.c_lflag, expected.c_lflag) << when;
  EXPECT_EQ(std::memcmp(found.c_cc, expected.c_cc, sizeof found.c_cc), 0) << when;
}

class JobControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A WebSocket server that is not there: the consumer retries, the program runs on.
    std::ofstream(dir_ / "kestrune.toml") << "[agent]\n"
                                          << "[connection]\n"
                                          << "websocket_url = \"ws://127.0.0.1:9/alerts\"\n"
                                          << "[display]\n"
                                          << "update_interval_ms = 50\n"
                                          << "display_mode = \"compact\"\n";
    std::ofstream(dir_ / "broker.toml") << "[agent]\n[display]\n";
    std::ofstream(dir_ / "empty.tape");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> args = {}) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.cwd = dir_.string();
    return options;
  }

  std::filesystem::path dir_;
};

TEST_F(JobControl, StopSignalsEndTheProgramCleanlyInEveryState) {
  SilentListener broker(8);  // takes the connection and never answers the protocol header
  const std::string silent_broker =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(broker.port()) +
      "/?connection_timeout=60000";
  struct State {
    const char* name;
    std::vector<std::string> args;
    std::string ready;  // on screen once the program runs
    std::string keys;   // then typed
    std::string shows;  // then on screen
  };
  const std::string disconnected = "\x1b[91mdisconnected";
  const std::vector<State> states = {
      {"connecting to the broker, before raw mode",
       {"--config", (dir_ / "broker.toml").string(), "--rabbitmq-url", silent_broker},
       "Connection: RabbitMQ (",
       "",
       ""},
      {"waiting to retry the WebSocket server", {}, disconnected, "", ""},
      {"paused", {}, disconnected, " ", "paused +0"},
      {"in the symbol prompt", {}, disconnected, "/x", "symbol: x_"},
      {"in a replay", {"--replay", (dir_ / "empty.tape").string()}, " - replay - q ", "", ""},
  };
  const termios before = new_terminal_modes();
  for (const auto& state : states) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
      const std::string when = std::string(name) + " " + state.name;
      SCOPED_TRACE(when);
      const std::uintmax_t log_start = file_size_or_zero(kLogPath);
      PtyProcess p(KESTRUNE_BINARY, options(state.args));
      ASSERT_TRUE(p.wait_for(state.ready, 15s)) << p.output();
      const std::size_t typed = p.output().size();
      p.send(state.keys);
      ASSERT_TRUE(p.wait_for(state.shows, 10s, typed)) << p.output().substr(typed);
      ::usleep(200'000);  // the program settles in the state (a connect under way, say)
      const std::size_t before_signal = p.output().size();
      ASSERT_EQ(::kill(p.pid(), signal), 0);
      EXPECT_EQ(p.wait_exit(5s), 0) << p.output().substr(before_signal);
      EXPECT_NE(p.output().find("\r\nKestrune stopped\r\n", before_signal), std::string::npos)
          << p.output().substr(before_signal);
      expect_same_modes(p.modes(), before, when);
      const std::string log = file_text(kLogPath).substr(log_start);
      EXPECT_NE(log.find(std::string("Received ") + name + ", stopping"), std::string::npos) << log;
    }
  }
}

TEST_F(JobControl, WithHangUpIgnoredTheProgramEndsWhenTheTerminalGoes) {
  ProcessOptions ignoring = options();
  ignoring.ignore_hangup = true;  // as under nohup
  PtyProcess p(KESTRUNE_BINARY, ignoring);
  ASSERT_TRUE(p.wait_for("\x1b[91mdisconnected", 15s)) << p.output();
  const std::uintmax_t log_start = file_size_or_zero(kLogPath);
  p.hang_up();
  EXPECT_EQ(p.wait_exit(4s), 0) << "still running 4 s after its terminal went";
  const std::string log = file_text(kLogPath).substr(log_start);
  EXPECT_NE(log.find("Terminal input ended, stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("Received SIGHUP"), std::string::npos) << log;
}

TEST_F(JobControl, AClosedPipeOnStandardOutputIsAFailedWriteNotADeathBySignal) {
  // Standard output into a pipe nobody reads any more; the keyboard is still the terminal.
  ProcessOptions piped =
      options({"-c", "set -o pipefail; \"$0\" --replay empty.tape | true; echo \"exited with $?\"",
               KESTRUNE_BINARY});
  PtyProcess shell("/bin/bash", piped);
  ::usleep(500'000);  // the program has written its start-up lines and header by now
  EXPECT_EQ(shell.output().find("exited with"), std::string::npos)
      << "still running: " << shell.output();
  shell.send("q");
  EXPECT_TRUE(shell.wait_for("exited with 0", 10s)) << shell.output();
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

// Under a shell with job control, as a user runs it: Ctrl+Z and SIGTSTP stop the program with
// the terminal given back, `fg` brings it back in raw mode with the screen drawn afresh.
TEST_F(JobControl, SuspendKeyAndSigtstpStopItAndFgResumesIt) {
  ProcessOptions shell = options({"-i"});
  shell.set_env = {{"PS1", "shell> "}};
  PtyProcess sh("/bin/sh", shell);
  ASSERT_TRUE(sh.wait_for("shell> ", 10s)) << sh.output();
  const termios at_prompt = sh.modes();

  const auto resume = [&](const std::string& how) {
    const std::size_t before_fg = sh.output().size();
    sh.send("fg\n");
    // Drawn afresh: the screen cleared, the header, then the area with its footer.
    ASSERT_TRUE(sh.wait_for("\x1b[H\x1b[2J", 10s, before_fg)) << how << sh.output();
    const std::size_t cleared = sh.output().find("\x1b[H\x1b[2J", before_fg);
    EXPECT_TRUE(sh.wait_for("\x1b[91mdisconnected", 10s, cleared)) << how;
    EXPECT_NE(sh.output().find("Alert Types:", cleared), std::string::npos) << how;
    EXPECT_TRUE(sh.raw_mode()) << how;
  };
  const auto expect_stopped = [&](const std::string& how, std::size_t from) {
    ASSERT_TRUE(sh.wait_for("Stopped", 10s, from)) << how << sh.output().substr(from);
    ASSERT_TRUE(sh.wait_for("shell> ", 10s, from)) << how;
    expect_same_modes(sh.modes(), at_prompt, how);
    EXPECT_EQ(sh.output().find("Kestrune stopped", from), std::string::npos) << how;
  };

  sh.send(std::string(KESTRUNE_BINARY) + "\n");
  ASSERT_TRUE(sh.wait_for("\x1b[91mdisconnected", 15s)) << sh.output();
  ASSERT_TRUE(sh.raw_mode());

  std::size_t from = sh.output().size();
  sh.send("\x1a");
  expect_stopped("Ctrl+Z", from);
  resume("after Ctrl+Z");

  // The program is the shell's only child.
  std::string children = file_text("/proc/" + std::to_string(sh.pid()) + "/task/" +
                                   std::to_string(sh.pid()) + "/children");
  const pid_t program = static_cast<pid_t>(std::stol(children));
  from = sh.output().size();
  ASSERT_EQ(::kill(program, SIGTSTP), 0);
  expect_stopped("SIGTSTP", from);
  resume("after SIGTSTP");

  from = sh.output().size();
  sh.send("q");
  ASSERT_TRUE(sh.wait_for("Kestrune stopped", 10s, from)) << sh.output().substr(from);
  ASSERT_TRUE(sh.wait_for("shell> ", 10s, from));
  expect_same_modes(sh.modes(), at_prompt, "after q");
  sh.send("exit\n");
  EXPECT_EQ(sh.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kestrune_test
