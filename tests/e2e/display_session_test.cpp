// The built program in a terminal against the built alert server: the display fits the
// terminal, follows its resizes, and its footer tells when the alert server is gone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../integration/feed_process.hpp"
#include "pty_process.hpp"
#include "screen_model.hpp"
#include "view/text_cells.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t COUNT = 3;
constexpr std::string_view CLEAR = "\x1b[H\x1b[2J";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::string rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

// `kestrune-feed ws` on a free port, and a working directory whose kestrune.toml points the
// program at it.
class DisplaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-display-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    start_feed(0);
    port_ = feed_->port();
    ASSERT_NE(port_, 0) << feed_->stderr_text();
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[connection]\n"
        << fmt::format("websocket_url = \"ws://127.0.0.1:{}/api/ws/alerts\"\n", port_)
        << "[display]\nupdate_interval_ms = 100\naudio_alerts = false\ndisplay_lines = 3\n"
        << "display_mode = \"standard\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void start_feed(unsigned short port) {
    feed_ = std::make_unique<FeedProcess>(std::vector<std::string>{
        "ws", "--port", std::to_string(port), "--seed", "5", "--rate", "50", "--count",
        std::to_string(COUNT), "--api-key", "k", "--quiet"});
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "NO_COLOR"};
    options.set_env = {{"API_KEY", "k"}};
    options.cwd = dir_.string();
    return options;
  }

  std::filesystem::path dir_;
  std::unique_ptr<FeedProcess> feed_;
  unsigned short port_ = 0;
};

// The screen from the last clear on: the header and the frames drawn after the resize.
std::string since_last_clear(const std::string& screen) {
  const auto at = screen.rfind(CLEAR);
  return at == std::string::npos ? std::string() : screen.substr(at);
}

// What a terminal of `rows` x `columns` shows after `output` up to the end of its last whole
// frame: the header from the top, each line at column 0, and below it one box `columns` wide
// (102 at most) whose every line has both borders. The rows' own texts come from the feed and
// are not compared.
void expect_whole_screen(const std::string& output, unsigned short rows, unsigned short columns,
                         const ::testing::Message& label) {
  const std::string frame_end = "┘\x1b[0m\n";
  const std::size_t end = output.rfind(frame_end);
  ASSERT_NE(end, std::string::npos) << label;
  ScreenModel model(rows, columns);
  model.feed(std::string_view(output).substr(0, end + frame_end.size()));
  const std::vector<std::string> shown = model.lines();

  std::vector<std::string> expected = {
      "Kestrune",
      "Monitoring: quorvel.alerts.evaluated",
      "",
      "Alert Types:",
      "  H HOD Break  L LOD Break  V Vol Accel  T Top Rev  B Bot Rev  S Squeeze  M μSqueeze",
      "",
      "Quality Tiers:",
      "  A High  B Medium  C Low",
      "",
      "Columns:",
      "  RS = Reverse Split Date (if recent)",
      "  NEWS = Breaking News Keywords",
      "",
      "",  // the area's blank first line
  };
  for (auto& line : expected) line = kestrune::cut_to_cells(line, columns);
  const std::size_t box = expected.size();
  const std::size_t box_lines = 3 * 2 + 3;  // top, column header, 3 rows of 2 lines, bottom
  expected.resize(box + box_lines);
  expected.emplace_back();  // the cursor's line below the area
  const std::size_t scrolled = expected.size() > rows ? expected.size() - rows : 0;
  ASSERT_EQ(shown.size(), rows) << label;

  const std::size_t width = std::min<std::size_t>(columns, 102);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t at = i + scrolled;
    const std::string& line = shown[i];
    const auto context = ::testing::Message(label) << ", line " << i << ": " << line;
    if (at < box || at >= box + box_lines) {
      EXPECT_EQ(line, at < expected.size() ? expected[at] : "") << context;
      continue;
    }
    EXPECT_EQ(kestrune::visible_cells(line), width) << context;
    const std::size_t in_box = at - box;
    const std::string_view left = in_box == 0 ? "┌─ ALERTS " : in_box == box_lines - 1 ? "└" : "│";
    const std::string_view right = in_box == 0 ? "┐" : in_box == box_lines - 1 ? "┘" : "│";
    EXPECT_TRUE(line.starts_with(left) && line.ends_with(right)) << context;
    if (in_box == 1) {
      EXPECT_TRUE(line.starts_with("│ (ALRT)      T SYMBOL")) << context;
    }
  }
}

TEST_F(DisplaySession, FollowsResizesWithOneIntactBoxEachTime) {
  const std::string footer = fmt::format(" - {} alerts (standard) - q ", COUNT);
  PtyProcess p(KESTRUNE_BINARY, options());  // 132 x 40
  ASSERT_TRUE(p.wait_for(footer, 15s)) << p.output();
  EXPECT_EQ(p.output().find(CLEAR), std::string::npos) << "no resize, no clear";
  EXPECT_NE(p.output().find("┌─ ALERTS " + rule(91) + "┐"), std::string::npos);

  struct Step {
    unsigned short columns;
    unsigned short rows;
    std::size_t top_rule;  // rule characters of the box top
    bool volume;           // VOLUME still in the column header
  };
  for (const Step step : {Step{80, 24, 69, true}, Step{60, 20, 49, true}, Step{45, 12, 34, false},
                          Step{140, 40, 91, true}}) {
    const auto label = ::testing::Message() << step.columns << "x" << step.rows;
    const std::size_t mark = p.output().size();
    p.resize(step.rows, step.columns);
    ASSERT_TRUE(p.wait_for(CLEAR, 10s, mark)) << label;
    const std::size_t cleared = p.output().rfind(CLEAR);
    // The redraw after the clear, and one timer frame after it.
    ASSERT_TRUE(p.wait_for(footer, 10s, cleared)) << label << p.output().substr(cleared);
    const std::size_t first = p.output().find(footer, cleared);
    ASSERT_TRUE(p.wait_for(footer, 10s, first + 1)) << label;

    const std::string screen = since_last_clear(p.output());
    EXPECT_EQ(screen.find(CLEAR, 1), std::string::npos) << label << ": one clear per change";
    for (const auto& line : lines_of(screen)) {
      EXPECT_LE(kestrune::visible_cells(line), step.columns) << label << ": " << line;
    }
    EXPECT_NE(screen.find("┌─ ALERTS " + rule(step.top_rule) + "┐"), std::string::npos)
        << label << screen;
    EXPECT_EQ(screen.find(" VOLUME ") != std::string::npos, step.volume) << label;
    EXPECT_NE(screen.find("Kestrune"), std::string::npos) << label << ": the header again";
    expect_whole_screen(screen, step.rows, step.columns, label);
  }

  // The same size again: no clear, no redraw beyond the timer's.
  const std::size_t mark = p.output().size();
  p.resize(40, 140);
  const std::size_t later = p.output().size();
  ASSERT_TRUE(p.wait_for(footer, 10s, later)) << "a timer frame after the signal";
  ASSERT_TRUE(p.wait_for(footer, 10s, p.output().find(footer, later) + 1));
  EXPECT_EQ(p.output().find(CLEAR, mark), std::string::npos);

  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
}

TEST_F(DisplaySession, FooterSaysDisconnectedWhileTheServerIsGone) {
  const std::string live = fmt::format(" - {} alerts (standard) - q ", COUNT);
  PtyProcess p(KESTRUNE_BINARY, options());
  ASSERT_TRUE(p.wait_for(live, 15s)) << p.output();

  feed_.reset();  // killed: the connection drops
  const std::size_t gone = p.output().size();
  ASSERT_TRUE(p.wait_for("\x1b[91mdisconnected\x1b[0m\x1b[2m - q ", 10s, gone))
      << p.output().substr(gone);

  start_feed(port_);  // the same port; the program retries every 5 seconds
  const std::size_t back = p.output().size();
  ASSERT_TRUE(p.wait_for(fmt::format(" - {} alerts (standard) - q ", 2 * COUNT), 20s, back))
      << p.output().substr(back);

  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
}

TEST_F(DisplaySession, NoColorLeavesColourCodesOut) {
  ProcessOptions plain = options();
  plain.unset_env.erase(std::ranges::find(plain.unset_env, "NO_COLOR"));
  plain.set_env.emplace_back("NO_COLOR", "1");
  PtyProcess p(KESTRUNE_BINARY, plain);
  const std::string footer = fmt::format(" - {} alerts (standard) - q ", COUNT);
  ASSERT_TRUE(p.wait_for(footer, 15s)) << p.output();
  p.send("q");
  EXPECT_EQ(p.wait_exit(10s), 0) << p.output();

  const std::string& screen = p.output();
  EXPECT_NE(screen.find("\x1b[1mKestrune\x1b[0m"), std::string::npos) << "bold stays";
  EXPECT_NE(screen.find("┌─ ALERTS "), std::string::npos);
  for (std::string_view colour : {"\x1b[3", "\x1b[9", "\x1b[4"}) {
    EXPECT_EQ(screen.find(colour), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace kestrune_test
