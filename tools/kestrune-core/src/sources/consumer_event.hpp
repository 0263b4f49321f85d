// ConsumerEvent: what an alert consumer tells the main loop.
//
// One value per push into the event channel (event_channel.hpp), sent by the consumer task and
// taken by the main loop in the order sent. Build one from any of its kinds:
//
//     tx.send(ConsumerEvent::Row{std::move(row)});
//     tx.send(ConsumerEvent::Connected{});
//
// and take it apart with std::visit on `kind`. A plain value: it owns its payload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/event_channel.hpp"
#include "model/alert_row.hpp"
#include "model/date_time.hpp"
#include "model/evaluated_alert.hpp"
#include "model/news_context.hpp"

namespace kestrune_core {

struct ConsumerEvent {
  /// An alert read from the broker; the main loop turns it into a row (RabbitMQ consumer).
  struct Evaluated {
    EvaluatedAlert alert;
    bool redelivered = false;  // the broker delivered it before (an acknowledgement was lost)
  };
  /// A ready-made row (WebSocket consumer).
  struct Row {
    AlertRow row;
  };
  /// News context for one symbol (WebSocket consumer).
  struct News {
    NewsContext context;
  };
  /// The alert source is connected (both consumers), `where` it is connected when the source
  /// can say ("{host}:{port} {queue}" of a broker node; empty otherwise).
  struct Connected {
    std::string where;
    std::optional<UtcDateTime> at = {};  // when it happened, for a replayed change; else now
  };
  /// A document the source received and could not read (dead-lettered on the broker, skipped
  /// on WebSocket).
  struct Unreadable {};
  /// The alert source is disconnected (both consumers).
  struct Disconnected {
    std::optional<UtcDateTime> at = {};  // when it happened, for a replayed change; else now
  };
  /// An error the consumer reports (RabbitMQ consumer).
  struct Error {
    std::string message;
  };

  using Kind = std::variant<Evaluated, Row, News, Connected, Disconnected, Error, Unreadable>;

  template <class E>
  requires std::is_constructible_v<Kind, E&&> ConsumerEvent(E&& event)  // NOLINT: implicit
      : kind(std::forward<E>(event)) {}

  Kind kind;
};

using ConsumerEventSender = quorvel_common::EventSender<ConsumerEvent>;

/// Sees every document a source receives, before it is read or filtered (a recorder). Called on
/// the source's task; empty means nobody watches.
using DocumentTap = std::function<void(std::string_view)>;
using ConsumerEventReceiver = quorvel_common::EventReceiver<ConsumerEvent>;

}  // namespace kestrune_core
