#pragma once
// Bringing up the server's database for a subcommand: an outside
// PostgreSQL named by `database.url`, or the embedded one under
// `database.data_dir`; the schema brought to the state the caller asks for;
// then the pool. Also the single administrative connection of the `db`
// commands.
//
// Everything here blocks (process runs, connections); the subcommands call
// it from their task, which may wait.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/embedded_pg.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::taldrin {

enum class MigrationMode {
  Apply,          // apply every pending migration before the pool opens
  RefusePending,  // fail on a refused ledger or any pending migration
  Skip,           // neither migrate nor check
};

// The pool and the settings of connections outside it; copies share the
// pool.
using DbHandle = td::store::StorePool;

struct StartedDatabase {
  DbHandle db;
  // Set only when this start launched the embedded server; the caller stops
  // it with stop_embedded_database when done (dropping it stops it too).
  std::optional<td::store::EmbeddedPostgres> embedded;
  // `database.url`, or the embedded server's URL.
  std::string url;
};

// Failures: "starting embedded Postgres" around the embedded start's error;
// the URL parser's error; "connecting to Postgres" around the connection
// error; the migration runner's or the ledger check's error; "migration {}
// ({}) and {} more are pending: run taldrin db migrate"; the pool's error.
// Whatever this started is stopped again when a later step fails.
// An embedded cluster is created (initdb) only when `create_cluster` is
// set; without it a data directory that holds none is refused, naming it,
// and nothing is written. The first form creates one for the mode that
// applies migrations (init, serve, db migrate) and for no other.
td::Result<StartedDatabase, Failure> start_database(const Config& config, MigrationMode mode);
td::Result<StartedDatabase, Failure> start_database(const Config& config, MigrationMode mode,
                                                    bool create_cluster);

// Starts the embedded server as the database start does (memory-based
// sizing, `database.postgres` overrides, the configured system user).
td::Result<td::store::EmbeddedPostgres, Failure> start_embedded_database(
    const Config& config, bool create_cluster = true);

// Stops an embedded server this process started, in order.
Outcome stop_embedded_database(td::store::EmbeddedPostgres embedded);

// The URL's settings plus search_path=taldrin (after any `options` the URL
// gives) and application name "taldrin"; the parser's error otherwise.
td::Result<td::store::ConnectOptions, Failure> admin_connect_options(std::string_view url);

// One connection with those settings; "connecting to Postgres" around a
// failure to connect.
td::Result<td::store::Connection, Failure> connect_admin_database(std::string_view url);

// Fails when the database holds objects in the schema `taldrin` but no
// migration ledger, naming the first few: what a restore or a schema load
// that stopped half-way by another way than ours leaves. Migrating or
// reading such a database as empty would only fail later on objects that
// already exist. An empty schema (one made in advance for the server's
// role) passes and is migrated.
Outcome refuse_schema_without_ledger(td::store::Connection& conn);

// The embedded start's error as a failure with its chain of causes.
Failure embedded_failure(const td::store::EmbeddedPgError& error);

}  // namespace td::taldrin
