// The built program against the two-node cluster of scripts/start-cluster, given both nodes'
// URLs: it consumes through node 1; node 1 goes down (its broker application stopped, or its
// server killed); the footer says disconnected, then live again through node 2, the queue is
// declared again there and every alert published through node 2 is shown. Node 1 coming back
// changes nothing. Each test prints the failover time it measured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../e2e/pty_process.hpp"
#include "cluster_support.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cluster_test::ClusterVhost;

constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr const char* kQueue = "quorvel.alerts.evaluated.kestrune-terminal";
constexpr const char* kLive = "(standard) - q ";
constexpr const char* kDisconnected = "\x1b[91mdisconnected\x1b[0m\x1b[2m - q ";

class ClusterFailover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_test::script("start"); }

  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-cluster-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "kestrune.toml")
        << "[agent]\n[rabbitmq]\nurl = [\"" << vhost_.url(1) << "\", \"" << vhost_.url(2)
        << "\"]\n[display]\nupdate_interval_ms = 50\ndisplay_lines = 4\naudio_alerts = false\n";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    cluster_test::script("start");  // node 1 back, whatever the test left
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.cwd = dir_.string();
    return options;
  }

  // Waits until `node` lists the program's queue with one consumer, owned by `owner` (1 or 2).
  bool wait_until_consuming(int node, int owner) const {
    const std::string expected = fmt::format("{}\t1\t<kn{}@localhost.", kQueue, owner);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      try {
        if (vhost_.queues(node).find(expected) != std::string::npos) return true;
      } catch (const std::exception&) {
      }
      ::usleep(200'000);
    }
    return false;
  }

  void publish_through(int node, int count, int seed) const {
    broker_test::shell(
        fmt::format("{} amqp --url '{}' --exchange '{}' --count {} --rate 0 --seed {} -q",
                    KESTRUNE_FEED_BINARY, vhost_.url(node), kExchange, count, seed));
  }

  // Node 1 goes down by `stop`; the program must show the loss, come back through node 2, show
  // every alert published there, and stay put when `restart` brings node 1 back.
  void fail_over(const std::string& stop, const std::string& restart) {
    PtyProcess p(KESTRUNE_BINARY, options());
    ASSERT_TRUE(p.wait_for(fmt::format("0 alerts {}", kLive), 30s)) << p.output();
    ASSERT_TRUE(wait_until_consuming(1, 1)) << p.output();

    const std::size_t before = p.output().size();
    const auto stopped_at = Clock::now();
    cluster_test::script(stop);
    ASSERT_TRUE(p.wait_for(kDisconnected, 30s, before)) << p.output().substr(before);
    const std::size_t lost = p.output().find(kDisconnected, before);
    ASSERT_TRUE(p.wait_for(fmt::format("0 alerts {}", kLive), 30s, lost))
        << p.output().substr(lost);
    const auto live_at = Clock::now();
    const auto failover =
        std::chrono::duration_cast<std::chrono::milliseconds>(live_at - stopped_at);
    std::printf("failover after '%s': %lld ms from the stop to the live footer\n", stop.c_str(),
                static_cast<long long>(failover.count()));
    RecordProperty("failover_ms", std::to_string(failover.count()));
    EXPECT_LT(failover, 15s) << "live again within 15 s";

    // The queue lives on node 2 now, declared again there.
    ASSERT_TRUE(wait_until_consuming(2, 2)) << vhost_.queues(2);
    publish_through(2, 20, 11);
    ASSERT_TRUE(p.wait_for(fmt::format("20 alerts {}", kLive), 30s, lost))
        << p.output().substr(lost);

    // Node 1 back: nothing changes for the program.
    cluster_test::script(restart);
    const std::size_t back = p.output().size();
    publish_through(2, 5, 12);
    ASSERT_TRUE(p.wait_for(fmt::format("25 alerts {}", kLive), 30s, back))
        << p.output().substr(back);
    EXPECT_EQ(p.output().find("disconnected", back), std::string::npos) << p.output().substr(back);
    EXPECT_TRUE(wait_until_consuming(1, 2)) << vhost_.queues(1);

    p.send("q");
    EXPECT_EQ(p.wait_exit(15s), 0) << p.output();
  }

  std::filesystem::path dir_;
  ClusterVhost vhost_;
};

TEST_F(ClusterFailover, NodeStoppedByStopApp) {
  fail_over("ctl 1 -q stop_app", "ctl 1 -q start_app");
}

TEST_F(ClusterFailover, NodeKilled) {
  fail_over("kill 1", "start-node 1");
}

}  // namespace
}  // namespace kestrune_test
