/*
 * Dumps the database with pg_dump into a file, encrypted with age when recipients are given, and
 * repeats this on a schedule. dump_database is the core: run_tool starts the client program and
 * feeds its output piece by piece to a sink, which encrypts it and writes it to a partial file
 * that is renamed onto the target only after everything succeeded. run_scheduled_backups wakes up
 * at short intervals; a tick claims the due backup in the database, dumps, then prunes old files.
 * The claim and the dump block, so they run on a separate executor.
 */
#include "taldrin/backup.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "taldrin/age.hpp"
#include "td-core/log.hpp"
#include "td-core/unicode.hpp"
#include "td-store/installation.hpp"
#include "td-store/pg/embedded_pg_process.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::taldrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlatformScopeOption = "-c taldrin.scope=platform";

Failure os_failure(int err) { return Failure(std::system_category().message(err)); }

const log::Logger& serve_log() {
  static const log::Logger logger("taldrin::serve");
  return logger;
}

// A libpq connection-string value in single quotes.
std::string quote_conninfo_value(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // The two characters that libpq treats specially inside quotes get a backslash: it's becomes
    // 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Owns one file descriptor, with -1 for none, and closes it on destruction. Moving empties the
// source, so that two objects do not close the same descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

td::Result<std::pair<Fd, Fd>, Failure> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failure(errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// Reads both pipes to their end. Standard output goes to `sink` when there
// is one; once the sink refuses, the rest is read and dropped, and false is
// returned.
bool drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err,
           const std::function<bool(std::string_view)>& sink, pid_t child) {
  char buf[65536];
  bool accepted = true;
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full, and neither side would go on.
  while (out_fd.fd >= 0 || err_fd.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out_fd.fd >= 0) {
      fds[n] = {out_fd.fd, POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd.fd >= 0) {
      fds[n] = {err_fd.fd, POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string_view data(buf, static_cast<std::size_t>(got));
        // With a sink, `out` stays empty and the dump is not gathered in memory. On the first
        // refusal the child is killed, since its further output is of no use; reading goes on
        // until its pipes close.
        if (sink && sinks[i] == &out) {
          if (accepted && !sink(data)) {
            accepted = false;
            ::kill(child, SIGKILL);
          }
        } else {
          sinks[i]->append(data);
        }
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return accepted;
}

// The partial file of a backup: created new with owner-only permissions,
// removed again unless it was renamed into place.
class PartialFile {
 public:
  ~PartialFile() {
    fd_.reset();
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  }

  // Dumps hold every tenant's data: only the owner may read them. A partial
  // file left behind is replaced, never reused: it may have other owners or
  // permissions, or be a link planted to make us overwrite another file
  // (as root, the data directory belongs to the database's system user).
  Outcome open(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_failure(errno));
    fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.fd < 0) return std::unexpected(os_failure(errno));
    // Set only after the file was created here, so that the destructor never removes a file that
    // someone else made.
    path_ = path;
    if (::fchmod(fd_.fd, 0600) != 0)
      return std::unexpected(os_failure(errno));
    return {};
  }

  // False with errno set when the bytes cannot be written.
  bool write(std::string_view bytes) {
    // A write may take only part of the bytes, so the rest is offered again. The error is kept in
    // error_ because errno may be overwritten by the time dump_database asks, after the child has
    // been killed and waited for.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int error() const { return error_; }

  // Synced, closed and renamed onto `to`; the directory synced after.
  Outcome commit(const fs::path& to) {
    // Synced before the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd_.fd) != 0)
      return std::unexpected(os_failure(errno));
    // Taken out of fd_ first, so that the destructor does not close the number a second time, when
    // it may already belong to another file.
    int closing = std::exchange(fd_.fd, -1);
    if (::close(closing) != 0)
      return std::unexpected(os_failure(errno));
    if (::rename(path_.c_str(), to.c_str()) != 0)
      return std::unexpected(os_failure(errno));
    // From here the partial name is gone and the destructor must leave it alone. The directory
    // sync after it is best effort: the file is in place, and a failure there is not reported.
    kept_ = true;
    const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd >= 0) ::fsync(dir_fd.fd);
    return {};
  }

 private:
  Fd fd_;
  fs::path path_;
  int error_ = 0;
  bool kept_ = false;
};

// A recipient text for messages: a secret identity pasted by mistake is
// not repeated.
std::string shown_recipient(std::string_view text) {
  constexpr std::string_view kSecretPrefix = "AGE-SECRET-KEY-";
  if (text.size() >= kSecretPrefix.size()) {
    bool secret = true;
    for (std::size_t i = 0; i < kSecretPrefix.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != kSecretPrefix[i]) secret = false;
    }
    if (secret) return "AGE-SECRET-KEY-… (redacted)";
  }
  return std::string(text);
}

// Runs `fn` on the blocking executor; an exception becomes its description.
template <class F>
boost::asio::awaitable<td::Result<std::invoke_result_t<F&>, std::string>> on_blocking(
    boost::asio::any_io_executor blocking, F fn) {
  using R = std::invoke_result_t<F&>;
  try {
    R r = co_await boost::asio::co_spawn(
        blocking, [&]() -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
    co_return td::Result<R, std::string>(std::move(r));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("the backup worker failed: {}", e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("the backup worker failed"));
  }
}

}  // namespace

// ---- client programs ----

namespace {

// Only root and we ourselves may have changed the file or any directory
// above it (a sticky directory such as /tmp protects what it holds).
bool changeable_only_by_us(const fs::path& resolved) {
  const auto trusted_owner = [](const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
  };
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !trusted_owner(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  // Whoever can write to a directory can replace what it holds, so each one up to the root is
  // checked. A mode of 0775 fails, while 1777 passes because of the sticky bit. The loop ends at
  // "/", which is its own parent.
  for (fs::path dir = resolved.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || !trusted_owner(st)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (dir == dir.parent_path()) return true;
  }
}

}  // namespace

fs::path find_postgres_tool(const Config& config, std::string_view name) {
  // As root, the data directory belongs to the embedded server's system
  // user: a program found there runs only when nobody but root could have
  // put it there, and it runs by its resolved path so that no link can be
  // swapped in between.
  const bool as_root = ::geteuid() == 0;
  std::error_code ec;
  // A missing or unreadable pg directory only sets `ec`; the search then falls through to the bare
  // name at the end, which posix_spawnp looks up in PATH.
  fs::directory_iterator it(config.database.data_dir / "pg", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / "bin" / std::string(name);
      std::error_code stat_ec;
      if (!fs::exists(candidate, stat_ec)) continue;
      if (!as_root) return candidate;
      fs::path resolved = fs::canonical(candidate, stat_ec);
      if (!stat_ec && changeable_only_by_us(resolved)) return resolved;
    }
  }
  return fs::path(std::string(name));
}

td::Result<ToolTarget, Failure> tool_target(std::string_view url) {
  char* error = nullptr;
  std::string text(url);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (!options) {
    std::string message = error ? error : "out of memory";
    if (error) PQfreemem(error);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    return std::unexpected(Failure(td::store::redact_conninfo_secrets(std::move(message), url)));
  }
  ToolTarget target;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view keyword = o->keyword;
    // The password is kept out of conninfo because that becomes a command-line argument, which
    // other users may read in the process list; tool_environment passes it as PGPASSWORD.
    if (keyword == "password") {
      target.password = o->val;
      continue;
    }
    std::string value = o->val;
    // Options in the URL replace PGOPTIONS altogether: without the scope
    // there, row security would hide every tenant's rows from the dump.
    if (keyword == "options") value += " " + std::string(kPlatformScopeOption);
    if (!target.conninfo.empty()) target.conninfo += ' ';
    target.conninfo += fmt::format("{}={}", keyword, quote_conninfo_value(value));
  }
  PQconninfoFree(options);
  return target;
}

std::vector<std::pair<std::string, std::string>> tool_environment(const ToolTarget& target) {
  std::vector<std::pair<std::string, std::string>> env{
      {"PGOPTIONS", std::string(kPlatformScopeOption)}};
  if (target.password) env.emplace_back("PGPASSWORD", *target.password);
  return env;
}

td::Result<ToolResult, Failure> run_tool(const ToolRun& run) {
  // The tool runs as this process's user and inherits its environment, with
  // the tool's own variables on top.
  std::vector<std::string> env_text =
      td::store::child_environment(td::store::is_any_variable, run.env);
  // These pointers refer into env_text, which must not grow or change until the spawn; the same
  // holds for args and argv.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = run.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};
  Fd out_read, out_write, err_read, err_write;
  if (run.capture) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    out_read = std::move(out_pipe->first);
    out_write = std::move(out_pipe->second);
    err_read = std::move(err_pipe->first);
    err_write = std::move(err_pipe->second);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_failure(rc));
  // The parent's write ends must be closed before draining: while one is open, the pipe never
  // reports its end and drain would wait forever.
  out_write.reset();
  err_write.reset();

  ToolResult result;
  bool accepted = true;
  if (run.capture) accepted = drain(out_read, err_read, result.out, result.err, run.out_sink, pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_failure(errno));
  }
  // A sink that refused makes the run fail even if the tool had already ended with 0; ending by a
  // signal also counts as failure.
  result.success = accepted && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// ---- one backup ----

fs::path partial_path(const fs::path& target) {
  // The partial file sits beside the target, so the rename stays within one directory.
  // taldrin-1700000000.dump.age gives taldrin-1700000000.dump.partial, a name that
  // is_backup_file_name rejects and pruning therefore leaves out.
  fs::path partial = target;
  partial.replace_extension("partial");
  return partial;
}

Outcome dump_database(const Config& config, std::string_view url, const fs::path& to,
                      std::span<const std::string> recipients) {
  // The target's failures name it; the operating system's error is the cause.
  const std::string writing_context = fmt::format("writing {}", to.string());
  const auto writing = [&](int err) { return os_failure(err).context(writing_context); };
  // Everything that can be refused is refused before pg_dump runs.
  std::vector<AgeRecipient> parsed;
  for (const auto& text : recipients) {
    auto r = parse_age_recipient(text);
    if (!r) return failure(fmt::format("recipient {}: {}", shown_recipient(text), r.error()));
    parsed.push_back(*r);
  }
  auto target = tool_target(url);
  if (!target) return std::unexpected(std::move(target.error()));
  // A directory there would refuse the rename at the end, after the dump.
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(writing(EISDIR));

  PartialFile partial;
  const fs::path partial_file = partial_path(to);
  if (auto opened = partial.open(partial_file); !opened)
    return std::unexpected(std::move(opened.error()).context(writing_context));

  std::optional<AgeEncryptor> encryptor;
  std::string sealed;
  if (!parsed.empty()) {
    auto started = AgeEncryptor::start(parsed, sealed);
    if (!started) return failure(started.error());
    encryptor.emplace(std::move(*started));
  }
  std::optional<std::string> encrypt_error;
  // run_tool calls this for each piece of pg_dump's output. Without recipients the bytes go
  // straight to the file; otherwise `sealed` is reused for the encrypted form of just this piece.
  // Returning false makes drain kill pg_dump.
  auto sink = [&](std::string_view data) {
    if (!encryptor) return partial.write(data);
    sealed.clear();
    if (auto r = encryptor->update(data, sealed); !r) {
      encrypt_error = r.error();
      return false;
    }
    return partial.write(sealed);
  };
  // The header goes out first.
  if (encryptor && !partial.write(sealed))
    return std::unexpected(writing(partial.error()));

  // -Fc is pg_dump's custom archive format. --enable-row-security is needed because pg_dump
  // otherwise turns row security off and fails on tables whose policies its role may not bypass;
  // the platform scope then lets the policies show the tenants' rows.
  ToolRun run{find_postgres_tool(config, "pg_dump"),
              {"-Fc", "--enable-row-security", "-d", target->conninfo},
              tool_environment(*target),
              true,
              sink};
  auto dumped = run_tool(run);
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  // The causes are checked before pg_dump's status: a refused write or an encryption error gets
  // pg_dump killed, so its own failure would only be a consequence and hide the reason.
  if (encrypt_error) return failure(*encrypt_error);
  if (partial.error() != 0)
    return std::unexpected(writing(partial.error()));
  if (!dumped->success) return failure("pg_dump failed: " + core::to_valid_utf8(dumped->err));
  if (encryptor) {
    sealed.clear();
    // finish() yields what the encryptor still holds and ends the age file; without it the last
    // part would be missing and decryption would fail.
    if (auto r = encryptor->finish(sealed); !r) return failure(r.error());
    if (!partial.write(sealed))
      return std::unexpected(writing(partial.error()));
  }
  if (auto committed = partial.commit(to); !committed)
    return std::unexpected(std::move(committed.error()).context(writing_context));
  return {};
}

// ---- scheduled backups ----

fs::path backup_directory(const Config& config) {
  if (config.backup.dir) return *config.backup.dir;
  return config.database.data_dir / "backups";
}

std::uint64_t backups_to_keep(const Config& config) { return config.backup.keep.value_or(7); }

std::chrono::nanoseconds backup_check_period(std::chrono::nanoseconds interval) {
  // An interval of 24 hours is checked every 60 seconds, one of 30 seconds every 30.
  return std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(60));
}

std::string backup_file_name(std::chrono::system_clock::time_point now, bool encrypted) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before the epoch gives 0, so no minus sign enters the name. Second 1700000000 gives
  // taldrin-1700000000.dump, with .age added when encrypted.
  if (seconds < 0) seconds = 0;
  return fmt::format("taldrin-{}.dump{}", seconds, encrypted ? ".age" : "");
}

bool is_backup_file_name(std::string_view raw) {
  std::string name = core::to_valid_utf8(raw);
  std::string_view n = name;
  // What stands between prefix and ending is not checked: a hand-made taldrin-manual.dump matches
  // too, so prune_backups counts it and may delete it.
  return n.starts_with("taldrin-") && (n.ends_with(".dump") || n.ends_with(".dump.age"));
}

void prune_backups(const fs::path& dir, std::uint64_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_backup_file_name(it->path().filename().native())) files.push_back(it->path());
  }
  // For names with ten-digit Unix seconds the order of the text is the order of age, oldest first.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // With nine files and keep 7 the loop removes index 0 and 1: 9 and 8 are above 7, then 7 stops
  // it. A file that cannot be removed is passed over.
  for (std::size_t i = 0; files.size() - i > keep; ++i) {
    std::error_code ignored;
    fs::remove(files[i], ignored);
  }
}

td::Result<bool, Failure> claim_scheduled_backup(const DbHandle& db,
                                                 std::chrono::nanoseconds interval) {
  // Whole seconds: a fraction in the schedule is dropped.
  double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  auto won = td::store::claim_backup(db, seconds);
  if (!won) return std::unexpected(Failure(won.error().message));
  return *won;
}

boost::asio::awaitable<BackupTick> scheduled_backup_tick(const ScheduledBackups& backups,
                                                         boost::asio::any_io_executor blocking) {
  const auto& logger = serve_log();
  auto claimed = co_await on_blocking(
      blocking, [&] { return claim_scheduled_backup(backups.db, backups.interval); });
  // Two layers can fail: the outer result holds an exception's text from the worker, the inner one
  // the store's error. Only **claimed is the answer itself, and false means that there is nothing
  // to do now.
  std::optional<std::string> claim_error;
  if (!claimed)
    claim_error = claimed.error();
  else if (!*claimed)
    claim_error = claimed->error().message;
  if (claim_error) {
    logger.warn("scheduled backup: claim failed", {log::Field("error", *claim_error)});
    co_return BackupTick::ClaimFailed;
  }
  if (!**claimed) co_return BackupTick::NotDue;

  fs::path dir = backup_directory(backups.config);
  std::error_code ignored;
  // An error here is left aside: if the directory is missing, dump_database fails to open its
  // partial file and reports that.
  fs::create_directories(dir, ignored);
  std::string name =
      backup_file_name(std::chrono::system_clock::now(), !backups.config.backup.recipients.empty());
  fs::path path = dir / name;

  auto dumped = co_await on_blocking(blocking, [&] {
    return dump_database(backups.config, backups.url, path, backups.config.backup.recipients);
  });
  BackupTick tick = BackupTick::Written;
  if (!dumped) {
    logger.error("scheduled backup failed", {log::Field("error", dumped.error())});
    tick = BackupTick::Failed;
  } else if (!*dumped) {
    const Failure& f = dumped->error();
    std::string text = f.message;
    for (const auto& cause : f.causes) text += ": " + cause;
    logger.error("scheduled backup failed", {log::Field("error", text)});
    tick = BackupTick::Failed;
  } else {
    logger.info("scheduled backup written", {log::Field("file", name)});
  }
  // Runs after the dump, so old files go only once the new one is in place. After a failure no
  // file was added, and pruning removes just what already exceeds the number to keep.
  prune_backups(dir, backups_to_keep(backups.config));
  co_return tick;
}

boost::asio::awaitable<void> run_scheduled_backups(ScheduledBackups backups,
                                                   boost::asio::any_io_executor blocking) {
  auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      backup_check_period(backups.interval));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    (void)co_await scheduled_backup_tick(backups, blocking);
    // Missed ticks (a long backup) collapse into one check right away.
    next += period;
    // With a period of 60 seconds and a tick of 150, the next time lies 90 seconds back, so it is
    // moved to now: one check follows at once, and the rhythm continues from there.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace td::taldrin
