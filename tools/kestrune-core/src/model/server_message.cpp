#include "model/server_message.hpp"

#include <array>
#include <optional>

#include "model/json_reader.hpp"

namespace kestrune_core {

namespace ws_consumer {
/// The kinds of server message, tagged on the wire by their names.
enum class MessageKind { Alert, NewsContext, Status, Ping };
}  // namespace ws_consumer

template <>
struct EnumWire<ws_consumer::MessageKind> {
  static constexpr std::array<std::string_view, 4> names = {"Alert", "NewsContext", "Status",
                                                            "Ping"};
};

namespace json {

// News context records, in object form or as an array of all their values in declaration order.
Status read_value(const Value& value, NewsContextArticle& out);
Status read_value(const Value& value, NewsContext& out);

}  // namespace json

namespace ws_consumer {
namespace {

using json::Value;
using quorvel_common::Err;
using quorvel_common::Result;
using quorvel_common::Unit;

using json::optional;
using json::required;

constexpr json::RecordFields NEWS_CONTEXT_ARTICLE_FIELDS{
    "NewsContextArticle",
    required("provider", &NewsContextArticle::provider),
    required("article_id", &NewsContextArticle::article_id),
    required("headline", &NewsContextArticle::headline),
    required("article_time", &NewsContextArticle::article_time),
    required("matched_keywords", &NewsContextArticle::matched_keywords),
};

constexpr json::RecordFields NEWS_CONTEXT_FIELDS{
    "NewsContext",
    required("symbol", &NewsContext::symbol),
    required("timestamp", &NewsContext::timestamp),
    required("has_breaking_news", &NewsContext::has_breaking_news),
    required("articles", &NewsContext::articles),
    required("lookback_minutes", &NewsContext::lookback_minutes),
    required("keywords", &NewsContext::keywords),
    optional("news_sentiment", &NewsContext::news_sentiment),
};

constexpr json::RecordFields STATUS_FIELDS{
    "Status",
    required("connected", &StatusMessage::connected),
};

using Kind = MessageKind;

// The tag is a wire enumeration, though a value that is no string is named a variant identifier.
Result<Kind, std::string> read_kind(const Value& value) {
  if (value.type() != simdjson::dom::element_type::STRING) {
    return Err{value.invalid_type("variant identifier")};
  }
  Kind kind{};
  if (auto read = json::read_value(value, kind); !read) return Err{std::move(read).error()};
  return kind;
}

template <class Fields, class Record>
json::Status read_record_or_array(const Value& value, const Fields& fields, Record& out) {
  return value.is_array() ? json::read_record_array(value, fields, out)
                          : json::read_record(value, fields, out);
}

Result<ServerMessage, std::string> read_news_context(const Value& data) {
  NewsContextMessage message;
  if (auto read = json::read_value(data, message.context); !read) {
    return Err{std::move(read).error()};
  }
  return ServerMessage(std::move(message));
}

Result<ServerMessage, std::string> read_status(const Value& data) {
  StatusMessage message;
  if (auto read = read_record_or_array(data, STATUS_FIELDS, message); !read) {
    return Err{std::move(read).error()};
  }
  return ServerMessage(message);
}

// The content of a message of kind `kind`. `data` is null when the document has none;
// `container` is the document's root, where a missing "data" is reported.
Result<ServerMessage, std::string> read_content(Kind kind, const Value* data,
                                                const Value& container) {
  if (kind == Kind::Ping) {
    if (data != nullptr && !data->is_null()) return Err{data->invalid_type("null")};
    return ServerMessage(PingMessage{});
  }
  if (data == nullptr) return Err{json::missing_field(container, "data")};
  if (kind == Kind::Alert) {
    auto row = read_alert_row(*data);
    if (!row) return Err{std::move(row).error()};
    return ServerMessage(AlertMessage{std::move(*row)});
  }
  if (kind == Kind::NewsContext) return read_news_context(*data);
  return read_status(*data);
}

// {"type": ..., "data": ...} with the members in either order and others skipped. The content
// is read as soon as both the kind and the content have been met, so failures come in the order
// of the text.
Result<ServerMessage, std::string> read_object_form(const Value& root) {
  std::optional<Kind> kind;
  std::optional<Value> data;
  std::optional<Result<ServerMessage, std::string>> message;
  json::Status walked = root.for_each_member([&](std::string_view key, const Value& member) {
    if (key == "type") {
      if (kind) return json::Status(Err{json::duplicate_field(member, key)});
      auto read = read_kind(member);
      if (!read) return json::Status(Err{std::move(read).error()});
      kind = *read;
    } else if (key == "data") {
      if (data) return json::Status(Err{json::duplicate_field(member, key)});
      data.emplace(member);
    } else {
      return json::Status(Unit{});
    }
    if (kind && data && !message) {
      message = read_content(*kind, &*data, root);
      if (!*message) return json::Status(Err{message->error()});
    }
    return json::Status(Unit{});
  });
  if (!walked) return Err{std::move(walked).error()};
  if (!kind) return Err{json::missing_field(root, "type")};
  if (message) return std::move(*message);
  return read_content(*kind, nullptr, root);
}

// ["type", data]: exactly the kind and its content (null for a Ping).
Result<ServerMessage, std::string> read_array_form(const Value& root) {
  const std::size_t count = root.element().get_array().value_unsafe().size();
  if (count != 2) {
    return Err{root.fail("invalid length " + std::to_string(count) +
                         ", expected an array of 2 elements (type and data)")};
  }
  std::optional<Value> first;
  std::optional<Value> second;
  static_cast<void>(root.for_each_element([&](const Value& item) {
    (first ? second : first).emplace(item);
    return json::Status(Unit{});
  }));
  auto kind = read_kind(*first);
  if (!kind) return Err{std::move(kind).error()};
  return read_content(*kind, &*second, root);
}

}  // namespace

Result<ServerMessage, std::string> read_server_message(std::string_view text,
                                                       simdjson::dom::parser& parser) {
  json::Document document;
  if (auto parsed = document.parse(text, parser); !parsed) return Err{std::move(parsed).error()};
  const Value root = document.root();
  if (root.is_object()) return read_object_form(root);
  if (root.is_array()) return read_array_form(root);
  return Err{root.invalid_type("adjacently tagged enum ServerMessage")};
}

}  // namespace ws_consumer

namespace json {

Status read_value(const Value& value, NewsContextArticle& out) {
  return ws_consumer::read_record_or_array(value, ws_consumer::NEWS_CONTEXT_ARTICLE_FIELDS, out);
}

Status read_value(const Value& value, NewsContext& out) {
  return ws_consumer::read_record_or_array(value, ws_consumer::NEWS_CONTEXT_FIELDS, out);
}

}  // namespace json
}  // namespace kestrune_core
