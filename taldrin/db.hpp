#pragma once
// The `db` subcommands: migrate, status, backup and restore, against the
// configured database, the embedded server a running service holds, or an
// embedded server the command starts and stops itself.

#include <cstdio>
#include <string>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"
#include "td-store/pg/migrate.hpp"

namespace td::taldrin {

// Runs the command, printing its lines on `out`, one line per item. Blocks
// until done. A restore also names each of its steps as it begins (starting
// and stopping the embedded server, loading the dump), as each can take
// seconds.
Outcome run_db_command(const Config& config, const DbCommand& command, std::FILE* out = stdout);

// The lines of `db status` for a ledger view, each ending in a newline.
std::string migration_status_lines(const td::store::MigrationStatus& status);

}  // namespace td::taldrin
