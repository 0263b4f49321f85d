#include "url_mask.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quorvel_common {

std::string mask_password(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (parsed) {
    if (!parsed->has_password()) return std::string{uri};
    boost::urls::url masked{*parsed};
    masked.set_encoded_password(kPasswordMask);
    return std::string{masked.buffer()};
  }
  const auto start = uri.find("//");
  const auto at = uri.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start)
    return std::string{uri};
  return std::string{uri.substr(0, start + 2)}.append(kPasswordMask).append(uri.substr(at));
}

}  // namespace quorvel_common
