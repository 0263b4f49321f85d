/*
 * Checks the replay of a recorded session from its timing to its delivery. Pure functions turn
 * recorded times into delays and back into a running clock, ReplayFile splits a file or stream
 * into steps, and run_replay feeds the events to a channel. The file tests work in a temporary
 * directory, and the last one runs the whole path at full speed against a reader that starts late.
 */
#include "sources/replay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/shutdown_signal.hpp"
#include "feed_documents.hpp"
#include "model/session_record.hpp"
#include "test_time.hpp"

namespace kestrune_core::replay {
namespace {

using namespace std::chrono_literals;
using kestrune_test::utc;
using std::chrono::steady_clock;

TEST(ReplayPace, RecordsAreDueAtTheRecordedDistanceOverTheSpeed) {
  const UtcDateTime first = utc(2026, 12, 15, 10, 0, 0, 500'000'000);
  // From 10:00:00.5 to 10:00:02 is 1.5 s: 500 ms at speed 3 and 3 s at speed 0.5. Speed 0 means no
  // delay. A day divided by 1e-300 would overflow the duration, so the result is capped.
  const struct {
    UtcDateTime received;
    double speed;
    steady_clock::duration due;
  } cases[] = {
      {first, 1, 0s},
      {utc(2026, 12, 15, 10, 0, 2, 0), 1, 1500ms},
      {utc(2026, 12, 15, 10, 0, 2, 0), 3, 500ms},
      {utc(2026, 12, 15, 10, 0, 2, 0), 0.5, 3s},
      {utc(2026, 12, 15, 11, 0, 0, 500'000'000), 1, 1h},
      {utc(2026, 12, 15, 11, 0, 0, 500'000'000), 0, 0s},  // as fast as possible
      {utc(2026, 12, 15, 9, 0, 0, 0), 1, 0s},             // before the first: at once
      {utc(2026, 12, 16, 10, 0, 0, 500'000'000), 1e-300, 1'000'000'000s},  // capped
  };
  for (const auto& c : cases) {
    // Rounded to microseconds because dividing by a fractional speed need not give an exact number
    // of clock ticks.
    EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(due_after(first, c.received, c.speed)),
              std::chrono::round<std::chrono::microseconds>(c.due))
        << format_rfc3339(c.received) << " at speed " << c.speed;
  }
}

// Two seconds at rate 1800 are 3600 recorded seconds, one hour. Rate 0 stands still however long
// it runs.
TEST(ReplayPace, RecordedTimeRunsAtTheRate) {
  const UtcDateTime from = utc(2026, 12, 15, 10, 0, 0, 900'000'000);
  EXPECT_EQ(advance(from, 2500ms, 1), utc(2026, 12, 15, 10, 0, 3, 400'000'000));
  EXPECT_EQ(advance(from, 2s, 1800), utc(2026, 12, 15, 11, 0, 0, 900'000'000));
  EXPECT_EQ(advance(from, 1h, 0), from);
}

TEST(ReplayPace, ClockFollowsItsLastSetting) {
  ReplayClock clock;
  const steady_clock::time_point start{};
  // Before the first setting there is no recorded time to give, so the result is empty.
  EXPECT_FALSE(clock.at(start));
  clock.set(utc(2026, 12, 15, 10, 0, 0), start, 2);
  // 30 s at rate 2 move the clock on by one minute.
  EXPECT_EQ(clock.at(start + 30s), utc(2026, 12, 15, 10, 1, 0));
  clock.set(utc(2026, 12, 15, 11, 0, 0), start + 40s, 0);  // the end: the clock stands
  EXPECT_EQ(clock.at(start + 1h), utc(2026, 12, 15, 11, 0, 0));
}

// A directory of its own for each test.
class ReplayFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrune-replay-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const auto path = (dir_ / name).string();
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

// Every step but `Reading`, to the end.
std::vector<ReplayStep> steps_of(ReplayFile& file) {
  std::vector<ReplayStep> steps;
  // Ends only at End, so it must not be given a stream that never finishes, such as /dev/zero.
  for (auto step = file.next(); step.kind != ReplayStep::Kind::End; step = file.next()) {
    if (step.kind != ReplayStep::Kind::Reading) steps.push_back(std::move(step));
  }
  return steps;
}

TEST_F(ReplayFileTest, ReadsLinesAndSkipsOneLongerThanARecordCanBe) {
  // The limit counts the line without its line feed: exactly the maximum is read, one byte more is
  // skipped.
  const std::string longest(MAX_RECORD_LINE_BYTES, 'x');
  const std::string too_long(MAX_RECORD_LINE_BYTES + 1, 'y');
  auto file = ReplayFile::open(write("s.jsonl", "a\n\n" + longest + "\n" + too_long + "\nlast"));
  ASSERT_TRUE(file) << file.error();
  const auto steps = steps_of(*file);
  ASSERT_EQ(steps.size(), 5u);
  using K = ReplayStep::Kind;
  EXPECT_EQ(steps[0].kind, K::Line);
  EXPECT_EQ(steps[0].line, "a");
  EXPECT_EQ(steps[1].kind, K::Line);
  EXPECT_EQ(steps[1].line, "");
  EXPECT_EQ(steps[2].kind, K::Line);
  // Compared as a bool so that a failure does not print two lines of the maximum length.
  EXPECT_EQ(steps[2].line == longest, true) << "the longest line a record can take is read";
  EXPECT_EQ(steps[3].kind, K::TooLong);
  // The skipped line is still measured to its end, and reading goes on with the line after it.
  EXPECT_EQ(steps[3].length, too_long.size());
  EXPECT_EQ(steps[4].kind, K::Line) << "the last line needs no line feed";
  EXPECT_EQ(steps[4].line, "last");
  EXPECT_EQ(file->next().kind, K::End);
}

TEST_F(ReplayFileTest, AStreamWithoutLineFeedsIsReadInSteps) {
  // /dev/zero neither ends nor holds a line feed, so a reader that returned only whole lines would
  // never come back.
  auto file = ReplayFile::open("/dev/zero");
  ASSERT_TRUE(file) << file.error();
  // Past the longest line: the line is being skipped, and each step still comes back.
  for (std::size_t read = 0; read <= 2 * MAX_RECORD_LINE_BYTES; read += ReplayFile::kStepBytes) {
    ASSERT_EQ(file->next().kind, ReplayStep::Kind::Reading);
  }
}

TEST_F(ReplayFileTest, OpensFilesAndStreamsButNotDirectoriesSocketsOrBlockDevices) {
  const auto socket_path = (dir_ / "socket").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket file that the case below tries to open.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string block_device;
  // Looks for a block device this user may read, since a permission error would hide the one under
  // test. There may be none, as in many containers.
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
        ::access(entry.path().c_str(), R_OK) == 0) {
      block_device = entry.path().string();
      break;
    }
  }

  const struct {
    std::string path;
    const char* error;  // nullptr: opens
  } cases[] = {
      {write("s.jsonl", ""), nullptr},
      {"/dev/zero", nullptr},
      {(dir_ / "missing").string(), "No such file or directory"},
      {dir_.string(), "Is a directory"},
      {socket_path, "No such device or address"},
  };
  for (const auto& c : cases) {
    const auto file = ReplayFile::open(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(file) << c.path << ": " << file.error();
    } else {
      ASSERT_FALSE(file) << c.path;
      EXPECT_EQ(file.error(), c.error) << c.path;
    }
  }
  ::close(listener);
  // Skipping comes last, so the other cases have been checked by then.
  if (block_device.empty()) GTEST_SKIP() << "no readable block device";
  const auto file = ReplayFile::open(block_device);
  ASSERT_FALSE(file) << block_device;
  EXPECT_EQ(file.error(), "Is a block device");
}

// At full speed a replay outruns any display: it hands over events only as far ahead of what the
// display has taken as a bound allows, so memory does not grow with the file; taken as the display
// takes them, every alert comes.
TEST_F(ReplayFileTest, AtFullSpeedWaitsForTheDisplayToTakeWhatItWasHanded) {
  constexpr std::uint64_t kAlerts = 5000;
  std::string tape;
  for (std::uint64_t i = 0; i < kAlerts; ++i) {
    // Records are joined without a separator, so each has to bring its own line feed. All have the
    // same time, and the speed is 0, so pacing delays none of them.
    tape += format_session_record(
        {utc(2026, 12, 15, 10, 0, 0), RecordSource::WebSocket,
         kestrune_feed::alert_message(kestrune_feed::make_scenario(7, i, {}))});
  }
  auto file = ReplayFile::open(write("tape.jsonl", tape));
  ASSERT_TRUE(file) << file.error();
  boost::asio::io_context io;
  auto [events_tx, events_rx] = quorvel_common::make_event_channel<ConsumerEvent>();
  auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
  // This copy also keeps the channel open after the replay has let go of its own sender.
  const auto watch = events_tx;  // for the backlog
  bool ended = false;
  boost::asio::co_spawn(io,
                        run_replay(std::move(*file), 0, std::move(events_tx), std::move(stop_rx),
                                   std::make_shared<ReplayClock>()),
                        [&](const std::exception_ptr&) { ended = true; });

  io.run_for(300ms);  // nothing is taken meanwhile
  EXPECT_GT(watch.backlog(), 0u);
  // With nothing taken for 300 ms, a replay without a bound would have queued far more; fewer than
  // 2500 of the 5000 may be waiting.
  EXPECT_LT(watch.backlog(), kAlerts / 2);

  std::uint64_t rows = 0;
  // Ends when all rows have come or after a minute, so a stalled replay fails the count below and
  // does not hang.
  for (const auto deadline = steady_clock::now() + 60s;
       rows < kAlerts && steady_clock::now() < deadline;) {
    // Emptying the channel is what lets the replay go on. Events of other kinds are taken as well
    // but not counted.
    while (auto event = events_rx.try_receive()) {
      if (std::holds_alternative<ConsumerEvent::Row>(event->kind)) ++rows;
    }
    io.restart();  // in case it ran out of work: the replay may wait on nothing but the signal
    io.run_for(2ms);
  }
  EXPECT_EQ(rows, kAlerts);
  // The replay may stay alive after its last alert, so it is told to stop and gets up to five
  // seconds to finish.
  stop_tx.set();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestrune_core::replay
