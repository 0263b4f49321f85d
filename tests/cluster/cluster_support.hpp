// The two-node test cluster of scripts/start-cluster, for the tests that move between nodes:
// rabbitmqctl against either node, node stops and restarts, and a virtual host of the test's
// own on the cluster.
#pragma once

#include <fmt/format.h>

#include <string>

#include "../integration/broker_vhost.hpp"

namespace cluster_test {

inline std::string script(const std::string& args) {
  return broker_test::shell(fmt::format("{}/scripts/start-cluster {}", KESTRUNE_SOURCE_DIR, args));
}

/// rabbitmqctl -q ARGS against node 1 or 2.
inline std::string ctl(int node, const std::string& args) {
  return script(fmt::format("ctl {} -q {}", node, args));
}

/// A virtual host of the test's own on the cluster, with full rights for guest.
class ClusterVhost {
 public:
  ClusterVhost() : name_(broker_test::unique_name("kestrune-cluster")) {
    ctl(1, fmt::format("add_vhost '{}'", name_));
    ctl(1, fmt::format("set_permissions -p '{}' guest '.*' '.*' '.*'", name_));
  }
  ~ClusterVhost() {
    for (int node : {1, 2}) {
      try {
        ctl(node, fmt::format("delete_vhost '{}'", name_));
        return;
      } catch (...) {
      }
    }
  }
  ClusterVhost(const ClusterVhost&) = delete;
  ClusterVhost& operator=(const ClusterVhost&) = delete;

  const std::string& name() const { return name_; }
  /// Node 1 or 2's AMQP URL for this vhost.
  std::string url(int node) const {
    return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", 5700 + node, name_);
  }
  /// "name\tconsumers\tpid" lines of the vhost's queues, as `node` sees them.
  std::string queues(int node) const {
    return ctl(node,
               fmt::format("list_queues -p '{}' --no-table-headers name consumers pid", name_));
  }

 private:
  std::string name_;
};

}  // namespace cluster_test
