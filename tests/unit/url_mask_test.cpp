#include "url_mask.hpp"

#include <gtest/gtest.h>

namespace quorvel_common {
namespace {

TEST(MaskPassword, OnlyThePasswordIsReplaced) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"amqp://guest:guest@localhost:5672/%2f", "amqp://guest:****@localhost:5672/%2f"},
      {"amqps://u:p%40ss@broker.example:5671/vh?heartbeat=10",
       "amqps://u:****@broker.example:5671/vh?heartbeat=10"},
      {"amqp://user@host", "amqp://user@host"},
      {"amqp://host:5672", "amqp://host:5672"},
      {"amqp://:secret@host", "amqp://:****@host"},
      {"", ""},
      {"amqp://u:se cret@host/", "amqp://****@host/"},
      // No authority: whatever stands before the last '@' may be credentials.
      {"amqp:user:secret@host", "amqp:****@host"},
      {"amqp:user:secret@host/v?x=a@b", "amqp:****@b"},
      {"amqp:host/vhost", "amqp:host/vhost"},
      {"not a url u:secret@host", "not a url u:****@host"},
      {"user:secret@host", "user:****@host"},
      {"secret@host", "****@host"},
  };
  for (auto [uri, shown] : cases) EXPECT_EQ(mask_password(uri), shown) << uri;
}

}  // namespace
}  // namespace quorvel_common
