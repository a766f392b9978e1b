/*
 * Checks text normalisation, header directives and the ledger rules on plain values, then drives
 * run_migrations against real PostgreSQL databases. The fixture gives each of its tests a fresh
 * database and one session; a test runs a list of migrations and reads the ledger and the schema
 * back on that same session, so the search path and scope left behind can be checked too. Several
 * tests run a second, different list on the same database to stand for another program version,
 * which makes the order of the runs matter. The last test examines a database that comes already
 * migrated.
 */
#include "td-store/pg/migrate.hpp"

#include <future>

#include <gtest/gtest.h>

#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// Comments and white space together count as one separator, so "1 -- c\n;" becomes "1 ;", and a
// separator at either end is dropped. An unclosed block comment runs to the end of the text, and
// so does an unclosed string literal, which keeps its trailing spaces. A lone "-" or "/" at the
// end starts no comment and stays.
TEST(MigrationChecksum, NormalisesWhitespaceAndCommentsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  SELECT  1 -- c\n;", "SELECT 1 ;"},
      {"SELECT\t1;\r\n\r\n", "SELECT 1;"},
      {"/* head */SELECT/*x*/1;/* tail", "SELECT 1;"},
      {"SELECT 1;--", "SELECT 1;"},
      {"SELECT 'a  -- b /* c */'  ;", "SELECT 'a  -- b /* c */' ;"},
      {"SELECT 'it''s  x';", "SELECT 'it''s  x';"},
      {"SELECT  'open  ", "SELECT 'open  "},
      {"SELECT 1-", "SELECT 1-"},
      {"SELECT 4/", "SELECT 4/"},
      {"SELECT\u00a01\u3000;", "SELECT 1 ;"},  // Unicode white space
      {"select \"A  B\"", "select \"A B\""},   // identifiers get no special care
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_migration_text(c.in), c.out) << c.in;
  // A pinned digest of "SELECT 1 ;". Ledgers store these checksums, so a change to the normaliser
  // or the hash that alters them would make migrations already applied look changed, and their
  // databases would be refused.
  EXPECT_EQ(migration_checksum("  SELECT  1 -- c\n;"),
            "fb8f73c74be0404e1d3b7867331bb405c1ddb6cff70fd780ef74c296b03cebaf");
  EXPECT_EQ(migration_checksum("SELECT 1 ;"), migration_checksum("\n\nSELECT /* one */ 1\n;\n"));
  // Letter case counts both inside literals and outside them, even where PostgreSQL would fold an
  // unquoted name.
  EXPECT_NE(migration_checksum("SELECT 'a';"), migration_checksum("SELECT 'A';"));
  EXPECT_NE(migration_checksum("SELECT a;"), migration_checksum("SELECT A;"));
}

// Directives count only in the unbroken run of "--" lines at the very start: a blank line, a lone
// "-" or a statement ends it. Words are matched whole and in lower case, so "Compatible" and
// "compatible-ish" are ignored. Without a directive a migration is incompatible and runs in a
// transaction.
TEST(MigrationDirectives, AreReadFromTheLeadingCommentLines) {
  struct Case {
    std::string_view sql;
    bool compatible;
    bool transaction;
  } cases[] = {
      {"SELECT 1;", false, true},
      {"-- migrate: compatible\nSELECT 1;", true, true},
      {"-- migrate: no-transaction compatible\nALTER TYPE t ADD VALUE 'x';", true, false},
      {"-- add things\n-- migrate: no-transaction\nSELECT 1;", false, false},
      {"--migrate:compatible\n", true, true},
      {"--   migrate:   compatible  \r\nSELECT 1;", true, true},
      {"--\n-- migrate: compatible", true, true},
      {"-- migrate: Compatible\n", false, true},
      {"-- migrate: compatible-ish unknown\n", false, true},
      {"\n-- migrate: compatible\n", false, true},
      {"SELECT 1;\n-- migrate: compatible\n", false, true},
      {"-\n-- migrate: compatible\n", false, true},
      {"-- note\n\n-- migrate: no-transaction\n", false, true},
      {"-- migrate compatible\n", false, true},
  };
  for (const auto& c : cases) {
    Migration m{1, "m", c.sql};
    EXPECT_EQ(is_compatible(m), c.compatible) << c.sql;
    EXPECT_EQ(uses_transaction(m), c.transaction) << c.sql;
  }
}

// Builds a ledger row as if `sql` had been applied: the checksum is computed from it, so the row
// matches a list entry with an equivalent text. The time stays at its default.
AppliedMigration row(std::int64_t version, std::string name, std::string_view sql,
                     bool compatible) {
  return {version, std::move(name), migration_checksum(sql), compatible, {}};
}

TEST(CompareMigrationLedger, RulesAndMessages) {
  const Migration list[] = {
      {1, "schema", "SELECT 1;"}, {3, "mcp", "SELECT 3;"}, {4, "four", "SELECT 4;"}};
  // Rows 3 and 4 are marked compatible though their texts carry no directive: for a known
  // migration that difference is no reason to refuse.
  std::vector<AppliedMigration> mine = {row(1, "schema", "SELECT 1;", false),
                                        row(3, "mcp", "SELECT 3;", true),
                                        row(4, "four", "SELECT 4;", true)};
  // Splits a copy of `mine` plus `extra` against the list. drop_three erases index 1, which is
  // version 3, so that migration becomes pending.
  auto with = [&](std::vector<AppliedMigration> extra, bool drop_three = false) {
    auto rows = mine;
    if (drop_three) rows.erase(rows.begin() + 1);
    for (auto& e : extra) rows.push_back(e);
    return migration_status(rows, list);
  };
  EXPECT_TRUE(compare_migration_ledger(with({}), list));
  EXPECT_TRUE(compare_migration_ledger(migration_status({}, list), list));  // all pending

  auto newer_compatible = with({row(24, "x", "x", true), row(25, "y", "y", true)});
  EXPECT_TRUE(compare_migration_ledger(newer_compatible, list));
  EXPECT_EQ(newer_compatible.unknown.size(), 2u);

  // Both 24 and 25 are unknown, but the message names 25, the incompatible one; "latest 4" is the
  // highest version in the list.
  auto incompatible =
      compare_migration_ledger(with({row(24, "x", "x", true), row(25, "y", "y", false)}), list);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().message,
            "the database is at migration 25 (y), which this binary (latest 4) does not know and "
            "which is not compatible with older binaries: upgrade the binary");

  // Version 24 is compatible and would pass by itself; the refusal comes from version 3 being
  // missing at the same time.
  auto branch = compare_migration_ledger(with({row(24, "x", "x", true)}, true), list);
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().message,
            "the database has migrations this binary does not know while missing some of its "
            "own: it was migrated by another branch");

  // A changed text is reported first, whatever else is wrong.
  auto rows = mine;
  rows[1].checksum = migration_checksum("SELECT 'three';");
  rows.push_back(row(25, "y", "y", false));
  auto changed = compare_migration_ledger(migration_status(rows, list), list);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "migration 3 (mcp) changed after it was applied");
}

class MigrationRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::fresh_database();
    conn_.emplace(testing::open_app_session(db_));
  }

  // A failed run is reported here without ending the test and yields an empty list, so the
  // caller's comparison still has a value to work on.
  std::vector<std::uint64_t> run(std::span<const Migration> list) {
    auto r = run_migrations(*conn_, list);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<std::uint64_t>{};
  }

  // With an empty list no migration is known, so every ledger row lands in `unknown`, sorted by
  // version.
  std::vector<std::int64_t> ledger_versions() {
    auto status = read_migration_ledger(*conn_, std::span<const Migration>{});
    EXPECT_TRUE(status);
    std::vector<std::int64_t> out;
    for (const auto& r : status->unknown) out.push_back(r.version);
    return out;
  }

  // Members are destroyed in reverse order, so the session declared below goes away before this
  // database handle.
  testing::TestDatabase db_;
  std::optional<Connection> conn_;
};

using Versions = std::vector<std::uint64_t>;

// The versions leave gaps, and other tests put a version 2 in one. Migration 1 forces row-level
// security on a table with rows of two tenants, so the UPDATE in 4 reaches both only under the
// platform scope; without it, it would change no rows and raise no error. Migration 7 uses the
// enum value added by 5, which PostgreSQL permits only after the adding transaction has committed.
const Migration base[] = {
    {1, "schema",
     "CREATE SCHEMA taldrin; SET search_path = taldrin;\n"
     "CREATE TABLE item (tenant_id uuid, name text NOT NULL);\n"
     "ALTER TABLE item ENABLE ROW LEVEL SECURITY; ALTER TABLE item FORCE ROW LEVEL SECURITY;\n"
     "CREATE POLICY tenant_isolation ON item USING ("
     "tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid "
     "OR current_setting('taldrin.scope', true) = 'platform');\n"
     "INSERT INTO item VALUES ('0190c0de-0000-7000-8000-00000000000a', 'a'),"
     " ('0190c0de-0000-7000-8000-00000000000b', 'b');"},
    {3, "kind", "-- migrate: compatible\nCREATE TYPE kind AS ENUM ('one');"},
    // No search path of its own: the runner's applies.
    {4, "data", "UPDATE item SET name = upper(name);"},
    {5, "kind_two",
     "-- migrate: no-transaction compatible\nALTER TYPE taldrin.kind ADD VALUE IF NOT EXISTS 'two';"},
    {7, "uses_two", "CREATE TABLE thing (k kind NOT NULL DEFAULT 'two');"},
};

TEST_F(MigrationRunner, AppliesEverythingOnceAndRecordsIt) {
  auto before = read_migration_ledger(*conn_, base);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pending.size(), 5u);
  EXPECT_FALSE(*conn_->query_value<bool>(
      "SELECT to_regclass('public.taldrin_migrations') IS NOT NULL"));  // read creates nothing

  EXPECT_EQ(run(base), (Versions{1, 3, 4, 5, 7}));
  // All five versions are in the ledger by now, so nothing is pending.
  EXPECT_EQ(run(base), Versions{});

  auto status = read_migration_ledger(*conn_, base);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending.empty());
  EXPECT_TRUE(status->unknown.empty());
  ASSERT_EQ(status->applied.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Versions are unsigned in the list but signed in the ledger, hence the cast.
    EXPECT_EQ(status->applied[i].version, static_cast<std::int64_t>(base[i].version));
    EXPECT_EQ(status->applied[i].name, base[i].name);
    EXPECT_EQ(status->applied[i].checksum, migration_checksum(base[i].sql));
    EXPECT_EQ(status->applied[i].compatible, is_compatible(base[i]));
    EXPECT_GT(status->applied[i].applied_at.time_since_epoch().count(), 0);
  }
  EXPECT_TRUE(compare_migration_ledger(*status, base));

  // The data conversion saw every tenant's rows (platform scope), the
  // session is left on the schema, and no scope outlives the run.
  EXPECT_EQ(*conn_->query_value<std::string>("SHOW search_path"), "taldrin");
  // current_setting with true gives NULL for a setting the session never had and '' after a
  // transaction-local one has ended; coalesce accepts both as no scope.
  EXPECT_EQ(*conn_->query_value<std::string>(
                "SELECT coalesce(current_setting('taldrin.scope', true), '')"),
            "");
  // The policy hides the rows from a session with neither tenant nor scope. The last argument,
  // false, makes the setting outlive this statement, so it still holds for the next query.
  ASSERT_TRUE(conn_->query("SELECT set_config('taldrin.scope', 'platform', false)"));
  EXPECT_EQ(
      *conn_->query_value<std::string>("SELECT string_agg(name, ',' ORDER BY name) FROM item"),
      "A,B");
  EXPECT_EQ(*conn_->query_value<std::string>("SELECT k::text FROM (SELECT 'two'::kind AS k) s"),
            "two");
  // The lock is released.
  EXPECT_TRUE(*conn_->query_value<bool>("SELECT pg_try_advisory_lock($1)", MIGRATION_LOCK_KEY));
}

TEST_F(MigrationRunner, RefusesAChangedMigrationButNotAReformattedOne) {
  ASSERT_EQ(run(std::span(base, 2)), (Versions{1, 3}));
  // Version 3 gains a blank line, two comments and a line break, which all normalise away. The
  // directive line is itself a comment, so it does not enter the checksum either.
  const Migration reformatted[] = {
      base[0],
      {3, "kind",
       "-- migrate: compatible\n\n-- the kinds\nCREATE TYPE kind\n  AS ENUM ('one'); -- done"}};
  EXPECT_EQ(run(reformatted), Versions{});
  // Only the case of the enum literal differs in version 3. Version 4 is included as a pending
  // migration, to show that the refusal comes before anything is applied.
  const Migration changed[] = {
      base[0], {3, "kind", "-- migrate: compatible\nCREATE TYPE kind AS ENUM ('One');"}, base[2]};
  auto r = run_migrations(*conn_, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "migration 3 (kind) changed after it was applied");
  auto status = read_migration_ledger(*conn_, changed);
  EXPECT_EQ(compare_migration_ledger(*status, changed).error().message,
            "migration 3 (kind) changed after it was applied");
  EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{1, 3}));  // nothing applied
}

// Pending means absent from the ledger, not newer than its highest version: with 1 and 4 applied,
// 3 is still run, ahead of 5 and 7.
TEST_F(MigrationRunner, AppliesOlderPendingMigrationsInVersionOrder) {
  const Migration partial[] = {base[0], base[2]};
  ASSERT_EQ(run(partial), (Versions{1, 4}));
  EXPECT_EQ(run(base), (Versions{3, 5, 7}));
}

// Version 9 carries no directive and so counts as incompatible. The shorter list also lacks 3 in
// the ledger, but the incompatible version is what gets reported, and 3 is not applied.
TEST_F(MigrationRunner, RefusesADatabaseFromANewerIncompatibleBinary) {
  const Migration newer[] = {base[0], {9, "later", "CREATE TABLE later (x int);"}};
  ASSERT_EQ(run(newer), (Versions{1, 9}));
  auto r = run_migrations(*conn_, std::span(base, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the database is at migration 9 (later), which this binary (latest 3) does not know "
            "and which is not compatible with older binaries: upgrade the binary");
  EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{1, 9}));
}

// Version 2 fails in its second statement, after its table was created. Its transaction takes the
// table back, while version 1, committed before it, stays in the ledger.
TEST_F(MigrationRunner, AFailingMigrationLeavesNoTraceAndRunsAgainNextTime) {
  const Migration failing[] = {
      base[0], {2, "bad", "CREATE TABLE half (x int);\nINSERT INTO half VALUES ('not a number');"}};
  auto r = run_migrations(*conn_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "migration 2 (bad): invalid input syntax for type integer: \"not a number\"");
  EXPECT_EQ(r.error().sqlstate, "22P02");
  EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(*conn_->query_value<bool>("SELECT to_regclass('taldrin.half') IS NOT NULL"));
  EXPECT_TRUE(conn_->idle());
  EXPECT_TRUE(*conn_->query_value<bool>("SELECT pg_try_advisory_lock($1)", MIGRATION_LOCK_KEY));
  ASSERT_TRUE(conn_->query("SELECT pg_advisory_unlock($1)", MIGRATION_LOCK_KEY));

  // Version 2 may come back with another text, because the failed attempt left no ledger row whose
  // checksum it would have to match.
  const Migration fixed[] = {base[0], {2, "bad", "CREATE TABLE half (x int);"}};
  EXPECT_EQ(run(fixed), (Versions{2}));
}

// Outside a transaction no rollback undoes the scope, so the runner has to clear it on the error
// path too. Otherwise later queries on this session would see every tenant's rows.
TEST_F(MigrationRunner, AFailingNoTransactionMigrationResetsTheScope) {
  const Migration failing[] = {
      base[0],
      {2, "outside", "-- migrate: no-transaction\nCREATE TABLE kept (x int); SELECT 1/0;"}};
  auto r = run_migrations(*conn_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "migration 2 (outside): division by zero");
  EXPECT_EQ(*conn_->query_value<std::string>("SELECT current_setting('taldrin.scope', true)"), "");
  EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{1}));
}

// Each runner has its own session, since the advisory lock belongs to a session. The one that
// waits must judge what is pending after it gets the lock, or it would apply the same migrations
// again.
TEST_F(MigrationRunner, ConcurrentRunnersMigrateOnce) {
  auto other = testing::open_app_session(db_);
  auto a = std::async(std::launch::async, [&] { return run_migrations(*conn_, base); });
  auto b = std::async(std::launch::async, [&] { return run_migrations(other, base); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  Versions all{1, 3, 4, 5, 7};
  // Either runner may win, but the work must not be split: {1, 3} on one side and {4, 5, 7} on the
  // other would fail.
  EXPECT_TRUE((*ra == all && rb->empty()) || (ra->empty() && *rb == all));
}

TEST_F(MigrationRunner, TheCompiledMigrationsApplyToAnEmptyDatabase) {
  Versions expected;
  for (const auto& m : MIGRATIONS) expected.push_back(m.version);
  // An empty list would let both runs below pass without testing anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run(MIGRATIONS), expected);
  EXPECT_EQ(run(MIGRATIONS), Versions{});
  auto status = read_migration_ledger(*conn_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending.empty());
  EXPECT_TRUE(compare_migration_ledger(*status));
}

}  // namespace
}  // namespace td::store

namespace td::store {
namespace {

TEST(MigratedTemplate, ClonesAreMigratedAndOwnedByTheApplicationRole) {
  auto db = testing::migrated_database();
  auto conn = testing::open_app_session(db);
  auto status = read_migration_ledger(conn);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->pending.empty());
  EXPECT_EQ(status->applied.size(), MIGRATIONS.size());
  EXPECT_TRUE(compare_migration_ledger(*status));
  // The application role owns what the migrations made, so row-level
  // security binds it only where a table forces it: every table that
  // enables it must force it too.
  auto rows = conn.query(
      "SELECT c.relname::text AS name, pg_get_userbyid(c.relowner)::text AS owner, "
      "c.relrowsecurity AS rls, c.relforcerowsecurity AS forced "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname IN ('taldrin', 'public') AND c.relkind IN ('r', 'p')");
  ASSERT_TRUE(rows) << rows.error().message;
  // Covers ordinary and partitioned tables in both schemas, including the ledger in public. A
  // table without row-level security needs only the right owner.
  for (const auto& row : *rows) {
    auto name = *row.get<std::string>("name");
    EXPECT_EQ(*row.get<std::string>("owner"), "td_app") << name;
    if (*row.get<bool>("rls")) {
      EXPECT_TRUE(*row.get<bool>("forced")) << name;
    }
  }
}

}  // namespace
}  // namespace td::store
