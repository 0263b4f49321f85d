#include "rabbitmq/url_rotation.hpp"

namespace quorvel_common::rabbitmq {

std::vector<std::size_t> UrlRotation::round() const {
  std::vector<std::size_t> order;
  order.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) order.push_back((start_ + i) % count_);
  return order;
}

}  // namespace quorvel_common::rabbitmq
