/*
 * Turns log messages into stamped lines and appends them to one descriptor, dropping repeated
 * warnings and errors. Start-up opens the file, wraps the descriptor in a sink and makes its
 * logger spdlog's default, so spdlog's free logging functions reach it. For a warning or error the
 * sink first asks the rate limiter, then writes the count of lines dropped earlier if one is due,
 * then the line itself. The limiter's state belongs to the sink, whose base class holds a lock
 * while a message is handled.
 */
#include "app/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace kestrune {
namespace {

struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};

LevelStyle style_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug:
      return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info:
      return {"INFO", "\x1b[32m"};
    case spdlog::level::warn:
      return {"WARN", "\x1b[33m"};
    default:
      return {"ERROR", "\x1b[31m"};
  }
}

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, bool colour) : fd_(fd), colour_(colour) {}
  ~FdSink() override {
    // The closing count covers all kinds at once, as no later line will carry it, and must go out
    // while the descriptor is still open.
    if (const auto left_out = limit_.take_left_out(); left_out > 0) {
      write_line(spdlog::level::warn, format_left_out(left_out, false));
    }
    ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Levels below warn skip the limiter. The count line goes straight to write_line, so it takes
    // no credit and cannot be left out itself.
    if (msg.level >= spdlog::level::warn) {
      const std::string_view text{msg.payload.data(), msg.payload.size()};
      const auto verdict =
          limit_.admit(LogRateLimit::kind_of(msg.level, text), LogRateLimit::Clock::now());
      if (!verdict.write) return;
      if (verdict.left_out > 0) write_line(msg.level, format_left_out(verdict.left_out, true));
    }
    write_all(format_log_line(msg, colour_));
  }
  void flush_() override {}

 private:
  void write_line(spdlog::level::level_enum level, const std::string& text) {
    write_all(
        format_log_line(spdlog::details::log_msg{spdlog::source_loc{}, "", level, text}, colour_));
  }
  // A short write leaves the rest of the line for the next pass, and an interrupting signal only
  // repeats the call. Giving up on another error can leave part of a line in the file.
  void write_all(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log write that fails is dropped; logging never throws
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  bool colour_;
  LogRateLimit limit_;
};

}  // namespace

namespace {
// A bucket's credit is time: a line takes this much of it, and it fills at the clock's pace.
constexpr LogRateLimit::Clock::duration kCost =
    std::chrono::duration_cast<LogRateLimit::Clock::duration>(std::chrono::seconds{1}) /
    LogRateLimit::kPerSecond;
}  // namespace

std::uint64_t LogRateLimit::kind_of(spdlog::level::level_enum level, std::string_view text) {
  // Without a colon find gives npos, and min then cuts the text at 48 bytes. "Failed to open: a"
  // and "Failed to open: b" both become "Failed to open".
  text = text.substr(0, std::min(text.find(':'), kMaxKindBytes));
  return std::hash<std::string_view>{}(text) ^ static_cast<std::uint64_t>(level);
}

// Credit is counted in time: a line costs 100 ms and a full bucket holds 100 x 100 ms = 10 s.
// After 100 lines at one instant the credit is 0 and the 101st is left out; 100 ms later one line
// passes and reports 1 left out.
LogRateLimit::Verdict LogRateLimit::admit(std::uint64_t kind, Clock::time_point now) {
  Bucket* bucket = nullptr;
  for (auto& b : buckets_) {
    if (b.kind == kind) {
      bucket = &b;
      break;
    }
  }
  if (bucket == nullptr) {
    if (buckets_.size() < kMaxKinds) {
      buckets_.push_back({kind, static_cast<Clock::rep>(kBurst) * kCost, now, 0});
      bucket = &buckets_.back();
    } else {
      // A 65th kind draws on the 64th bucket's credit, and its dropped lines add to that bucket's
      // count. This bounds both the memory and the linear search above.
      bucket = &buckets_.back();  // the last bucket stands for every kind beyond
    }
  }
  // A time at or before the last fill adds nothing, so credit never shrinks here. The cap keeps a
  // long silence from saving up more than one burst.
  if (now > bucket->filled) {
    bucket->credit = std::min(Clock::duration{static_cast<Clock::rep>(kBurst) * kCost},
                              bucket->credit + (now - bucket->filled));
    bucket->filled = now;
  }
  if (bucket->credit < kCost) {
    ++bucket->left_out;
    return {false, 0};
  }
  bucket->credit -= kCost;
  return {true, std::exchange(bucket->left_out, 0)};
}

std::uint64_t LogRateLimit::take_left_out() {
  std::uint64_t total = 0;
  for (auto& b : buckets_) total += std::exchange(b.left_out, 0);
  return total;
}

std::string format_left_out(std::uint64_t left_out, bool before_next) {
  return before_next
             ? fmt::format("{} lines like the next were left out (log rate limit)", left_out)
             : fmt::format("{} repeated lines were left out (log rate limit)", left_out);
}

std::string format_log_line(const spdlog::details::log_msg& msg, bool colour) {
  // Calendar arithmetic on the UTC instant: no time zone and no shared C library state.
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day, measured from the start of
  // its day, is never negative.
  const auto micros = floor<microseconds>(msg.time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  const std::string stamp = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), time.subseconds().count());
  const LevelStyle level = style_of(msg.level);
  const std::string_view text{msg.payload.data(), msg.payload.size()};
  if (!colour) return fmt::format("{} {:>5} {}\n", stamp, level.name, text);
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}\n", stamp, level.colour, level.name, text);
}

std::shared_ptr<spdlog::sinks::sink> make_fd_sink(int fd, bool colour) {
  return std::make_shared<FdSink>(fd, colour);
}

bool log_colours_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

// Only a regular file will do: O_NONBLOCK keeps a FIFO planted at the path from holding start-up
// until someone reads it.
quorvel_common::Result<int, std::string> open_append_only(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return quorvel_common::Err{std::string{std::strerror(errno)}};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return quorvel_common::Err{std::string{"not a regular file"}};
  }
  // Someone else's file (one planted in /tmp before us, say) would get our lines, readable to
  // its owner: only a file of our own will do. Checked on the descriptor opened, not the path.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return quorvel_common::Err{std::string{"owned by another user"}};
  }
  return fd;
}

bool init_logging(const std::string& path) {
  const auto opened = open_append_only(path);
  const int fd = opened ? *opened : -1;
  std::shared_ptr<spdlog::logger> logger;
  if (fd >= 0) {
    logger = std::make_shared<spdlog::logger>("kestrune", make_fd_sink(fd, log_colours_wanted()));
    logger->set_level(spdlog::level::info);
  } else {
    // Without a file, a logger that discards everything still replaces spdlog's default one, which
    // would print to standard output.
    logger = std::make_shared<spdlog::logger>("kestrune",
                                              std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
  }
  spdlog::set_default_logger(std::move(logger));
  return fd >= 0;
}

}  // namespace kestrune
