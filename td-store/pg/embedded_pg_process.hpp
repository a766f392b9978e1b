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
  // Set (or replace) in the inherited environment.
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

// Runs the command and waits for it (killed at the time limit). The error
// is the reason it could not be started at all.
td::Result<PgCommandResult, std::string> run_pg_command(const PgCommand& command);

}  // namespace td::store
