// A link to the broker that goes silent without closing (a pulled cable, a frozen host): a proxy
// between the program and the broker stops forwarding in both directions and closes nothing. The
// missed heartbeats give the loss away: the footer says disconnected within 45 s, and with a
// second URL the program comes back through it and shows what is published afterwards. The URLs
// set no heartbeat: the program's own request is what finds the loss in time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../integration/broker_support.hpp"
#include "pty_process.hpp"

namespace kestrune_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kExchange = "quorvel.alerts.evaluated";
constexpr const char* kLive = "(standard) - q ";
constexpr const char* kDisconnected = "\x1b[91mdisconnected\x1b[0m\x1b[2m - q ";

TEST(SilentLink, IsDeclaredLostAndTheNextUrlTakesOver) {
  broker_test::ScopedVhost vhost{"kestrune-silent"};
  broker_test::TcpProxy proxy;
  char tmpl[] = "/tmp/kestrune-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "kestrune.toml")
      << "[agent]\n[rabbitmq]\nurl = [\"" << vhost.url(proxy.port()) << "\", \"" << vhost.url()
      << "\"]\n[display]\nupdate_interval_ms = 50\ndisplay_lines = 4\naudio_alerts = false\n";
  ProcessOptions options;
  options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
  options.cwd = dir.string();

  PtyProcess p(KESTRUNE_BINARY, options);
  ASSERT_TRUE(p.wait_for(fmt::format("0 alerts {}", kLive), 30s)) << p.output();
  ASSERT_GT(proxy.client_bytes(), 0u) << "connected through the proxy";

  proxy.freeze();
  const auto frozen_at = Clock::now();
  const std::size_t before = p.output().size();
  ASSERT_TRUE(p.wait_for(kDisconnected, 45s, before)) << p.output().substr(before);
  const auto noticed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - frozen_at);
  std::printf("silent link noticed after %lld s\n", static_cast<long long>(noticed.count()));
  const std::size_t lost = p.output().find(kDisconnected, before);
  ASSERT_TRUE(p.wait_for(fmt::format("0 alerts {}", kLive), 30s, lost)) << p.output().substr(lost);

  // Published once the broker has let go of the silent connection: its consumer would otherwise
  // take its share of the messages into the void.
  for (int i = 0; i < 300 && vhost.connection_count() != 1; ++i) ::usleep(200'000);
  ASSERT_EQ(vhost.connection_count(), 1);
  broker_test::shell(
      fmt::format("{} amqp --url '{}' --exchange '{}' --count 10 --rate 0 --seed 3 -q",
                  KESTRUNE_FEED_BINARY, vhost.url(), kExchange));
  EXPECT_TRUE(p.wait_for(fmt::format("10 alerts {}", kLive), 30s, lost)) << p.output().substr(lost);

  p.send("q");
  EXPECT_EQ(p.wait_exit(15s), 0) << p.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune_test
