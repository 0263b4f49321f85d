/*
 * Runs the keyboard source on real descriptors, mostly pipes, and checks the events that come out.
 * take() reads without waiting and returns one event or nothing, ready() tells whether there is
 * input or its end to take, and wait_ready() also wakes once a pending sequence or an open paste
 * has waited long enough. The source makes its descriptor non-blocking while it lives and puts the
 * flags back when destroyed, so the tests that check the flags hold it in an inner scope.
 */
#include "terminal/keyboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "run_task.hpp"
#include "terminal/screen_writer.hpp"

namespace kestrune {
namespace {

KeyEvent ch(char32_t c, std::uint8_t mods = kNoModifier) {
  return {Key::Character, c, 0, mods, KeyAction::Press};
}

// A pipe as the keyboard; both ends blocking, as a terminal's descriptor usually is.
struct Keys {
  Keys() { EXPECT_EQ(::pipe(fds), 0); }
  ~Keys() {
    ::close(fds[0]);
    close_writer();
  }
  // Writer and reader share one thread, so bytes beyond the pipe's capacity would block here for
  // good.
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    // Marks the end as closed, so the destructor does not close the number a second time, when it
    // may belong to another file.
    fds[1] = -1;
  }
  int reader() const { return fds[0]; }
  int fds[2] = {-1, -1};
};

bool non_blocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(KeyboardSource, MakesItsDescriptorNonBlockingAndPutsTheFlagsBack) {
  Keys keys;
  const int before = ::fcntl(keys.reader(), F_GETFL);
  ASSERT_EQ(before & O_NONBLOCK, 0);
  boost::asio::io_context io;
  {
    KeyboardSource keyboard(io.get_executor(), keys.reader());
    // Stops the test if the descriptor still blocks, as the take() on the empty pipe below would
    // then hang.
    ASSERT_TRUE(non_blocking(keys.reader())) << "before any wait";
    EXPECT_FALSE(keyboard.ready());
    // Nothing typed: the read finds nothing and does not wait for it.
    EXPECT_EQ(keyboard.take(), std::nullopt);
    EXPECT_FALSE(keyboard.finished());
    keys.type("q");
    EXPECT_TRUE(keyboard.ready());
    EXPECT_EQ(keyboard.take(), InputEvent{ch(U'q')});
    EXPECT_EQ(keyboard.take(), std::nullopt);
  }
  EXPECT_EQ(::fcntl(keys.reader(), F_GETFL), before);
}

TEST(KeyboardSource, SharedOpenFileGetsItsFlagsBackFromKeyboardAndScreen) {
  // Standard input and output opened as one file: one set of flags for both descriptors.
  Keys keys;
  const int screen_fd = ::dup(keys.reader());
  ASSERT_GE(screen_fd, 0);
  const int before = ::fcntl(keys.reader(), F_GETFL);
  boost::asio::io_context io;
  {
    // dup() shares one open file, so O_NONBLOCK set through either number shows on both. The
    // screen is destroyed first, which leaves the keyboard, the one that met the original flags,
    // as the last to put them back.
    KeyboardSource keyboard(io.get_executor(), keys.reader());
    ScreenWriter screen(io.get_executor(), screen_fd);
    EXPECT_TRUE(non_blocking(screen_fd));
  }
  EXPECT_EQ(::fcntl(keys.reader(), F_GETFL), before);
  EXPECT_EQ(::fcntl(screen_fd, F_GETFL), before);
  // Left open: neither owns its descriptor.
  EXPECT_EQ(::fcntl(keys.reader(), F_GETFD), 0);
  EXPECT_EQ(::fcntl(screen_fd, F_GETFD), 0);
  ::close(screen_fd);
}

TEST(KeyboardSource, EndOfInputDecidesWhatIsPendingAndFinishes) {
  Keys keys;
  boost::asio::io_context io;
  KeyboardSource keyboard(io.get_executor(), keys.reader());
  keys.type("\x1b[");  // could begin an arrow key
  EXPECT_EQ(keyboard.take(), std::nullopt);
  // Closing the write end makes the next read return end of file. Nothing can then continue ESC [,
  // so it is decided without the escape delay.
  keys.close_writer();
  EXPECT_TRUE(keyboard.ready());
  EXPECT_EQ(keyboard.take(), InputEvent{ch(U'[', kAlt)});
  EXPECT_TRUE(keyboard.finished());
  EXPECT_FALSE(keyboard.ready());
  EXPECT_EQ(keyboard.take(), std::nullopt);
}

TEST(KeyboardSource, PendingBytesAreDecidedOnceTheEscapeDelayHasPassed) {
  Keys keys;
  boost::asio::io_context io;
  KeyboardSource keyboard(io.get_executor(), keys.reader());
  keys.type("\x1b[");
  EXPECT_EQ(keyboard.take(), std::nullopt);
  std::optional<InputEvent> taken;
  // The lambda's captures last until the end of this statement, so run_task() has to finish the
  // coroutine before it returns.
  kestrune_test::run_task(io, [&]() -> boost::asio::awaitable<void> {
    co_await keyboard.wait_ready();
    taken = keyboard.take();
  }());
  EXPECT_EQ(taken, InputEvent{ch(U'[', kAlt)});
  // The next key is read on its own.
  keys.type("q");
  EXPECT_EQ(keyboard.take(), InputEvent{ch(U'q')});
}

TEST(KeyboardSource, PasteThatGetsNoMoreBytesEndsAndQuitKeysAreReadAgain) {
  Keys keys;
  boost::asio::io_context io;
  KeyboardSource keyboard(io.get_executor(), keys.reader());
  // Before the bytes are read: the paste's idle time counts from their reading.
  const auto start = std::chrono::steady_clock::now();
  keys.type("\x1b[200~ab");  // a paste begun and never ended
  EXPECT_EQ(keyboard.take(), std::nullopt);
  std::optional<InputEvent> taken;
  kestrune_test::run_task(io, [&]() -> boost::asio::awaitable<void> {
    co_await keyboard.wait_ready();
    taken = keyboard.take();
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPasteIdle);
  EXPECT_EQ(taken, InputEvent{(OtherInput{OtherInput::Kind::Paste, "ab"})});
  keys.type("q");
  EXPECT_EQ(keyboard.take(), InputEvent{ch(U'q')});
}

TEST(KeyboardSource, SequenceCutByAFullReadIsCompletedByTheNext) {
  Keys keys;
  boost::asio::io_context io;
  KeyboardSource keyboard(io.get_executor(), keys.reader());
  // One full read of 4096 bytes ends in ESC: more is waiting, so the ESC is not the Escape key.
  keys.type(std::string(4095, 'x') + "\x1b[A");
  std::size_t characters = 0;
  std::optional<InputEvent> last;
  while (auto input = keyboard.take()) {
    if (*input == InputEvent{ch(U'x')}) {
      ++characters;
    } else {
      // Had the ESC been decided alone, [ and A would follow as characters and the A would end up
      // here instead of the Up key.
      last = input;
    }
  }
  EXPECT_EQ(characters, 4095u);
  const KeyEvent up{Key::Up, 0, 0, kNoModifier, KeyAction::Press};
  EXPECT_EQ(last, InputEvent{up});
}

TEST(KeyboardSource, AFileIsReadToItsEndAndGetsItsFlagsBack) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  ASSERT_EQ(::write(fd, "q", 1), 1);
  // The write left the file offset at 1; without going back the keyboard would find the end of the
  // file and no q.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const int before = ::fcntl(fd, F_GETFL);
  boost::asio::io_context io;
  {
    KeyboardSource keyboard(io.get_executor(), fd);
    EXPECT_TRUE(keyboard.ready());
    EXPECT_EQ(keyboard.take(), InputEvent{ch(U'q')});
    EXPECT_EQ(keyboard.take(), std::nullopt);
    EXPECT_TRUE(keyboard.finished());
  }
  EXPECT_EQ(::fcntl(fd, F_GETFL), before);
  std::fclose(file);
}

TEST(KeyboardSource, AClosedDescriptorIsFinishedAtOnce) {
  boost::asio::io_context io;
  constexpr int kClosed = 999;
  // Stops if the number happens to be open, as the test would then work on some unrelated
  // descriptor.
  ASSERT_EQ(::fcntl(kClosed, F_GETFD), -1);
  KeyboardSource keyboard(io.get_executor(), kClosed);
  EXPECT_TRUE(keyboard.finished());
  EXPECT_FALSE(keyboard.ready());
  EXPECT_EQ(keyboard.take(), std::nullopt);
}

}  // namespace
}  // namespace kestrune
