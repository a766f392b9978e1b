#include "td-store/pg/embedded_pg_process.hpp"
#include "td-core/result.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace td::store {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::system_category().message(err); }

// Written by the child when it fails before exec: the step and errno.
struct ChildFailure {
  int step;
  int err;
};
constexpr const char* kChildSteps[] = {"redirecting output", "switching user", "changing directory",
                                       "starting"};

[[noreturn]] void child_fail(int status_fd, int step, int err) {
  ChildFailure f{step, err};
  [[maybe_unused]] auto n = ::write(status_fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

bool is_user_database_variable(std::string_view name) {
  return name == "NSS_WRAPPER_PASSWD" || name == "NSS_WRAPPER_GROUP" || name == "LD_PRELOAD";
}

bool is_server_variable(std::string_view name) {
  return name == "PATH" || name == "TZ" || name == "LANG" || name.starts_with("LC_") ||
         is_user_database_variable(name);
}

bool is_any_variable(std::string_view) { return true; }

std::vector<std::string> child_environment(
    bool (*keep)(std::string_view name),
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::map<std::string, std::string, std::less<>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !keep(entry.substr(0, eq))) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : set) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

td::Result<PgCommandResult, std::string> run_pg_command(const PgCommand& command) {
  // Everything the child needs is prepared before fork: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> arg_text;
  arg_text.push_back(command.program.string());
  arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment(is_server_variable, command.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string cwd = command.cwd.string();

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
  Fd status_r(status_pipe[0]), status_w(status_pipe[1]);
  Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (dev_null.get() < 0) return std::unexpected("/dev/null: " + errno_text(errno));

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork: " + errno_text(errno));
  if (pid == 0) {
    // Own process group, so that a command over its time limit can be
    // killed together with whatever it started in the foreground.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(dev_null.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(out_w.get(), 2) < 0) {
      child_fail(status_w.get(), 0, errno);
    }
    // No descriptor of ours (the state-directory lock above all) may live on
    // in the server that the command starts.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (command.run_as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(command.run_as->gid) != 0 ||
          ::setuid(command.run_as->uid) != 0) {
        child_fail(status_w.get(), 1, errno);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(status_w.get(), 2, errno);
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(status_w.get(), 3, errno);
  }

  out_w.reset();
  status_w.reset();
  auto reap = [pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status_r.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    reap();
    return std::unexpected(fmt::format("{} {}: {}", kChildSteps[failure.step],
                                       command.program.string(), errno_text(failure.err)));
  }

  // Wait for the output to end or the child to exit, whichever comes first:
  // a daemon left behind by the command may keep the pipe open.
  Fd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  PgCommandResult result;
  auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  bool output_open = true;
  bool exited = false;
  char buf[4096];
  auto drain = [&]() {
    for (;;) {
      ssize_t got = ::read(out_r.get(), buf, sizeof buf);
      if (got > 0) {
        result.output.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) output_open = false;
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  };
  while (!exited && (output_open || pid_fd.get() >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // poll skips a negative descriptor: the output once it has ended.
    pollfd fds[2] = {{output_open ? out_r.get() : -1, POLLIN, 0}, {pid_fd.get(), POLLIN, 0}};
    int nfds = pid_fd.get() >= 0 ? 2 : 1;
    int ready = ::poll(fds, nfds, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents) drain();
    if (nfds == 2 && fds[1].revents) {
      exited = true;
      drain();
    }
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = reap();
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace td::store
