// Terminals of one desk started at the same instant against one virtual host (a login script, a
// restored tmux layout). Each consumes exclusively, so two that pick the same free name cannot
// share it: the broker refuses the later one, which moves to the next name. Every terminal ends
// up with a queue of its own, named after the configured consumer name, and shows every alert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "../integration/broker_support.hpp"
#include "pty_process.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Terminals = std::vector<std::unique_ptr<PtyProcess>>;

constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr const char* kLive = "(standard) - q ";
constexpr int kTerminals = 6;

// Reads every terminal in turn (so none blocks on a full terminal) until each has shown `text`.
bool all_show(Terminals& terminals, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (auto& t : terminals) all = t->wait_for(text, 50ms) && all;
    if (all) return true;
    if (Clock::now() > deadline) return false;
  }
}

TEST(ManyTerminals, StartedTogetherEachGetsAQueueOfItsOwnAndEveryAlert) {
  broker_test::ScopedVhost vhost{"kestrune-many"};
  char tmpl[] = "/tmp/kestrune-many-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "kestrune.toml")
      << "[agent]\n[rabbitmq]\nurl = \"" << vhost.url()
      << "\"\nconsumer_name = \"desk-7\"\n"
         "[display]\nupdate_interval_ms = 100\ndisplay_lines = 4\naudio_alerts = false\n";
  ProcessOptions options;
  options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
  options.cwd = dir.string();

  Terminals terminals;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.push_back(std::make_unique<PtyProcess>(KESTRUNE_BINARY, options));
  }
  ASSERT_TRUE(all_show(terminals, fmt::format("0 alerts {}", kLive), 60s));

  // One consumer on each of six queues, named after the consumer name.
  std::set<std::string> expected;
  for (int i = 0; i < kTerminals; ++i) {
    expected.insert(fmt::format("{}.desk-7{}", kExchange, i == 0 ? "" : fmt::format("-{}", i)));
  }
  std::set<std::string> consumed;
  std::istringstream queues(vhost.list_queues("name consumers"));
  for (std::string name; queues >> name;) {
    int consumers = 0;
    queues >> consumers;
    if (name.ends_with(".dlq")) continue;
    EXPECT_EQ(consumers, 1) << name;
    consumed.insert(name);
  }
  EXPECT_EQ(consumed, expected);

  broker_test::shell(
      fmt::format("{} amqp --url '{}' --exchange '{}' --count 10 --rate 0 --seed 5 -q",
                  KESTRUNE_FEED_BINARY, vhost.url(), kExchange));
  EXPECT_TRUE(all_show(terminals, fmt::format("10 alerts {}", kLive), 30s));

  for (auto& t : terminals) t->send("q");
  for (auto& t : terminals) EXPECT_EQ(t->wait_exit(15s), 0) << t->output().substr(0, 2000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune_test
