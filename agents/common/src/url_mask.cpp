#include "url_mask.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quorvel_common {

namespace {

// Masks everything before the last '@' from the start of the user information on: after "//"
// when there is one, else after the scheme's ':', else from the start.
std::string mask_before_last_at(std::string_view uri) {
  const auto at = uri.rfind('@');
  if (at == std::string_view::npos) return std::string{uri};
  std::size_t start = uri.find("//");
  if (start != std::string_view::npos && start < at) {
    start += 2;
  } else {
    const auto colon = uri.find(':');
    start = (colon != std::string_view::npos && colon < at) ? colon + 1 : 0;
  }
  return std::string{uri.substr(0, start)}.append(kPasswordMask).append(uri.substr(at));
}

}  // namespace

std::string mask_password(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  // Without an authority the URI names no user, but an '@' may still follow credentials
  // ("amqp:user:secret@host"); treat it as an unreadable one.
  if (!parsed || !parsed->has_authority()) return mask_before_last_at(uri);
  if (!parsed->has_password()) return std::string{uri};
  boost::urls::url masked{*parsed};
  masked.set_encoded_password(kPasswordMask);
  return std::string{masked.buffer()};
}

}  // namespace quorvel_common
