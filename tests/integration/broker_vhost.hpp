// Broker fixtures that need no test framework, for the tests and the benchmarks alike: shell
// commands, rabbitmqctl, and `ScopedVhost`, a virtual host of its own (created with rabbitmqctl
// and deleted with everything in it afterwards) so a run never meets other users of the broker.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace broker_test {

/// Runs a shell command and returns its standard output; throws when it fails.
inline std::string shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), n);
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error(fmt::format("'{}' failed: {}", command, out));
  return out;
}

inline std::string rabbitmqctl(const std::string& args) {
  return shell("rabbitmqctl -q " + args);
}

/// A name no other test run uses: prefix, process id and a random part.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return fmt::format("{}-{}-{:x}-{}", prefix, ::getpid(), salt, counter++);
}

/// A virtual host that lives as long as this object, with full rights for guest.
class ScopedVhost {
 public:
  explicit ScopedVhost(const std::string& prefix = "kestrune-test") : name_(unique_name(prefix)) {
    rabbitmqctl(fmt::format("add_vhost '{}'", name_));
    rabbitmqctl(fmt::format("set_permissions -p '{}' guest '.*' '.*' '.*'", name_));
  }
  ~ScopedVhost() {
    try {
      rabbitmqctl(fmt::format("delete_vhost '{}'", name_));
    } catch (...) {
    }
  }
  ScopedVhost(const ScopedVhost&) = delete;
  ScopedVhost& operator=(const ScopedVhost&) = delete;

  const std::string& name() const { return name_; }
  /// The broker URI for this vhost, through `port` (the broker's own by default).
  std::string url(int port = 5672, const std::string& query = "") const {
    return fmt::format("amqp://guest:guest@localhost:{}/{}{}", port, name_,
                       query.empty() ? "" : "?" + query);
  }

  /// Lines of `rabbitmqctl list_queues -p vhost <columns>`, without headers.
  std::string list_queues(const std::string& columns) const {
    return rabbitmqctl(fmt::format("list_queues -p '{}' --no-table-headers {}", name_, columns));
  }
  std::string list_exchanges(const std::string& columns) const {
    return rabbitmqctl(fmt::format("list_exchanges -p '{}' --no-table-headers {}", name_, columns));
  }
  std::string list_bindings(const std::string& columns) const {
    return rabbitmqctl(fmt::format("list_bindings -p '{}' --no-table-headers {}", name_, columns));
  }
  /// Closes every connection to this vhost from the broker's side.
  void close_all_connections(const std::string& why = "test") const {
    rabbitmqctl(fmt::format("close_all_connections --vhost '{}' '{}'", name_, why));
  }
  /// The number of client connections to this vhost the broker has.
  int connection_count() const {
    const std::string out = rabbitmqctl(fmt::format("list_connections --no-table-headers vhost"));
    int count = 0;
    std::size_t pos = 0;
    while ((pos = out.find(name_, pos)) != std::string::npos) {
      ++count;
      pos += name_.size();
    }
    return count;
  }

 private:
  std::string name_;
};

}  // namespace broker_test
