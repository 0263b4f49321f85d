// Masking of the password in a broker URI, for every place a URI is shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace quorvel_common {

/// The text that stands in for a password.
inline constexpr std::string_view kPasswordMask = "****";

/// `uri` with the password of its user-information part replaced by kPasswordMask; the rest is
/// kept as written. A URI that cannot be parsed, or has no authority ("//"), has everything
/// before its last "@" masked instead (from after "//", or else after the scheme's ":"), so
/// no credential can slip through.
///
///     mask_password("amqp://guest:secret@host:5672/%2f") == "amqp://guest:****@host:5672/%2f"
std::string mask_password(std::string_view uri);

}  // namespace quorvel_common
