// Result<T, E>: a value or an error, for operations whose failure is an expected outcome.
//
// A small stand-in for std::expected (not in g++ 12). Plain value semantics; no exceptions
// are thrown by the accessors: calling value() on an error, or error() on a value, is a bug
// caught by an assertion.
//
//     Result<int, std::string> r = parse(text);
//     if (!r) return Err{r.error()};
//     use(*r);
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel_common {

/// The error half of a Result, so `return Err{e};` converts to any Result<T, E>.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> err)
      : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT
  /// A value built in place from `args` (for large records filled after construction).
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return assert(has_value()), std::get<0>(state_); }
  const T& value() const& { return assert(has_value()), std::get<0>(state_); }
  T&& value() && { return assert(has_value()), std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return assert(!has_value()), std::get<1>(state_); }
  const E& error() const& { return assert(!has_value()), std::get<1>(state_); }
  E&& error() && { return assert(!has_value()), std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

/// Result of an operation that yields nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace quorvel_common
