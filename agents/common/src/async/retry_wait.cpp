#include "async/retry_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel_common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<AfterWait> wait_to_retry(ShutdownReceiver& shutdown,
                                         std::chrono::steady_clock::duration delay) {
  if (shutdown.value()) co_return AfterWait::Stop;
  asio::steady_timer timer{co_await asio::this_coro::executor, delay};
  // The value only ever goes from false to true, so any change (or the end of every sender)
  // ends the retries.
  auto woken = co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed());
  co_return woken.index() == 0 ? AfterWait::Retry : AfterWait::Stop;
}

}  // namespace quorvel_common
