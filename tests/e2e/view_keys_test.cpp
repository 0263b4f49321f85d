// The built program in a terminal, fed by a WebSocket server of the test's own: the keys that
// pause, scroll, filter, resize and explain the alert area, as the screen shows them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../integration/ws_test_server.hpp"
#include "pty_process.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Cursor home, then erase the whole screen. run_step() looks for this pair to tell a full redraw
// from the ordinary one, which moves the cursor up over the old area.
constexpr std::string_view CLEAR = "\x1b[H\x1b[2J";

// Rows differ only in symbol and tier, so the tests can tell them apart by symbol alone; the
// timestamp is the same for all, and "newest" means sent last.
std::string alert(std::string_view symbol, char tier) {
  // Doubled braces are literal ones to fmt, so the closing run of four ends the data object and
  // the message around it.
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2024-03-05T14:30:00Z","symbol":"{}",)"
      R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",)"
      R"("price":3.5,"move_amount":0.1,"move_percent":2.9,"volume":1000,"volume_display":"1K",)"
      R"("volume_ratio":1.5,"tier":"{}","tier_display":"{}","details":"d","recommendation":)"
      R"("CAUTION","confidence_score":0.5,"reasoning":[]}}}})",
      symbol, tier, tier);
}

// The alerts every session starts with, oldest first.
const std::vector<std::string> FIRST_ROWS = {alert("ALFA", 'A'), alert("BRVO", 'B'),
                                             alert("CHRL", 'C'), alert("DLTA", 'A'),
                                             alert("ECHO", 'B'), alert("FXTR", 'C')};

// Sends the client whatever the test queues, while reading what the client sends (so its Close
// frame is answered).
class RowFeed {
 public:
  // The lock covers only the push, so a test can add rows while a session is taking them out. Rows
  // queued before a client connects wait here until one does.
  void queue(std::string document) {
    std::lock_guard lock(mutex_);
    documents_.push_back(std::move(document));
  }

  // The `||` ends the session when either side finishes and cancels the other. write_queued() has
  // no return of its own, so it is read_all() seeing the close that stops it. The script captures
  // `this`, so the feed must outlive the server that runs it.
  TestServer::Script script() {
    return [this](ServerSession& session) -> net::awaitable<void> {
      co_await (read_all(session) || write_queued(session));
    };
  }

 private:
  // What the client sends is dropped; only the end of the connection matters, whether by a close
  // or a failure.
  static net::awaitable<void> read_all(ServerSession& session) {
    for (;;) {
      const Received received = co_await session.read();
      if (received.kind == Received::Kind::Closed || received.kind == Received::Kind::Failed) {
        co_return;
      }
    }
  }

  // Sends without a pause while documents are waiting and looks again every 5 ms once the queue is
  // empty. The timer wait is also where an idle session can be cancelled.
  net::awaitable<void> write_queued(ServerSession& session) {
    net::steady_timer poll(co_await net::this_coro::executor);
    for (;;) {
      if (auto document = next()) {
        co_await session.send_text(std::move(*document));
        continue;
      }
      poll.expires_after(5ms);
      co_await poll.async_wait(net::use_awaitable);
    }
  }

  // The document is moved out and the lock released on return, so the mutex is not held while the
  // coroutine is suspended in a send.
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (documents_.empty()) return std::nullopt;
    std::string document = std::move(documents_.front());
    documents_.pop_front();
    return document;
  }

  std::mutex mutex_;
  // One queue serves all connections: a document goes to the session that takes it and is not sent
  // again to a later one. That is why start() queues the first rows anew.
  std::deque<std::string> documents_;
};

// The last whole frame in `screen` after byte `from`: from its cursor-up to the end of its
// bottom line. Empty when there is none yet.
std::string last_frame(const std::string& screen, std::size_t from) {
  // Searching backwards from the last bottom corner skips a frame that is still being written,
  // since its corner has not arrived yet.
  const auto end = screen.rfind("┘");
  if (end == std::string::npos || end < from) return {};
  // A frame opens with the cursor-up followed by a blanked line, so the nearest such line before
  // the corner marks its top.
  const auto blank = screen.rfind("\r\x1b[K\n", end);
  if (blank == std::string::npos || blank < from) return {};
  // The escape sequence just before the blanked line is the cursor-up. It must lie at or after
  // `from` too: with `from` 100 and a cursor-up at 98, the frame began before the keys were sent
  // and does not count.
  const auto up = screen.rfind("\x1b[", blank);
  if (up == std::string::npos || up < from) return {};
  // The corner takes several bytes in UTF-8, so its full size is added to keep the character
  // whole.
  return screen.substr(up, end + std::string_view("┘").size() - up);
}

// One step of a session: feed rows and type keys, then the frame drawn last must show
// `footer` (or another text of its bottom line), the area height `area`, and the texts of
// `present` but none of `absent`.
struct Step {
  // May be empty, for a step that only feeds rows.
  std::string keys;
  std::string footer;
  std::vector<std::string> present{};
  std::vector<std::string> absent{};
  // Standard mode takes two lines a slot and four more: 3 slots give 10, 4 give 12, 2 give 8.
  // Compact mode takes one line a slot, so 3 slots give 7.
  std::size_t area = 10;            // lines: 3 slots in standard mode and the box
  bool afresh = false;              // the screen is cleared and drawn anew first
  std::vector<std::string> rows{};  // sent before the keys
};

class ViewKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/kestrune-view-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // program starts. The 50 ms interval brings new frames even when no key is pressed, and tier C
    // as the minimum lets all the first rows in.
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[connection]\n"
        << fmt::format("websocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n", server_.port())
        << "[display]\nupdate_interval_ms = 50\naudio_alerts = false\ndisplay_lines = 3\n"
        << "display_mode = \"standard\"\nmin_tier = \"C\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessOptions options() const {
    ProcessOptions options;
    // Variables inherited from the shell running the tests are removed, so that they cannot change
    // the outcome.
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "NO_COLOR"};
    options.set_env = {{"API_KEY", "k"}};
    options.cwd = dir_.string();
    return options;
  }

  // Starts the program, which connects to the server anew, and waits until it shows the first
  // rows.
  std::unique_ptr<PtyProcess> start() {
    for (const auto& row : FIRST_ROWS) feed_.queue(row);
    auto p = std::make_unique<PtyProcess>(KESTRUNE_BINARY, options());
    // " - q " right after the count means neither a pause nor a filter is shown. All six rows have
    // then left the queue, so none can spill into the next session. This is EXPECT because ASSERT
    // needs a function returning void.
    EXPECT_TRUE(p->wait_for("6 alerts (standard) - q ", 15s)) << p->output();
    return p;
  }

  void run_step(PtyProcess& p, const Step& step, const std::string& label) {
    // Taken before anything is sent, so a frame already read cannot satisfy the step.
    std::size_t mark = p.output().size();
    for (const auto& row : step.rows) feed_.queue(row);
    p.send(step.keys);
    if (step.afresh) {
      ASSERT_TRUE(p.wait_for(CLEAR, 10s, mark)) << label;
      // Only frames after the latest clear count, which leaves out those drawn with the old
      // height.
      mark = p.output().rfind(CLEAR);
    }
    const auto shows_all = [&](const std::string& frame) {
      // The number in the cursor-up is the area's height, and the "A" after it makes the match
      // exact.
      if (!frame.starts_with(fmt::format("\x1b[{}A", step.area))) return false;
      if (frame.find(step.footer) == std::string::npos) return false;
      for (const auto& text : step.present) {
        if (frame.find(text) == std::string::npos) return false;
      }
      for (const auto& text : step.absent) {
        if (frame.find(text) != std::string::npos) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Frames drawn before the program has handled the keys may still arrive, so a mismatch means
    // reading on until the deadline. A failed ASSERT leaves only this step, not the test.
    while (!shows_all(last_frame(p.output(), mark))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << label << ": the last frame is\n"
                                                            << last_frame(p.output(), mark);
      p.read_available(100ms);
    }
  }

  std::filesystem::path dir_;
  RowFeed feed_;
  // Declared after feed_ because its script points into it: members are built in this order and
  // destroyed in reverse, so the server goes first. It is also listening by the time SetUp() asks
  // for the port.
  TestServer server_{feed_.script()};
};

TEST_F(ViewKeys, EachKeyShowsItsViewAndQStillQuits) {
  const std::string rows6 = "6 alerts (standard)";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Steps build on the state the one before left. Positions count from the newest row: paused at
  // 1-3 of 6, two arrivals make the same rows 3-5 of 8. Page Down from 2-4 stops at 4-6, the last
  // three. Home goes to the oldest rows, and End returns to the newest and resumes. The count in
  // the footer stays at 6 under a filter, as it covers the rows held and not those shown.
  const std::vector<Case> cases = {
      {"space pauses, counts what arrives, and resumes",
       {{" ", rows6 + " - paused +0 - 1-3 of 6 - q ", {"FXTR", "ECHO", "DLTA"}, {"CHRL"}},
        {"",
         "8 alerts (standard) - paused +2 - 3-5 of 8 - q ",
         {"FXTR", "ECHO", "DLTA"},
         {"GOLF", "HTEL"},
         10,
         false,
         {alert("GOLF", 'A'), alert("HTEL", 'B')}},
        {" ", "8 alerts (standard) - q ", {"HTEL", "GOLF", "FXTR"}, {"paused"}}}},
      {"arrows select and scroll when the selection leaves the area; pages, Home and End scroll",
       {{"\x1b[B", rows6 + " - paused +0 - 1-3 of 6 - q ", {"FXTR", "ECHO", "DLTA"}, {"CHRL"}},
        {"\x1b[B\x1b[B\x1b[B",
         rows6 + " - paused +0 - 2-4 of 6 - q ",
         {"ECHO", "DLTA", "CHRL"},
         {"FXTR"}},
        {"\x1b[6~", rows6 + " - paused +0 - 4-6 of 6 - q ", {"CHRL", "BRVO", "ALFA"}, {"DLTA"}},
        {"\x1b[A\x1b[A\x1b[A",
         rows6 + " - paused +0 - 3-5 of 6 - q ",
         {"DLTA", "CHRL", "BRVO"},
         {"ALFA"}},
        {"\x1b[5~", rows6 + " - paused +0 - 1-3 of 6 - q ", {"FXTR"}, {"CHRL"}},
        {"\x1b[H", rows6 + " - paused +0 - 4-6 of 6 - q ", {"ALFA"}, {"DLTA"}},
        {"\x1b[F", rows6 + " - q ", {"FXTR", "ECHO", "DLTA"}, {"paused"}}}},
      {"a, b and c filter by tier",
       {{"a", rows6 + " - tier A - q ", {"DLTA", "ALFA"}, {"ECHO", "BRVO", "FXTR"}},
        {"B", rows6 + " - tier A-B - q ", {"ECHO", "DLTA", "BRVO"}, {"FXTR", "ALFA"}},
        {"c", rows6 + " - q ", {"FXTR", "ECHO", "DLTA"}, {"tier"}}}},
      {"m switches the mode and draws afresh",
       {{"m", "6 alerts (compact) - q ", {"FXTR", "ECHO", "DLTA"}, {}, 7, true},
        {"M", rows6 + " - q ", {"FXTR"}, {}, 10, true}}},
      {"+ and - change the slots and draw afresh",
       {{"+", rows6 + " - q ", {"FXTR", "CHRL"}, {"BRVO"}, 12, true},
        {"--", rows6 + " - q ", {"FXTR", "ECHO"}, {"DLTA"}, 8, true}}},
      {"/ filters by symbol, Escape closes the prompt, an empty Enter clears",
       {{"/dlta", "symbol: dlta_", {"FXTR"}, {"alerts"}},
        {"\r", rows6 + " - symbol DLTA - q ", {"DLTA"}, {"FXTR", "ECHO"}},
        {"/x", "symbol: x_", {"DLTA"}, {"FXTR"}},
        {"\x1b", rows6 + " - symbol DLTA - q ", {"DLTA"}, {"FXTR", "symbol: "}},
        {"/\r", rows6 + " - q ", {"FXTR", "ECHO", "DLTA"}, {"symbol"}}}},
      {"? shows the help until the next key",
       {{"?", rows6 + " - q ", {"pause/resume", "symbol filter"}, {"FXTR"}},
        {"x", rows6 + " - q ", {"FXTR"}, {"pause/resume"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each case, so no pause, filter or mode carries over.
    auto p = start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      run_step(*p, c.steps[i], fmt::format("{}, step {}", c.name, i + 1));
    }
    // Each case ends with the prompt and the help closed, so this q is taken as the quit key.
    p->send("q");
    EXPECT_EQ(p->wait_exit(10s), 0) << p->output();
  }
}

// An open prompt takes q and Q as text, with their case kept, so the quit key cannot end the
// program there; Ctrl+C still does, with status 0.
TEST_F(ViewKeys, InThePromptQIsTypedAndCtrlCQuits) {
  auto p = start();
  run_step(*p, {"/q", "symbol: q_", {"FXTR"}, {}}, "q typed");
  run_step(*p, {"Q", "symbol: qQ_", {"FXTR"}, {}}, "Q typed");
  ASSERT_TRUE(p->running());
  p->send("\x03");
  EXPECT_EQ(p->wait_exit(10s), 0) << p->output();
  EXPECT_NE(p->output().find("Kestrune stopped"), std::string::npos);
}

}  // namespace
}  // namespace kestrune_test
