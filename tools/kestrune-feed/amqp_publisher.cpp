// kestrune-feed amqp: publishes evaluated alerts to a fanout exchange with rabbitmq-c.
//
// A plain blocking publisher on the main thread: one connection, one channel, publisher
// confirms so that "published" means the broker has taken the message. Ctrl+C is caught by an
// Asio signal_set on a small thread of its own, which only raises a flag and wakes the pacing
// wait; the main thread then settles the outstanding confirms and closes the connection.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "feed_documents.hpp"
#include "feed_options.hpp"
#include "feed_report.hpp"
#include "rabbitmq/amqp_error.hpp"
#include "result.hpp"
#include "url_mask.hpp"

namespace kestrune_feed {
namespace {

using quorvel_common::Err;
using quorvel_common::Result;
using quorvel_common::Status;
using quorvel_common::Unit;
using quorvel_common::rabbitmq::describe_reply;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr amqp_channel_t channel = 1;
// Publishing runs ahead of the broker's confirms by at most this many messages.
constexpr std::uint64_t confirm_window = 2000;
// How long the end of a run waits for the last confirms.
constexpr auto final_confirm_wait = 10s;

std::string bytes_text(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string reply_text(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "the broker sent no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return describe_reply(m->reply_code, bytes_text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return describe_reply(m->reply_code, bytes_text(m->reply_text));
      }
      return fmt::format("unexpected method 0x{:08x} from the broker", r.reply.id);
  }
  return "unknown reply";
}

// Ctrl+C and SIGTERM, seen from the publishing thread: a flag and a wait it interrupts.
class StopRequest {
 public:
  StopRequest() : signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([this](boost::system::error_code ec, int signal) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        why_ = signal == SIGINT ? "interrupted" : "terminated";
      }
      changed_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StopRequest() {
    io_.stop();
    thread_.join();
  }

  bool requested() {
    std::lock_guard lock(mutex_);
    return !why_.empty();
  }
  std::string why() {
    std::lock_guard lock(mutex_);
    return why_;
  }
  /// Sleeps until `deadline`; false when a stop was requested first.
  bool sleep_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, deadline, [this] { return !why_.empty(); });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string why_;
};

// One AMQP connection with one channel in confirm mode.
class Publisher {
 public:
  Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
  }

  Status<std::string> connect(const std::string& url);
  Status<std::string> declare_fanout(const std::string& exchange);
  Status<std::string> publish(const std::string& exchange, const std::string& body);
  /// Takes the confirms the broker has sent, waiting up to `wait` for the first of them.
  Status<std::string> take_confirms(std::chrono::milliseconds wait);
  void close();

  std::uint64_t published() const { return published_; }
  std::uint64_t settled() const { return settled_; }
  std::uint64_t confirmed() const { return confirmed_; }
  std::uint64_t rejected() const { return rejected_; }

 private:
  Status<std::string> check(const char* what);
  void settle(std::uint64_t tag, bool multiple, bool ack);

  amqp_connection_state_t conn_ = nullptr;
  bool channel_open_ = false;
  std::uint64_t published_ = 0;
  std::uint64_t settled_ = 0;  // highest delivery tag confirmed or refused
  std::uint64_t confirmed_ = 0;
  std::uint64_t rejected_ = 0;
};

Status<std::string> Publisher::check(const char* what) {
  const auto reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return Unit{};
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    channel_open_ = false;
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  }
  return Err{fmt::format("{}: {}", what, reply_text(reply))};
}

Status<std::string> Publisher::connect(const std::string& url) {
  std::string buffer = url;  // amqp_parse_url cuts the text it reads into pieces
  amqp_connection_info info{};
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK)
    return Err{
        std::string("the broker URL is not of the form amqp://user:password@host:port/vhost "
                    "(or amqps://)")};

  conn_ = amqp_new_connection();
  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(conn_);
    if (socket != nullptr) {
      // The system's trust store (SSL_CERT_FILE is honoured), the peer and its name checked.
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
    }
  } else {
    socket = amqp_tcp_socket_new(conn_);
  }
  if (socket == nullptr) return Err{std::string("cannot create a socket")};

  timeval timeout{10, 0};
  errno = 0;
  if (const int status = amqp_socket_open_noblock(socket, info.host, info.port, &timeout);
      status != AMQP_STATUS_OK) {
    const int cause = errno;  // the library's text is generic; the system's says what happened
    return Err{fmt::format("cannot reach the broker at {}:{}: {}{}", info.host, info.port,
                           amqp_error_string2(status),
                           cause != 0 ? fmt::format(" ({})", std::strerror(cause)) : "")};
  }
  const auto login = amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL)
    return Err{fmt::format("the broker refused the login: {}", reply_text(login))};
  amqp_channel_open(conn_, channel);
  if (auto s = check("cannot open a channel"); !s) return s;
  channel_open_ = true;
  amqp_confirm_select(conn_, channel);
  return check("cannot switch the channel to publisher confirms");
}

Status<std::string> Publisher::declare_fanout(const std::string& exchange) {
  // The same declaration the program's consumers make, so either side may create it first.
  amqp_exchange_declare(conn_, channel, amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes("fanout"), /*passive=*/0, /*durable=*/1,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return check(
      fmt::format("cannot declare the exchange '{}' as a durable fanout", exchange).c_str());
}

Status<std::string> Publisher::publish(const std::string& exchange, const std::string& body) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  const amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  const int status = amqp_basic_publish(conn_, channel, amqp_cstring_bytes(exchange.c_str()),
                                        amqp_empty_bytes, 0, 0, &props, payload);
  if (status != AMQP_STATUS_OK)
    return Err{fmt::format("publishing failed: {}", amqp_error_string2(status))};
  ++published_;
  return Unit{};
}

void Publisher::settle(std::uint64_t tag, bool multiple, bool ack) {
  if (tag <= settled_ && multiple) return;
  const std::uint64_t n = multiple ? tag - settled_ : 1;
  (ack ? confirmed_ : rejected_) += n;
  settled_ = std::max(settled_, tag);
}

Status<std::string> Publisher::take_confirms(std::chrono::milliseconds wait) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  timeval first{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  timeval none{0, 0};
  const timeval* tv = &first;
  for (;;) {
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame_noblock(conn_, &frame, tv);
    if (status == AMQP_STATUS_TIMEOUT) return Unit{};
    if (status != AMQP_STATUS_OK)
      return Err{fmt::format("lost the broker connection: {}", amqp_error_string2(status))};
    tv = &none;  // after the first frame, take only what has already arrived
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const auto& method = frame.payload.method;
    switch (method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        settle(ack->delivery_tag, ack->multiple != 0, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
        settle(nack->delivery_tag, nack->multiple != 0, false);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
        channel_open_ = false;
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return Err{fmt::format("the broker closed the channel: {}",
                               describe_reply(m->reply_code, bytes_text(m->reply_text)))};
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
        return Err{fmt::format("the broker closed the connection: {}",
                               describe_reply(m->reply_code, bytes_text(m->reply_text)))};
      }
      default:
        break;  // connection.blocked and the like: nothing to do for a publisher
    }
  }
}

void Publisher::close() {
  if (conn_ == nullptr) return;
  if (channel_open_) amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace

int run_amqp_publisher(const AmqpOptions& options) {
  const auto& stream = options.stream;
  StopRequest stop;
  Publisher publisher;
  const auto where = quorvel_common::mask_password(options.url);
  if (auto s = publisher.connect(options.url); !s) {
    say(fmt::format("{}: {}", where, s.error()));
    return 1;
  }
  if (auto s = publisher.declare_fanout(options.exchange); !s) {
    say(s.error());
    publisher.close();
    return 1;
  }
  say(fmt::format("publishing to exchange '{}' at {}", options.exchange, where));

  FeedCounters counters;
  ProgressMeter meter(FeedMode::amqp, stream.quiet);
  Status<std::string> outcome = Unit{};
  const auto period = stream.rate > 0 ? std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(1.0 / stream.rate))
                                      : SteadyClock::duration::zero();
  auto due = SteadyClock::now();
  for (std::uint64_t i = 0; stream.count == 0 || i < stream.count; ++i) {
    if (stream.rate > 0 && !stop.sleep_until(due)) break;
    if (stop.requested()) break;

    const auto scenario = make_scenario(stream.seed, i, wall_now());
    const bool malformed = options.malformed_every > 0 && (i + 1) % options.malformed_every == 0;
    const auto body = malformed ? malformed_body(scenario, static_cast<int>(counters.malformed))
                                : boost::json::serialize(evaluated_alert(scenario));
    if (outcome = publisher.publish(options.exchange, body); !outcome) break;
    ++(malformed ? counters.malformed : counters.alerts);

    // Keep the confirms flowing (when paced, after every message; flat out, every 64), and
    // block only when too far ahead of them.
    const bool full = publisher.published() - publisher.settled() >= confirm_window;
    if (full || stream.rate > 0 || i % 64 == 0) {
      if (outcome = publisher.take_confirms(full ? 1000ms : 0ms); !outcome) break;
    }
    counters.confirmed = publisher.confirmed();
    meter.tick(counters, SteadyClock::now());

    due += period;
    const auto now = SteadyClock::now();
    if (now - due > 1s) due = now;  // after a stall, go on at the rate instead of bursting
  }
  if (stop.requested()) say(fmt::format("stopping ({})", stop.why()));

  // Wait for the broker to confirm what was published.
  const auto give_up = SteadyClock::now() + final_confirm_wait;
  while (outcome && publisher.settled() < publisher.published() && SteadyClock::now() < give_up) {
    outcome = publisher.take_confirms(100ms);
  }
  counters.confirmed = publisher.confirmed();
  counters.rejected = publisher.rejected();
  publisher.close();

  if (!outcome) say(outcome.error());
  say(summary_text(FeedMode::amqp, counters));
  const auto unsettled = publisher.published() - publisher.settled();
  if (outcome && unsettled > 0)
    say(fmt::format("{} messages were never confirmed by the broker", unsettled));
  return outcome && unsettled == 0 && counters.rejected == 0 ? 0 : 1;
}

}  // namespace kestrune_feed
