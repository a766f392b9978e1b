#pragma once
// Running the PostgreSQL programs of the embedded server: argument vectors
// (no shell), an optional switch to an unprivileged user, a time limit, and
// the program's combined output kept for error messages.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::store {

// The system account that the cluster's processes run as.
struct PgAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct PgCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to the few variables of ours that the programs need
  // (is_server_variable); nothing else of our environment reaches them.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;        // empty: inherited
  std::optional<PgAccount> run_as;  // switch to this user before exec
  std::chrono::seconds time_limit{120};
};

struct PgCommandResult {
  // Exit status of a normal exit; -1 after a signal or the time limit.
  int exit_status = -1;
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved

  bool ok() const { return !timed_out && exit_status == 0; }
};

// The variables through which a user without an entry in the user database
// gets one in the programs it starts: NSS_WRAPPER_PASSWD, NSS_WRAPPER_GROUP
// and LD_PRELOAD.
bool is_user_database_variable(std::string_view name);
// Variables of this process that the PostgreSQL server programs may see:
// PATH, TZ, LANG, LC_* and those of the user database. Everything else stays
// behind, above all the program's own secrets (TALDRIN_SECRET_KEY,
// DATABASE_URL, ...), which would otherwise be readable in the server's /proc
// entry by its user.
bool is_server_variable(std::string_view name);
// Every variable: the PostgreSQL client programs (pg_dump, pg_restore) run as
// this process's own user and inherit its whole environment.
bool is_any_variable(std::string_view name);

// An explicit environment for a child program ("NAME=value" entries): the
// variables of `environ` that `keep` accepts, then `set` (replacing any of
// the same name).
std::vector<std::string> child_environment(
    bool (*keep)(std::string_view name),
    const std::vector<std::pair<std::string, std::string>>& set);

// Runs the command and waits for it (killed at the time limit). The error
// is the reason it could not be started at all.
td::Result<PgCommandResult, std::string> run_pg_command(const PgCommand& command);

}  // namespace td::store
