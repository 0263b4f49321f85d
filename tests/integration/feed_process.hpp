// FeedProcess: runs the built kestrune-feed binary for a test and collects its standard error.
//
// The process is started with posix_spawn; a thread drains its standard error into a string so
// the feed never blocks on a full pipe, and tests wait for a line to appear in it. The
// destructor kills a process the test left running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class FeedProcess {
 public:
  explicit FeedProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    args.insert(args.begin(), KESTRUNE_FEED_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + std::string(argv[0]));
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          break;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }

  FeedProcess(const FeedProcess&) = delete;
  FeedProcess& operator=(const FeedProcess&) = delete;

  ~FeedProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
    reader_.join();
  }

  /// Waits until standard error holds `needle`; false after `timeout`.
  bool wait_for(const std::string& needle,
                std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return text_.find(needle) != std::string::npos || closed_;
    }) && text_.find(needle) != std::string::npos;
  }

  /// The port announced in "listening on ws://127.0.0.1:PORT/..." (0 if none).
  unsigned short port() {
    if (!wait_for("listening on ")) return 0;
    std::smatch m;
    const auto t = stderr_text();
    if (!std::regex_search(t, m, std::regex(R"(listening on wss?://[^ ]*:(\d+)/)"))) return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  /// Waits for the process to end and returns its exit status (-1 if killed by a signal or still
  /// running after `timeout`, when it is killed).
  int wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    for (;;) {
      const auto r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Let the reader take the last of standard error.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    return *status_;
  }

  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};
