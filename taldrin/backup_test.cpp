// Backups: file names and paths, the client programs' command lines and
// environment, dumps against the test cluster, scheduled backups.
#include "taldrin/backup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "td-store/installation.hpp"
#include "testing/files.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/result_matchers.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;

using td::testing::IsErrWith;
using td::testing::slurp;
using td::testing::spit;

struct TempDir : td::testing::TempDir {
  TempDir() : td::testing::TempDir("taldrin-backup-test-") {}
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string url_of(const td::testing::TestDatabase& db) {
  return "postgresql://td_app@/" + db.name + "?host=" + td::testing::cluster_dir() + "/sock";
}

Config config_in(const fs::path& data_dir) {
  Config config = td::api::default_config();
  config.database.data_dir = data_dir;
  return config;
}

TEST(BackupNames, PartialPathsFileNamesAndPeriods) {
  const std::pair<const char*, const char*> partials[] = {
      {"backup.dump", "backup.partial"},
      {"backup", "backup.partial"},
      {"x.tar.gz", "x.tar.partial"},
      {"/srv/b/taldrin-1.dump.age", "/srv/b/taldrin-1.dump.partial"},
      {"dir.d/file", "dir.d/file.partial"},
  };
  for (const auto& [target, partial] : partials)
    EXPECT_EQ(partial_path(target), fs::path(partial)) << target;

  using namespace std::chrono;
  EXPECT_EQ(
      backup_file_name(system_clock::time_point(seconds(1700000000) + milliseconds(999)), false),
      "taldrin-1700000000.dump");
  EXPECT_EQ(backup_file_name(system_clock::time_point(seconds(1700000000)), true),
            "taldrin-1700000000.dump.age");
  EXPECT_EQ(backup_file_name(system_clock::time_point(seconds(-5)), false), "taldrin-0.dump");

  const std::pair<std::string, bool> names[] = {
      {"taldrin-1.dump", true},          {"taldrin-1.dump.age", true}, {"taldrin-.dump", true},
      {"taldrin-1.dump.partial", false}, {"taldrin-1.partial", false}, {"other-1.dump", false},
      {"taldrin-1.dump.age.bak", false}, {"Taldrin-1.dump", false},    {"taldrin-\xff.dump", true},
  };
  for (const auto& [name, is] : names) EXPECT_EQ(is_backup_file_name(name), is) << name;

  EXPECT_EQ(backup_check_period(seconds(30)), seconds(30));
  EXPECT_EQ(backup_check_period(hours(24)), seconds(60));

  Config config = config_in("/srv/x");
  EXPECT_EQ(backup_directory(config), fs::path("/srv/x/backups"));
  EXPECT_EQ(backups_to_keep(config), 7u);
  config.backup.dir = "/b";
  config.backup.keep = 0;
  EXPECT_EQ(backup_directory(config), fs::path("/b"));
  EXPECT_EQ(backups_to_keep(config), 0u);
}

TEST(BackupPrune, DeletesTheOldestBackupFilesOnly) {
  TempDir dir;
  for (int i = 1; i <= 5; ++i) spit(dir.path() / fmt::format("taldrin-170000000{}.dump", i), "x");
  spit(dir.path() / "taldrin-1700000006.dump.age", "x");
  spit(dir.path() / "notes.txt", "x");
  spit(dir.path() / "taldrin-1600000000.partial", "x");
  prune_backups(dir.path(), 2);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"taldrin-1700000005.dump", "taldrin-1700000006.dump.age",
                                   "notes.txt", "taldrin-1600000000.partial"}));
  prune_backups(dir.path(), 0);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"notes.txt", "taldrin-1600000000.partial"}));
  prune_backups(dir.path() / "missing", 0);  // nothing to list: nothing happens
}

TEST(PostgresTools, FoundInTheEmbeddedInstallationElseThroughPath) {
  TempDir dir;
  Config config = config_in(dir.path());
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), fs::path("pg_dump"));
  fs::create_directories(dir.path() / "pg" / "14");  // no bin: skipped
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), fs::path("pg_dump"));
  spit(dir.path() / "pg" / "15" / "bin" / "pg_dump", "", fs::perms(0755));
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), dir.path() / "pg" / "15" / "bin" / "pg_dump");
  EXPECT_EQ(find_postgres_tool(config, "pg_restore"), fs::path("pg_restore"));
}

TEST(PostgresTools, AsRootOnlyProgramsNoOtherUserCouldHavePlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "checks what root runs";
  TempDir dir;
  Config config = config_in(dir.path());
  const fs::path base = fs::canonical(dir.path());
  const fs::path program = base / "pg" / "15" / "bin" / "pg_dump";
  spit(program, "#!/bin/sh\n", fs::perms(0755));
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), program);

  // The embedded server's system user owns the data directory and could
  // have made `pg` or anything below it.
  ASSERT_EQ(::chown((base / "pg").c_str(), 65534, 65534), 0);
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), fs::path("pg_dump"));
  ASSERT_EQ(::chown((base / "pg").c_str(), 0, 0), 0);
  fs::permissions(program, fs::perms(0775));
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), fs::path("pg_dump"));
  fs::permissions(program, fs::perms(0755));
  fs::permissions(program.parent_path(), fs::perms(0777));
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), fs::path("pg_dump"));

  // A link to an installation elsewhere runs by its resolved path.
  fs::remove_all(base / "pg" / "15");
  const fs::path elsewhere = base / "elsewhere" / "bin" / "pg_dump";
  spit(elsewhere, "#!/bin/sh\n", fs::perms(0755));
  fs::create_directory_symlink(base / "elsewhere", base / "pg" / "15");
  EXPECT_EQ(find_postgres_tool(config, "pg_dump"), elsewhere);
}

TEST(PostgresTools, ThePasswordLeavesTheConnectionString) {
  auto target =
      tool_target("postgresql://taldrin:s%27cr%20t@localhost:5433/taldrin?sslmode=disable");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->password, std::optional<std::string>("s'cr t"));
  EXPECT_EQ(target->conninfo,
            "user='taldrin' dbname='taldrin' host='localhost' port='5433' sslmode='disable'");
  EXPECT_EQ(tool_environment(*target),
            (std::vector<std::pair<std::string, std::string>>{
                {"PGOPTIONS", "-c taldrin.scope=platform"}, {"PGPASSWORD", "s'cr t"}}));

  target = tool_target("host=/tmp/x dbname='a b\\'c' user=u");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->password, std::nullopt);
  EXPECT_EQ(target->conninfo, "user='u' dbname='a b\\'c' host='/tmp/x'");
  EXPECT_EQ(tool_environment(*target).size(), 1u);

  // Options of the URL keep their place and gain the platform scope, which
  // PGOPTIONS cannot add once the connection string has options.
  target = tool_target("postgresql://u@localhost/db?options=-c%20statement_timeout%3D5s");
  ASSERT_TRUE(target);
  EXPECT_EQ(
      target->conninfo,
      "user='u' dbname='db' host='localhost' options='-c statement_timeout=5s -c taldrin.scope=platform'");

  EXPECT_FALSE(tool_target("postgresql://[::1"));
}

// A stand-in pg_dump in the embedded installation that records its command
// line and environment.
class FakeDump : public ::testing::Test {
 protected:
  void install(std::string_view body) {
    fs::path script = dir_.path() / "pg" / "15" / "bin" / "pg_dump";
    spit(
        script,
        fmt::format(
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/args'\n"
            "printf 'PGPASSWORD=%s\\nPGOPTIONS=%s\\n' \"$PGPASSWORD\" \"$PGOPTIONS\" > '{0}/env'\n{1}\n",
            dir_.path().string(), body),
        fs::perms(0755));
  }
  Config config() const { return config_in(dir_.path()); }

  TempDir dir_;
};

TEST_F(FakeDump, GetsThePasswordThroughTheEnvironmentOnly) {
  install("printf 'PGDMP-bytes'");
  fs::path to = dir_.path() / "out" / "backup.dump";
  fs::create_directories(to.parent_path());
  auto done =
      dump_database(config(), "postgresql://taldrin:hunter2@localhost:5999/taldrin", to, {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(slurp(to), "PGDMP-bytes");
  EXPECT_EQ(mode_of(to), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "backup.partial"));
  std::string args = slurp(dir_.path() / "args");
  EXPECT_EQ(
      args,
      "-Fc\n--enable-row-security\n-d\nuser='taldrin' dbname='taldrin' host='localhost' port='5999'\n");
  EXPECT_EQ(slurp(dir_.path() / "env"),
            "PGPASSWORD=hunter2\nPGOPTIONS=-c taldrin.scope=platform\n");
}

TEST_F(FakeDump, InheritsTheEnvironmentWithItsOwnVariablesOnTop) {
  install(fmt::format(
      "printf '%s\\n' \"$NSS_WRAPPER_PASSWD\" \"$NSS_WRAPPER_GROUP\" \"$SSL_CERT_FILE\" "
      "\"$KRB5_CONFIG\" > '{}/inherited'; printf 'dump'",
      dir_.path().string()));
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"NSS_WRAPPER_PASSWD", "/tmp/taldrin-nss-00000000000000ff/passwd"},
      {"NSS_WRAPPER_GROUP", "/tmp/taldrin-nss-00000000000000ff/group"},
      {"SSL_CERT_FILE", "/etc/ssl/private-ca.pem"},
      {"KRB5_CONFIG", "/etc/krb5-taldrin.conf"},
      {"PGOPTIONS", "-c statement_timeout=1"},
      {"PGPASSWORD", "from-the-environment"}};
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  auto done = dump_database(config(), "postgresql://u:given@localhost/db", dir_.path() / "b.dump", {});
  for (const auto& [name, value] : vars) ::unsetenv(name);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(slurp(dir_.path() / "inherited"),
            "/tmp/taldrin-nss-00000000000000ff/passwd\n/tmp/taldrin-nss-00000000000000ff/group\n"
            "/etc/ssl/private-ca.pem\n/etc/krb5-taldrin.conf\n");
  // The scope and the URL's password replace the inherited ones.
  EXPECT_EQ(slurp(dir_.path() / "env"), "PGPASSWORD=given\nPGOPTIONS=-c taldrin.scope=platform\n");
}

TEST_F(FakeDump, AnExistingPartialFileIsReplacedWithOwnerOnlyPermissions) {
  install("printf 'new'");
  fs::path to = dir_.path() / "backup.dump";
  spit(to, "old backup");
  spit(dir_.path() / "backup.partial", "left over from a crash", fs::perms(0666));
  ASSERT_TRUE(dump_database(config(), "postgresql://u@localhost/db", to, {}));
  EXPECT_EQ(slurp(to), "new");
  EXPECT_EQ(mode_of(to), 0600u);
}

TEST_F(FakeDump, ALinkInPlaceOfThePartialFileIsNeverWrittenThrough) {
  install("printf 'dump'");
  fs::path victim = dir_.path() / "victim";
  spit(victim, "precious", fs::perms(0644));
  fs::path to = dir_.path() / "taldrin-1.dump";
  fs::create_symlink(victim, dir_.path() / "taldrin-1.partial");
  ASSERT_TRUE(dump_database(config(), "postgresql://u@localhost/db", to, {}));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(to));
  EXPECT_EQ(slurp(to), "dump");
  EXPECT_EQ(mode_of(to), 0600u);
}

TEST_F(FakeDump, FailuresLeaveTheTargetAlone) {
  fs::path to = dir_.path() / "backup.dump";
  spit(to, "old backup");

  install(
      "printf 'pg_dump: error: connection failed: password authentication failed\\n\\377' >&2; exit 1");
  auto failed = dump_database(config(), "postgresql://u@localhost/db", to, {});
  EXPECT_THAT(failed,
              IsErrWith(Failure("pg_dump failed: pg_dump: error: connection failed: password "
                                "authentication failed\n\xEF\xBF\xBD")));

  install("kill -9 $$");
  failed = dump_database(config(), "postgresql://u@localhost/db", to, {});
  EXPECT_THAT(failed, IsErrWith(Failure("pg_dump failed: ")));

  install("printf 'PGDMP'");
  fs::remove(dir_.path() / "args");
  const std::vector<std::string> recipients = {
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN"};
  failed = dump_database(config(), "postgresql://u@localhost/db", to, recipients);
  EXPECT_THAT(failed,
              IsErrWith(Failure("recipient " + recipients[0] + ": invalid Bech32 encoding")));
  EXPECT_FALSE(fs::exists(dir_.path() / "args"));  // refused before pg_dump ran

  // A directory as the target is refused before pg_dump runs, naming it,
  // with the operating system's error the rename would give as the cause.
  fs::create_directories(dir_.path() / "adir.dump");
  failed = dump_database(config(), "postgresql://u@localhost/db", dir_.path() / "adir.dump", {});
  EXPECT_THAT(failed, IsErrWith(Failure("writing " + (dir_.path() / "adir.dump").string(),
                                        {"Is a directory"})));
  EXPECT_FALSE(fs::exists(dir_.path() / "args"));

  EXPECT_EQ(slurp(to), "old backup");
}

TEST_F(FakeDump, APgDumpThatFailsHalfWayLeavesNoPartialFile) {
  install("head -c 300000 /dev/zero; echo 'pg_dump: error: query failed' >&2; exit 1");
  fs::path to = dir_.path() / "backup.dump";
  auto failed = dump_database(config(), "postgresql://u@localhost/db", to, {});
  EXPECT_THAT(failed, IsErrWith(Failure("pg_dump failed: pg_dump: error: query failed\n")));
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(fs::exists(dir_.path() / "backup.partial"));
}

// The dump goes to the file as pg_dump writes it: the process never holds
// it whole, plain or encrypted.
TEST_F(FakeDump, LargeDumpsAreStreamedToTheFile) {
  constexpr std::size_t kDumpBytes = 160u << 20;
  constexpr long kAllowedGrowthKiB = 48 << 10;
  install(fmt::format("head -c {} /dev/urandom", kDumpBytes));
  auto made = run_tool({"age-keygen", {"-o", (dir_.path() / "identity").string()}, {}, true});
  ASSERT_TRUE(made && made->success);
  auto pub = run_tool({"age-keygen", {"-y", (dir_.path() / "identity").string()}, {}, true});
  ASSERT_TRUE(pub && pub->success);
  const std::vector<std::string> recipients = {pub->out.substr(0, pub->out.find('\n'))};

  for (bool encrypted : {false, true}) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    fs::path to = dir_.path() / (encrypted ? "big.dump.age" : "big.dump");
    auto done = dump_database(
        config(), "postgresql://u@localhost/db", to,
        encrypted ? std::span<const std::string>(recipients) : std::span<const std::string>());
    ASSERT_TRUE(done) << done.error().message;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss, before.ru_maxrss + kAllowedGrowthKiB) << "encrypted " << encrypted;
    if (!encrypted) {
      EXPECT_EQ(fs::file_size(to), kDumpBytes);
      continue;
    }
    // Every chunk, the last one marked as such, opens with the identity.
    auto opened = run_tool({"age",
                            {"-d", "-i", (dir_.path() / "identity").string(), "-o",
                             (dir_.path() / "opened").string(), to.string()},
                            {},
                            true});
    ASSERT_TRUE(opened && opened->success) << (opened ? opened->err : "");
    EXPECT_EQ(fs::file_size(dir_.path() / "opened"), kDumpBytes);
  }
}

TEST(PostgresTools, AProgramThatCannotStartIsTheSystemsError) {
  TempDir dir;
  Config config = config_in(dir.path());
  spit(dir.path() / "pg" / "15" / "bin" / "pg_dump", "not a program", fs::perms(0644));
  auto failed = dump_database(config, "postgresql://u@localhost/db", dir.path() / "b.dump", {});
  EXPECT_THAT(failed, IsErrWith(Failure("Permission denied")));
}

TEST(DumpDatabase, ACustomArchiveOfTheTestDatabase) {
  TempDir dir;
  auto db = td::testing::migrated_database();
  fs::path to = dir.path() / "backup.dump";
  auto done = dump_database(config_in(dir.path()), url_of(db), to, {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(slurp(to).starts_with("PGDMP"));
  EXPECT_EQ(mode_of(to), 0600u);

  auto failed = dump_database(config_in(dir.path()), url_of(db) + "&user=nosuchrole", to, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("pg_dump failed: ")) << failed.error().message;
  EXPECT_NE(failed.error().message.find("nosuchrole"), std::string::npos) << failed.error().message;
}

// ---- scheduled backups ----

struct ScheduledFixture : ::testing::Test {
  void SetUp() override {
    db = td::testing::migrated_database();
    auto p = td::store::connect_pool(url_of(db), std::nullopt, 2u);
    ASSERT_TRUE(p) << p.error().message;
    pool.emplace(std::move(*p));
    auto tx = td::store::begin_platform_tx(*pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(td::store::ensure_installation(*tx, 4));
    ASSERT_TRUE(tx->commit());
  }

  BackupTick tick(const ScheduledBackups& backups) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    auto result = boost::asio::co_spawn(io, scheduled_backup_tick(backups, blocking.get_executor()),
                                        boost::asio::use_future);
    io.run();
    return result.get();
  }

  td::testing::TestDatabase db;
  std::optional<DbHandle> pool;
  TempDir dir;
};

TEST_F(ScheduledFixture, OneClaimPerInterval) {
  using namespace std::chrono;
  EXPECT_EQ(claim_scheduled_backup(*pool, hours(24)), true);
  EXPECT_EQ(claim_scheduled_backup(*pool, hours(24)), false);
  // A fraction of a second is dropped: a 0.9 s interval is none at all.
  EXPECT_EQ(claim_scheduled_backup(*pool, milliseconds(900)), true);
  td::testing::admin_exec(
      db.name, "UPDATE taldrin.installation SET backup_at = now() - interval '61 seconds'");
  EXPECT_EQ(claim_scheduled_backup(*pool, seconds(60)), true);
}

TEST_F(ScheduledFixture, WritesEncryptedBackupsAndPrunes) {
  Config config = config_in(dir.path());
  config.backup.dir = dir.path() / "backups" / "nested";
  config.backup.keep = 2;
  // An age recipient from the age tool's own key generator.
  auto made = run_tool({"age-keygen", {"-o", (dir.path() / "key").string()}, {}, true});
  ASSERT_TRUE(made && made->success);
  auto pub = run_tool({"age-keygen", {"-y", (dir.path() / "key").string()}, {}, true});
  ASSERT_TRUE(pub && pub->success);
  config.backup.recipients = {pub->out.substr(0, pub->out.find('\n'))};
  fs::path backups_dir = *config.backup.dir;
  for (int i = 1; i <= 3; ++i)
    spit(backups_dir / fmt::format("taldrin-100000000{}.dump", i), "old");
  spit(backups_dir / "keep-me.txt", "x");

  ScheduledBackups backups{*pool, config, url_of(db), std::chrono::hours(1)};
  ASSERT_EQ(tick(backups), BackupTick::Written);
  auto names = names_in(backups_dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.contains("keep-me.txt"));
  EXPECT_TRUE(names.contains("taldrin-1000000003.dump"));
  std::string written;
  for (const auto& n : names) {
    if (n.ends_with(".dump.age")) written = n;
  }
  ASSERT_FALSE(written.empty());
  auto opened =
      run_tool({"age",
                {"-d", "-i", (dir.path() / "key").string(), (backups_dir / written).string()},
                {},
                true});
  ASSERT_TRUE(opened && opened->success) << (opened ? opened->err : "");
  EXPECT_TRUE(opened->out.starts_with("PGDMP"));

  // The interval has not passed: no claim, no file.
  EXPECT_EQ(tick(backups), BackupTick::NotDue);
  EXPECT_EQ(names_in(backups_dir), names);
}

TEST_F(ScheduledFixture, AFailedDumpStillPrunesAndWaitsForTheNextInterval) {
  Config config = config_in(dir.path());
  config.backup.keep = 0;
  spit(dir.path() / "backups" / "taldrin-1000000001.dump", "old");
  ScheduledBackups backups{*pool, config, url_of(db) + "&user=nosuchrole", std::chrono::hours(1)};
  EXPECT_EQ(tick(backups), BackupTick::Failed);
  EXPECT_EQ(names_in(dir.path() / "backups"), std::set<std::string>{});
  EXPECT_EQ(tick(backups), BackupTick::NotDue);
}

TEST_F(ScheduledFixture, AClaimThatCannotRunIsReportedAndRetried) {
  auto bare = td::testing::fresh_database();  // no installation table
  auto p = td::store::connect_pool(url_of(bare), std::nullopt, 1u);
  ASSERT_TRUE(p);
  ScheduledBackups backups{std::move(*p), config_in(dir.path()), url_of(bare),
                           std::chrono::seconds(30)};
  EXPECT_EQ(tick(backups), BackupTick::ClaimFailed);
  EXPECT_FALSE(fs::exists(dir.path() / "backups"));
}

}  // namespace
}  // namespace td::taldrin
