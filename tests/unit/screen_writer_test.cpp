#include "terminal/screen_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::QualityTier;

kestrune_core::LocalDateTime noon() {
  return {kestrune_core::UtcDateTime::from_civil({2024, 3, 5, 12, 0, 0, 0}), 0};
}

AlertRow row(std::string symbol, QualityTier tier = QualityTier::A) {
  AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  return r;
}

// A pipe as the screen, of one page, its reading end non-blocking.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

// Thirty standard slots: a frame larger than the pipe.
AlertDisplay tall_display() {
  DisplaySettings s;
  s.display_lines = 30;
  return AlertDisplay(s, noon);
}

TEST(ScreenWriter, WritesWhatThePipeTakesAndKeepsTheRestInTheDisplay) {
  Pipe screen;
  AlertDisplay display = tall_display();
  for (const char* symbol : {"ONE", "TWO", "THREE"}) display.add_alert(row(symbol));
  const std::string frame = "\a\a\a" + build_frame(display, noon());
  ASSERT_GT(frame.size(), 4096u);
  {
    boost::asio::io_context io;
    ScreenWriter writer(io.get_executor(), screen.fds[1]);
    EXPECT_NE(::fcntl(screen.fds[1], F_GETFL) & O_NONBLOCK, 0);
    writer.write(display);
    EXPECT_FALSE(writer.ready());
    EXPECT_FALSE(display.unwritten().empty()) << "the pipe took part of the frame";

    display.add_alert(row("FOUR"));  // comes in the frame after
    std::string seen;
    for (int i = 0; i < 10 && !display.unwritten().empty(); ++i) {
      seen += screen.read_all();
      EXPECT_FALSE(writer.ready()) << "full until a write finds otherwise";
      writer.write(display);
    }
    seen += screen.read_all();
    EXPECT_EQ(seen.substr(0, frame.size()), frame) << "the first frame whole and first";
    EXPECT_EQ(seen.substr(frame.size()), "\a" + build_frame(display, noon()));
  }
  EXPECT_EQ(::fcntl(screen.fds[1], F_GETFL) & O_NONBLOCK, 0) << "the flags are restored";
}

TEST(ScreenWriter, WaitEndsWhenThePipeIsRead) {
  Pipe screen;
  AlertDisplay display = tall_display();
  display.render();
  boost::asio::io_context io;
  ScreenWriter writer(io.get_executor(), screen.fds[1]);
  writer.write(display);
  ASSERT_FALSE(writer.ready());
  bool writable = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await writer.async_wait_ready(boost::asio::use_awaitable);
        writable = true;
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(writable) << "the wait is parked";
  screen.read_all();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(writable);
}

TEST(ScreenWriter, BuildsNewOutputAtMostOncePerInterval) {
  Pipe screen;
  AlertDisplay display(DisplaySettings{}, noon);
  boost::asio::io_context io;
  const auto frame_shows = [&](const char* symbol) {
    return screen.read_all().find(symbol) != std::string::npos;
  };
  {
    // An interval nobody waits out: the frame after the first stays owed.
    ScreenWriter writer(io.get_executor(), screen.fds[1], std::chrono::hours(1));
    display.add_alert(row("ONE"));
    writer.write(display);
    EXPECT_TRUE(frame_shows("ONE"));
    display.add_alert(row("TWO"));
    writer.write(display);
    EXPECT_EQ(screen.read_all(), "\a") << "only the bell, at once";
    EXPECT_TRUE(display.has_output());
    EXPECT_FALSE(writer.ready()) << "the pipe takes bytes, but the frame is not due";

    // The wait is on the interval, not on the pipe: it ends only when cancelled.
    boost::asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> ended;
    writer.async_wait_ready(boost::asio::bind_cancellation_slot(
        cancel.slot(), [&](boost::system::error_code error) { ended = error; }));
    io.poll();
    EXPECT_FALSE(ended);
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(ended, boost::asio::error::operation_aborted);
  }
  {
    // A short interval: the wait ends once it has passed, and the owed frame shows the latest.
    ScreenWriter writer(io.get_executor(), screen.fds[1], std::chrono::milliseconds(20));
    writer.write(display);
    EXPECT_TRUE(frame_shows("TWO"));
    display.add_alert(row("THREE"));
    writer.write(display);
    EXPECT_EQ(screen.read_all(), "\a");
    display.add_alert(row("FOUR"));
    bool due = false;
    writer.async_wait_ready([&](boost::system::error_code error) { due = !error; });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(due);
    EXPECT_TRUE(writer.ready());
    writer.write(display);
    EXPECT_EQ(display.unwritten(), "");
    EXPECT_FALSE(display.has_output());
    const std::string out = screen.read_all();
    EXPECT_NE(out.find("FOUR"), std::string::npos);
  }
}

// Frames at the display's pace, on a clock the test moves: the first change after a quiet spell
// at once, the next an interval after the frame before, with the latest state; bells at once.
TEST(ScreenWriter, FramesComeAtTheDisplaysPaceAndBellsAtOnce) {
  using std::chrono::milliseconds;
  Pipe screen;
  AlertDisplay display(DisplaySettings{}, noon);
  AlertDisplay unpaced(DisplaySettings{}, noon);  // drawn after every change
  boost::asio::io_context io;
  ScreenWriter::Clock::time_point now{std::chrono::hours(1)};
  ScreenWriter writer(io.get_executor(), screen.fds[1], milliseconds(10), [&] { return now; });
  const auto add = [&](const char* symbol, QualityTier tier) {
    display.add_alert(row(symbol, tier));
    unpaced.add_alert(row(symbol, tier));
  };
  const auto unpaced_frame = [&] {
    std::string frame{unpaced.next_output()};
    unpaced.mark_written(frame.size());
    return frame.substr(frame.find_first_not_of('\a'));
  };
  const struct Step {
    int at_ms;
    const char* symbol;  // a row added first (nullptr: none)
    QualityTier tier;
    bool frame;         // a frame is written (else the frame is held back)
    const char* bells;  // written in front of it, or alone
  } steps[] = {
      {0, "ONE", QualityTier::A, true, "\a"},     // after a quiet spell: at once
      {1, "TWO", QualityTier::A, false, "\a"},    // within the interval: the bell alone
      {5, "THREE", QualityTier::B, false, ""},    // no bell, nothing written
      {9, nullptr, QualityTier::B, false, ""},    // not due yet
      {10, nullptr, QualityTier::B, true, ""},    // due: the latest state, the bell not again
      {15, "FOUR", QualityTier::A, false, "\a"},  //
      {45, nullptr, QualityTier::B, true, ""},    // long due: at once
      {100, "FIVE", QualityTier::C, true, ""},    // quiet again: at once
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = ScreenWriter::Clock::time_point{std::chrono::hours(1)} + milliseconds(step.at_ms);
    if (step.symbol != nullptr) add(step.symbol, step.tier);
    writer.write(display);
    const std::string out = screen.read_all();
    if (step.frame) {
      EXPECT_EQ(out, step.bells + unpaced_frame());
      EXPECT_FALSE(display.has_output());
      EXPECT_FALSE(writer.held_back());
    } else {
      EXPECT_EQ(out, step.bells);
      EXPECT_TRUE(display.has_output()) << "the frame stays owed";
      EXPECT_TRUE(writer.held_back());
      EXPECT_FALSE(writer.ready());
    }
  }

  // A frame that must not wait (after a resize) is let through at once.
  now += milliseconds(1);
  add("SIX", QualityTier::C);
  writer.write(display);
  EXPECT_EQ(screen.read_all(), "");
  writer.draw_at_once();
  writer.write(display);
  EXPECT_EQ(screen.read_all(), unpaced_frame());
}

TEST(ScreenWriter, FileIsWrittenWholly) {
  const int file = ::memfd_create("screen", 0);
  const int flags = ::fcntl(file, F_GETFL);
  AlertDisplay display = tall_display();
  display.render();
  const std::string frame = build_frame(display, noon());
  {
    boost::asio::io_context io;
    ScreenWriter writer(io.get_executor(), file);
    writer.write(display);
    EXPECT_EQ(display.unwritten(), "");
  }
  EXPECT_EQ(::fcntl(file, F_GETFL), flags);
  std::string out(frame.size() + 1, '\0');
  EXPECT_EQ(::pread(file, out.data(), out.size(), 0), static_cast<ssize_t>(frame.size()));
  out.resize(frame.size());
  EXPECT_EQ(out, frame);
  ::close(file);
}

TEST(ClearArea, WritesTheRestAndWhatIsOwedThenBlanksTheArea) {
  Pipe screen;
  ::fcntl(screen.fds[1], F_SETPIPE_SZ, 65536);
  AlertDisplay display = tall_display();
  display.add_alert(row("ONE"));
  const std::string first(display.next_output());
  display.mark_written(100);
  display.add_alert(row("TWO", QualityTier::B));
  clear_area(display, screen.fds[1]);
  EXPECT_EQ(screen.read_all(), first.substr(100) + build_frame(display, noon()) +
                                   build_clear_area(display.area_height()));
  EXPECT_FALSE(display.has_output());
}

}  // namespace
}  // namespace kestrune
