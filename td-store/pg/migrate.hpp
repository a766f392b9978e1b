#pragma once
// The migration ledger `public.taldrin_migrations` and the runner that
// applies pending migrations under a session advisory lock, so that
// replicas starting together migrate a database exactly once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/error.hpp"
#include "td-store/pg/migrations.hpp"
#include "td-store/pg/pg_codec.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::store {

// The six ASCII bytes "TALDRI" in the low 48 bits.
inline constexpr std::int64_t MIGRATION_LOCK_KEY = 0x54414C445249;

struct AppliedMigration {
  std::int64_t version = 0;
  std::string name;
  std::string checksum;
  bool compatible = false;
  Timestamp applied_at{};
};

struct MigrationStatus {
  std::vector<AppliedMigration> applied;  // known to this program, by version
  std::vector<Migration> pending;         // not in the ledger, in list order
  std::vector<AppliedMigration> unknown;  // in the ledger only, by version
};

// SHA-256 (64 lower-case hex digits) of the text with whitespace and
// comments outside string literals reduced to single separating spaces.
std::string migration_checksum(std::string_view sql);
// The normalised text that migration_checksum hashes.
std::string normalize_migration_text(std::string_view sql);

// Header directives ("-- migrate: no-transaction compatible").
bool is_compatible(const Migration& migration);
bool uses_transaction(const Migration& migration);

StoreResult<AppliedMigration> decode_applied_migration_row(const Row& row);

// Splits ledger rows into applied and unknown, and lists the pending
// migrations.
MigrationStatus migration_status(std::vector<AppliedMigration> rows,
                                 std::span<const Migration> migrations = MIGRATIONS);

// Reads the ledger; takes no lock and creates nothing. Without a ledger
// table every migration is pending.
StoreResult<MigrationStatus> read_migration_ledger(
    Connection& conn, std::span<const Migration> migrations = MIGRATIONS);

// Refuses a database this program must not run against: a changed applied
// migration, an unknown incompatible migration, or unknown migrations
// while some of its own are missing. The error's message is for the user.
StoreResult<void> compare_migration_ledger(const MigrationStatus& status,
                                           std::span<const Migration> migrations = MIGRATIONS);

// Applies every pending migration on this session (not a pooled one: the
// lock and the search path are session state) and returns the versions
// applied, in order; empty when nothing was pending.
StoreResult<std::vector<std::uint64_t>> run_migrations(
    Connection& conn, std::span<const Migration> migrations = MIGRATIONS);

}  // namespace td::store
