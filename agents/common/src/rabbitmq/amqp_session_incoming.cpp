// What the broker sends on its own: deliveries, publisher confirms, consumer cancellations, and
// the closing of a channel or of the connection.
#include <amqp.h>
#include <amqp_framing.h>

#include <algorithm>
#include <utility>

#include "rabbitmq/amqp_bytes.hpp"
#include "rabbitmq/amqp_session.hpp"

namespace quorvel_common::rabbitmq::detail {

namespace {

// Incoming frames handled in one turn, before the connection thread looks at its other work.
constexpr int kFramesPerTurn = 64;

}  // namespace

void Session::on_broker_channel_close(std::uint16_t channel_id, std::uint16_t code,
                                      const std::string& text, AmqpMethod method) {
  amqp_channel_close_ok_t ok{};
  const int status = amqp_send_method(state_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  auto it = channels_.find(channel_id);
  if (it != channels_.end()) mark_channel_closed(it->second, channel_refusal(code, text, method));
  if (status != AMQP_STATUS_OK && is_connection_fatal(status)) {
    lose(client_failure("connection lost", status));
  } else if (state_ != nullptr) {
    amqp_maybe_release_buffers_on_channel(state_, channel_id);
  }
}

void Session::on_broker_connection_close(std::uint16_t code, const std::string& text,
                                         AmqpMethod method) {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  lose(connection_refusal(code, text, method));
}

void Session::on_broker_cancel(std::uint16_t channel_id, const std::string& tag, bool nowait) {
  if (!nowait) {
    amqp_basic_cancel_ok_t ok{};
    ok.consumer_tag = bytes_of(tag);
    amqp_send_method(state_, channel_id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
  }
  auto it = channels_.find(channel_id);
  if (it == channels_.end() || it->second->consumer_tag != tag) return;
  it->second->consumer_tag.clear();
  hand_over_deliveries();  // the end follows what came before it
  if (auto deliveries = std::exchange(it->second->deliveries, nullptr)) deliveries->close();
}

void Session::on_deliver(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver) {
  const std::string tag = string_of(deliver.consumer_tag);
  const std::uint64_t delivery_tag = deliver.delivery_tag;
  const bool redelivered = deliver.redelivered != 0;
  std::string exchange = string_of(deliver.exchange);
  std::string routing_key = string_of(deliver.routing_key);
  amqp_maybe_release_buffers_on_channel(state_, channel_id);

  amqp_message_t message{};
  const amqp_rpc_reply_t reply = amqp_read_message(state_, channel_id, &message, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    on_failed_reply(channel_id, reply, AmqpMethod::None);
    return;
  }
  std::string body = string_of(message.body);
  amqp_destroy_message(&message);
  amqp_maybe_release_buffers_on_channel(state_, channel_id);

  // A delivery for a consumer already gone goes back to the queue when its channel closes.
  auto it = channels_.find(channel_id);
  if (it == channels_.end() || !it->second->deliveries || it->second->consumer_tag != tag) return;
  auto owner = owner_.lock();
  if (!owner) return;
  arrived_.push_back(
      {it->second->deliveries,
       Delivery(std::move(owner), it->second, std::move(body), delivery_tag, redelivered,
                std::move(exchange), std::move(routing_key), it->second->ack_failures)});
}

// The deliveries read in one turn go to their consumers together, so a consumer woken by the
// first finds the others there too.
void Session::hand_over_deliveries() {
  for (auto& [deliveries, delivery] : std::exchange(arrived_, {})) {
    deliveries->push_or_drop(std::move(delivery));
  }
}

void Session::handle_frame(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    void* decoded = frame.payload.method.decoded;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        on_deliver(frame.channel, *static_cast<amqp_basic_deliver_t*>(decoded));
        return;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_channel_close_t*>(decoded);
        on_broker_channel_close(frame.channel, m->reply_code, string_of(m->reply_text),
                                AmqpMethod::None);
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<amqp_connection_close_t*>(decoded);
        on_broker_connection_close(m->reply_code, string_of(m->reply_text), AmqpMethod::None);
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* m = static_cast<amqp_basic_ack_t*>(decoded);
        on_confirm(frame.channel, m->delivery_tag, m->multiple != 0, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* m = static_cast<amqp_basic_nack_t*>(decoded);
        on_confirm(frame.channel, m->delivery_tag, m->multiple != 0, false);
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        const auto* m = static_cast<amqp_basic_cancel_t*>(decoded);
        on_broker_cancel(frame.channel, string_of(m->consumer_tag), m->nowait != 0);
        break;
      }
      default:
        break;  // flow control, returns, blocked notices: nothing to do here
    }
  }
  if (state_ != nullptr) amqp_maybe_release_buffers_on_channel(state_, frame.channel);
}

// Reads and handles the frames that are already there, without waiting; the library also
// sends our heartbeat when due and notices a missed one here. Returns true when it stopped
// at its budget with more possibly waiting.
bool Session::drain() {
  const bool more = drain_frames();
  hand_over_deliveries();
  return more;
}

bool Session::drain_frames() {
  for (int i = 0; i < kFramesPerTurn; ++i) {
    if (!connected()) return false;
    // Once the library holds nothing more, another read would only find the socket empty: the
    // thread's next wait for it looks again (and a read is what sends and checks heartbeats,
    // which the first one of each turn does).
    if (i > 0 && !has_buffered_input()) return false;
    amqp_frame_t frame{};
    timeval zero{0, 0};
    const int status = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) return false;
    if (status != AMQP_STATUS_OK) {
      lose(client_failure("connection lost", status));
      return false;
    }
    handle_frame(frame);
  }
  return true;
}

void Session::on_confirm(std::uint16_t channel_id, std::uint64_t tag, bool multiple, bool ack) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end() || !it->second->confirming) return;
  ChannelRecord& record = *it->second;
  if (multiple && tag <= record.last_answered) return;
  const std::uint64_t answered = multiple ? tag - record.last_answered : 1;
  (ack ? record.confirms.acked : record.confirms.nacked) += answered;
  record.last_answered = std::max(record.last_answered, tag);
  std::erase_if(record.confirm_waiters, [&](const ChannelRecord::ConfirmWaiter& waiter) {
    if (record.confirms.outstanding() > waiter.window) return false;
    waiter.done.complete(Result<ConfirmCounts, AmqpError>{record.confirms});
    return true;
  });
}

}  // namespace quorvel_common::rabbitmq::detail
