#include "td-store/pg/embedded_pg.hpp"
#include "td-core/atomic_file.hpp"
#include "td-core/result.hpp"
#include "td-core/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace td::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppRole = "taldrin";
constexpr std::string_view kAppDatabase = "taldrin";
constexpr std::string_view kSuperuser = "postgres";
constexpr std::string_view kMaintenanceDatabase = "postgres";
constexpr std::chrono::seconds kCommandTimeLimit{120};
constexpr std::string_view kGlibcMessage =
    "the embedded Postgres needs glibc 2.36 or later (on RHEL 9, run Taldrin with an external "
    "Postgres: docs/operations.md §4)";

std::string errno_text(int err) { return std::system_category().message(err); }

EmbeddedPgError io_error(std::string_view what, const fs::path& path, int err) {
  return EmbeddedPgError{fmt::format("{} {}: {}", what, path.string(), errno_text(err)), {}};
}

EmbeddedPgError plain_error(std::string message) { return EmbeddedPgError{std::move(message), {}}; }

template <class Int>
std::optional<Int> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if constexpr (std::is_unsigned_v<Int>) {
    if (s.front() == '-') return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

enum class Links { Follow, Refuse };

// Whole file as text, or the errno of the failure. Files of the state
// directory are read without following a final symbolic link: when we run
// as root, that directory belongs to the cluster's unprivileged user.
td::Result<std::string, int> read_text(const fs::path& path, Links links = Links::Refuse) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return std::unexpected(err);
    return text;
  }
}

// Makes the entries of `dir` (a rename, a new file) durable.
EmbeddedPgResult<void> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("opening", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("syncing", dir, err));
  return {};
}

// Line `index` (0-based) of `text`, without its line end (and a carriage
// return before it).
std::optional<std::string_view> nth_line(std::string_view text, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
  if (text.empty()) return std::nullopt;
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

EmbeddedPgResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                         mode_t mode) {
  auto written = core::write_file_atomically(path, bytes, mode);
  if (!written)
    return std::unexpected(
        io_error(written.error().step, written.error().path, written.error().error));
  return {};
}

// 32 letters and digits from the cryptographic generator, by rejection
// sampling so that every character is equally likely.
EmbeddedPgResult<std::string> generate_password() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes at or above it would favour the first characters.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string password;
  unsigned char buf[64];
  while (password.size() < 32) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      return std::unexpected(plain_error("the random generator failed"));
    }
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      password += kAlphabet[b % kAlphabet.size()];
      if (password.size() == 32) break;
    }
  }
  return password;
}

void default_warn(std::string_view message, std::span<const LogField> fields) {
  std::string line = fmt::format("WARN {}", message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  std::cerr << line << '\n';
}

// Who the cluster's processes run as: nobody else unless we are root.
EmbeddedPgResult<std::optional<PgAccount>> cluster_account(const EmbeddedPgOptions& options) {
  if (::geteuid() != 0) return std::optional<PgAccount>{};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(options.system_user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected(plain_error(fmt::format(
        "PostgreSQL refuses to run as root, and the system user {} to run it as does not exist "
        "(scripts/setup creates it)",
        options.system_user)));
  }
  if (found->pw_uid == 0) {
    return std::unexpected(plain_error(fmt::format(
        "PostgreSQL refuses to run as root, and the system user {} is root", options.system_user)));
  }
  return std::optional<PgAccount>{PgAccount{options.system_user, found->pw_uid, found->pw_gid}};
}

EmbeddedPgResult<void> give_to(const fs::path& path, const std::optional<PgAccount>& account) {
  if (!account) return {};
  if (::lchown(path.c_str(), account->uid, account->gid) != 0) {
    return std::unexpected(io_error("changing the owner of", path, errno));
  }
  return {};
}

// Quotes an argument for /bin/sh: pg_ctl hands its -o text to a shell.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string describe_failure(std::string_view program, const PgCommandResult& r) {
  std::string head =
      r.timed_out
          ? fmt::format("{} did not finish within {} seconds", program, kCommandTimeLimit.count())
      : r.exit_status < 0 ? fmt::format("{} was killed by a signal", program)
                          : fmt::format("{} failed with exit status {}", program, r.exit_status);
  auto out = core::trim_ascii_space(r.output);
  return out.empty() ? head : fmt::format("{}: {}", head, out);
}

EmbeddedPgResult<PgCommandResult> run(PgCommand command) {
  command.time_limit = kCommandTimeLimit;
  auto r = run_pg_command(command);
  if (!r) return std::unexpected(plain_error(r.error()));
  return *r;
}

// Asks the system for a free TCP port: bind port 0 on all IPv4 addresses,
// read what was given, release it.
EmbeddedPgResult<std::uint16_t> pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(plain_error("socket: " + errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(plain_error("choosing a free port: " + errno_text(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The installation: pg/<major>/bin linked to the machine's programs. An
// existing versioned directory counts as installed.
EmbeddedPgResult<fs::path> install(const fs::path& install_root, const EmbeddedPgOptions& options) {
  fs::path version_dir = install_root / std::string(kEmbeddedPgMajor);
  std::error_code ec;
  if (!fs::exists(version_dir, ec)) {
    for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
      if (::access((options.bin_dir / program).c_str(), X_OK) != 0) {
        return std::unexpected(plain_error(fmt::format(
            "the PostgreSQL {} programs are not in {} (install the package postgresql-{})",
            kEmbeddedPgMajor, options.bin_dir.string(), kEmbeddedPgMajor)));
      }
    }
    fs::create_directories(version_dir, ec);
    if (ec) return std::unexpected(io_error("creating", version_dir, ec.value()));
    fs::create_directory_symlink(options.bin_dir, version_dir / "bin", ec);
    if (ec) return std::unexpected(io_error("linking", version_dir / "bin", ec.value()));
  }
  // Run the programs by their real paths: the cluster's user may not be able
  // to resolve a link inside our directory.
  fs::path bin = fs::canonical(version_dir / "bin", ec);
  if (ec) return std::unexpected(io_error("resolving", version_dir / "bin", ec.value()));
  return bin;
}

// The newly written part of start.log, for the error of a failed start.
std::string log_since(const fs::path& log, std::uintmax_t offset) {
  auto text = read_text(log);
  if (!text || text->size() <= offset) return {};
  std::string_view tail = std::string_view(*text).substr(offset);
  constexpr std::size_t kMax = 8192;
  if (tail.size() > kMax) tail = tail.substr(tail.size() - kMax);
  return std::string(core::trim_ascii_space(tail));
}

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgRes = std::unique_ptr<PGresult, PgResultCloser>;

// The server's primary message only: the full error text may quote the
// statement, and one statement here carries a password verifier.
EmbeddedPgError statement_error(const PGresult* r, PGconn* c) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return plain_error(primary);
  return plain_error(std::string(core::trim_ascii_space(PQerrorMessage(c))));
}

EmbeddedPgResult<PgRes> exec(PGconn* c, const std::string& sql,
                             std::vector<std::string> params = {}) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PgRes r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                       values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
  auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(statement_error(r.get(), c));
  }
  return r;
}

EmbeddedPgResult<std::string> quote_identifier(PGconn* c, std::string_view name) {
  char* q = PQescapeIdentifier(c, name.data(), name.size());
  if (!q)
    return std::unexpected(plain_error(std::string(core::trim_ascii_space(PQerrorMessage(c)))));
  std::string out(q);
  PQfreemem(q);
  return out;
}

// Creates the application role (or sets its password) and the application
// database owned by it.
EmbeddedPgResult<void> ensure_role_and_database(std::uint16_t port,
                                                const std::string& superuser_password,
                                                const std::string& app_password) {
  std::string port_text = std::to_string(port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"localhost",
                          port_text.c_str(),
                          kSuperuser.data(),
                          superuser_password.c_str(),
                          kMaintenanceDatabase.data(),
                          nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(plain_error(
        std::string(core::trim_ascii_space(conn ? PQerrorMessage(conn.get()) : "out of memory"))));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  PGconn* c = conn.get();

  // Keep the password statement out of the server log whatever the
  // configuration says, even when it fails.
  {
    PgRes r(PQexec(c,
                   "SET log_statement = 'none'; SET log_min_error_statement = 'panic'; "
                   "SET log_min_duration_statement = -1"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(statement_error(r.get(), c));
    }
  }

  auto role = quote_identifier(c, kAppRole);
  if (!role) return std::unexpected(role.error());
  auto database = quote_identifier(c, kAppDatabase);
  if (!database) return std::unexpected(database.error());

  auto exists =
      exec(c, "SELECT 1 FROM pg_roles WHERE rolname = $1 LIMIT 1", {std::string(kAppRole)});
  if (!exists) return std::unexpected(exists.error());
  bool role_exists = PQntuples(exists->get()) > 0;

  // The server only ever sees a SCRAM verifier, never the password itself.
  char* verifier = PQencryptPasswordConn(c, app_password.c_str(), kAppRole.data(), "scram-sha-256");
  if (!verifier)
    return std::unexpected(plain_error(std::string(core::trim_ascii_space(PQerrorMessage(c)))));
  char* literal = PQescapeLiteral(c, verifier, std::strlen(verifier));
  PQfreemem(verifier);
  if (!literal)
    return std::unexpected(plain_error(std::string(core::trim_ascii_space(PQerrorMessage(c)))));
  std::string password_literal(literal);
  PQfreemem(literal);

  std::string sql = role_exists
                        ? fmt::format("ALTER ROLE {} PASSWORD {}", *role, password_literal)
                        : fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", *role, password_literal);
  if (auto r = exec(c, sql); !r) return std::unexpected(r.error());

  auto db_exists =
      exec(c, "SELECT 1 FROM pg_database WHERE datname = $1 LIMIT 1", {std::string(kAppDatabase)});
  if (!db_exists) return std::unexpected(db_exists.error());
  if (PQntuples(db_exists->get()) == 0) {
    if (auto r = exec(c, fmt::format("CREATE DATABASE {} OWNER {}", *database, *role)); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}


constexpr std::string_view kUnfinishedClusterPrefix = "pgdata.init-";

// Clusters whose initialisation was interrupted (the process was killed):
// they never became `pgdata`, and nothing else uses them while we hold the
// lock.
void remove_unfinished_clusters(const fs::path& state_dir) {
  std::error_code ec;
  fs::directory_iterator it(state_dir, ec);
  if (ec) return;
  std::vector<fs::path> unfinished;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename().string().starts_with(kUnfinishedClusterPrefix))
      unfinished.push_back(it->path());
  }
  for (const auto& path : unfinished) fs::remove_all(path, ec);
}

// initdb into a new directory of its own beside `cluster_dir`, renamed into
// place only once initdb has succeeded: a process killed half-way leaves no
// half-made cluster that later starts would take for a complete one.
EmbeddedPgResult<void> create_cluster(const fs::path& cluster_dir, const fs::path& bin,
                                      const std::string& superuser_password,
                                      const std::optional<PgAccount>& account) {
  const fs::path state_dir = cluster_dir.parent_path();
  fs::path pwfile = state_dir / ".pgpass-superuser";
  std::error_code ec;
  if (!fs::exists(pwfile, ec)) {
    if (auto w = write_file_atomic(pwfile, superuser_password, 0600); !w) return w;
  }
  // initdb reads it as the cluster's user.
  if (auto r = give_to(pwfile, account); !r) return r;

  std::string temp = (state_dir / kUnfinishedClusterPrefix).string() + "XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) {
    return std::unexpected(io_error("creating a directory for the cluster in", state_dir, errno));
  }
  const fs::path unfinished = temp;
  auto discard = [&](EmbeddedPgError error) {
    std::error_code ignored;
    fs::remove_all(unfinished, ignored);
    return std::unexpected(std::move(error));
  };
  if (auto r = give_to(unfinished, account); !r) return discard(r.error());
  PgCommand initdb{
      bin / "initdb",
      {"-D", unfinished.string(), "-U", std::string(kSuperuser), "--auth=scram-sha-256",
       "--pwfile=" + pwfile.string(), "-E", "UTF8", "--locale=C.UTF-8"}};
  initdb.run_as = account;
  initdb.cwd = state_dir;
  auto r = run(std::move(initdb));
  if (!r) return discard(explain_embedded_failure(r.error()));
  if (!r->ok()) {
    return discard(explain_embedded_failure(plain_error(describe_failure("initdb", *r))));
  }
  if (::rename(unfinished.c_str(), cluster_dir.c_str()) != 0) {
    return discard(io_error("renaming the new cluster to", cluster_dir, errno));
  }
  return sync_directory(state_dir);
}

// Stops the server of `cluster_dir` with pg_ctl: a fast shutdown, and when
// that does not end within its time, an immediate one; every wait is bounded.
EmbeddedPgResult<void> stop_cluster(const fs::path& pg_ctl, const fs::path& cluster_dir,
                                    const std::optional<PgAccount>& account, const fs::path& cwd,
                                    std::chrono::seconds wait) {
  std::string failures;
  for (const char* mode : {"fast", "immediate"}) {
    PgCommand stop{
        pg_ctl,
        {"stop", "-D", cluster_dir.string(), "-m", mode, "-w", "-t", std::to_string(wait.count())}};
    stop.run_as = account;
    stop.cwd = cwd;
    stop.time_limit = wait + std::chrono::seconds(10);
    auto r = run(std::move(stop));
    if (!r) return std::unexpected(r.error());
    if (r->ok()) return {};
    if (!failures.empty()) failures += "; ";
    failures += describe_failure(fmt::format("pg_ctl stop -m {}", mode), *r);
  }
  return std::unexpected(plain_error(fmt::format(
      "the Postgres server of {} does not stop ({}): end its processes (the pid is the first "
      "line of {}/postmaster.pid), then run the command again",
      cluster_dir.string(), failures, cluster_dir.string())));
}

// The pid on the first line of the cluster's pid file.
std::optional<std::int32_t> pid_in_file(const fs::path& pid_file) {
  auto text = read_text(pid_file);
  if (!text) return std::nullopt;
  auto line = nth_line(*text, 0);
  if (!line) return std::nullopt;
  return parse_decimal<std::int32_t>(core::trim_ascii_space(*line));
}

// Whether a process belongs to a cluster: `unknown` when this process may
// not look at where it works (another user's, without the right to trace
// it) but it could be one of the cluster's.
enum class Belongs { no, yes, unknown };

// Whether `pid` is a process of the cluster whose directory is `cluster`: a
// PostgreSQL server program (the postmaster, or a process it started)
// working in the cluster directory, and not a zombie. The system reuses the
// pid of a server that was killed, possibly for another server of the same
// user; that one must never be signalled.
Belongs serves_cluster(pid_t pid, const struct stat& cluster) {
  if (pid <= 0) return Belongs::no;
  const std::string proc = fmt::format("/proc/{}", pid);
  auto status = read_text(proc + "/stat", Links::Follow);
  if (!status) return Belongs::no;
  const auto open = status->find('(');
  const auto close = status->rfind(')');
  if (open == std::string::npos || close == std::string::npos || open > close ||
      close + 2 >= status->size() || (*status)[close + 2] == 'Z')
    return Belongs::no;
  struct stat cwd {};
  if (::stat((proc + "/cwd").c_str(), &cwd) != 0) {
    if (errno != EACCES && errno != EPERM) return Belongs::no;
    struct stat owner {};
    const bool maybe = status->substr(open + 1, close - open - 1) == "postgres" &&
                       ::stat(proc.c_str(), &owner) == 0 && owner.st_uid == cluster.st_uid;
    return maybe ? Belongs::unknown : Belongs::no;
  }
  if (cwd.st_dev != cluster.st_dev || cwd.st_ino != cluster.st_ino) return Belongs::no;
  std::error_code ec;
  std::string exe = fs::read_symlink(proc + "/exe", ec).filename().string();
  if (ec) return Belongs::no;
  // A program replaced by a package upgrade while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe == "postgres" ? Belongs::yes : Belongs::no;
}

// The processes of the cluster, and `named` (the pid file's) when it may be
// one of them.
std::vector<pid_t> cluster_processes(const struct stat& cluster, pid_t named) {
  std::vector<pid_t> pids;
  if (serves_cluster(named, cluster) == Belongs::unknown) pids.push_back(named);
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return pids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto pid = parse_decimal<std::int32_t>(it->path().filename().string());
    if (pid && serves_cluster(*pid, cluster) == Belongs::yes) pids.push_back(*pid);
  }
  return pids;
}

// Waits until no process of the cluster is left, at most `limit`; true
// when none is. Each wait is on the exit of one process (a pidfd), so a
// process that ends wakes the wait at once.
bool wait_for_cluster_end(const struct stat& cluster, pid_t named, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = cluster_processes(cluster, named);
    if (left.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::min<std::int64_t>(remaining, 1000));
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, left.front(), 0));
    if (fd < 0) {
      if (errno == ESRCH) continue;  // gone since the scan
      // No pidfds here (an old kernel, a filter): look again shortly.
      ::poll(nullptr, 0, std::min(timeout, 10));
      continue;
    }
    // The pid may have been given to another process since the scan.
    if (serves_cluster(left.front(), cluster) != Belongs::no) {
      pollfd exited{fd, POLLIN, 0};
      ::poll(&exited, 1, timeout);
    }
    ::close(fd);
  }
}

void percent_encode_to(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// The refusal of a data directory reached through the symbolic link
// `link`: the directory itself (`last`), or a component above it.
EmbeddedPgError link_refusal(const fs::path& dir, const fs::path& link, bool last) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  const std::string to = ec ? std::string() : fmt::format(" to {}", target.string());
  if (last)
    return plain_error(fmt::format(
        "database.data_dir {} is a symbolic link{}: set database.data_dir to the directory itself",
        dir.string(), to));
  return plain_error(fmt::format(
      "database.data_dir {}: {} is a symbolic link{}: set database.data_dir to the directory "
      "itself",
      dir.string(), link.string(), to));
}

// As root, the first symbolic link on the way to `dir`, checked one
// component at a time from the root as the system resolves them: a link
// anywhere on the path can be re-pointed between the check and the change
// of ownership under it. Components that do not exist yet are made as
// directories later and cannot be links.
EmbeddedPgResult<void> refuse_linked_path(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(io_error("reading", dir, ec.value()));
  std::vector<fs::path> parts;
  for (const auto& part : absolute.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part);
  fs::path prefix = absolute.root_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;  // missing or unreadable: looked at later
    if (S_ISLNK(st.st_mode))
      return std::unexpected(link_refusal(dir, prefix, i + 1 == parts.size()));
  }
  return {};
}

}  // namespace

// The state directory: created (mode 0700, or 0711 as root so that the
// cluster's user can pass through to its own cluster) when missing. An
// existing one is used only when it is empty (but for the caller's own
// entries) or already holds our state, and its mode is changed only when it
// is ours. It is never handed to the cluster's user: the files in it
// (passwords, often the key file) stay the running user's.
EmbeddedPgResult<void> prepare_state_dir(const fs::path& dir, bool as_root,
                                         const std::vector<std::string>& caller_entries) {
  const mode_t wanted = as_root ? 0711 : 0700;
  if (as_root) {
    if (auto linked = refuse_linked_path(dir); !linked) return linked;
  }
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error("reading", dir, errno));
    if (dir.has_parent_path()) {
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return std::unexpected(io_error("creating", dir.parent_path(), ec.value()));
    }
    if (::mkdir(dir.c_str(), wanted) == 0) {
      ::chmod(dir.c_str(), wanted);  // the umask may have narrowed it
      return {};
    }
    if (errno != EEXIST) return std::unexpected(io_error("creating", dir, errno));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_error("reading", dir, errno));
  }
  // As root, files under the directory change hands: a link on its path
  // (above, and here again for one made since) is refused. Another user
  // follows it to the directory it names.
  if (S_ISLNK(st.st_mode) && !as_root) {
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error("reading", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal(dir, dir, true));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(plain_error(
        fmt::format("database.data_dir {} is not a directory: set database.data_dir to a new or "
                    "empty directory (for example /var/lib/taldrin)",
                    dir.string())));
  }
  bool empty = true;
  bool ours = false;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error("listing", dir, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error("listing", dir, ec.value()));
    const auto name = it->path().filename().string();
    if (name == "taldrin.lock" || name == "pgdata") ours = true;
    if (std::find(caller_entries.begin(), caller_entries.end(), name) == caller_entries.end())
      empty = false;
  }
  if (!empty && !ours) {
    return std::unexpected(plain_error(
        fmt::format("database.data_dir {} already holds files that are not taldrin's: set "
                    "database.data_dir to a new or empty directory (for example /var/lib/taldrin)",
                    dir.string())));
  }
  if (st.st_uid == ::geteuid()) ::chmod(dir.c_str(), wanted);
  return {};
}

std::string EmbeddedPgError::display() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

EmbeddedPgError report_lock_held(const fs::path& state_dir) {
  return plain_error(fmt::format("another taldrin process uses {}", state_dir.string()));
}

EmbeddedPgError report_data_dir_mode(const fs::path& cluster_dir, std::string_view os_error) {
  return plain_error(fmt::format("setting {} to 0700, which Postgres requires: {}",
                                 cluster_dir.string(), os_error));
}

EmbeddedPgError report_incomplete_cluster(const fs::path& cluster_dir) {
  return plain_error(fmt::format(
      "{} holds an incomplete Postgres cluster (its initialisation was interrupted): if it never "
      "held data, remove it and run the command again; otherwise restore it from a backup",
      cluster_dir.string()));
}

EmbeddedPgError explain_embedded_failure(EmbeddedPgError failure) {
  if (failure.display().find("GLIBC_") == std::string::npos) return failure;
  EmbeddedPgError wrapped{std::string(kGlibcMessage), {failure.message}};
  wrapped.causes.insert(wrapped.causes.end(), failure.causes.begin(), failure.causes.end());
  return wrapped;
}

std::string embedded_postgres_url(std::string_view app_password, std::uint16_t port) {
  std::string url = "postgresql://";
  percent_encode_to(url, kAppRole);
  url += ':';
  percent_encode_to(url, app_password);
  url += fmt::format("@localhost:{}/", port);
  percent_encode_to(url, kAppDatabase);
  return url;
}

EmbeddedPgResult<std::string> read_or_create_password_file(const fs::path& path) {
  if (auto text = read_text(path)) return std::string(core::trim_ascii_space(*text));
  auto password = generate_password();
  if (!password) return password;
  if (auto w = write_file_atomic(path, *password, 0600); !w) return std::unexpected(w.error());
  return password;
}

MemoryLimit read_memory_limit() {
  return read_memory_limit("/proc/meminfo", "/sys/fs/cgroup/memory.max",
                           "/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

MemoryLimit read_memory_limit(const fs::path& meminfo, const fs::path& cgroup_v2_max,
                              const fs::path& cgroup_v1_limit) {
  auto info = read_text(meminfo, Links::Follow);
  if (!info) return {};
  std::optional<std::string_view> rest;
  std::string_view text = *info;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("MemTotal:")) {
      rest = line.substr(9);
      break;
    }
  }
  if (!rest) return {};
  std::string_view number = core::trim_ascii_space(*rest);
  while (number.ends_with("kB")) number.remove_suffix(2);
  auto kib = parse_decimal<std::uint64_t>(core::trim_ascii_space(number));
  if (!kib) return {};
  std::uint64_t physical = *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;

  auto limit_text = read_text(cgroup_v2_max, Links::Follow);
  if (!limit_text) limit_text = read_text(cgroup_v1_limit, Links::Follow);
  if (!limit_text) return {true, physical};
  auto limit = parse_decimal<std::uint64_t>(core::trim_ascii_space(*limit_text));
  if (!limit) return {true, physical};  // "max": no limit
  return {true, std::min(physical, *limit)};
}

PostgresSettings tune_embedded_postgres(bool known, std::uint64_t bytes,
                                        const PostgresSettings& overrides) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  PostgresSettings settings;
  if (known) {
    std::uint64_t connections = std::clamp<std::uint64_t>(bytes / (16 * kMiB), 50, 400);
    std::uint64_t quarter_mb = bytes / (4 * kMiB);
    std::uint64_t shared = std::clamp<std::uint64_t>(quarter_mb, 128, 8192);
    std::uint64_t work = std::clamp<std::uint64_t>(quarter_mb / connections, 4, 64);
    settings["max_connections"] = std::to_string(connections);
    settings["shared_buffers"] = fmt::format("{}MB", shared);
    settings["work_mem"] = fmt::format("{}MB", work);
  }
  for (const auto& [name, value] : overrides) settings[name] = value;
  return settings;
}

void stop_orphaned_postgres(const fs::path& cluster_dir, const fs::path& install_root,
                            const EmbeddedPgOptions& options) {
  fs::path pid_file = cluster_dir / "postmaster.pid";
  auto pid = pid_in_file(pid_file);
  if (!pid) return;
  struct stat cluster {};
  if (::stat(cluster_dir.c_str(), &cluster) != 0) return;
  // pid 0 and negative pids address process groups or every process: they
  // never name the server, so nothing is signalled for them; nor is a
  // process that is not the cluster's.
  if (serves_cluster(static_cast<pid_t>(*pid), cluster) == Belongs::yes) {
    LogField fields[] = {{"pid", std::to_string(*pid)}};
    (options.warn ? options.warn : default_warn)("stopping an orphaned embedded Postgres", fields);

    std::error_code ec;
    fs::directory_iterator it(install_root, ec);
    if (ec) return;
    std::optional<fs::path> pg_ctl;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      fs::path candidate = it->path() / "bin" / "pg_ctl";
      if (fs::exists(candidate, ec)) {
        pg_ctl = candidate;
        break;
      }
    }
    if (!pg_ctl) return;
    auto account = cluster_account(options);
    if (!account) return;
    fs::path program = fs::canonical(*pg_ctl, ec);
    if (ec) return;
    (void)stop_cluster(program, cluster_dir, *account, install_root.parent_path(),
                       options.stop_wait);
  }
  // The processes of a killed server end shortly after it, and a new
  // server must not start beside them. Once they are gone the pid file is
  // stale; a server that still runs (or a process that may be one) is
  // left to refuse the start.
  if (wait_for_cluster_end(cluster, static_cast<pid_t>(*pid), options.leftover_wait))
    ::unlink(pid_file.c_str());
}

std::optional<std::string> build_embedded_postgres_url(const fs::path& state_dir) {
  int fd = ::open((state_dir / "taldrin.lock").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // nobody holds it

  auto pid_text = read_text(embedded_cluster_dir(state_dir) / "postmaster.pid");
  if (!pid_text) return std::nullopt;
  auto line = nth_line(*pid_text, 3);
  if (!line) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(core::trim_ascii_space(*line));
  if (!port) return std::nullopt;
  auto password = read_text(state_dir / "app.password");
  if (!password) return std::nullopt;
  return embedded_postgres_url(core::trim_ascii_space(*password), *port);
}

// ---- the handle ----

EmbeddedPostgres::EmbeddedPostgres(EmbeddedPostgres&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      cluster_dir_(std::move(other.cluster_dir_)),
      pg_ctl_(std::move(other.pg_ctl_)),
      run_as_(std::move(other.run_as_)),
      stop_wait_(other.stop_wait_),
      port_(other.port_),
      url_(std::move(other.url_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      server_started_(std::exchange(other.server_started_, false)) {}

EmbeddedPostgres& EmbeddedPostgres::operator=(EmbeddedPostgres&& other) noexcept {
  if (this != &other) {
    release();
    state_dir_ = std::move(other.state_dir_);
    cluster_dir_ = std::move(other.cluster_dir_);
    pg_ctl_ = std::move(other.pg_ctl_);
    run_as_ = std::move(other.run_as_);
    stop_wait_ = other.stop_wait_;
    port_ = other.port_;
    url_ = std::move(other.url_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    server_started_ = std::exchange(other.server_started_, false);
  }
  return *this;
}

EmbeddedPostgres::~EmbeddedPostgres() { release(); }

void EmbeddedPostgres::release() {
  if (server_started_) (void)stop_server();
  server_started_ = false;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

EmbeddedPgResult<void> EmbeddedPostgres::stop_server() {
  server_started_ = false;
  std::error_code ec;
  if (!fs::exists(cluster_dir_ / "postmaster.pid", ec)) return {};
  // A server that died (its pid possibly another process's by now) is not
  // stopped: pg_ctl would signal whatever process has the pid.
  struct stat cluster {};
  if (auto pid = pid_in_file(cluster_dir_ / "postmaster.pid");
      pid && ::stat(cluster_dir_.c_str(), &cluster) == 0 &&
      serves_cluster(static_cast<pid_t>(*pid), cluster) == Belongs::no)
    return {};
  return stop_cluster(pg_ctl_, cluster_dir_, run_as_, state_dir_, stop_wait_);
}

EmbeddedPgResult<void> stop_embedded_postgres(EmbeddedPostgres handle) {
  auto stopped = handle.stop_server();
  handle.release();
  return stopped;
}

EmbeddedPgResult<EmbeddedPostgres> start_embedded_postgres(const fs::path& state_dir,
                                                           const PostgresSettings& settings,
                                                           const EmbeddedPgOptions& options) {
  if (state_dir.native().find('\0') != std::string::npos) {
    return std::unexpected(
        plain_error("the state directory's path holds a NUL byte: set database.data_dir to a "
                    "path without one"));
  }
  if (!options.create_cluster) {
    struct stat st {};
    std::error_code ec;
    if (!fs::exists(state_dir, ec)) {
      return std::unexpected(plain_error(fmt::format(
          "database.data_dir {} does not exist: there is no embedded database to use there "
          "(`taldrin init` creates one)",
          state_dir.string())));
    }
    if (const auto cluster = embedded_cluster_dir(state_dir); ::lstat(cluster.c_str(), &st) != 0) {
      return std::unexpected(plain_error(fmt::format(
          "database.data_dir {} holds no embedded database ({} does not exist; `taldrin init` "
          "creates one)",
          state_dir.string(), cluster.string())));
    }
  }
  auto account = cluster_account(options);
  if (!account) return std::unexpected(account.error());
  if (auto prepared = prepare_state_dir(state_dir, account->has_value(), options.caller_entries);
      !prepared)
    return std::unexpected(prepared.error());

  EmbeddedPostgres pg;
  pg.state_dir_ = state_dir;
  pg.cluster_dir_ = embedded_cluster_dir(state_dir);
  pg.run_as_ = *account;
  pg.stop_wait_ = options.stop_wait;

  fs::path lock_path = state_dir / "taldrin.lock";
  pg.lock_fd_ = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (pg.lock_fd_ < 0) return std::unexpected(io_error("opening", lock_path, errno));
  if (::flock(pg.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(report_lock_held(state_dir));
  }

  auto superuser_password = read_or_create_password_file(state_dir / "superuser.password");
  if (!superuser_password) return std::unexpected(superuser_password.error());

  fs::path install_root = state_dir / "pg";
  std::error_code ec;
  struct stat cluster_st {};
  const bool cluster_exists = ::lstat(pg.cluster_dir_.c_str(), &cluster_st) == 0;
  if (cluster_exists) {
    if (!S_ISDIR(cluster_st.st_mode)) {
      return std::unexpected(plain_error(fmt::format(
          "{} is not a directory: move it out of the way, and the next start creates the cluster",
          pg.cluster_dir_.string())));
    }
    fs::path version_file = pg.cluster_dir_ / "PG_VERSION";
    if (!fs::exists(version_file, ec))
      return std::unexpected(report_incomplete_cluster(pg.cluster_dir_));
    auto version = read_text(version_file);
    if (!version) return std::unexpected(io_error("reading", version_file, version.error()));
    auto found = core::trim_ascii_space(*version);
    if (found != kEmbeddedPgMajor) {
      return std::unexpected(plain_error(fmt::format(
          "{} holds a Postgres {} cluster, this build bundles Postgres {}: move it with `taldrin "
          "db backup` and `db restore` (docs/operations.md §2)",
          pg.cluster_dir_.string(), found, kEmbeddedPgMajor)));
    }
    stop_orphaned_postgres(pg.cluster_dir_, install_root, options);
    if (::chmod(pg.cluster_dir_.c_str(), 0700) != 0) {
      return std::unexpected(report_data_dir_mode(pg.cluster_dir_, errno_text(errno)));
    }
    if (!fs::exists(pg.cluster_dir_ / "postgresql.conf", ec) ||
        !fs::exists(pg.cluster_dir_ / "global" / "pg_control", ec)) {
      return std::unexpected(report_incomplete_cluster(pg.cluster_dir_));
    }
  } else {
    remove_unfinished_clusters(state_dir);
  }

  // Set-up: installation and, once per cluster, initdb.
  auto bin = install(install_root, options);
  if (!bin) return std::unexpected(explain_embedded_failure(bin.error()));
  pg.pg_ctl_ = *bin / "pg_ctl";
  if (!cluster_exists) {
    if (auto made = create_cluster(pg.cluster_dir_, *bin, *superuser_password, *account); !made)
      return std::unexpected(made.error());
  }

  // Start on a free port. pg_ctl hands -o to a shell, so every setting is
  // quoted, and the data directory and log reach it through the
  // environment and the working directory rather than its command line.
  auto port = pick_free_port();
  if (!port) return std::unexpected(explain_embedded_failure(port.error()));
  pg.port_ = *port;
  // The server is reached over TCP only; the default socket directory
  // belongs to the distribution's own postgres user.
  std::string server_options = shell_quote("-c") + " " + shell_quote("unix_socket_directories=");
  for (const auto& [name, value] : settings) {
    server_options += " " + shell_quote("-c") + " " + shell_quote(name + "=" + value);
  }
  server_options += " " + shell_quote("-p") + " " + shell_quote(std::to_string(pg.port_));
  fs::path log = pg.cluster_dir_ / "start.log";
  std::uintmax_t log_offset = fs::file_size(log, ec);
  if (ec) log_offset = 0;
  PgCommand start{pg.pg_ctl_,
                  {"start", "-w", "-t", std::to_string(kCommandTimeLimit.count()), "-l",
                   "start.log", "-o", server_options}};
  start.env = {{"PGDATA", pg.cluster_dir_.string()}, {"PGDATABASE", ""}};
  start.cwd = pg.cluster_dir_;
  start.run_as = *account;
  // From here on, dropping the handle stops whatever was started.
  pg.server_started_ = true;
  auto started = run(std::move(start));
  if (!started) return std::unexpected(explain_embedded_failure(started.error()));
  if (!started->ok()) {
    std::string text = describe_failure("pg_ctl start", *started);
    if (auto tail = log_since(log, log_offset); !tail.empty()) text += "\n" + tail;
    return std::unexpected(explain_embedded_failure(plain_error(std::move(text))));
  }

  auto app_password = read_or_create_password_file(state_dir / "app.password");
  if (!app_password) return std::unexpected(app_password.error());
  if (auto r = ensure_role_and_database(pg.port_, *superuser_password, *app_password); !r) {
    // What an interrupted initialisation by an earlier build leaves behind.
    if (r.error().message.find("database \"postgres\" does not exist") != std::string::npos)
      return std::unexpected(
          EmbeddedPgError{report_incomplete_cluster(pg.cluster_dir_).message, {r.error().message}});
    return std::unexpected(r.error());
  }
  pg.url_ = embedded_postgres_url(*app_password, pg.port_);
  return pg;
}

}  // namespace td::store
