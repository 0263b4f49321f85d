#include "terminal/keyboard.hpp"

#include <poll.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <tuple>
#include <variant>

namespace kestrune {
namespace {

constexpr std::size_t kReadSize = 4096;

void append(std::deque<InputEvent>& queue, std::vector<InputEvent> events) {
  for (auto& e : events) queue.push_back(std::move(e));
}

}  // namespace

KeyboardSource::KeyboardSource(boost::asio::any_io_executor executor, int fd)
    : fd_(fd), descriptor_(executor), escape_timer_(std::move(executor)) {
  boost::system::error_code ec;
  descriptor_.assign(fd, ec);
  if (ec) {
    finished_ = true;  // e.g. a closed descriptor: no input will come
    return;
  }
  // Reads must never wait: the descriptor is made non-blocking here, and its flags are put
  // back when the source goes.
  SavedFileFlags saved(fd);
  if (saved.active()) descriptor_.non_blocking(true, ec);
  if (!saved.active() || ec) {
    (void)descriptor_.release();
    finished_ = true;  // a read could wait: no input is taken
    return;
  }
  saved_flags_ = std::move(saved);
}

KeyboardSource::~KeyboardSource() {
  // Released, not closed: the descriptor is not ours. `saved_flags_` then restores the flags.
  if (descriptor_.is_open()) (void)descriptor_.release();
}

bool KeyboardSource::escape_delay_passed() const {
  return escape_deadline_ && Clock::now() >= *escape_deadline_;
}

bool KeyboardSource::ready() {
  if (!decoded_.empty()) return true;
  if (finished_) return false;
  if (escape_delay_passed()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

boost::asio::awaitable<void> KeyboardSource::wait_ready() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ready()) co_return;
  const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  const auto readable = [&] {
    return descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read, token);
  };
  boost::system::error_code ec;
  if (!escape_deadline_) {
    std::tie(ec) = co_await readable();
  } else {
    // Both are readiness waits: the one that loses its race loses no input.
    escape_timer_.expires_at(*escape_deadline_);
    auto first = co_await (readable() || escape_timer_.async_wait(token));
    std::tie(ec) = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (first.index() == 1 && !ec) co_return;  // the delay has passed
  }
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) finished_ = input_ended_ = true;  // the descriptor failed: no input will come
}

std::optional<InputEvent> KeyboardSource::take() {
  if (decoded_.empty() && !finished_) read_once();
  // Bytes read just now may still complete a sequence; only a read that brought nothing
  // leaves the pending bytes to be decided.
  if (decoded_.empty() && escape_delay_passed()) {
    const auto now = Clock::now();
    append(decoded_, decoder_.flush_pending(now));
    set_deadline(now);
  }
  if (decoded_.empty()) return std::nullopt;
  InputEvent event = std::move(decoded_.front());
  decoded_.pop_front();
  return event;
}

void KeyboardSource::read_once() {
  std::array<char, kReadSize> buffer;
  boost::system::error_code ec;
  const std::size_t count = descriptor_.read_some(boost::asio::buffer(buffer), ec);
  if (count > 0) {
    const auto now = Clock::now();
    append(decoded_, decoder_.feed({buffer.data(), count}, now));
    // A full buffer means more bytes are probably waiting: the read has not really ended.
    if (count < buffer.size()) append(decoded_, decoder_.read_ended());
    set_deadline(now);
    return;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::interrupted) {
    return;
  }
  // End of input, or a read error (a hung-up terminal): nothing more will come, so an open
  // paste ends too.
  append(decoded_, decoder_.flush_pending(Clock::time_point::max()));
  escape_deadline_.reset();
  finished_ = input_ended_ = true;
}

void KeyboardSource::set_deadline(Clock::time_point now) {
  escape_deadline_.reset();
  if (decoder_.has_pending()) {
    escape_deadline_ = now + kEscapeDelay;
  } else {
    escape_deadline_ = decoder_.paste_deadline();
  }
}

}  // namespace kestrune
