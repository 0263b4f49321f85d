// AppError: a start-up failure with the chain of errors it wraps, and its report.
//
// Start-up steps return AppError values; only the entry turns one into an exit. The
// report is "Error: " and the outermost message, then "Caused by:" and each underlying
// error indented by four spaces (numbered from 0 when there are several).
#pragma once

#include <string>
#include <vector>

#include "result.hpp"

namespace kestrune {

class AppError {
 public:
  explicit AppError(std::string message) : chain_{std::move(message)} {}
  /// Several errors of one step side by side (each URL's failure, say), reported as causes of
  /// their own once wrapped in a context; at least one.
  explicit AppError(std::vector<std::string> side_by_side) : chain_(std::move(side_by_side)) {}

  /// Wraps this error in an outer one: `e.context("Failed to load config from x")`.
  AppError context(std::string outer) &&;

  const std::string& message() const { return chain_.front(); }
  /// The wrapped errors, outermost first, without the message itself.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  /// The whole report as it goes to standard error, ending in a line feed.
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // outermost first
};

template <class T>
using AppResult = quorvel_common::Result<T, AppError>;
using quorvel_common::Err;

}  // namespace kestrune
