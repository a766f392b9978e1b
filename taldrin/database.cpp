/*
 * Brings the database up for a command and returns a connection pool to it. The start takes the
 * configured URL or starts an embedded PostgreSQL, runs the migration step on a connection of its
 * own, and then opens the pool. Errors of the store layer are turned into Failure on the way, with
 * context added where a step needs naming. The embedded server is owned by the result, so it has
 * to be kept for as long as the pool is used.
 */
#include "taldrin/database.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "taldrin/data_dir.hpp"
#include "td-core/log.hpp"
#include "td-store/pg/migrate.hpp"

namespace td::taldrin {

namespace store = td::store;

namespace {

const log::Logger& db_log() {
  static const log::Logger logger("taldrin::db");
  return logger;
}

Failure store_failure(const store::StoreError& error) { return Failure(error.message); }

// The database's side of the migration step.
Outcome migrate(store::Connection& conn, MigrationMode mode) {
  switch (mode) {
    case MigrationMode::Skip: return {};
    case MigrationMode::Apply: {
      // This has to come before the migrations, which would create the ledger and so hide that the
      // objects were there without one.
      if (auto checked = refuse_schema_without_ledger(conn); !checked) return checked;
      auto applied = store::run_migrations(conn);
      if (!applied) return std::unexpected(store_failure(applied.error()));
      if (!applied->empty()) {
        db_log().info("migrations applied",
                      {log::Field("applied", fmt::format("[{}]", fmt::join(*applied, ", ")))});
      }
      return {};
    }
    case MigrationMode::RefusePending: {
      auto status = store::read_migration_ledger(conn);
      if (!status) return std::unexpected(store_failure(status.error()));
      // The ledger is compared before pending migrations are counted, so a ledger that does not
      // match is reported as such and not as a call to migrate.
      if (auto checked = store::compare_migration_ledger(*status); !checked) {
        return std::unexpected(store_failure(checked.error()));
      }
      if (!status->pending.empty()) {
        const auto& first = status->pending.front();
        // Names the first pending migration and counts the rest: with three pending it says "and 2
        // more", with one "and 0 more".
        return failure(
            fmt::format("migration {} ({}) and {} more are pending: run taldrin db migrate",
                        first.version, first.name, status->pending.size() - 1));
      }
      return {};
    }
  }
  return {};
}

}  // namespace

// The query returns rows only when the ledger table is missing, since to_regclass gives NULL for
// an unknown name instead of an error. The rows are the objects that depend on the schema
// `taldrin`, so an absent or empty schema gives none and passes.
Outcome refuse_schema_without_ledger(store::Connection& conn) {
  // An empty schema (made in advance by a database administrator) is
  // migrated as it is; objects in it without a ledger are a load that did
  // not finish, or someone else's.
  auto found = conn.query(
      "SELECT pg_catalog.pg_describe_object(d.classid, d.objid, d.objsubid) AS object "
      "FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_namespace n ON n.oid = d.refobjid "
      "WHERE to_regclass('public.taldrin_migrations') IS NULL "
      "AND d.refclassid = 'pg_catalog.pg_namespace'::regclass AND d.deptype = 'n' "
      "AND n.nspname = 'taldrin' ORDER BY 1");
  if (!found) return std::unexpected(store_failure(found.error()));
  if (found->empty()) return {};
  // The message names at most three objects: of five it lists three and adds "and 2 more".
  constexpr int kNamed = 3;
  std::vector<std::string> named;
  for (int i = 0; i < found->size() && i < kNamed; ++i)
    named.push_back((*found)[i].get<std::string>(0).value_or("?"));
  std::string objects = fmt::format("{}", fmt::join(named, ", "));
  if (found->size() > kNamed) objects += fmt::format(" and {} more", found->size() - kNamed);
  return failure(fmt::format(
      "the database holds the schema taldrin with objects in it ({}) but no migration ledger (a "
      "restore or schema load that did not finish): restore into a new, empty database, or drop "
      "the schema taldrin (DROP SCHEMA taldrin CASCADE) and run the command again",
      objects));
}

Failure embedded_failure(const store::EmbeddedPgError& error) {
  return Failure(error.message, error.causes);
}

// Parses the URL without connecting, so it also serves to check a URL that is not to be used yet.
td::Result<store::ConnectOptions, Failure> admin_connect_options(std::string_view url) {
  auto options = store::store_connect_options(url);
  if (!options) return std::unexpected(store_failure(options.error()));
  return std::move(*options);
}

td::Result<store::Connection, Failure> connect_admin_database(std::string_view url) {
  auto options = admin_connect_options(url);
  if (!options) return std::unexpected(std::move(options.error()));
  auto conn = store::Connection::open(*options);
  if (!conn) return std::unexpected(store_failure(conn.error()).context("connecting to Postgres"));
  return std::move(*conn);
}

td::Result<store::EmbeddedPostgres, Failure> start_embedded_database(const Config& config,
                                                                    bool create_cluster) {
  const auto& database = config.database;
  // Checked before the start, so that a blocked parent directory is reported by name.
  if (auto reachable = check_data_dir_reachable(database.data_dir, database.embedded_system_user);
      !reachable)
    return std::unexpected(std::move(reachable.error()));
  auto memory = store::read_memory_limit();
  auto settings = store::tune_embedded_postgres(memory.known, memory.bytes, database.postgres);
  store::EmbeddedPgOptions options;
  options.system_user = database.embedded_system_user;
  options.create_cluster = create_cluster;
  // A key file kept in the state directory is ours too.
  const auto& key_file = config.secrets.key_file;
  // Adding the same name to both sides evens out a trailing slash: "/var/lib/a/" and "/var/lib/a"
  // both become "/var/lib/a/x". The comparison is on the text alone, so symbolic links are not
  // resolved.
  if ((key_file.parent_path() / "x").lexically_normal() ==
      (database.data_dir / "x").lexically_normal()) {
    // The key file and its lock (key_lock_path).
    options.caller_entries = {key_file.filename().string(), key_file.filename().string() + ".lock"};
  }
  // The store layer has its own field type, so each field is copied into one that the logger
  // takes.
  options.warn = [](std::string_view message, std::span<const store::LogField> fields) {
    std::vector<log::Field> out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name), f.value);
    db_log().warn(message, std::move(out));
  };
  auto started = store::start_embedded_postgres(database.data_dir, settings, options);
  if (!started)
    return std::unexpected(embedded_failure(started.error()).context("starting embedded Postgres"));
  return std::move(*started);
}

// Takes the server by value: the caller gives up ownership even when stopping fails.
Outcome stop_embedded_database(store::EmbeddedPostgres embedded) {
  auto stopped = store::stop_embedded_postgres(std::move(embedded));
  if (!stopped) return std::unexpected(embedded_failure(stopped.error()));
  return {};
}

// Without an explicit choice, a new cluster may be created only when migrations are applied too,
// so the other modes do not ask for one.
td::Result<StartedDatabase, Failure> start_database(const Config& config, MigrationMode mode) {
  return start_database(config, mode, mode == MigrationMode::Apply);
}

td::Result<StartedDatabase, Failure> start_database(const Config& config, MigrationMode mode,
                                                    bool create_cluster) {
  const auto& database = config.database;
  // Declared first so that it is dropped last: a failure below stops the
  // server this call started.
  std::optional<store::EmbeddedPostgres> embedded;
  std::string url;
  if (database.url) {
    url = *database.url;
  } else {
    auto started = start_embedded_database(config, create_cluster);
    if (!started) return std::unexpected(std::move(started.error()));
    embedded.emplace(std::move(*started));
    url = embedded->url();
  }

  {
    // The first connection serves only the migration step, so that no pooled
    // session ever sees a half-migrated schema.
    auto conn = connect_admin_database(url);
    // The connection closes at the end of this block, before the pool is opened.
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto migrated = migrate(*conn, mode); !migrated)
      return std::unexpected(std::move(migrated.error()));
  }

  if (database.direct_url) {
    // The options are thrown away; the parse is there to report a malformed direct URL as a
    // failure before the pool is set up.
    if (auto direct = admin_connect_options(*database.direct_url); !direct) {
      return std::unexpected(std::move(direct.error()));
    }
  }
  store::PoolSettings settings;
  settings.max_size = database.pool_size;
  settings.acquire_timeout = std::chrono::seconds(10);
  settings.idle_timeout = std::chrono::minutes(10);
  settings.max_lifetime = std::chrono::minutes(30);
  settings.check_before_acquire = true;
  settings.on_slow_acquire = [](std::chrono::milliseconds took) {
    db_log().warn("slow database connection acquire", {log::Field("elapsed_ms", took.count())});
  };
  // A view into `config`, which outlives this call.
  std::optional<std::string_view> direct_url;
  if (database.direct_url) direct_url = *database.direct_url;
  auto pool = store::connect_pool(url, direct_url, std::move(settings));
  if (!pool) return std::unexpected(store_failure(pool.error()));
  // `embedded` is empty when a URL was configured, which tells the owner that there is no server
  // to stop.
  return StartedDatabase{std::move(*pool), std::move(embedded), std::move(url)};
}

}  // namespace td::taldrin
