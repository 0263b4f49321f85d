#include "rabbitmq/url_rotation.hpp"

#include <gtest/gtest.h>

namespace quorvel_common::rabbitmq {
namespace {

using Order = std::vector<std::size_t>;

TEST(UrlRotation, EachRoundTriesEveryUrlOnceStartingAfterTheLastFailure) {
  UrlRotation rotation{3};
  EXPECT_EQ(rotation.round(), (Order{0, 1, 2}));

  // Start-up: the first node refuses, the second opens.
  rotation.failed(0);
  rotation.opened(1);
  EXPECT_EQ(rotation.current(), 1u);
  // The second node's connection is lost: the next round starts at the third.
  rotation.lost();
  EXPECT_EQ(rotation.round(), (Order{2, 0, 1}));

  // A whole round fails: the next one starts after the last URL tried, so over again.
  for (std::size_t i : rotation.round()) rotation.failed(i);
  EXPECT_EQ(rotation.round(), (Order{2, 0, 1}));

  // The last URL fails: the round wraps to the first.
  rotation.failed(2);
  rotation.opened(0);
  rotation.lost();
  EXPECT_EQ(rotation.round(), (Order{1, 2, 0}));
}

TEST(UrlRotation, OneUrlIsAlwaysTheOnlyOneTried) {
  UrlRotation rotation{1};
  EXPECT_EQ(rotation.round(), Order{0});
  rotation.opened(0);
  rotation.lost();
  EXPECT_EQ(rotation.round(), Order{0});
  rotation.failed(0);
  EXPECT_EQ(rotation.round(), Order{0});
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
