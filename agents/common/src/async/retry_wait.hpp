// The wait between a failed connection attempt and the next one, cut short by shutdown.
//
//     for (;;) {
//       ... attempt, fail ...
//       if (co_await wait_to_retry(shutdown) == AfterWait::Stop) co_return;
//     }
//
// Both alert consumers wait this way, for RECONNECT_DELAY.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "async/shutdown_signal.hpp"

namespace quorvel_common {

/// Wait between the end of a failed connection (or attempt) and the next attempt.
inline constexpr std::chrono::seconds RECONNECT_DELAY{5};

enum class AfterWait { Retry, Stop };

/// Waits `delay`, then Retry. Stop at once when the shutdown signal is set (before or during the
/// wait), or when every sender is gone: the signal can then never be set, so nobody is left to
/// stop the retries.
boost::asio::awaitable<AfterWait> wait_to_retry(
    ShutdownReceiver& shutdown, std::chrono::steady_clock::duration delay = RECONNECT_DELAY);

}  // namespace quorvel_common
