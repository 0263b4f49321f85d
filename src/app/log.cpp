#include "app/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
  ~FdSink() override { ::close(fd_); }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_log_line(msg, colour_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log write that fails is dropped; logging never throws
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_() override {}

 private:
  int fd_;
  bool colour_;
};

}  // namespace

std::string format_log_line(const spdlog::details::log_msg& msg, bool colour) {
  // Calendar arithmetic on the UTC instant: no time zone and no shared C library state.
  using namespace std::chrono;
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
    logger = std::make_shared<spdlog::logger>("kestrune",
                                              std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
  }
  spdlog::set_default_logger(std::move(logger));
  return fd >= 0;
}

}  // namespace kestrune
