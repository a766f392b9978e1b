// The database start against the test cluster: migration modes, the
// connection settings of the pool and of direct connections.
#include "taldrin/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "td-store/pg/migrate.hpp"
#include "testing/pg_fixture.hpp"

namespace td::taldrin {
namespace {

namespace store = td::store;

// The test database as a URL, the form the configuration gives.
std::string url_of(const td::testing::TestDatabase& db, std::string_view extra = "") {
  std::string url =
      "postgresql://td_app@/" + db.name + "?host=" + td::testing::cluster_dir() + "/sock";
  if (!extra.empty()) url += "&" + std::string(extra);
  return url;
}

Config config_for(std::string url) {
  Config config = td::api::default_config();
  config.database.url = std::move(url);
  config.database.pool_size = 2;
  return config;
}

std::uint64_t latest_version() { return store::MIGRATIONS.back().version; }

std::string show(const DbHandle& db, std::string_view setting) {
  auto conn = db.pool.acquire();
  EXPECT_TRUE(conn) << conn.error().message;
  auto value = conn->query_value<std::string>("SELECT current_setting($1)", std::string(setting));
  EXPECT_TRUE(value) << value.error().message;
  return value.value_or("");
}

TEST(DatabaseStart, ApplyMigratesAnEmptyDatabaseBeforeThePoolOpens) {
  auto db = td::testing::fresh_database();
  auto started = start_database(config_for(url_of(db)), MigrationMode::Apply);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->embedded);
  EXPECT_EQ(started->url, url_of(db));
  auto conn = started->db.pool.acquire();
  ASSERT_TRUE(conn);
  auto status = store::read_migration_ledger(conn->connection());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending.empty());
  EXPECT_EQ(status->applied.size(), store::MIGRATIONS.size());
  EXPECT_EQ(started->db.pool.settings().max_size, 2u);
  EXPECT_EQ(started->db.pool.settings().acquire_timeout, std::chrono::seconds(10));
}

// A database administrator may make the schema before the server's first
// start: an empty one is migrated; one that holds objects but no ledger is
// refused, naming them.
TEST(DatabaseStart, ApplyMigratesAnEmptySchemaMadeInAdvanceAndRefusesAFilledOne) {
  auto prepared = td::testing::fresh_database();
  td::testing::admin_exec(prepared.name, "CREATE SCHEMA taldrin AUTHORIZATION td_app");
  auto started = start_database(config_for(url_of(prepared)), MigrationMode::Apply);
  ASSERT_TRUE(started) << started.error().message;
  auto conn = started->db.pool.acquire();
  ASSERT_TRUE(conn);
  auto status = store::read_migration_ledger(conn->connection());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending.empty());
  EXPECT_EQ(status->applied.size(), store::MIGRATIONS.size());

  auto filled = td::testing::fresh_database();
  td::testing::admin_exec(filled.name,
                          "CREATE SCHEMA taldrin; CREATE SEQUENCE taldrin.counter");
  auto refused = start_database(config_for(url_of(filled)), MigrationMode::Apply);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "the database holds the schema taldrin with objects in it (sequence taldrin.counter) but "
      "no migration ledger"))
      << refused.error().message;
}

TEST(DatabaseStart, SkipTouchesNothingAndChecksNothing) {
  auto empty = td::testing::fresh_database();
  auto started = start_database(config_for(url_of(empty)), MigrationMode::Skip);
  ASSERT_TRUE(started) << started.error().message;
  auto conn = started->db.pool.acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->query_value<bool>("SELECT to_regclass('public.taldrin_migrations') IS NULL"),
            true);

  auto future = td::testing::migrated_database();
  td::testing::admin_exec(future.name,
                          "INSERT INTO public.taldrin_migrations (version, name, checksum) "
                          "VALUES (999, 'future', 'x')");
  EXPECT_TRUE(start_database(config_for(url_of(future)), MigrationMode::Skip));
  auto refused = start_database(config_for(url_of(future)), MigrationMode::RefusePending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Failure(fmt::format(
                "the database is at migration 999 (future), which this binary (latest {}) does "
                "not know and which is not compatible with older binaries: upgrade the binary",
                latest_version())));
}

TEST(DatabaseStart, RefusePendingNamesTheFirstPendingMigrationAndCountsTheRest) {
  auto db = td::testing::migrated_database();
  const auto& last = store::MIGRATIONS.back();
  td::testing::admin_exec(
      db.name,
      fmt::format("DELETE FROM public.taldrin_migrations WHERE version = {}", last.version));
  auto refused = start_database(config_for(url_of(db)), MigrationMode::RefusePending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Failure(fmt::format("migration {} ({}) and 0 more are pending: run taldrin db migrate",
                                last.version, last.name)));

  auto empty = td::testing::fresh_database();
  refused = start_database(config_for(url_of(empty)), MigrationMode::RefusePending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Failure(fmt::format("migration {} ({}) and {} more are pending: run taldrin db migrate",
                                store::MIGRATIONS[0].version, store::MIGRATIONS[0].name,
                                store::MIGRATIONS.size() - 1)));

  // Up to date: starts.
  EXPECT_TRUE(start_database(config_for(url_of(td::testing::migrated_database())),
                             MigrationMode::RefusePending));
}

TEST(DatabaseStart, ConnectionSettingsKeepTheUrlsOptionsAndFixSchemaAndApplication) {
  auto db = td::testing::migrated_database();
  auto started = start_database(
      config_for(url_of(db, "options=-c%20statement_timeout%3D5s&application_name=other")),
      MigrationMode::Skip);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(show(started->db, "statement_timeout"), "5s");
  EXPECT_EQ(show(started->db, "search_path"), "taldrin");
  EXPECT_EQ(show(started->db, "application_name"), "taldrin");
  // Without a direct URL, direct connections use the pool's settings.
  auto expected = admin_connect_options(
      url_of(db, "options=-c%20statement_timeout%3D5s&application_name=other"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(started->db.direct_options.params, expected->params);

  auto other = td::testing::migrated_database();
  auto config = config_for(url_of(db));
  config.database.direct_url = url_of(other);
  started = start_database(config, MigrationMode::Skip);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_NE(started->db.direct_options.get("dbname"), nullptr);
  EXPECT_EQ(*started->db.direct_options.get("dbname"), other.name);
  EXPECT_EQ(*started->db.direct_options.get("application_name"), "taldrin");
  EXPECT_EQ(show(started->db, "application_name"), "taldrin");
  EXPECT_EQ(*started->db.pool.options().get("dbname"), db.name);
}

TEST(DatabaseStart, Failures) {
  // A URL that does not parse: the parser's error alone.
  auto bad =
      start_database(config_for("postgresql://td_app@/x?nosuchoption=1"), MigrationMode::Skip);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().causes.empty());
  EXPECT_NE(bad.error().message.find("nosuchoption"), std::string::npos) << bad.error().message;

  auto unreachable =
      start_database(config_for("postgresql://td_app@/x?host=/nonexistent"), MigrationMode::Skip);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "connecting to Postgres");
  ASSERT_EQ(unreachable.error().causes.size(), 1u);
  EXPECT_NE(unreachable.error().causes[0].find("/nonexistent"), std::string::npos)
      << unreachable.error().causes[0];

  auto direct = config_for(url_of(td::testing::migrated_database()));
  direct.database.direct_url = "postgresql://[";
  auto refused = start_database(direct, MigrationMode::Skip);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().causes.empty());
}

}  // namespace
}  // namespace td::taldrin
