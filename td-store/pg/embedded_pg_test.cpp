#include "td-store/pg/embedded_pg.hpp"
#include "td-store/pg/embedded_pg_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace td::store {
namespace {
namespace fs = std::filesystem;

// A scratch directory that the cluster's user can reach, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/td-embedded-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
    ::chmod(tmpl, 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string pg_user() {
  const char* u = std::getenv("TALDRIN_PG_USER");
  return u && *u ? u : "taldrin-pg";
}

struct Warning {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Options {
  std::vector<Warning> warnings;
  EmbeddedPgOptions options;
  Options() {
    options.system_user = pg_user();
    options.warn = [this](std::string_view m, std::span<const LogField> fields) {
      Warning w{std::string(m), {}};
      for (const auto& f : fields) w.fields.emplace_back(std::string(f.name), f.value);
      warnings.push_back(std::move(w));
    };
  }
};

// Small and fast; the odd cluster name checks that settings reach the
// server unchanged whatever they contain.
const PostgresSettings kTestSettings = {
    {"cluster_name", "td 'test' $HOME \"x\""},
    {"fsync", "off"},
    {"max_connections", "20"},
    {"shared_buffers", "16MB"},
};

std::optional<int> postmaster_pid(const fs::path& cluster) {
  std::ifstream in(cluster / "postmaster.pid");
  int pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

std::string postmaster_line(const fs::path& cluster, int index) {
  std::ifstream in(cluster / "postmaster.pid");
  std::string line;
  for (int i = 0; i <= index; ++i) std::getline(in, line);
  return line;
}

// Processes whose working directory is the cluster: the postmaster and all
// of its children run there.
std::vector<int> processes_in(const fs::path& cluster) {
  std::vector<int> pids;
  std::error_code ec;
  fs::path want = fs::weakly_canonical(cluster, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", e);
    if (!e && cwd == want) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A zombie counts as gone: whoever inherits an exited server may be slow to
// reap it.
bool is_alive(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

bool is_password(const std::string& s) {
  return std::regex_match(s, std::regex("[A-Za-z0-9]{32}"));
}

struct Conn {
  PGconn* c;
  explicit Conn(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~Conn() { PQfinish(c); }
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c); }
  std::string value(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return "error: " + error();
    return PQntuples(r.get()) ? PQgetvalue(r.get(), 0, 0) : "no rows";
  }
};

// ---- pure functions ----

// A data directory named through a symbolic link is the directory it
// names, but for root, for whom files under it change hands: a link
// anywhere on the path is refused then, and nothing is made under it.
TEST(EmbeddedPgStateDir, ALinkIsFollowedButNotByRoot) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(real, link);
  // A link above the data directory.
  const fs::path base = tmp.path() / "base";
  fs::create_directories(base / "existing");
  const fs::path parent = tmp.path() / "parent";
  fs::create_directory_symlink(base, parent);
  const auto itself = [](const fs::path& dir, const fs::path& target) {
    return "database.data_dir " + dir.string() + " is a symbolic link to " + target.string() +
           ": set database.data_dir to the directory itself";
  };
  const auto above = [](const fs::path& dir, const fs::path& component, const fs::path& target) {
    return "database.data_dir " + dir.string() + ": " + component.string() +
           " is a symbolic link to " + target.string() +
           ": set database.data_dir to the directory itself";
  };
  struct Case {
    const char* what;
    fs::path dir;
    std::string refusal;  // as root; empty: accepted
    fs::path made;        // where a user other than root gets the directory
  };
  const Case cases[] = {
      {"the link itself", link, itself(link, real), real},
      {"the link with a final slash", link.string() + "/", itself(link.string() + "/", real), real},
      {"a new directory under a link", parent / "state", above(parent / "state", parent, base),
       base / "state"},
      {"an existing directory under a link", parent / "existing",
       above(parent / "existing", parent, base), base / "existing"},
      {"new directories deeper under a link", parent / "a" / "b",
       above(parent / "a" / "b", parent, base), base / "a" / "b"},
      {"back out of a link", parent / ".." / "out", above(parent / ".." / "out", parent, base),
       tmp.path() / "out"},
      {"no link on the way", base / "plain", "", base / "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool existed = fs::exists(c.made);
    auto as_root = prepare_state_dir(c.dir, true, {});
    if (c.refusal.empty()) {
      EXPECT_TRUE(as_root.has_value()) << as_root.error().display();
      fs::remove(c.made);
    } else {
      ASSERT_FALSE(as_root.has_value());
      EXPECT_EQ(as_root.error().message, c.refusal);
      EXPECT_EQ(fs::exists(c.made), existed);
    }
    auto as_user = prepare_state_dir(c.dir, false, {});
    EXPECT_TRUE(as_user.has_value()) << as_user.error().display();
    EXPECT_TRUE(fs::is_directory(c.made));
  }
  // A link to nothing is read as what it is not.
  const fs::path dangling = tmp.path() / "dangling";
  fs::create_directory_symlink(tmp.path() / "missing", dangling);
  auto unread = prepare_state_dir(dangling, false, {});
  ASSERT_FALSE(unread.has_value());
  EXPECT_NE(unread.error().message.find(dangling.string()), std::string::npos);
}

TEST(EmbeddedPgTuning, SizesFromMemory) {
  constexpr std::uint64_t MiB = 1024ull * 1024, GiB = 1024 * MiB;
  struct Case {
    std::uint64_t bytes;
    const char* connections;
    const char* shared;
    const char* work;
  } cases[] = {
      {512 * MiB, "50", "128MB", "4MB"},   {1 * GiB, "64", "256MB", "4MB"},
      {2 * GiB, "128", "512MB", "4MB"},    {16 * GiB, "400", "4096MB", "10MB"},
      {64 * GiB, "400", "8192MB", "40MB"}, {256 * GiB, "400", "8192MB", "64MB"},
  };
  for (const auto& c : cases) {
    PostgresSettings want = {
        {"max_connections", c.connections}, {"shared_buffers", c.shared}, {"work_mem", c.work}};
    EXPECT_EQ(tune_embedded_postgres(true, c.bytes, {}), want) << c.bytes;
  }
}

TEST(EmbeddedPgTuning, OverridesReplaceComputedEntries) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  PostgresSettings want = {{"listen_addresses", "*"},
                           {"max_connections", "50"},
                           {"shared_buffers", "4096MB"},
                           {"work_mem", "10MB"}};  // still from the computed 400
  EXPECT_EQ(tune_embedded_postgres(true, 16 * GiB,
                                   {{"max_connections", "50"}, {"listen_addresses", "*"}}),
            want);
  EXPECT_EQ(tune_embedded_postgres(false, 0, {{"work_mem", "8MB"}}),
            (PostgresSettings{{"work_mem", "8MB"}}));
  EXPECT_TRUE(tune_embedded_postgres(false, 0, {}).empty());
}

TEST(EmbeddedPgTuning, ReadsMemoryAndGroupLimit) {
  TempDir dir;
  auto meminfo = dir.path() / "meminfo", v2 = dir.path() / "memory.max",
       v1 = dir.path() / "limit_in_bytes", none = dir.path() / "none";
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  write_file(meminfo, "MemFree:   100 kB\nMemTotal:       16777216 kB\nMemTotal: 1 kB\n");

  EXPECT_EQ(read_memory_limit(meminfo, none, none), (MemoryLimit{true, 16 * GiB}));
  write_file(v2, "max\n");
  EXPECT_EQ(read_memory_limit(meminfo, v2, none), (MemoryLimit{true, 16 * GiB}));
  write_file(v2, "1073741824\n");
  auto limited = read_memory_limit(meminfo, v2, none);
  EXPECT_EQ(limited, (MemoryLimit{true, 1 * GiB}));
  EXPECT_EQ(tune_embedded_postgres(limited.known, limited.bytes, {}),
            (PostgresSettings{
                {"max_connections", "64"}, {"shared_buffers", "256MB"}, {"work_mem", "4MB"}}));
  write_file(v1, "2147483648");
  EXPECT_EQ(read_memory_limit(meminfo, none, v1), (MemoryLimit{true, 2 * GiB}));
  write_file(v1, "99999999999999999999999");  // not a 64-bit number: no limit
  EXPECT_EQ(read_memory_limit(meminfo, none, v1), (MemoryLimit{true, 16 * GiB}));

  EXPECT_EQ(read_memory_limit(none, v2, v1), (MemoryLimit{false, 0}));
  for (const char* bad : {"MemFree: 5 kB\n", "MemTotal: lots kB\n", "MemTotal:\n",
                          " MemTotal: 5 kB\n", "MemTotal 5 kB\n"}) {
    write_file(meminfo, bad);
    EXPECT_EQ(read_memory_limit(meminfo, none, none), (MemoryLimit{false, 0})) << bad;
  }
  write_file(meminfo, "MemTotal: +4 kBkB \n");
  EXPECT_EQ(read_memory_limit(meminfo, none, none), (MemoryLimit{true, 4096}));
}

TEST(EmbeddedPgUrl, PercentEncodesThePassword) {
  EXPECT_EQ(embedded_postgres_url("Ab9xYz", 5432),
            "postgresql://taldrin:Ab9xYz@localhost:5432/taldrin");
  EXPECT_EQ(embedded_postgres_url("p@ss:w/rd% ~-._", 1),
            "postgresql://taldrin:p%40ss%3Aw%2Frd%25%20~-._@localhost:1/taldrin");
  EXPECT_EQ(embedded_postgres_url("", 65535), "postgresql://taldrin:@localhost:65535/taldrin");
}

TEST(EmbeddedPgReports, Texts) {
  EXPECT_EQ(report_lock_held("/var/lib/taldrin").display(),
            "another taldrin process uses /var/lib/taldrin");
  EXPECT_EQ(report_data_dir_mode("/x/pgdata", "Operation not permitted").display(),
            "setting /x/pgdata to 0700, which Postgres requires: Operation not permitted");
  EXPECT_EQ((EmbeddedPgError{"a", {"b", "c"}}.display()), "a: b: c");
}

TEST(EmbeddedPgReports, GlibcFailuresGetTheExplanation) {
  const std::string glibc =
      "the embedded Postgres needs glibc 2.36 or later (on RHEL 9, run Taldrin with an external "
      "Postgres: docs/operations.md §4)";
  EmbeddedPgError setup{
      "initdb failed with exit status 1: postgres: /lib64/libc.so.6: version `GLIBC_2.36' not "
      "found",
      {}};
  EXPECT_EQ(explain_embedded_failure(setup), (EmbeddedPgError{glibc, {setup.message}}));
  EmbeddedPgError nested{"pg_ctl start failed", {"libc: GLIBC_2.38 missing"}};
  EXPECT_EQ(explain_embedded_failure(nested),
            (EmbeddedPgError{glibc, {nested.message, nested.causes[0]}}));
  for (const char* plain : {"initdb failed: needs a newer glibc", "glibc_2.36 missing", ""}) {
    EmbeddedPgError e{plain, {}};
    EXPECT_EQ(explain_embedded_failure(e), e) << plain;
  }
}

// ---- password files ----

TEST(EmbeddedPgPasswords, CreatedOnceWithMode0600) {
  TempDir dir;
  auto path = dir.path() / "sub" / "app.password";
  auto first = read_or_create_password_file(path);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(is_password(*first)) << *first;
  EXPECT_EQ(read_file(path), *first);  // no line end
  EXPECT_EQ(mode_of(path), "600");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(read_or_create_password_file(path), first);

  auto other = read_or_create_password_file(dir.path() / "other.password");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(EmbeddedPgPasswords, ExistingFilesAreTrimmed) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* password;
  } cases[] = {{" \tsecret word\r\n", "secret word"}, {"", ""}, {"\n\n", ""}, {"x", "x"}};
  for (const auto& c : cases) {
    write_file(dir.path() / "p", c.content);
    EXPECT_EQ(read_or_create_password_file(dir.path() / "p"), std::string(c.password));
    EXPECT_EQ(read_file(dir.path() / "p"), c.content);  // left as it was
  }
}

TEST(EmbeddedPgPasswords, ALinkIsNotFollowed) {
  TempDir dir;
  write_file(dir.path() / "elsewhere", "not a password");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "app.password");
  auto r = read_or_create_password_file(dir.path() / "app.password");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(is_password(*r));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "app.password"));
  EXPECT_EQ(read_file(dir.path() / "app.password"), *r);
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "not a password");
}

TEST(EmbeddedPgPasswords, UnreadableAndUnwritableIsAnError) {
  TempDir dir;
  fs::create_directories(dir.path() / "p" / "inner");  // a directory cannot be read as text
  auto r = read_or_create_password_file(dir.path() / "p");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find(dir.path().string() + "/p"), std::string::npos)
      << r.error().display();
}

// ---- orphans and the probe, with pid files written by hand ----

TEST(EmbeddedPgOrphans, PidFilesNamingNoProcessOfTheCluster) {
  TempDir dir;
  auto cluster = dir.path() / "pgdata";
  auto pid_file = cluster / "postmaster.pid";

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: the pid names nothing now

  struct Case {
    std::string content;
    bool removed;
  } cases[] = {
      {"0\n/x\n", true},   // would address our own process group
      {"-1\n/x\n", true},  // would address every process
      {" -42 \r\n", true},
      {"+0\n", true},
      {std::to_string(child) + "\n/x\n1\n5432\n", true},
      // Alive, but not a server working in the cluster (the pid was reused).
      {std::to_string(::getpid()) + "\n/x\n", true},
      {"abc\n", false},
      {"\n12\n", false},
      {"", false},
      {"99999999999\n", false},  // not a 32-bit number
  };
  for (const auto& c : cases) {
    Options o;
    write_file(pid_file, c.content);
    stop_orphaned_postgres(cluster, dir.path() / "pg", o.options);
    EXPECT_EQ(fs::exists(pid_file), !c.removed) << c.content;
    EXPECT_TRUE(o.warnings.empty()) << c.content;
  }
  fs::remove(pid_file);
  Options o;
  stop_orphaned_postgres(cluster, dir.path() / "pg", o.options);  // no file: nothing
  EXPECT_TRUE(o.warnings.empty());
}

class HeldLock {
 public:
  explicit HeldLock(const fs::path& state)
      : fd_(::open((state / "taldrin.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

TEST(EmbeddedPgProbe, AnswersOnlyWhileAnotherHolderRuns) {
  TempDir dir;
  const auto& state = dir.path();
  write_file(state / "pgdata" / "postmaster.pid", "123\n/data\n1700000000\n54321\n/tmp\n");
  write_file(state / "app.password", " pw\n");

  EXPECT_EQ(build_embedded_postgres_url(state), std::nullopt);  // no lock file
  write_file(state / "taldrin.lock", "");
  EXPECT_EQ(build_embedded_postgres_url(state), std::nullopt);  // lock free
  {
    HeldLock held(state);
    ASSERT_TRUE(held.locked());
    EXPECT_EQ(build_embedded_postgres_url(state),
              std::optional<std::string>("postgresql://taldrin:pw@localhost:54321/taldrin"));
    for (const char* pid_file : {"123\n/data\n1\nport\n", "123\n/data\n1\n70000\n",
                                 "123\n/data\n1\n", "123\n/data\n1\n-5\n"}) {
      write_file(state / "pgdata" / "postmaster.pid", pid_file);
      EXPECT_EQ(build_embedded_postgres_url(state), std::nullopt) << pid_file;
    }
    write_file(state / "pgdata" / "postmaster.pid", "123\r\n/data\r\n1\r\n +5433 \r\n");
    EXPECT_EQ(build_embedded_postgres_url(state),
              std::optional<std::string>("postgresql://taldrin:pw@localhost:5433/taldrin"));
    fs::remove(state / "app.password");
    EXPECT_EQ(build_embedded_postgres_url(state), std::nullopt);
  }
  EXPECT_TRUE(HeldLock(state).locked());  // the probe never keeps the lock
}

// ---- start refusals that never start a server ----

TEST(EmbeddedPgStart, RefusesAClusterOfAnotherMajorVersion) {
  TempDir dir;
  auto state = dir.path() / "state";
  write_file(state / "pgdata" / "PG_VERSION", "17\n");
  Options o;
  auto r = start_embedded_postgres(state, kTestSettings, o.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("{}/pgdata holds a Postgres 17 cluster, this build bundles Postgres 15: "
                        "move it with `taldrin db backup` and `db restore` "
                        "(docs/operations.md §2)",
                        state.string()));
  EXPECT_FALSE(fs::exists(state / "pg"));
  EXPECT_FALSE(fs::exists(state / "app.password"));
  EXPECT_TRUE(HeldLock(state).locked());
}

TEST(EmbeddedPgStart, RefusesAStateDirectoryInUse) {
  TempDir dir;
  auto state = dir.path() / "state";
  fs::create_directories(state);
  HeldLock held(state);
  ASSERT_TRUE(held.locked());
  Options o;
  auto r = start_embedded_postgres(state, kTestSettings, o.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "another taldrin process uses " + state.string());
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(state), {}),
            std::vector<fs::path>{state / "taldrin.lock"});
}

TEST(EmbeddedPgStart, AsRootNeedsTheSystemUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root switches to the system user";
  TempDir dir;
  Options o;
  o.options.system_user = "td-no-such-user";
  auto r = start_embedded_postgres(dir.path() / "state", kTestSettings, o.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "PostgreSQL refuses to run as root, and the system user td-no-such-user to run it as "
            "does not exist (scripts/setup creates it)");
}

// ---- real clusters ----

// Expects a running cluster in `state` that answers on the handle's URL.
void expect_serving(const EmbeddedPostgres& pg, const std::string& password) {
  const auto cluster = pg.cluster_dir();
  EXPECT_EQ(pg.url(), embedded_postgres_url(password, pg.port()));
  EXPECT_EQ(postmaster_line(cluster, 3), std::to_string(pg.port()));
  Conn conn(pg.url());
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn.value("SELECT current_user"), "taldrin");
  EXPECT_EQ(conn.value("SELECT rolsuper::text || rolbypassrls::text || rolcanlogin::text "
                       "FROM pg_roles WHERE rolname = 'taldrin'"),
            "falsefalsetrue");
  EXPECT_EQ(conn.value("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = "
                       "'taldrin'"),
            "taldrin");
  EXPECT_EQ(conn.value("SHOW cluster_name"), kTestSettings.at("cluster_name"));
  EXPECT_EQ(conn.value("SHOW shared_buffers"), "16MB");
  EXPECT_EQ(conn.value("SHOW server_version_num").substr(0, 2), "15");
}

// Whether the process is gone within a minute: the server removes its pid
// file a moment before it exits, which a loaded machine can stretch.
bool exits(int pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (is_alive(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void expect_stopped(const fs::path& cluster, int old_pid) {
  EXPECT_FALSE(fs::exists(cluster / "postmaster.pid"));
  EXPECT_TRUE(exits(old_pid)) << old_pid;
  for (int pid : processes_in(cluster)) EXPECT_TRUE(exits(pid)) << pid;
}

// The NUL-separated environment of a process.
std::vector<std::string> environment_of(int pid) {
  std::vector<std::string> out;
  std::string text = read_file(fmt::format("/proc/{}/environ", pid));
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Sets variables for one test and restores them after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EmbeddedPgProcess, ServerProgramsKeepTheUserDatabaseShimAndNothingSecret) {
  std::vector<std::string> env;
  {
    ScopedEnv set({{"NSS_WRAPPER_PASSWD", "/tmp/taldrin-nss-0123456789abcdef/passwd"},
                   {"NSS_WRAPPER_GROUP", "/tmp/taldrin-nss-0123456789abcdef/group"},
                   {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"},
                   {"LC_ALL", "C.UTF-8"},
                   {"TALDRIN_SECRET_KEY", "1 c2VjcmV0"},
                   {"DATABASE_URL", "postgresql://u:s3cret@elsewhere/db"},
                   {"HOME", "/root"}});
    env = child_environment(is_server_variable, {{"PGDATA", "/data"}});
  }
  auto has = [&](std::string_view entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const char* entry : {"NSS_WRAPPER_PASSWD=/tmp/taldrin-nss-0123456789abcdef/passwd",
                            "NSS_WRAPPER_GROUP=/tmp/taldrin-nss-0123456789abcdef/group",
                            "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                            "LC_ALL=C.UTF-8", "PGDATA=/data"}) {
    EXPECT_TRUE(has(entry)) << entry;
  }
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("TALDRIN_SECRET_KEY=") || entry.starts_with("DATABASE_URL=") ||
                 entry.starts_with("HOME="))
        << entry;
  }
}

TEST(EmbeddedPgCluster, CreateStartStopAndStartAgain) {
  // Secrets of the program that must not reach the server's environment,
  // which its system user can read.
  ::setenv("TALDRIN_SECRET_KEY", "1 c2VjcmV0LWtleS1vZi10aGUtZGVwbG95bWVudA==", 1);
  ::setenv("DATABASE_URL", "postgresql://u:s3cret@elsewhere/db", 1);
  TempDir dir;
  auto state = dir.path() / "var" / "state";  // parents are created
  auto cluster = state / "pgdata";
  Options o;
  int first_pid = 0;
  {
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ASSERT_TRUE(pg) << pg.error().display();
    for (const char* name : {"pgdata/PG_VERSION", "pgdata/postgresql.conf", "pgdata/start.log",
                             "pg/15/bin/pg_ctl", "pg/15/bin/initdb", "taldrin.lock"}) {
      EXPECT_TRUE(fs::exists(state / name)) << name;
    }
    for (const char* name : {"superuser.password", ".pgpass-superuser", "app.password"}) {
      EXPECT_EQ(mode_of(state / name), "600") << name;
      EXPECT_TRUE(is_password(read_file(state / name))) << name;
    }
    EXPECT_EQ(read_file(state / ".pgpass-superuser"), read_file(state / "superuser.password"));
    // Root's state directory only lets the cluster's user pass through.
    EXPECT_EQ(mode_of(state), ::geteuid() == 0 ? "711" : "700");
    EXPECT_EQ(mode_of(cluster), "700");
    std::string password = read_file(state / "app.password");
    expect_serving(*pg, password);
    first_pid = postmaster_pid(cluster).value_or(0);
    ASSERT_GT(first_pid, 0);
    for (const auto& entry : environment_of(first_pid)) {
      const auto name = entry.substr(0, entry.find('='));
      EXPECT_TRUE(name == "PATH" || name == "PWD" || name == "TZ" || name == "LANG" ||
                  name.starts_with("LC_") || name.starts_with("PG") ||
                  is_user_database_variable(name))
          << entry;
    }
    if (::geteuid() == 0) {
      // Root hands the cluster to the system user.
      passwd* pw = ::getpwnam(pg_user().c_str());
      ASSERT_NE(pw, nullptr);
      struct stat st {};
      ASSERT_EQ(::stat(fmt::format("/proc/{}", first_pid).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, pw->pw_uid);
      ASSERT_EQ(::stat(cluster.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, pw->pw_uid);
      // Only the cluster: the state directory and its passwords stay ours.
      for (const char* name : {"", "superuser.password", "app.password", "taldrin.lock"}) {
        ASSERT_EQ(::lstat((state / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
      }
    }

    // A second start on the same directory is refused and changes nothing.
    auto pid_file = read_file(cluster / "postmaster.pid");
    auto second = start_embedded_postgres(state, kTestSettings, o.options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "another taldrin process uses " + state.string());
    EXPECT_EQ(read_file(cluster / "postmaster.pid"), pid_file);
    EXPECT_EQ(read_file(state / "app.password"), password);

    // Other processes (the db commands) find the running server.
    EXPECT_EQ(build_embedded_postgres_url(state), std::optional<std::string>(pg->url()));

    auto stopped = stop_embedded_postgres(std::move(*pg));
    ASSERT_TRUE(stopped) << stopped.error().display();
  }
  expect_stopped(cluster, first_pid);
  EXPECT_EQ(build_embedded_postgres_url(state), std::nullopt);
  EXPECT_TRUE(o.warnings.empty());

  // A changed application password takes effect at the next start, which
  // reuses the cluster; dropping the handle also stops the server.
  std::string superuser_password = read_file(state / "superuser.password");
  write_file(state / "app.password", "  new pass'word@x \n");
  int second_pid = 0;
  {
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ASSERT_TRUE(pg) << pg.error().display();
    expect_serving(*pg, "new pass'word@x");
    EXPECT_EQ(read_file(state / "superuser.password"), superuser_password);
    second_pid = postmaster_pid(cluster).value_or(0);
    ASSERT_GT(second_pid, 0);
  }
  expect_stopped(cluster, second_pid);
  EXPECT_TRUE(HeldLock(state).locked());
  // The password never reaches the server's log.
  EXPECT_EQ(read_file(cluster / "start.log").find("new pass"), std::string::npos);
}

TEST(EmbeddedPgCluster, AFailedStartStopsWhatItStartedAndReleasesTheLock) {
  TempDir dir;
  auto state = dir.path() / "state";
  Options o;
  auto settings = kTestSettings;
  settings["shared_buffers"] = "lots";
  auto r = start_embedded_postgres(state, settings, o.options);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("pg_ctl start failed"), std::string::npos)
      << r.error().display();
  EXPECT_NE(r.error().display().find("shared_buffers"), std::string::npos) << r.error().display();
  EXPECT_EQ(processes_in(state / "pgdata"), std::vector<int>{});
  EXPECT_TRUE(HeldLock(state).locked());
}

TEST(EmbeddedPgCluster, StopsAnOrphanedServer) {
  TempDir dir;
  auto state = dir.path() / "state";
  auto cluster = state / "pgdata";

  // A process that starts the server and dies without stopping it.
  pid_t child = ::fork();
  if (child == 0) {
    Options o;
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ::_exit(pg ? 0 : 1);  // no destructors: the server stays up
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int orphan = postmaster_pid(cluster).value_or(0);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(is_alive(orphan));

  Options o;
  {
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ASSERT_TRUE(pg) << pg.error().display();
    EXPECT_FALSE(is_alive(orphan));
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_EQ(o.warnings[0].message, "stopping an orphaned embedded Postgres");
    EXPECT_EQ(o.warnings[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"pid", std::to_string(orphan)}}));
    expect_serving(*pg, read_file(state / "app.password"));
    int pid = postmaster_pid(cluster).value_or(0);
    ASSERT_TRUE(stop_embedded_postgres(std::move(*pg)));
    expect_stopped(cluster, pid);
  }
}

// The pid of a killed server may since name another process, even another
// server of the same user: that one is never signalled. The killed
// server's own processes may outlive it a while: the pid file stays until
// they are gone, so that no new server starts beside them.
TEST(EmbeddedPgCluster, APidFileOfAKilledServer) {
  TempDir dir;
  auto state = dir.path() / "state";
  auto cluster = state / "pgdata";
  Options other_o;
  auto other = start_embedded_postgres(dir.path() / "other", kTestSettings, other_o.options);
  ASSERT_TRUE(other) << other.error().display();
  const std::string other_password = read_file(dir.path() / "other" / "app.password");
  const int other_pid = postmaster_pid(dir.path() / "other" / "pgdata").value_or(0);
  ASSERT_GT(other_pid, 0);

  pid_t child = ::fork();
  if (child == 0) {
    Options o;
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ::_exit(pg ? 0 : 1);  // no destructors: the server stays up
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int killed = postmaster_pid(cluster).value_or(0);
  ASSERT_GT(killed, 0);
  int lingering = 0;
  for (int p : processes_in(cluster)) {
    if (read_file(fmt::format("/proc/{}/cmdline", p)).find("checkpointer") != std::string::npos)
      lingering = p;
  }
  ASSERT_GT(lingering, 0);
  ASSERT_EQ(::kill(lingering, SIGSTOP), 0);
  // Whatever happens, nothing of the killed server stays behind.
  struct Release {
    fs::path cluster;
    ~Release() {
      for (int p : processes_in(cluster)) ::kill(p, SIGKILL);
    }
  } release{cluster};
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(exits(killed));
  const std::string pid_file = read_file(cluster / "postmaster.pid");

  Options o;
  o.options.leftover_wait = std::chrono::seconds(1);
  // The postmaster is gone, one of its processes is not.
  stop_orphaned_postgres(cluster, state / "pg", o.options);
  EXPECT_EQ(read_file(cluster / "postmaster.pid"), pid_file);
  // Its pid now names the other server.
  write_file(cluster / "postmaster.pid",
             std::to_string(other_pid) + pid_file.substr(pid_file.find('\n')));
  stop_orphaned_postgres(cluster, state / "pg", o.options);
  EXPECT_TRUE(fs::exists(cluster / "postmaster.pid"));
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_TRUE(is_alive(other_pid));
  expect_serving(*other, other_password);

  // Once the last process ends, the pid file goes and a start succeeds.
  ASSERT_EQ(::kill(lingering, SIGCONT), 0);
  o.options.leftover_wait = std::chrono::seconds(60);
  stop_orphaned_postgres(cluster, state / "pg", o.options);
  EXPECT_EQ(processes_in(cluster), std::vector<int>{});
  EXPECT_FALSE(fs::exists(cluster / "postmaster.pid"));
  EXPECT_TRUE(o.warnings.empty());
  {
    auto pg = start_embedded_postgres(state, kTestSettings, o.options);
    ASSERT_TRUE(pg) << pg.error().display();
    expect_serving(*pg, read_file(state / "app.password"));
    int pid = postmaster_pid(cluster).value_or(0);
    ASSERT_TRUE(stop_embedded_postgres(std::move(*pg)));
    expect_stopped(cluster, pid);
  }
  EXPECT_TRUE(is_alive(other_pid));
  EXPECT_TRUE(o.warnings.empty());
  ASSERT_TRUE(stop_embedded_postgres(std::move(*other)));
}

// A server stuck in its shutdown (here: a checkpointer that never writes
// the shutdown checkpoint) is stopped by the immediate shutdown that follows
// the bounded wait for the fast one.
TEST(EmbeddedPgCluster, AStopThatHangsEscalates) {
  TempDir dir;
  auto state = dir.path() / "state";
  auto cluster = state / "pgdata";
  Options o;
  // The server itself kills children that ignore an immediate stop after
  // about five seconds; the wait leaves room for a loaded machine.
  o.options.stop_wait = std::chrono::seconds(20);
  auto pg = start_embedded_postgres(state, kTestSettings, o.options);
  ASSERT_TRUE(pg) << pg.error().display();
  int pid = postmaster_pid(cluster).value_or(0);
  ASSERT_GT(pid, 0);
  int stuck = 0;
  for (int p : processes_in(cluster)) {
    if (read_file(fmt::format("/proc/{}/cmdline", p)).find("checkpointer") != std::string::npos)
      stuck = p;
  }
  ASSERT_GT(stuck, 0);
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  auto stopped = stop_embedded_postgres(std::move(*pg));
  EXPECT_TRUE(stopped) << stopped.error().display();
  expect_stopped(cluster, pid);
  EXPECT_TRUE(exits(stuck));
}

// The same paths for a process that is not root: the cluster runs as the
// process's own user. As root this runs in a child switched to the system
// user, so that our CI (which runs as root) covers it too. Returns the
// failures found, empty when all is well.
std::string run_unprivileged_checks(const fs::path& state, const fs::path& foreign_cluster) {
  std::string failures;
  auto expect = [&](bool ok, std::string what) {
    if (!ok) failures += what + "\n";
  };
  EmbeddedPgOptions options;
  options.system_user = "td-not-used-unless-root";
  auto pg = start_embedded_postgres(state, kTestSettings, options);
  if (!pg) return "start: " + pg.error().display();
  Conn conn(pg->url());
  expect(conn.ok(), "connect: " + conn.error());
  expect(conn.value("SELECT current_user") == "taldrin", "current_user");
  struct stat st {};
  int pid = postmaster_pid(state / "pgdata").value_or(0);
  expect(::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid(),
         "server runs as our user");
  auto again = start_embedded_postgres(state, kTestSettings, options);
  expect(!again && again.error().display() == "another taldrin process uses " + state.string(),
         "second start refused");
  expect(mode_of(state / "app.password") == "600", "app.password mode");
  auto stopped = stop_embedded_postgres(std::move(*pg));
  expect(stopped.has_value(), "stop");
  // The server removes its pid file, which ends pg_ctl's wait, just before
  // its processes exit.
  bool ended = exits(pid);
  for (int p : processes_in(state / "pgdata")) ended = exits(p) && ended;
  expect(ended, "nothing left running");

  if (!foreign_cluster.empty()) {
    // A reused cluster directory that we may not chmod.
    auto r = start_embedded_postgres(foreign_cluster.parent_path(), kTestSettings, options);
    expect(!r && r.error().display() ==
                     fmt::format("setting {} to 0700, which Postgres requires: Operation not "
                                 "permitted",
                                 foreign_cluster.string()),
           "permission report: " + (r ? std::string("started") : r.error().display()));
  }
  return failures;
}

TEST(EmbeddedPgCluster, RunsAsAnOrdinaryUser) {
  TempDir dir;
  auto state = dir.path() / "state";
  if (::geteuid() != 0) {
    EXPECT_EQ(run_unprivileged_checks(state, {}), "");
    return;
  }
  passwd* pw = ::getpwnam(pg_user().c_str());
  ASSERT_NE(pw, nullptr) << "run scripts/setup";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The state directories belong to the user; the foreign cluster stays
  // root's.
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), uid, gid), 0);
  auto foreign = dir.path() / "foreign" / "pgdata";
  write_file(foreign / "PG_VERSION", "15\n");
  ASSERT_EQ(::chown(foreign.parent_path().c_str(), uid, gid), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string failures;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      failures = "cannot switch user";
    } else {
      failures = run_unprivileged_checks(state, foreign);
    }
    [[maybe_unused]] auto n = ::write(pipe_fds[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(pipe_fds[1]);
  std::string failures;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) failures.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, "");
  EXPECT_EQ(processes_in(state / "pgdata"), std::vector<int>{});
}

}  // namespace
}  // namespace td::store
