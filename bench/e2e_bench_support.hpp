// What the end-to-end benchmarks share: kestrune in a pseudo-terminal, reading a process's memory
// and CPU time from /proc, a blocking broker connection, waiting until kestrune consumes its
// queue, and a publisher of prepared message bodies that keeps the time each message was handed
// to its socket.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/e2e/pty_process.hpp"

namespace e2e_bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kExchange = "quorvel.alerts.evaluated";
inline constexpr amqp_channel_t kChannel = 1;
/// The queue kestrune picks first (the default consumer name "kestrune-terminal").
inline constexpr const char* kKestruneQueue = "quorvel.alerts.evaluated.kestrune-terminal";

/// Peak resident memory of `pid` in KiB (VmHWM), 0 when it cannot be read.
inline std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

/// User plus system CPU time `pid` has used so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it follow its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/PID/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Field 3 (state) comes first; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stod(field);
    if (number == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The value at fraction `q` (0..1) of `sorted` (nearest rank), 0 for an empty list.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

// Finds price stamps ("$" digits "." two digits, then the space that ends the price cell) in
// terminal output read in pieces; a stamp cut by the end of a piece is completed by the next.
// Other dollar amounts on screen end otherwise ("$1.2B", "$15M"), and stamped alerts carry no
// news headline that might quote a price.
/// Feed stamps are read back with `stamp_index` (the feed's own), passed in so that this header
/// needs nothing of the feed.
class StampScanner {
 public:
  explicit StampScanner(std::optional<std::uint64_t> (*stamp_index)(std::uint64_t))
      : stamp_index_(stamp_index) {}

  template <class OnStamp>
  void feed(std::string_view bytes, OnStamp on_stamp) {
    carry_.append(bytes);
    const std::string_view text = carry_;
    std::size_t keep_from = text.size();
    for (std::size_t at = text.find('$'); at != std::string_view::npos;
         at = text.find('$', at + 1)) {
      std::size_t i = at + 1;
      while (i < text.size() && is_digit(text[i])) ++i;
      const std::size_t whole = i - at - 1;
      if (i + 3 >= text.size()) {  // cannot tell yet
        if (whole <= 8) keep_from = at;
        break;
      }
      if (whole == 0 || whole > 8 || text[i] != '.' || !is_digit(text[i + 1]) ||
          !is_digit(text[i + 2]) || text[i + 3] != ' ')
        continue;
      std::uint64_t whole_part = 0;
      std::from_chars(text.data() + at + 1, text.data() + i, whole_part);
      const auto cents = whole_part * 100 + static_cast<std::uint64_t>(text[i + 1] - '0') * 10 +
                         static_cast<std::uint64_t>(text[i + 2] - '0');
      if (const auto index = stamp_index_(cents)) on_stamp(*index);
    }
    carry_.erase(0, keep_from);
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::optional<std::uint64_t> (*stamp_index_)(std::uint64_t);
  std::string carry_;
};

/// kestrune in a pseudo-terminal with `config` as its kestrune.toml, in a directory of its own
/// that goes with it, with `args` on its command line and a terminal of `rows` rows. The caller
/// reads the terminal (`pty`).
class Kestrune {
 public:
  explicit Kestrune(const std::string& config,
                    std::vector<std::pair<std::string, std::string>> env = {},
                    std::vector<std::string> args = {}, unsigned short rows = 40) {
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a working directory");
    dir_ = tmpl;
    std::ofstream(dir_ / "kestrune.toml") << config;
    kestrune_test::ProcessOptions options;
    options.unset_env = {"QUORVEL_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"};
    options.set_env = std::move(env);
    options.cwd = dir_.string();
    options.args = std::move(args);
    options.rows = rows;
    program_.emplace(KESTRUNE_BINARY, options);
  }
  ~Kestrune() {
    program_.reset();
    std::filesystem::remove_all(dir_);
  }
  Kestrune(const Kestrune&) = delete;
  Kestrune& operator=(const Kestrune&) = delete;

  kestrune_test::PtyProcess& pty() { return *program_; }
  /// The directory kestrune runs in.
  const std::filesystem::path& dir() const { return dir_; }

  /// Peak resident memory in KiB, read before `q`; throws unless kestrune then exits with
  /// status 0 within 30 s (its terminal is read meanwhile).
  std::uint64_t quit() {
    const auto peak = peak_resident_kib(program_->pid());
    program_->clear_output();
    program_->send("q");
    if (program_->wait_exit(std::chrono::seconds(30)) != 0) {
      throw std::runtime_error("kestrune did not quit cleanly");
    }
    return peak;
  }

 private:
  std::filesystem::path dir_;
  std::optional<kestrune_test::PtyProcess> program_;
};

/// A blocking rabbitmq-c connection to a vhost of the local broker (guest/guest) with one
/// channel; throws on any failure.
class Amqp {
 public:
  explicit Amqp(const std::string& vhost) : state_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, "localhost", 5672) != AMQP_STATUS_OK) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("cannot reach the broker");
    }
    const auto login = amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("login failed");
    }
    amqp_channel_open(state_, kChannel);
    if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) {
      amqp_destroy_connection(state_);
      throw std::runtime_error("channel.open failed");
    }
  }
  ~Amqp() {
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  amqp_connection_state_t state() const { return state_; }

  /// Ready messages and consumers of `queue` (passive queue.declare).
  std::pair<std::uint32_t, std::uint32_t> queue_counts(const std::string& queue) {
    auto* ok = amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                  amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.declare " + queue);
    return {ok->message_count, ok->consumer_count};
  }

  /// Drops every ready message of `queue`.
  void purge(const std::string& queue) {
    amqp_queue_purge(state_, kChannel, amqp_cstring_bytes(queue.c_str()));
    check(amqp_get_rpc_reply(state_), "queue.purge " + queue);
  }

  /// A queue like the program's own: 5 s message TTL, dead-lettered to `queue`.dlq (60 s TTL),
  /// bound to the alert exchange.
  void declare_consumer_queue(const std::string& queue) {
    const std::string dlq = queue + ".dlq";
    amqp_table_entry_t dlq_args[] = {entry("x-message-ttl", 60000)};
    amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(dlq.c_str()), 0, 0, 0, 0,
                       amqp_table_t{1, dlq_args});
    check(amqp_get_rpc_reply(state_), "queue.declare " + dlq);
    amqp_table_entry_t args[] = {entry("x-dead-letter-exchange", ""),
                                 entry("x-dead-letter-routing-key", dlq.c_str()),
                                 entry("x-message-ttl", 5000)};
    amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0,
                       amqp_table_t{3, args});
    check(amqp_get_rpc_reply(state_), "queue.declare " + queue);
    declare_exchange();
    amqp_queue_bind(state_, kChannel, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(kExchange), amqp_empty_bytes, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.bind");
  }

  /// The alert exchange, declared as the program declares it.
  void declare_exchange() {
    amqp_exchange_declare(state_, kChannel, amqp_cstring_bytes(kExchange),
                          amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "exchange.declare");
  }

  /// Takes every message of `queue` (basic.get, no acknowledgement) and returns the bodies.
  std::vector<std::string> take_all(const std::string& queue) {
    std::vector<std::string> bodies;
    for (;;) {
      amqp_maybe_release_buffers(state_);
      const auto reply = amqp_basic_get(state_, kChannel, amqp_cstring_bytes(queue.c_str()), 1);
      check(reply, "basic.get " + queue);
      if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return bodies;  // get-empty
      amqp_message_t message;
      check(amqp_read_message(state_, kChannel, &message, 0), "reading a message");
      bodies.emplace_back(static_cast<const char*>(message.body.bytes), message.body.len);
      amqp_destroy_message(&message);
    }
  }

  static amqp_table_entry_t entry(const char* key, std::int64_t value) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_I64;
    e.value.value.i64 = value;
    return e;
  }
  static amqp_table_entry_t entry(const char* key, const char* text) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = amqp_cstring_bytes(text);
    return e;
  }

  static void check(const amqp_rpc_reply_t& reply, const std::string& what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what + " failed");
  }

 private:
  amqp_connection_state_t state_;
};

/// Waits until `queue` of `vhost` has a consumer (kestrune, started by the caller, consumes it),
/// calling `pump` between checks, e.g. to read kestrune's terminal; yields the connection the
/// checks used. Throws after `limit`.
template <class Pump>
std::unique_ptr<Amqp> wait_until_consumed(const std::string& vhost, const std::string& queue,
                                          Pump pump,
                                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::unique_ptr<Amqp> amqp;
  for (const auto deadline = Clock::now() + limit;;) {
    pump();
    try {
      // A passive declare of a queue not there yet closes the channel: start afresh each time.
      if (!amqp) amqp = std::make_unique<Amqp>(vhost);
      if (amqp->queue_counts(queue).second >= 1) return amqp;
    } catch (const std::runtime_error&) {
      amqp.reset();
    }
    if (Clock::now() > deadline) throw std::runtime_error("kestrune never consumed");
  }
}

/// Publishes `count` messages to the alert exchange from `connections` connections, each on a
/// thread of its own, without publisher confirms (the socket write is the send; the broker's
/// flow control slows a publisher that outruns it). Message i is the prepared body
/// i % bodies.size(); connection c sends the messages c, c + connections, ... in order, message
/// i no earlier than `start + i / rate` (rate 0: at once), and keeps the moment message i was
/// handed to its socket in `sent_at()[i]`. A connection is done when the broker has answered a
/// synchronous method sent after its last message: the channel handles methods in order, so by
/// then every message of the connection has been routed to its queues.
class BrokerPublisher {
 public:
  BrokerPublisher(const std::string& vhost, const std::vector<std::string>& bodies,
                  std::size_t count, double rate, unsigned connections)
      : bodies_(bodies), sent_at_(count) {
    for (unsigned c = 0; c < connections; ++c) amqp_.push_back(std::make_unique<Amqp>(vhost));
    amqp_.front()->declare_exchange();
    start_ = Clock::now();
    for (unsigned c = 0; c < connections; ++c) {
      threads_.emplace_back([this, c, connections, rate] { publish(c, connections, rate); });
    }
  }
  ~BrokerPublisher() { join(); }
  BrokerPublisher(const BrokerPublisher&) = delete;
  BrokerPublisher& operator=(const BrokerPublisher&) = delete;

  /// Waits for every thread; throws when one of them failed.
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    if (failed_) throw std::runtime_error("publishing failed");
  }
  bool done() const { return finished_ == threads_.size(); }
  Clock::time_point start() const { return start_; }
  /// When each body was handed to the socket (valid after join()).
  const std::vector<Clock::time_point>& sent_at() const { return sent_at_; }
  /// From the start until the broker had taken every message (after join()).
  double seconds() const { return std::chrono::duration<double>(taken_ - start_).count(); }

 private:
  void publish(unsigned first, unsigned step, double rate) {
    amqp_connection_state_t state = amqp_[first]->state();
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
    for (std::size_t i = first; i < sent_at_.size(); i += step) {
      if (rate > 0) {
        std::this_thread::sleep_until(
            start_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(i) / rate)));
      }
      const auto& body = bodies_[i % bodies_.size()];
      sent_at_[i] = Clock::now();
      if (amqp_basic_publish(state, kChannel, amqp_cstring_bytes(kExchange), amqp_empty_bytes, 0, 0,
                             &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())}) !=
          AMQP_STATUS_OK) {
        failed_ = true;
        break;
      }
    }
    try {
      amqp_[first]->declare_exchange();
    } catch (const std::runtime_error&) {
      failed_ = true;
    }
    {
      std::lock_guard lock(mutex_);
      taken_ = std::max(taken_, Clock::now());
    }
    ++finished_;
  }

  const std::vector<std::string>& bodies_;
  std::vector<Clock::time_point> sent_at_;
  std::vector<std::unique_ptr<Amqp>> amqp_;
  std::vector<std::thread> threads_;
  Clock::time_point start_;
  std::mutex mutex_;
  Clock::time_point taken_;  // guarded by mutex_
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> finished_{0};
};

}  // namespace e2e_bench
