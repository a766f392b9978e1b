#pragma once
// A long-running program started from a test (`taldrin serve`): its
// standard output and error read as they come, so that a test waits for a
// log line instead of sleeping, then stopped with a signal and its exit
// status taken.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/exec_args.hpp"

namespace td::testing {

// Holds `port` on 127.0.0.1 for the life of this process when it is free
// and no other test process holds it: by a lock on a file named after it in
// /tmp/td-test-ports, which goes with the process however it ends.
inline bool hold_loopback_port(int port) {
  static const bool made = [] {
    ::mkdir("/tmp/td-test-ports", 01777);
    ::chmod("/tmp/td-test-ports", 01777);
    return true;
  }();
  (void)made;
  const std::string lock_path = "/tmp/td-test-ports/" + std::to_string(port);
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return false;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!bound) {
    ::close(lock);
    return false;
  }
  return true;  // the lock stays held
}

// A port on 127.0.0.1 that was free a moment ago and that no other test
// process holds (hold_loopback_port). Picked at random below the kernel's
// ephemeral range (32768 and up), from which every outgoing connection
// takes its source port: tests running at once never pick the same port.
// With `pair`, the port above it is held too.
inline std::uint16_t free_loopback_port(bool pair = false) {
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (;;) {
    const int port = ports(pick);
    if (hold_loopback_port(port) && (!pair || hold_loopback_port(port + 1)))
      return static_cast<std::uint16_t>(port);
  }
}

class ServerProcess {
 public:
  // Starts `binary` with `args` and only the environment `env` (plus a
  // PATH); standard input from /dev/null. With `terminal`, standard output
  // and error are a pseudo-terminal, as in a terminal window of its own.
  ServerProcess(const std::string& binary, std::vector<std::string> args,
                std::vector<std::string> env, bool terminal = false) {
    int out[2];
    if (terminal) {
      out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) return;
      out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (out[1] < 0) return;
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    args.insert(args.begin(), binary);
    std::vector<char*> argv = td::testing::exec_args(args);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp = td::testing::exec_args(env);
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        // A terminal whose other side every writer has closed reads EIO.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          break;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until the output holds `text` (true) or the program's output
  // ended without it (false). The limit only keeps a broken program from
  // hanging the test run.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return output_.find(text) != std::string::npos || closed_;
    }) && output_.find(text) != std::string::npos;
  }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status (-1 when ended by a signal).
  int wait() {
    if (status_ >= -1) return status_;
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -2;  // not yet reaped
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

}  // namespace td::testing
