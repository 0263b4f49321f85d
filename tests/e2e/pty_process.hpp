// Test harness: runs a program as a user would, in a pseudo-terminal, or with plain pipes.
//
// PtyProcess forks the program onto the slave side of a new pseudo-terminal (its standard
// input, output and error), with the given arguments, environment changes and working
// directory. The test reads everything the program writes to the screen, waits for a text to
// appear, types keys and waits for the exit status; it can also leave the output unread, to be a
// terminal that takes nothing. Every wait has a timeout, so a hung
// program fails the test instead of hanging it; a program still running at the end is killed.
//
// run_piped runs a program with standard input from a pipe (not a terminal) and collects its
// output and status.
//
// Either way HOME and XDG_CONFIG_HOME point at an empty folder of the test program's own (unless
// the options set or remove them), so nothing in the developer's home changes what a test sees.
//
//     ProcessOptions options;
//     options.args = {"--config", path};
//     PtyProcess p(KESTRUNE_BINARY, options);
//     ASSERT_TRUE(p.wait_for("Kestrune", 5s));
//     p.send("q");
//     EXPECT_EQ(p.wait_exit(5s), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune_test {

struct ProcessOptions {
  std::vector<std::string> args;                             // after the program name
  std::vector<std::pair<std::string, std::string>> set_env;  // set in the child
  std::vector<std::string> unset_env;                        // removed in the child
  std::string cwd;                                           // empty: the test's own
  unsigned short rows = 40;
  unsigned short cols = 132;
  bool ignore_hangup = false;  // start with SIGHUP ignored, as nohup does
};

namespace detail {

// An empty folder made once per test program and removed at its end: the programs' home.
class PrivateHome {
 public:
  PrivateHome() {
    char tmpl[] = "/tmp/kestrune-test-home-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  ~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& private_home() {
  static const PrivateHome home;
  return home.path();
}

// In the child, after fork: working directory, environment, then exec. Never returns. `home`
// was made before the fork.
[[noreturn]] inline void exec_child(const std::string& program, const ProcessOptions& options,
                                    const std::string& home) {
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  if (options.ignore_hangup) ::signal(SIGHUP, SIG_IGN);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
  for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

inline std::optional<int> decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

}  // namespace detail

class PtyProcess {
 public:
  using Clock = std::chrono::steady_clock;

  PtyProcess(const std::string& program, const ProcessOptions& options = {}) {
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.cols;
    const std::string& home = detail::private_home();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) detail::exec_child(program, options, home);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  ~PtyProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(master_);
  }

  /// Everything the program has written to the terminal so far.
  const std::string& output() const { return output_; }
  /// Forgets the output read so far (for long runs whose screen nobody looks at).
  void clear_output() { output_.clear(); }
  /// Forgets all of the output but its last `keep` bytes, for callers that read a great deal.
  void keep_output_tail(std::size_t keep) {
    if (output_.size() > keep) output_.erase(0, output_.size() - keep);
  }

  /// The program's process id.
  pid_t pid() const { return pid_; }

  /// Gives the terminal a new size as a window would. The kernel sends SIGWINCH when the size
  /// changed; it is sent here as well, so the program also gets one for an unchanged size.
  void resize(unsigned short rows, unsigned short cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ failed");
    ::kill(pid_, SIGWINCH);
  }

  /// Reads until `text` appears in the output after byte `from`, or the timeout passes.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (output_.find(text, from) != std::string::npos) return true;
      if (!read_some(deadline)) return output_.find(text, from) != std::string::npos;
    }
  }

  /// Appends what the terminal has (at most `max_bytes`), waiting up to `timeout` for it; false
  /// when nothing came. For callers that look at the output themselves as it grows, or that
  /// read slowly on purpose.
  bool read_available(std::chrono::milliseconds timeout, std::size_t max_bytes = 64 * 1024) {
    return read_some(Clock::now() + timeout, max_bytes);
  }

  /// Types `bytes` on the terminal.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error("cannot write to the terminal");
      }
    }
  }

  /// The exit status (128 + signal number when killed by a signal), or nothing if the program
  /// is still running when the timeout passes. Keeps reading its output meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = detail::decode_status(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    while (read_some(Clock::now() + std::chrono::milliseconds(50))) {
    }
    return status_;
  }

  /// The terminal's modes as the program has set them.
  termios modes() const {
    termios modes{};
    if (::tcgetattr(master_, &modes) != 0) throw std::runtime_error("tcgetattr failed");
    return modes;
  }

  /// Closes the terminal as a window that goes away does: the program's side is hung up. The
  /// output is read no more; `wait_exit` still waits for the status.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  /// True while the terminal is in raw mode (no canonical input, no echo), as the program set it.
  bool raw_mode() const {
    termios modes{};
    if (::tcgetattr(master_, &modes) != 0) return false;
    return (modes.c_lflag & (ICANON | ECHO)) == 0;
  }

  /// True when the terminal takes no more output from the program: what it wrote fills the
  /// terminal's buffer because the test has not read it.
  bool output_full() const {
    const int slave = ::open(::ptsname(master_), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) return false;
    pollfd p{slave, POLLOUT, 0};
    const bool full = ::poll(&p, 1, 0) == 0;
    ::close(slave);
    return full;
  }

  /// True while the program has not exited.
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = detail::decode_status(status);
    return !status_;
  }

 private:
  // Appends what the terminal has within the deadline; false when nothing came (timeout, or
  // the program closed the terminal).
  bool read_some(Clock::time_point deadline, std::size_t max_bytes = 64 * 1024) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return false;
    }
    char buffer[64 * 1024];
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, max_bytes));
    if (n <= 0) {
      // EIO once the program has closed its side; give the caller's loop a moment.
      if (n < 0 && errno == EIO) ::poll(nullptr, 0, 10);
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> status_;
};

struct PipedResult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `program` with `input` on a pipe as standard input, and standard output and error on
/// pipes; waits for it to exit (killing it after `timeout`).
inline PipedResult run_piped(const std::string& program, const ProcessOptions& options,
                             std::string_view input, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  const std::string& home = detail::private_home();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    detail::exec_child(program, options, home);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);

  PipedResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[64 * 1024];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = detail::decode_status(status).value_or(-1);
  return result;
}

}  // namespace kestrune_test
