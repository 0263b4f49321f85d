// The end-to-end harness itself, against the shell: what the other end-to-end tests rely on.
#include "pty_process.hpp"

#include <gtest/gtest.h>

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(PtyProcess, RunsInATerminalReadsTheScreenTypesKeysAndGetsTheStatus) {
  ProcessOptions options = shell(
      "test -t 0 && echo tty; echo \"dir=$PWD v=$KEST_V u=${HOME-unset}\"; read line; "
      "echo \"got $line\"; exit 3");
  options.set_env = {{"KEST_V", "42"}};
  options.unset_env = {"HOME"};
  options.cwd = "/tmp";
  PtyProcess p("/bin/sh", options);
  ASSERT_TRUE(p.wait_for("dir=/tmp v=42 u=unset", 5s)) << p.output();
  EXPECT_NE(p.output().find("tty"), std::string::npos);
  EXPECT_TRUE(p.running());
  p.send("hello\r");
  EXPECT_EQ(p.wait_exit(5s), 3);
  EXPECT_NE(p.output().find("got hello"), std::string::npos) << p.output();
}

TEST(PtyProcess, TimesOutOnAHungProgramAndKillsIt) {
  PtyProcess p("/bin/sh", shell("sleep 30"));
  EXPECT_FALSE(p.wait_for("never", 100ms));
  EXPECT_EQ(p.wait_exit(100ms), std::nullopt);
}

TEST(RunPiped, GivesStandardInputFromAPipe) {
  const auto r = run_piped("/bin/sh", shell("test -t 0 || echo notty; cat; echo err >&2; exit 1"),
                           "input\n", 5s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "notty\ninput\n");
  EXPECT_EQ(r.err, "err\n");
}

}  // namespace
}  // namespace kestrune_test
