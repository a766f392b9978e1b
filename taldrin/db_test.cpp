// The `db` commands as a user runs them: the built program against the test
// cluster (DATABASE_URL) and against an embedded server in a temporary
// state directory.
#include "taldrin/db.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "taldrin/backup.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/embedded_pg.hpp"
#include "td-store/pg/migrate.hpp"
#include "td-store/tenant.hpp"
#include "testing/files.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/run_program.hpp"

namespace td::taldrin {
namespace {

// What `db restore` of an external database prints: the step it begins,
// then the outcome, each on a line of standard output.
std::string restore_lines_pattern(const std::string& dump) {
  return "loading " + dump + " \\([0-9.]+ (B|KiB|MiB)\\) with pg_restore, in one transaction\n" +
         "restored " + dump + "\n";
}

namespace fs = std::filesystem;
namespace store = td::store;

using td::testing::RunResult;
using td::testing::slurp;
using td::testing::spit;

std::string url_of(const td::testing::TestDatabase& db, std::string_view user = "td_app") {
  return fmt::format("postgresql://{}@/{}?host={}/sock", user, db.name, td::testing::cluster_dir());
}

std::uint64_t latest_version() { return store::MIGRATIONS.back().version; }

std::string all_pending_lines() {
  std::string lines;
  for (const auto& m : store::MIGRATIONS)
    lines += fmt::format("pending  {:04} {}\n", m.version, m.name);
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line is an "applied" line of a known migration, in order.
void expect_all_applied(const std::string& out) {
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), store::MIGRATIONS.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto prefix =
        fmt::format("applied  {:04} {} (", store::MIGRATIONS[i].version, store::MIGRATIONS[i].name);
    EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" UTC)")) << lines[i];
    EXPECT_EQ(lines[i].size(), prefix.size() + 24) << lines[i];  // "YYYY-MM-DD HH:MM:SS UTC)"
  }
}

class DbCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("taldrin-db-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "taldrin.toml";
    spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n", (dir_ / "state").string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the built program with only the given environment (and PATH).
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--config", config_.string()});
    env.push_back("NO_COLOR=1");
    return td::testing::run_program(dir_, TALDRIN_BINARY, std::move(args), std::move(env));
  }

  RunResult run_on(const td::testing::TestDatabase& db, std::vector<std::string> args) {
    return run(std::move(args), {"DATABASE_URL=" + url_of(db)});
  }

  fs::path dir_;
  fs::path config_;
};

store::StorePool pool_on(const td::testing::TestDatabase& db) {
  auto pool = store::connect_pool(url_of(db), std::nullopt, 1u);
  EXPECT_TRUE(pool) << pool.error().message;
  return std::move(*pool);
}

// Tenants and their data, as a platform-scope session sees them.
std::vector<std::string> tenant_rows(const td::testing::TestDatabase& db) {
  auto pool = pool_on(db);
  auto tx = store::begin_platform_tx(pool);
  EXPECT_TRUE(tx);
  auto rows =
      tx->query("SELECT slug || ' ' || display_name || ' ' || shard FROM tenant ORDER BY slug");
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(*row.get<std::string>(0));
  auto revisions = tx->query_value<std::int64_t>("SELECT count(*) FROM spec_revision");
  EXPECT_TRUE(revisions);
  out.push_back(fmt::format("revisions {}", revisions.value_or(-1)));
  return out;
}

void add_tenants(const td::testing::TestDatabase& db) {
  auto pool = pool_on(db);
  auto tx = store::begin_platform_tx(pool);
  ASSERT_TRUE(tx);
  for (const char* slug : {"acme", "globex"}) {
    store::NewTenant tenant{slug, std::string("Tenant ") + slug, {}, "admins", 4};
    auto made = store::create_tenant(*tx, tenant);
    ASSERT_TRUE(made) << made.error().message;
  }
  ASSERT_TRUE(tx->commit());
}

TEST_F(DbCommand, StatusOfAnEmptyDatabaseListsEveryMigrationAsPending) {
  auto db = td::testing::fresh_database();
  auto r = run_on(db, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all_pending_lines());
  EXPECT_EQ(r.err, "");
}

TEST_F(DbCommand, MigrateThenStatus) {
  auto db = td::testing::fresh_database();
  auto r = run_on(db, {"db", "migrate"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The start applied them (and logged it); the runner found nothing left.
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find("migrations applied"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("applied=\"[1, 3, 4,"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], fmt::format("no pending migrations (latest {})", latest_version()));

  r = run_on(db, {"db", "migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("no pending migrations (latest {})\n", latest_version()));

  r = run_on(db, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_all_applied(r.out);
}

TEST_F(DbCommand, StatusListsUnknownMigrationsAndRefusesAnIncompatibleOne) {
  auto db = td::testing::migrated_database();
  td::testing::admin_exec(
      db.name,
      "INSERT INTO public.taldrin_migrations (version, name, checksum, compatible) VALUES "
      "(998, 'harmless', 'x', true)");
  auto r = run_on(db, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nunknown  0998 harmless (compatible)\n")) << r.out;

  td::testing::admin_exec(
      db.name,
      "INSERT INTO public.taldrin_migrations (version, name, checksum) VALUES (999, 'future', 'x')");
  r = run_on(db, {"db", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(
      "\nunknown  0998 harmless (compatible)\nunknown  0999 future (incompatible)\n"))
      << r.out;
  EXPECT_EQ(
      r.err,
      fmt::format(
          "Error: the database is at migration 999 (future), which this binary (latest {}) "
          "does not know and which is not compatible with older binaries: upgrade the binary\n",
          latest_version()));

  // A migration whose text changed since it was applied.
  auto changed = td::testing::migrated_database();
  td::testing::admin_exec(changed.name,
                          "UPDATE public.taldrin_migrations SET checksum = 'x' WHERE version = 3");
  r = run_on(changed, {"db", "status"});
  EXPECT_EQ(r.status, 1);
  expect_all_applied(r.out);
  EXPECT_EQ(r.err, fmt::format("Error: migration 3 ({}) changed after it was applied\n",
                               store::MIGRATIONS[1].name));
}

TEST_F(DbCommand, BackupAndRestoreIntoAnEmptyDatabase) {
  auto source = td::testing::migrated_database();
  add_tenants(source);
  fs::path dump = dir_ / "backup.dump";
  auto r = run_on(source, {"db", "backup", "--to", dump.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote " + dump.string() +
                " (secret values stay encrypted; back up the secret key and blobs separately)\n");
  EXPECT_TRUE(slurp(dump).starts_with("PGDMP"));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "backup.partial"));

  auto target = td::testing::fresh_database();
  r = run_on(target, {"db", "restore", dump.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex(restore_lines_pattern(dump.string())));
  EXPECT_EQ(r.err, "");
  auto expected = tenant_rows(source);
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(tenant_rows(target), expected);
  r = run_on(target, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_all_applied(r.out);

  // Never over existing data.
  r = run_on(target, {"db", "restore", dump.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the database is not empty: restore into a new database\n");
}

TEST_F(DbCommand, BackupAndRestoreThroughAUrlWithItsOwnOptions) {
  // Options in the URL replace PGOPTIONS for the client programs; the dump
  // must still see every tenant's rows and the restore write them.
  const std::string options = "&options=-c%20statement_timeout%3D600000";
  auto source = td::testing::migrated_database();
  add_tenants(source);
  fs::path dump = dir_ / "backup.dump";
  auto r =
      run({"db", "backup", "--to", dump.string()}, {"DATABASE_URL=" + url_of(source) + options});
  ASSERT_EQ(r.status, 0) << r.err;
  auto target = td::testing::fresh_database();
  r = run({"db", "restore", dump.string()}, {"DATABASE_URL=" + url_of(target) + options});
  ASSERT_EQ(r.status, 0) << r.err;
  auto expected = tenant_rows(source);
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(tenant_rows(target), expected);
}

TEST_F(DbCommand, RestoreRefusesASchemaWithoutLedgerAndReportsAFailingRestore) {
  auto db = td::testing::fresh_database();
  td::testing::admin_exec(db.name, "CREATE SCHEMA taldrin");
  auto r = run_on(db, {"db", "restore", (dir_ / "none.dump").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the database is not empty: restore into a new database\n");

  spit(dir_ / "garbage.dump", "not a dump");
  r = run_on(td::testing::fresh_database(), {"db", "restore", (dir_ / "garbage.dump").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: pg_restore failed\n")) << r.err;
  // The step it began is on standard output; no "restored" line follows.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("loading .*garbage\\.dump \\(10 B\\) with pg_restore, in "
                                             "one transaction\n"));
}

TEST_F(DbCommand, ARestoredIncompatibleLedgerStaysRestoredButFails) {
  auto source = td::testing::migrated_database();
  td::testing::admin_exec(
      source.name,
      "INSERT INTO public.taldrin_migrations (version, name, checksum) VALUES (999, 'future', 'x')");
  fs::path dump = dir_ / "future.dump";
  ASSERT_EQ(run_on(source, {"db", "backup", "--to", dump.string()}).status, 0);
  auto target = td::testing::fresh_database();
  auto r = run_on(target, {"db", "restore", dump.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::MatchesRegex(restore_lines_pattern(dump.string())));
  EXPECT_TRUE(r.err.starts_with("Error: the database is at migration 999 (future)")) << r.err;
  EXPECT_EQ(tenant_rows(target), tenant_rows(source));
}

TEST_F(DbCommand, ClientProgramsNeverSeeThePasswordOnTheirCommandLine) {
  // Stand-ins in the embedded installation record what they were given (and
  // the scheduling policy they run under); the
  // test cluster trusts local connections, so the URL's password is inert.
  for (const char* tool : {"pg_dump", "pg_restore"}) {
    spit(
        dir_ / "state" / "pg" / "15" / "bin" / tool,
        fmt::format(
            "#!/bin/sh\nprintf '%s\\n' \"$@\" \"PGPASSWORD=$PGPASSWORD\" \"PGOPTIONS=$PGOPTIONS\" > '{0}/{1}.seen'\n"
            "env > '{0}/{1}.env'\ncut -d' ' -f41 /proc/$$/stat > '{0}/{1}.policy'\n",
            dir_.string(), tool),
        fs::perms(0755));
  }
  auto db = td::testing::fresh_database();
  std::string url = fmt::format("postgresql://td_app:s3cret@/{}?host={}/sock", db.name,
                                td::testing::cluster_dir());
  // The tools run as our user and inherit our environment.
  const std::vector<std::string> env = {
      "DATABASE_URL=" + url,
      "TALDRIN_SECRET_KEY=1 c2VjcmV0LWtleS1vZi10aGUtZGVwbG95bWVudA==", "PGCONNECT_TIMEOUT=7"};
  auto r = run({"db", "backup", "--to", (dir_ / "b.dump").string()}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"db", "restore", (dir_ / "b.dump").string()}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* tool : {"pg_dump", "pg_restore"}) {
    const auto seen = lines_of(slurp(dir_ / (std::string(tool) + ".env")));
    std::vector<std::string> names;
    for (const auto& line : seen) names.push_back(line.substr(0, line.find('=')));
    std::sort(names.begin(), names.end());
    // The shell adds PWD.
    EXPECT_EQ(names, (std::vector<std::string>{"DATABASE_URL", "NO_COLOR", "PATH",
                                               "PGCONNECT_TIMEOUT", "PGOPTIONS", "PGPASSWORD",
                                               "PWD", "TALDRIN_SECRET_KEY"}))
        << tool;
    // The runtime leaves the scheduling policy as it was: the ordinary one.
    EXPECT_EQ(slurp(dir_ / (std::string(tool) + ".policy")), "0\n") << tool;
  }
  std::string conninfo =
      fmt::format("user='td_app' dbname='{}' host='{}/sock'", db.name, td::testing::cluster_dir());
  EXPECT_EQ(slurp(dir_ / "pg_dump.seen"),
            "-Fc\n--enable-row-security\n-d\n" + conninfo +
                "\nPGPASSWORD=s3cret\nPGOPTIONS=-c taldrin.scope=platform\n");
  EXPECT_EQ(slurp(dir_ / "pg_restore.seen"),
            "--no-owner\n--enable-row-security\n--exit-on-error\n--single-transaction\n-d\n" +
                conninfo + "\n" + (dir_ / "b.dump").string() +
                "\nPGPASSWORD=s3cret\nPGOPTIONS=-c taldrin.scope=platform\n");
}

TEST_F(DbCommand, EncryptedBackups) {
  std::vector<std::string> recipients;
  for (const char* name : {"one", "two"}) {
    auto made = run_tool({"age-keygen", {"-o", (dir_ / name).string()}, {}, true});
    ASSERT_TRUE(made && made->success);
    auto pub = run_tool({"age-keygen", {"-y", (dir_ / name).string()}, {}, true});
    ASSERT_TRUE(pub && pub->success);
    recipients.push_back(pub->out.substr(0, pub->out.find('\n')));
  }
  auto db = td::testing::migrated_database();
  fs::path to = dir_ / "backup.dump.age";
  auto r = run_on(db, {"db", "backup", "--to", to.string(), "--encrypt-to", recipients[0],
                       "--encrypt-to", recipients[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(to).starts_with("age-encryption.org/v1\n"));
  for (const char* name : {"one", "two"}) {
    auto opened = run_tool({"age", {"-d", "-i", (dir_ / name).string(), to.string()}, {}, true});
    ASSERT_TRUE(opened && opened->success) << name;
    EXPECT_TRUE(opened->out.starts_with("PGDMP")) << name;
  }

  std::string ssh =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN";
  fs::path refused = dir_ / "refused.dump";
  r = run_on(db, {"db", "backup", "--to", refused.string(), "--encrypt-to", recipients[0],
                  "--encrypt-to", ssh});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: recipient " + ssh + ": invalid Bech32 encoding\n");
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_FALSE(fs::exists(dir_ / "refused.partial"));

  // Restoring needs the decrypted dump, and says so.
  r = run_on(td::testing::fresh_database(), {"db", "restore", to.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {0}.age is encrypted with age: decrypt it with the identity "
                               "of one of its recipients first (age --decrypt -i <identity file> "
                               "-o {0} {0}.age), then restore {0}\n",
                               (dir_ / "backup.dump").string()));
}

TEST_F(DbCommand, SecretsNeverReachErrorTexts) {
  // The connection library quotes the text it stopped at.
  const std::vector<std::string> urls = {
      "postgresql://td_app:pw-hunter2-pw@[::1/taldrin",
      "postgresql://td_app:pw-hunter2%zz-pw@localhost/taldrin",
      "host=/nowhere password=pw-hunter2-pw pw-hunter2-pw",
  };
  for (const auto& url : urls) {
    auto r = run({"db", "status"}, {"DATABASE_URL=" + url});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("***"), std::string::npos) << r.err;
  }

  // A secret identity given where its public key belongs.
  auto made = run_tool({"age-keygen", {"-o", (dir_ / "identity").string()}, {}, true});
  ASSERT_TRUE(made && made->success);
  std::string secret;
  for (const auto& line : lines_of(slurp(dir_ / "identity")))
    if (line.starts_with("AGE-SECRET-KEY-")) secret = line;
  ASSERT_FALSE(secret.empty());
  auto db = td::testing::migrated_database();
  fs::path to = dir_ / "refused.dump";
  auto r = run_on(db, {"db", "backup", "--to", to.string(), "--encrypt-to", secret});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(secret.substr(15)), std::string::npos) << r.err;
  EXPECT_EQ(r.err, "Error: recipient AGE-SECRET-KEY-… (redacted): incorrect HRP\n");
  EXPECT_FALSE(fs::exists(to));
}

TEST_F(DbCommand, BackupFailuresGiveTheSystemsErrorAndLeaveNothingBehind) {
  auto db = td::testing::migrated_database();
  const fs::path dir = dir_ / "backups";
  fs::create_directories(dir);
  const fs::path missing = dir_ / "missing";
  struct Case {
    fs::path to;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The file named, the operating system's error as its cause.
      {dir, "Error: writing " + dir.string() + "\n\nCaused by:\n    Is a directory\n"},
      {missing / "b.dump", "Error: writing " + (missing / "b.dump").string() +
                               "\n\nCaused by:\n    No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = run_on(db, {"db", "backup", "--to", c.to.string()});
    EXPECT_EQ(r.status, 1) << c.to;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(fs::exists(dir_ / "backups.partial"));
  EXPECT_FALSE(fs::exists(missing));
}

// A restore that stops half-way (here: a dump cut short) leaves the database
// as empty as it was, so that the next restore simply works.
TEST_F(DbCommand, AnInterruptedRestoreLeavesTheDatabaseAsItWas) {
  auto source = td::testing::migrated_database();
  add_tenants(source);
  fs::path dump = dir_ / "backup.dump";
  ASSERT_EQ(run_on(source, {"db", "backup", "--to", dump.string()}).status, 0);
  const std::string whole = slurp(dump);
  fs::path cut = dir_ / "cut.dump";
  spit(cut, whole.substr(0, whole.size() - 64));

  auto target = td::testing::fresh_database();
  auto r = run_on(target, {"db", "restore", cut.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: pg_restore failed\n")) << r.err;
  r = run_on(target, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all_pending_lines());

  r = run_on(target, {"db", "restore", dump.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tenant_rows(target), tenant_rows(source));
  r = run_on(target, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_all_applied(r.out);
}

// A schema with objects but without its ledger (left by a restore of
// another kind that stopped half-way) is named as such, with what it holds,
// instead of reading as "all pending" or failing on objects that already
// exist; an empty one, made in advance for the server's role, is not.
TEST_F(DbCommand, ASchemaWithoutItsLedgerIsNamed) {
  auto db = td::testing::fresh_database();
  td::testing::admin_exec(
      db.name,
      "CREATE SCHEMA taldrin; CREATE TYPE taldrin.half AS ENUM ('made'); "
      "CREATE TABLE taldrin.a (id int); CREATE TABLE taldrin.b (id int); "
      "CREATE FUNCTION taldrin.f() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  const std::string err =
      "Error: the database holds the schema taldrin with objects in it (function taldrin.f(), "
      "table taldrin.a, table taldrin.b and 1 more) but no migration ledger (a restore or schema "
      "load that did not finish): restore into a new, empty database, or drop the schema taldrin "
      "(DROP SCHEMA taldrin CASCADE) and run the command again\n";
  for (const char* command : {"status", "migrate"}) {
    auto r = run_on(db, {"db", command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, err) << command;
    EXPECT_EQ(r.out, "") << command;
  }

  auto empty = td::testing::fresh_database();
  td::testing::admin_exec(empty.name, "CREATE SCHEMA taldrin AUTHORIZATION td_app");
  auto r = run_on(empty, {"db", "status"});
  EXPECT_TRUE(r.out.find("pending") != std::string::npos) << r.out << r.err;
  r = run_on(empty, {"db", "migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_on(empty, {"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_all_applied(r.out);
}

TEST_F(DbCommand, AnUnreachableDatabase) {
  auto r = run({"db", "status"}, {"DATABASE_URL=postgresql://td_app@/x?host=/nonexistent/dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: connecting to Postgres\n\nCaused by:\n    ")) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/dir"), std::string::npos) << r.err;
}

// ---- the embedded server ----

bool locked_by_someone(const fs::path& state) {
  return store::build_embedded_postgres_url(state).has_value();
}

class EmbeddedDbCommand : public DbCommand {
 protected:
  void write_config(const fs::path& state) {
    spit(config_,
         fmt::format(
             "[database]\ndata_dir = \"{}\"\n[database.postgres]\nshared_buffers = \"16MB\"\n"
             "max_connections = \"20\"\n",
             state.string()));
  }
};

TEST_F(EmbeddedDbCommand, CommandsStartAndStopTheirOwnServerOrUseARunningOne) {
  fs::path state = dir_ / "state";
  write_config(state);

  // Nothing there yet: the commands that read a database refuse, naming
  // the folder, and create nothing; `db migrate` makes the cluster.
  const std::string missing =
      fmt::format("Error: starting embedded Postgres\n\nCaused by:\n    database.data_dir {} "
                  "does not exist: there is no embedded database to use there (`taldrin init` "
                  "creates one)\n",
                  state.string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"db", "status"},
        std::vector<std::string>{"db", "backup", "--to", (dir_ / "none.dump").string()}}) {
    auto refused = run(args);
    EXPECT_EQ(refused.status, 1) << args[1];
    EXPECT_EQ(refused.out, "") << args[1];
    EXPECT_EQ(refused.err, missing) << args[1];
    EXPECT_FALSE(fs::exists(state)) << args[1];
    EXPECT_FALSE(fs::exists(dir_ / "none.dump")) << args[1];
  }
  // A folder that holds something else but no cluster is named too.
  fs::create_directories(state);
  auto refused = run({"db", "status"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(fmt::format("database.data_dir {} holds no embedded database",
                                         state.string())),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_empty(state));

  auto r = run({"db", "migrate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with(fmt::format("\nno pending migrations (latest {})\n", latest_version())))
      << r.out;

  fs::path dump = dir_ / "embedded.dump";
  r = run({"db", "backup", "--to", dump.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(slurp(dump).starts_with("PGDMP"));
  EXPECT_FALSE(fs::exists(state / "pgdata" / "postmaster.pid"));

  {
    // A running service holds the directory: the commands use its server.
    store::PostgresSettings settings{{"shared_buffers", "16MB"}, {"max_connections", "20"}};
    auto service = store::start_embedded_postgres(state, settings);
    ASSERT_TRUE(service) << service.error().display();
    r = run({"db", "status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_all_applied(r.out);
    r = run({"db", "restore", dump.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: stop the service before restoring\n");
    EXPECT_TRUE(locked_by_someone(state));
    ASSERT_TRUE(store::stop_embedded_postgres(std::move(*service)));
  }

  // Into a new embedded server: restored without migrating first.
  fs::path fresh = dir_ / "fresh";
  write_config(fresh);
  r = run({"db", "restore", dump.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each step that takes seconds is named as it begins, on standard output
  // with the outcome.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "starting a new embedded PostgreSQL in " + (fresh / "pgdata").string() +
                         "\n" + restore_lines_pattern(dump.string()) +
                         "stopping the embedded PostgreSQL\n"));
  EXPECT_EQ(r.err, "");
  r = run({"db", "status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_all_applied(r.out);
  EXPECT_FALSE(locked_by_someone(fresh));
  EXPECT_FALSE(fs::exists(fresh / "pgdata" / "postmaster.pid"));
}

}  // namespace
}  // namespace td::taldrin
