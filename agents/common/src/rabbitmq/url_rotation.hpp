// UrlRotation: the order in which the pool tries the URLs of the broker's nodes.
//
// Each connection attempt is one round over every URL, each once, starting after the URL that
// failed last (at first: the first URL). A URL fails when opening a connection to it fails, or
// when the connection it gave is lost. Pure state; the pool keeps it under its connection lock.
//
//     UrlRotation rotation{3};
//     rotation.round();   // {0, 1, 2}
//     rotation.failed(0);
//     rotation.opened(1);
//     rotation.lost();    // URL 1 failed: the next round is {2, 0, 1}
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel_common::rabbitmq {

class UrlRotation {
 public:
  /// `count` URLs; at least 1.
  explicit UrlRotation(std::size_t count) : count_(count == 0 ? 1 : count) {}

  /// The indexes to try, in order: every URL once, starting after the one that failed last.
  std::vector<std::size_t> round() const;

  /// Opening a connection to URL `index` failed.
  void failed(std::size_t index) { start_ = (index + 1) % count_; }

  /// A connection to URL `index` opened; it is the current one.
  void opened(std::size_t index) { current_ = index % count_; }

  /// The current connection was lost: its URL counts as the one that failed last.
  void lost() { failed(current_); }

  std::size_t current() const { return current_; }

 private:
  std::size_t count_;
  std::size_t start_ = 0;
  std::size_t current_ = 0;
};

}  // namespace quorvel_common::rabbitmq
