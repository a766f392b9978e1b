#pragma once
// The embedded PostgreSQL: a cluster of the machine's PostgreSQL 15 in the
// server's state directory, used when no database URL is configured.
//
// State directory layout (the directory and its files belong to the running
// user; as root only `pgdata` belongs to the cluster's user):
//   pgdata/              the cluster (PG_VERSION, postmaster.pid, start.log),
//                        made as pgdata.init-XXXXXX and renamed once complete
//   pg/15/bin            the installation: a link to the PostgreSQL programs
//   taldrin.lock         flock-ed while a process uses the directory
//   superuser.password   password of `postgres` (mode 0600)
//   .pgpass-superuser    the password file handed to initdb (mode 0600)
//   app.password         password of the application role `taldrin` (0600)
//
// PostgreSQL refuses to run as root: when this process runs as root, the
// cluster's processes run as an unprivileged system user, which owns the
// cluster directory (and the password file initdb reads) and may only pass
// through the state directory.
//
// Everything here blocks (process runs, file I/O, one connection); async
// callers run it on a thread meant for blocking work.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-store/pg/embedded_pg_process.hpp"

namespace td::store {

// The cluster's directory in a state directory (`pgdata`).
inline std::filesystem::path embedded_cluster_dir(const std::filesystem::path& state_dir) {
  return state_dir / "pgdata";
}

// The PostgreSQL major version whose programs the server runs.
inline constexpr std::string_view kEmbeddedPgMajor = "15";

// An error of the embedded PostgreSQL with the chain of errors beneath it
// (outermost first).
struct EmbeddedPgError {
  std::string message;
  std::vector<std::string> causes;

  // "message: cause: cause ..."
  std::string display() const;
  friend bool operator==(const EmbeddedPgError&, const EmbeddedPgError&) = default;
};

template <class T>
using EmbeddedPgResult = td::Result<T, EmbeddedPgError>;

// PostgreSQL setting name to value text, ordered by name.
using PostgresSettings = std::map<std::string, std::string>;

struct LogField {
  std::string_view name;
  std::string value;
};
// Receives warnings (message and structured fields).
using EmbeddedPgWarn =
    std::function<void(std::string_view message, std::span<const LogField> fields)>;

struct EmbeddedPgOptions {
  // The system user the cluster runs as when this process runs as root.
  std::string system_user = "taldrin-pg";
  // Where the machine's PostgreSQL programs are.
  std::filesystem::path bin_dir = "/usr/lib/postgresql/15/bin";
  // Warnings go here; unset: standard error.
  EmbeddedPgWarn warn;
  // How long each stop waits for a fast shutdown, and then for an immediate
  // one, before it gives up.
  std::chrono::seconds stop_wait{30};
  // How long a start waits for the processes of a server that was killed
  // to end before it gives up (they end soon after their postmaster).
  std::chrono::seconds leftover_wait{30};
  // Names of entries the caller keeps in the state directory itself (a key
  // file and its lock): a directory holding only these counts as new.
  std::vector<std::string> caller_entries;
  // Whether a state directory without a cluster gets one (initdb). When
  // off, such a start fails before it writes anything, naming the folder.
  bool create_cluster = true;
};

// A running embedded server. Owns the state-directory lock until it is
// stopped or destroyed; destroying it without stop_embedded_postgres still
// stops a running server.
class EmbeddedPostgres {
 public:
  EmbeddedPostgres(EmbeddedPostgres&& other) noexcept;
  EmbeddedPostgres& operator=(EmbeddedPostgres&& other) noexcept;
  EmbeddedPostgres(const EmbeddedPostgres&) = delete;
  EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;
  ~EmbeddedPostgres();

  // Connection URL of the application role on the application database.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& cluster_dir() const { return cluster_dir_; }

 private:
  friend EmbeddedPgResult<EmbeddedPostgres> start_embedded_postgres(const std::filesystem::path&,
                                                                    const PostgresSettings&,
                                                                    const EmbeddedPgOptions&);
  friend EmbeddedPgResult<void> stop_embedded_postgres(EmbeddedPostgres);
  EmbeddedPostgres() = default;

  // Stops the server through pg_ctl when its pid file is present.
  EmbeddedPgResult<void> stop_server();
  void release();

  std::filesystem::path state_dir_;
  std::filesystem::path cluster_dir_;
  std::filesystem::path pg_ctl_;
  std::optional<PgAccount> run_as_;
  std::chrono::seconds stop_wait_{30};
  std::uint16_t port_ = 0;
  std::string url_;
  int lock_fd_ = -1;
  bool server_started_ = false;
};

// Starts (installing and initialising on first use) the embedded server in
// `state_dir` with `settings` as server settings, and makes sure that the
// application role and database `taldrin` exist.
EmbeddedPgResult<EmbeddedPostgres> start_embedded_postgres(const std::filesystem::path& state_dir,
                                                           const PostgresSettings& settings,
                                                           const EmbeddedPgOptions& options = {});

// Stops the server and waits for it, then releases the lock. A failed stop
// is returned after the lock has been released.
EmbeddedPgResult<void> stop_embedded_postgres(EmbeddedPostgres handle);

// When another process holds `state_dir`: the application URL of its
// server (port from postmaster.pid, password from app.password).
std::optional<std::string> build_embedded_postgres_url(const std::filesystem::path& state_dir);

// Cleans up after a server left behind by an earlier process: a live one
// is stopped (fast) with the first pg_ctl found under `install_root`; then,
// once no process of the cluster is left (waiting at most
// `leftover_wait`), the pid file is removed. Only a PostgreSQL server
// process working in `cluster_dir` counts as the cluster's: the pid of a
// killed server may since name any other process. A pid file naming a
// process this one may not inspect (another user's) is waited for, never
// signalled. A pid <= 0 names no process. Every failure is swallowed.
void stop_orphaned_postgres(const std::filesystem::path& cluster_dir,
                            const std::filesystem::path& install_root,
                            const EmbeddedPgOptions& options = {});

// Reads a password file (surrounding white space removed), or generates a
// new 32-character password and stores it atomically with mode 0600 when the
// file cannot be read.
EmbeddedPgResult<std::string> read_or_create_password_file(const std::filesystem::path& path);

// Makes the state directory ready: created when missing, or an existing one
// that is empty (but for `caller_entries`) or holds the server's state. As
// root a path with a symbolic link in it (the directory or one above) is
// refused.
EmbeddedPgResult<void> prepare_state_dir(const std::filesystem::path& dir, bool as_root,
                                         const std::vector<std::string>& caller_entries);

struct MemoryLimit {
  bool known = false;
  std::uint64_t bytes = 0;
  friend bool operator==(const MemoryLimit&, const MemoryLimit&) = default;
};

// Memory available to the process: /proc/meminfo's MemTotal, lowered by the
// control group's limit (version 2, else version 1).
MemoryLimit read_memory_limit();
MemoryLimit read_memory_limit(const std::filesystem::path& meminfo,
                              const std::filesystem::path& cgroup_v2_max,
                              const std::filesystem::path& cgroup_v1_limit);

// Server settings sized from the memory (max_connections, shared_buffers,
// work_mem), with `overrides` replacing computed entries.
PostgresSettings tune_embedded_postgres(bool known, std::uint64_t bytes,
                                        const PostgresSettings& overrides);

// "postgresql://taldrin:<password>@localhost:<port>/taldrin", the password
// percent-encoded where the URL syntax needs it.
std::string embedded_postgres_url(std::string_view app_password, std::uint16_t port);

// The reports of the start's failures that tell an operator what to do.
EmbeddedPgError report_lock_held(const std::filesystem::path& state_dir);
EmbeddedPgError report_data_dir_mode(const std::filesystem::path& cluster_dir,
                                     std::string_view os_error);
// A cluster directory without the files every finished initialisation
// leaves (an initialisation by an earlier build that was interrupted).
EmbeddedPgError report_incomplete_cluster(const std::filesystem::path& cluster_dir);
// A set-up or start failure whose text names a versioned C library symbol
// gets the glibc explanation, with the failure as its cause.
EmbeddedPgError explain_embedded_failure(EmbeddedPgError failure);

}  // namespace td::store
