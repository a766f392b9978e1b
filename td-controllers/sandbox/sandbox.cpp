/*
 * Runs one validator program on one configuration file and keeps a local cache of such programs.
 * run_validator_sandbox writes the file into a new temporary directory, builds the command line
 * and environment, and hands them to spawn_and_wait, which forks, collects both outputs and
 * enforces the time limit. unshare_usable uses the same spawning code for a probe whose answer
 * lasts for the whole process and decides whether runs are wrapped in unshare. Callers get a
 * program's path from ensure_validator_binary, which returns it only after the digest has matched.
 */
#include "td-controllers/sandbox/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "td-controllers/pass.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/unicode.hpp"
#include <openssl/rand.h>

extern char** environ;

namespace td::controllers::sandbox {

namespace fs = std::filesystem;

namespace {

// The status is the raw waitpid value, to be read with WIFEXITED and its kin, and is set only when
// spawn_and_wait returns done. The output strings can hold partial data after a time-out.
struct Spawned {
  std::string out;
  std::string err;
  int status = 0;
};

enum class SpawnEnd { done, failed, timed_out };

// Ends every process of the group that `leader` heads. The leader is not
// reaped yet, so its id still names that group and no other.
void kill_group(pid_t leader) {
  // A negative id addresses the group. ESRCH means that no such group exists, as when setpgid had
  // no effect, and then the leader alone is killed.
  if (::kill(-leader, SIGKILL) != 0 && errno == ESRCH) ::kill(leader, SIGKILL);
}

// Whether the process has ended, without reaping it.
bool has_ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 while the process still runs; si_pid is then zero, so the
  // comparison tells the two cases apart.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Runs argv in `dir` (empty: the server's) with `env` (null: the server's),
// in a process group of its own, until it has ended and both outputs are
// read to their end; when `limit` passes first, the whole group is killed.
// Whatever of the group is left when the program ends is killed too.
SpawnEnd spawn_and_wait(const std::vector<std::string>& args, const std::vector<std::string>* env,
                        const fs::path* dir, std::optional<std::chrono::milliseconds> limit,
                        Spawned& result, std::string& error) {
  const bool limited = limit.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  // The pointer arrays and cwd are built before the fork, so the child allocates no memory before
  // exec; another thread could have held the allocator's lock at the fork. The arrays point into
  // args and env, which must stay unchanged until then.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string cwd = dir ? dir->string() : std::string();
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  // Close-on-exec keeps these pipe ends out of the new program; the copies that dup2 makes on the
  // standard descriptors do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return SpawnEnd::failed;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return SpawnEnd::failed;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
      ::close(fd);
    return SpawnEnd::failed;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // exec returns only on failure. Its errno, or that of chdir, goes to the parent through
    // exec_pipe, so a failed start is not mistaken for a program that exits with 127.
    int code = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      code = errno;
    } else {
      if (env) ::execve(argv[0], argv.data(), envp.data());
      else ::execv(argv[0], argv.data());
      code = errno;
    }
    (void)!::write(exec_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  // Also here, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // A successful exec closes the child's write end, so the read sees end of file and returns 0; a
  // full int means the start failed. The parent's own write end has to be closed first, or the
  // read would never see that end.
  int exec_errno = 0;
  const bool exec_failed = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno) ==
                           static_cast<ssize_t>(sizeof exec_errno);
  ::close(exec_pipe[0]);

  // Readable once the process has ended; without pidfds (an old kernel, a
  // filter) the end is looked for between short waits.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // poll skips negative descriptors. That covers a failed pidfd_open, and setting fd to -1 below
  // retires an entry.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pid_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool ended = false;
  bool timed_out = false;
  char buffer[65536];
  // Both outputs must reach their end and the process must have ended. A descendant that keeps an
  // output open therefore holds the loop, up to the limit if there is one, even after the program
  // itself is gone.
  while (open_fds > 0 || !ended) {
    if (open_fds == 0 && pid_fd < 0 && (ended = has_ended(pid))) break;
    int wait_ms = -1;
    if (limited) {
      // Rounded up so that a remainder of 0.4 ms waits 1 ms instead of 0, which would spin. The
      // wait is capped at 1,000,000 ms to fit an int; a longer limit just takes more rounds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
    }
    if (open_fds == 0 && pid_fd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ended = true;
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe can report POLLHUP alone, and the read
      // that follows then returns 0 and retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  if (pid_fd >= 0) ::close(pid_fd);
  // The kill comes before waitpid: reaping would free the id for reuse, and after a time-out the
  // wait would otherwise last until the program ended by itself.
  kill_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) {
    error = std::strerror(exec_errno);
    return SpawnEnd::failed;
  }
  if (timed_out) return SpawnEnd::timed_out;
  if (!error.empty()) return SpawnEnd::failed;
  result.status = status;
  return SpawnEnd::done;
}

// A random (version 4) UUID in hyphenated lower-case form.
std::string random_v4_text() {
  std::uint8_t b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1)
    for (auto& x : b) x = static_cast<std::uint8_t>(std::rand());
  // Sets the version and variant bits: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = core::hex_encode(std::span<const std::uint8_t>(b, sizeof b));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp");
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = core::sha256(bytes);
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

void log_mismatch(std::string_view bundle_hash, std::string_view name, std::string_view where) {
  controller_log().warn("validator does not match its bundle manifest; not run",
                        {{"bundle", std::string(bundle_hash)},
                         {"validator", std::string(name)},
                         {"copy", std::string(where)}});
}

}  // namespace

std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || !core::is_valid_utf8(path)) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Without a colon, substr takes all that is left. An empty piece stands for the current
    // directory: "/bin::/usr/bin" tries /bin, then the bare name, then /usr/bin.
    const std::string_view piece = rest.substr(0, colon);
    const fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec && fs::exists(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool unshare_usable() {
  static std::once_flag once;
  static bool usable = false;
  // Concurrent callers wait for the first probe and share its answer. Without an unshare program
  // in PATH the answer is false and no warning is logged.
  std::call_once(once, [] {
    const auto program = find_in_path("unshare");
    if (!program) return;
    Spawned result;
    std::string error;
    const auto end =
        spawn_and_wait({program->string(), "-rn", "true"}, nullptr, nullptr, std::nullopt, result,
                       error);
    usable = end == SpawnEnd::done && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
    if (!usable) controller_log().warn(UNSHARE_REFUSED_WARNING);
  });
  return usable;
}

SandboxOutcome run_validator_sandbox(const SandboxRequest& request) {
  const fs::path dir = temp_root() / ("td-l3-" + random_v4_text());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return outcome::Unavailable{};
  const fs::path file = dir / request.file_name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << request.contents;
    if (!out) {
      fs::remove_all(dir, ec);
      return outcome::Unavailable{};
    }
  }
  // Under `unshare` a program that cannot start would look like one that
  // ran and failed: find that out first.
  if (::access(request.program.c_str(), X_OK) != 0) {
    // errno is saved first, because remove_all can change it.
    const int code = errno;
    fs::remove_all(dir, ec);
    return outcome::SpawnFailed{std::strerror(code)};
  }
  std::vector<std::string> args;
  // A wrapped command reads unshare, -rn, program, arguments, file; otherwise it starts with the
  // program.
  if (unshare_usable())
    if (auto unshare = find_in_path("unshare")) {
      args.push_back(unshare->string());
      args.emplace_back("-rn");
    }
  args.push_back(request.program.string());
  for (const auto& a : request.arguments) args.push_back(a);
  args.push_back(file.string());
  // HOME defaults to the working directory; a request variable of the same name replaces its
  // value, so no name appears twice.
  std::vector<std::pair<std::string, std::string>> vars = {{"HOME", dir.string()}};
  for (const auto& [name, value] : request.environment) {
    auto same = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
    if (same != vars.end()) same->second = value;
    else vars.emplace_back(name, value);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

  Spawned result;
  std::string error;
  const auto end = spawn_and_wait(args, &env, &dir, request.time_limit, result, error);
  // One removal serves all three endings, after spawn_and_wait has killed the group. Its error
  // code goes unread, so a failed removal does not change the outcome.
  fs::remove_all(dir, ec);
  switch (end) {
    case SpawnEnd::failed: return outcome::SpawnFailed{error};
    case SpawnEnd::timed_out: return outcome::TimedOut{};
    case SpawnEnd::done: break;
  }
  outcome::Completed done{std::move(result.out), std::move(result.err), std::nullopt};
  // Left empty after a signal, so success() is false then.
  if (WIFEXITED(result.status)) done.exit_code = WEXITSTATUS(result.status);
  return done;
}

std::string validator_blob_key(std::string_view bundle_hash) {
  return fmt::format("catalog/{}/validator/{}-{}", bundle_hash, VALIDATOR_OS, VALIDATOR_ARCH);
}

fs::path validator_cache_path(const fs::path& cache_root, std::string_view bundle_hash,
                              std::string_view name) {
  return cache_root / "validators" / std::string(bundle_hash) /
         fmt::format("{}-{}-{}", name, VALIDATOR_OS, VALIDATOR_ARCH);
}

std::optional<fs::path> ensure_validator_binary(const ValidatorSource& source,
                                                std::string_view bundle_hash,
                                                std::string_view name, std::string_view sha256) {
  if (source.blobs == nullptr) return std::nullopt;
  const fs::path cached = validator_cache_path(source.cache_root, bundle_hash, name);
  std::error_code ec;
  if (fs::exists(cached, ec)) {
    auto bytes = read_file(cached);
    if (!bytes) return std::nullopt;
    // The cached file is hashed on every call. On a mismatch it stays in place and is not fetched
    // again, so later calls give none too while the file and the digest are unchanged.
    if (sha256_hex(*bytes) != sha256) {
      log_mismatch(bundle_hash, name, "cache");
      return std::nullopt;
    }
    return cached;
  }
  auto blob = source.blobs->get(validator_blob_key(bundle_hash));
  if (!blob || !*blob) return std::nullopt;
  if (sha256_hex(**blob) != sha256) {
    log_mismatch(bundle_hash, name, "blob store");
    return std::nullopt;
  }
  fs::create_directories(cached.parent_path(), ec);
  if (ec) return std::nullopt;
  // The file is written under a random name and renamed when complete, so a concurrent caller
  // finds no cached file or a whole one. Using the target directory keeps the rename within one
  // file system.
  const fs::path temporary = cached.parent_path() / (".tmp-" + random_v4_text());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << **blob;
    if (!out) return std::nullopt;
  }
  // Set before the rename, so the cached path appears with its execute bits already there;
  // run_validator_sandbox refuses a program that it may not execute.
  fs::permissions(temporary, fs::perms(0755), ec);
  if (ec) return std::nullopt;
  fs::rename(temporary, cached, ec);
  if (ec) return std::nullopt;
  return cached;
}

}  // namespace td::controllers::sandbox
