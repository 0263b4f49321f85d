#include "view/feed_status.hpp"

#include <fmt/format.h>

namespace kestrune {

std::string format_duration(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : duration.count();
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m", total / 60);
  return fmt::format("{}h{:02}m", total / 3600, total % 3600 / 60);
}

std::optional<std::chrono::seconds> quiet_age(const FeedStatus& feed, SteadyTime now,
                                              std::chrono::seconds quiet_after) {
  if (!feed.live || !feed.heard || quiet_after <= std::chrono::seconds::zero()) {
    return std::nullopt;
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *feed.heard);
  if (age < quiet_after) return std::nullopt;
  return age;
}

}  // namespace kestrune
