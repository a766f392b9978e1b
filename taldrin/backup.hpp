#pragma once
// Database backups: dumps in PostgreSQL's custom archive format taken by
// pg_dump, optionally encrypted with age, written through a temporary file
// and a rename; the PostgreSQL client programs the server runs; and the
// scheduled backups of `serve`, which the replicas share out through the
// installation record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taldrin/config.hpp"
#include "taldrin/database.hpp"
#include "taldrin/failure.hpp"

namespace td::taldrin {

// ---- PostgreSQL client programs ----

// `name` in the first `bin` directory of the embedded installations under
// `database.data_dir/pg` (in listing order) where it exists; else the bare
// name, for a look-up through PATH. As root, a program that a user other
// than root could have placed or changed is passed over, and the one taken
// is given by its resolved path.
std::filesystem::path find_postgres_tool(const Config& config, std::string_view name);

// How a client program reaches the database: the URL's settings without
// the password (as a libpq connection string for -d; an `options` setting
// gains the platform scope, since it hides PGOPTIONS), and the password,
// which goes to the program through PGPASSWORD.
struct ToolTarget {
  std::string conninfo;
  std::optional<std::string> password;
};
// Fails with the connection library's message when the URL does not parse.
td::Result<ToolTarget, Failure> tool_target(std::string_view url);

struct ToolRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of our own environment, which the client programs inherit
  // (they run as our user).
  std::vector<std::pair<std::string, std::string>> env;
  // Standard input from /dev/null and both outputs captured; otherwise all
  // three are inherited.
  bool capture = false;
  // With `capture`: standard output goes here as it arrives instead of into
  // the result. When it answers false, the program is killed and the run
  // counts as unsuccessful.
  std::function<bool(std::string_view)> out_sink;
};
struct ToolResult {
  bool success = false;  // exit status 0 (a signal is no success)
  std::string out;
  std::string err;
};
// Runs the program and waits for it; fails with the operating system's
// message when it cannot be started.
td::Result<ToolResult, Failure> run_tool(const ToolRun& run);

// The variables the client programs get on top of our environment: the
// platform scope for row-level security, and the password if any.
std::vector<std::pair<std::string, std::string>> tool_environment(const ToolTarget& target);

// ---- one backup ----

// The target with its last extension replaced by "partial" (backup.dump
// and backup give backup.partial; x.tar.gz gives x.tar.partial).
std::filesystem::path partial_path(const std::filesystem::path& target);

// pg_dump -Fc with row security in platform scope, streamed (encrypted to
// the recipients when there are any) into the partial file (mode 0600) and
// renamed onto `to`; the dump is never held in memory whole. Failures:
// "recipient {}: {}" (checked before pg_dump runs; a secret identity given
// by mistake is not echoed), "{to} is a directory: ...", the operating
// system's error when pg_dump cannot be started, "pg_dump failed: {its
// standard error}", the encryptor's message, and the operating system's
// error, with nothing added, when the partial file cannot be written or
// renamed. The partial file is removed after every failure. Blocks until the
// file is in place.
Outcome dump_database(const Config& config, std::string_view url, const std::filesystem::path& to,
                      std::span<const std::string> recipients);

// ---- scheduled backups ----

// `backup.dir`, else `backups` under `database.data_dir`.
std::filesystem::path backup_directory(const Config& config);
// `backup.keep`, else 7.
std::uint64_t backups_to_keep(const Config& config);
// The interval when it is at most a minute, else a minute.
std::chrono::nanoseconds backup_check_period(std::chrono::nanoseconds interval);
// "taldrin-{unix seconds}.dump", with ".age" when encrypted.
std::string backup_file_name(std::chrono::system_clock::time_point now, bool encrypted);
// Names that start with "taldrin-" and end with ".dump" or ".dump.age".
bool is_backup_file_name(std::string_view name);
// Deletes the oldest backup files (by name) beyond `keep`; other files stay.
// Best effort: reports nothing.
void prune_backups(const std::filesystem::path& dir, std::uint64_t keep);

// Claims the interval's backup through the installation row: true when
// this replica won it.
td::Result<bool, Failure> claim_scheduled_backup(const DbHandle& db,
                                                 std::chrono::nanoseconds interval);

struct ScheduledBackups {
  DbHandle db;
  Config config;
  // `database.url`, or the embedded server's URL.
  std::string url;
  // More than zero.
  std::chrono::nanoseconds interval{};
};

enum class BackupTick {
  ClaimFailed,
  NotDue,
  Written,
  Failed,
};

// One check: claim, and when won, dump into the backup directory and prune.
// Logs what happened (target taldrin::serve). The claim and the dump run on
// `blocking`, an executor meant for blocking work.
boost::asio::awaitable<BackupTick> scheduled_backup_tick(const ScheduledBackups& backups,
                                                         boost::asio::any_io_executor blocking);

// The background task of `serve`: a check right away, then one per check
// period; never returns (it ends with the process).
boost::asio::awaitable<void> run_scheduled_backups(ScheduledBackups backups,
                                                   boost::asio::any_io_executor blocking);

}  // namespace td::taldrin
