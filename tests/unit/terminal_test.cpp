#include "terminal/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kestrune {
namespace {

TEST(RawMode, FailsOnSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto raw = RawMode::enable(fds[0]);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "Inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RawMode, SwitchesATerminalAndRestoresItOnce) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ::tcgetattr(slave, &before);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    auto raw = RawMode::enable(slave);
    ASSERT_TRUE(raw);
    termios now{};
    ::tcgetattr(slave, &now);
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(now.c_oflag & OPOST);
    EXPECT_EQ(now.c_cc[VMIN], 1);

    RawMode moved = std::move(*raw);
    EXPECT_FALSE(raw->active());
    moved.disable();
    ::tcgetattr(slave, &now);
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_oflag & OPOST);

    // A second disable (and the destructors) must not undo a later change.
    termios changed = now;
    changed.c_lflag &= ~ECHO;
    ::tcsetattr(slave, TCSANOW, &changed);
    moved.disable();
  }
  termios after{};
  ::tcgetattr(slave, &after);
  EXPECT_FALSE(after.c_lflag & ECHO);
  ::close(master);
  ::close(slave);
}

TEST(WriteAll, FinishesOnAFullNonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(write_all(fds[1], big));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), big.size());
}

TEST(WriteAll, ReportsAFailedDescriptor) {
  EXPECT_FALSE(write_all(-1, "x"));
}

}  // namespace
}  // namespace kestrune
