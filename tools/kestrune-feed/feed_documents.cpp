#include "feed_documents.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "model/date_time.hpp"

namespace kestrune_feed {
namespace json = boost::json;

std::string alert_message(const Scenario& s) {
  return json::serialize(json::object{{"type", "Alert"}, {"data", alert_row(s)}});
}

std::string news_message(const json::object& news) {
  return json::serialize(json::object{{"type", "NewsContext"}, {"data", news}});
}

std::string status_message(bool connected) {
  return json::serialize(
      json::object{{"type", "Status"}, {"data", json::object{{"connected", connected}}}});
}

std::string ping_message() {
  return json::serialize(json::object{{"type", "Ping"}});
}

bool is_pong(std::string_view text) {
  boost::system::error_code ec;
  const auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  return o.size() == 1 && type && type->is_string() && type->get_string() == "Pong";
}

std::string time_text(Instant t) {
  return kestrune_core::format_rfc3339(kestrune_core::UtcDateTime::from_sys_time(t));
}

}  // namespace kestrune_feed
