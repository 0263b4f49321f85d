// Awaiting a connection attempt that shutdown or a time limit may abandon.
//
//     auto ended = co_await attempt_until_shutdown(open(url), shutdown, 30s);
//     if (auto* given_up = std::get_if<Abandoned>(&ended)) ...   // Shutdown or TimeLimit
//     else use std::get<0>(ended)
//
// The attempt runs as a task of its own (on `work_executor`, by default the caller's). Once the
// shutdown signal is set (or every sender is gone) or the limit has passed, the caller stops
// awaiting it at once, and the task is asked to stop (terminal cancellation). An operation that
// does not honour cancellation (a name lookup, a call blocked inside a library) is not waited
// for: the task finishes on its own later and its result is dropped. The task must therefore own
// what it uses (take its arguments by value).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "async/shutdown_signal.hpp"

namespace quorvel_common {

/// Why an attempt was given up.
enum class Abandoned { Shutdown, TimeLimit };

template <class T>
using AttemptEnd = std::variant<T, Abandoned>;

/// Awaits `work` unless shutdown comes first or `limit` (if any) passes first; see above.
/// Rethrows what the work throws.
template <class T>
boost::asio::awaitable<AttemptEnd<T>> attempt_until_shutdown(
    boost::asio::awaitable<T> work, ShutdownReceiver& shutdown,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt,
    std::optional<boost::asio::any_io_executor> work_executor = std::nullopt) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (shutdown.value()) co_return Abandoned::Shutdown;

  const asio::any_io_executor waiter = co_await asio::this_coro::executor;
  const asio::any_io_executor worker = work_executor.value_or(waiter);
  // Shared with the task: the outcome and the waiter's wake-up timer, touched on the waiter's
  // executor only, and the signal that asks the task to stop, touched on the worker's. The timer
  // is the waiter's own, known to the task only while the waiter waits: an abandoned task may
  // be destroyed after the waiter's execution context.
  struct State {
    asio::steady_timer* wake = nullptr;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal stop;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer wake{waiter};
  if (limit) {
    wake.expires_after(*limit);
  } else {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  state->wake = &wake;

  auto finished = [state, waiter](std::exception_ptr failure, std::optional<T> value) mutable {
    asio::post(waiter, [state, failure, value = std::move(value)]() mutable {
      state->done = true;
      state->failure = std::move(failure);
      state->value = std::move(value);
      if (state->wake != nullptr) state->wake->cancel();
    });
  };
  auto run = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(work);
  };
  asio::co_spawn(worker, run(std::move(work)),
                 asio::bind_cancellation_slot(state->stop.slot(), std::move(finished)));

  auto woken =
      co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown.changed());
  state->wake = nullptr;
  if (state->done) {
    if (state->failure) std::rethrow_exception(state->failure);
    if (state->value) co_return std::move(*state->value);
  }
  asio::post(worker, [state] { state->stop.emit(asio::cancellation_type::terminal); });
  co_return woken.index() == 0 ? Abandoned::TimeLimit : Abandoned::Shutdown;
}

}  // namespace quorvel_common
