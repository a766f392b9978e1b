// `taldrin init` as a user runs it: the built program against the test
// cluster (DATABASE_URL), against Vault transit (a fake server) and against
// an embedded server in a temporary state directory.
#include "taldrin/init.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "td-core/password.hpp"
#include "td-core/unicode.hpp"
#include "td-store/pg/embedded_pg.hpp"
#include "td-store/tenant.hpp"
#include "testing/fake_vault.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace store = td::store;

const std::regex kKeyLine(R"(1 [A-Za-z0-9+/]{43}=)");

std::string wrote_key_line(const fs::path& path) {
  return fmt::format(
      "wrote the deployment secret key to {} — back it up: taldrin secrets export-key",
      path.string());
}

// What init leaves in the database, in a comparable form.
std::vector<std::string> installation_rows(const td::testing::TestDatabase& db) {
  auto pool = pool_on(db);
  std::vector<std::string> out;
  for (
      const char* sql : {
          "SELECT string_agg(slug || ' ' || display_name || ' ' || state::text || ' ' || limits::text, ', ' "
          "ORDER BY slug) FROM tenant",
          "SELECT string_agg(name || '=' || value, ' ' ORDER BY name) FROM tenant_counter",
          "SELECT string_agg(id || ' ' || message || ' ' || encode(tree_hash, 'hex'), ',') FROM spec_revision",
          "SELECT string_agg(agent_kind::text || '@' || revision_id, ' ' ORDER BY agent_kind) FROM release",
          "SELECT string_agg(slug || ' ' || display_name || ' ' || source || ' ' || external_id, ',') FROM team",
          "SELECT string_agg(b.role::text || ' ' || b.scope_kind || ' ' || t.slug, ',') FROM role_binding b "
          "JOIN team t ON t.id = b.team_id",
          "SELECT string_agg(id || ' ' || provider || ' ' || coalesce(kek_id::text, '-'), ',') FROM tenant_key",
          "SELECT string_agg(id::text, ',' ORDER BY id) FROM secret_key",
          "SELECT shards::text FROM installation",
          "SELECT string_agg(actor_kind || ' ' || action || ' ' || object_kind || ' ' || "
          "(object_id = tenant_id::text)::text || ' ' || (actor_id IS NULL)::text || ' ' || details::text, ',') "
          "FROM platform_audit_event",
          "SELECT string_agg(kind || ' ' || issuer || ' ' || subject || ' ' || display_name || ' ' || "
          "platform_admin::text, ',') FROM app_user",
          "SELECT string_agg(t.slug || ' ' || u.subject || ' ' || m.source, ',') FROM tenant_member m "
          "JOIN tenant t ON t.id = m.tenant_id JOIN app_user u ON u.id = m.user_id",
          "SELECT string_agg(t.slug || ' ' || u.subject, ',') FROM team_member m "
          "JOIN team t ON t.id = m.team_id JOIN app_user u ON u.id = m.user_id",
      }) {
    out.push_back(platform_value(pool, sql));
  }
  return out;
}

std::string admin_hash(const td::testing::TestDatabase& db, std::string_view subject = "admin") {
  return platform_value(
      pool_on(db), fmt::format("SELECT password_hash FROM app_user WHERE subject = '{}'", subject));
}

class Init : public ProgramTest {};

TEST_F(Init, FirstRunSetsUpEverythingAndTheSecondKeepsIt) {
  auto db = td::testing::fresh_database();
  auto r = run_on(db, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], wrote_key_line(key_file_));
  EXPECT_EQ(lines[1], "created tenant default");
  const std::string prefix = "break-glass admin: username admin, password ";
  ASSERT_TRUE(lines[2].starts_with(prefix)) << lines[2];
  const std::string password = lines[2].substr(prefix.size());
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{24}"))) << password;

  const std::string key = slurp(key_file_);
  EXPECT_TRUE(std::regex_match(key, std::regex(R"(1 [A-Za-z0-9+/]{43}=\n)"))) << key;
  EXPECT_EQ(file_mode(key_file_), 0400u);
  EXPECT_FALSE(fs::exists(key_file_.string() + ".tmp"));

  const std::vector<std::string> expected = {
      "default default active {}",
      "audit=0 change_set=0 revision=1 rollout=0",
      "1 Empty spec e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "telegraf@1 elastic-agent@1 taldrin-agent@1 vector@1 logstash@1 alloy@1",
      "admins Admins oidc taldrin-admins",
      "admin tenant admins",
      "1 keyring 1",
      "1",
      "16",
      "system tenant.create tenant true true {}",
      "human local admin Administrator true",
      "default admin local",
      "admins admin",
  };
  EXPECT_EQ(installation_rows(db), expected);
  const std::string hash = admin_hash(db);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_EQ(td::core::verify_password(password, hash), td::Result<bool>(true));

  // Again: the key, the tenant and the administrator stay as they are.
  r = run_on(db, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default exists\n");
  EXPECT_EQ(slurp(key_file_), key);
  EXPECT_EQ(installation_rows(db), expected);
  EXPECT_EQ(admin_hash(db), hash);

  // A second break-glass administrator: its own user name, the same
  // display name.
  r = run_on(db, {"init", "--admin", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_value(pool_on(db),
                           "SELECT string_agg(subject || '=' || display_name, ',' ORDER BY subject) "
                           "FROM app_user"),
            "admin=Administrator,alice=Administrator");
}

// A later run takes the tenant there is and names it, whatever --tenant
// says: it makes no second tenant.
TEST_F(Init, ALaterRunTakesTheExistingTenantWhateverTenantNames) {
  auto db = td::testing::fresh_database();
  auto r = run_on(db, {"init", "--tenant", "acme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "created tenant acme");

  // Each with the number of lines it prints: a new administrator's line too.
  for (const auto& [args, printed] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
           {{"init", "--tenant", "other", "--admin", "bob"}, 2},
           {{"init", "--tenant", "acme", "--admin", "carol"}, 2},
           {{"init", "--admin", "dave"}, 2},
           {{"init", "--tenant", "other"}, 1},
       }) {
    r = run_on(db, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), printed) << r.out;
    EXPECT_EQ(lines[0], "tenant acme exists");
  }
  EXPECT_EQ(
      platform_value(pool_on(db),
                     "SELECT string_agg(t.slug || ' ' || u.subject, ',' ORDER BY u.subject) "
                     "FROM tenant_member m JOIN tenant t ON t.id = m.tenant_id "
                     "JOIN app_user u ON u.id = m.user_id"),
      "acme admin,acme bob,acme carol,acme dave");
  EXPECT_EQ(platform_value(pool_on(db), "SELECT string_agg(slug, ',') FROM tenant"), "acme");
}

TEST_F(Init, PrintedKeyAndALostKey) {
  auto db = td::testing::fresh_database();
  auto r = run_on(db, {"init", "--print-key", "--tenant", "acme", "--admin", "root"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  ASSERT_TRUE(lines[0].starts_with("TALDRIN_SECRET_KEY=")) << lines[0];
  const std::string key_line = lines[0].substr(std::string_view("TALDRIN_SECRET_KEY=").size());
  EXPECT_TRUE(std::regex_match(key_line, kKeyLine)) << key_line;
  EXPECT_EQ(lines[1], "created tenant acme");
  EXPECT_TRUE(lines[2].starts_with("break-glass admin: username root, password ")) << lines[2];
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_FALSE(fs::exists(key_file_.parent_path()));

  // The printed key is the one the database knows.
  r = run_on(db, {"init"}, {"TALDRIN_SECRET_KEY=" + key_line + "\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant acme exists\nbreak-glass admin: username admin, password " +
                       lines_of(r.out).back().substr(44) + "\n");
  const auto before = installation_rows(db);

  // Without it a new key is made and written, but refused by the database.
  r = run_on(db, {"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, wrote_key_line(key_file_) + "\n");
  EXPECT_EQ(r.err, "Error: the secret key is missing or does not match the database\n");
  const std::string written = slurp(key_file_);
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(1 [A-Za-z0-9+/]{43}=\n)"))) << written;
  EXPECT_NE(written, key_line + "\n");
  EXPECT_EQ(installation_rows(db), before);

  // The next run reads that file instead of making another key.
  r = run_on(db, {"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(key_file_), written);
}

TEST_F(Init, PasswordFromAFile) {
  auto db = td::testing::fresh_database();
  fs::path short_file = dir_ / "short";
  spit(short_file, "elevenchars\n");
  auto r = run_on(db, {"init", "--admin-password-file", short_file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the break-glass password in " + short_file.string() +
                       " is shorter than 12 characters\n");
  // The file is read when the administrator is to be made: the key is
  // written by then, but nothing is committed.
  EXPECT_EQ(r.out, wrote_key_line(key_file_) + "\n");
  EXPECT_TRUE(fs::exists(key_file_));
  EXPECT_EQ(platform_value(pool_on(db), "SELECT count(*)::text FROM tenant"), "0");
  EXPECT_EQ(platform_value(pool_on(db), "SELECT count(*)::text FROM secret_key"), "0");

  fs::path missing = dir_ / "missing";
  r = run_on(db, {"init"}, {"TALDRIN_INIT_ADMIN_PASSWORD_FILE=" + missing.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: reading the break-glass password from " + missing.string() +
                       "\n\nCaused by:\n    No such file or directory\n");

  // Trailing line ends go, other white space stays; twelve characters
  // counted as characters, not bytes.
  fs::path file = dir_ / "password";
  spit(file, " pässwörd☃☃ \r\n", fs::perms(0400));
  r = run_on(db, {"init"}, {"TALDRIN_INIT_ADMIN_PASSWORD_FILE=" + file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created tenant default\nbreak-glass admin: username admin, password from " +
                       file.string() + "\n");
  EXPECT_EQ(td::core::verify_password(" pässwörd☃☃ ", admin_hash(db)), td::Result<bool>(true));

  // Once the administrator exists, its password file is never read: a file
  // that is gone or now too short does not stop a later run.
  for (const fs::path& gone : {missing, short_file}) {
    r = run_on(db, {"init", "--admin-password-file", gone.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tenant default exists\n");
  }
  EXPECT_EQ(td::core::verify_password(" pässwörd☃☃ ", admin_hash(db)), td::Result<bool>(true));
}

// --tenant is checked only when a tenant is to be made, --admin only when
// local users are on: a run that does not use them is not refused for them.
// A refused run commits nothing; a key file it wrote stays for the next.
TEST_F(Init, ArgumentsAreCheckedWhereTheyAreUsed) {
  auto db = td::testing::fresh_database();
  const std::string slug_rule =
      ": use 1 to 32 characters of a-z, 0-9 and \"-\" that begin and end with a letter or digit "
      "(for example --tenant default)\n";
  const std::string no_name = "Error: the break-glass administrator needs a name (--admin)\n";
  const std::string tenant(32, 'a');
  const fs::path password = dir_ / "password";
  spit(password, "a long enough password\n");
  const std::string from_file =
      "break-glass admin: username admin, password from " + password.string() + "\n";
  struct Case {
    bool local_users;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // In order, on one database: first on a fresh one, then on the
  // installation the fifth run makes.
  const std::vector<Case> cases = {
      {true, {"--tenant", "BAD SLUG!!"}, 1, wrote_key_line(key_file_) + "\n",
       "Error: invalid tenant slug \"BAD SLUG!!\"" + slug_rule},
      {true, {"--tenant", "acme-"}, 1, "", "Error: invalid tenant slug \"acme-\"" + slug_rule},
      {true, {"--tenant", std::string(33, 'a')}, 1, "",
       "Error: invalid tenant slug \"" + std::string(33, 'a') + "\"" + slug_rule},
      {true, {"--admin", ""}, 1, "", no_name},
      // The longest slug the database takes is taken; no administrator to name.
      {false, {"--tenant", tenant, "--admin", ""}, 0, "created tenant " + tenant + "\n", ""},
      {true, {"--tenant", "Bad_Slug", "--admin-password-file", password.string()}, 0,
       "tenant " + tenant + " exists\n" + from_file, ""},
      {true, {"--admin", ""}, 1, "", no_name},
      {false, {"--tenant", "Bad_Slug", "--admin", ""}, 0, "tenant " + tenant + " exists\n", ""},
  };
  std::string key;
  for (const auto& c : cases) {
    write_config(c.local_users ? "" : "[auth]\nlocal_users = false\n");
    std::vector<std::string> args{"init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_on(db, args);
    const std::string what = fmt::format("init {}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, c.out) << what;
    if (key.empty()) key = slurp(key_file_);
    EXPECT_EQ(slurp(key_file_), key) << what;
    // A refused run commits nothing: until the fifth run neither a tenant
    // nor a registered key, and from then on only the fifth run's.
    for (const char* table : {"tenant", "secret_key"}) {
      EXPECT_EQ(platform_value(pool_on(db), fmt::format("SELECT count(*)::text FROM {}", table)),
                &c < &cases[4] ? "0" : "1")
          << what << ": " << table;
    }
  }
  auto pool = pool_on(db);
  EXPECT_EQ(platform_value(pool, "SELECT string_agg(slug, ',') FROM tenant"), tenant);
  EXPECT_EQ(platform_value(pool, "SELECT string_agg(subject, ',') FROM app_user"), "admin");
}

// The installation holds 1 to 1024 controller shards: another count stops
// init and serve before they touch anything, at the first start and at
// every start after it.
TEST_F(Init, AShardCountOutsideItsRangeStopsEveryStart) {
  auto db = td::testing::fresh_database();
  // A refused first start migrates nothing: not even the installation's
  // table is there.
  const auto installation_tables = [&] {
    return platform_value(pool_on(db),
                          "SELECT count(*)::text FROM pg_class WHERE relname = 'installation'");
  };
  for (const char* shards : {"0", "2000", "-1"}) {
    SCOPED_TRACE(shards);
    write_config(fmt::format("[controllers]\nshards = {}\n", shards));
    auto r = run_on(db, {"init"});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: controllers.shards must be from 1 to 1024, not {}\n",
                                 shards));
    EXPECT_FALSE(fs::exists(key_file_));
    EXPECT_EQ(installation_tables(), "0");
  }
  write_config("[controllers]\nshards = 1024\n");
  auto first = run_on(db, {"init"});
  ASSERT_EQ(first.status, 0) << first.err;
  write_config("[controllers]\nshards = 0\n");
  for (const char* command : {"init", "serve"}) {
    SCOPED_TRACE(command);
    auto r = run_on(db, {command});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Error: controllers.shards must be from 1 to 1024, not 0\n");
  }
  EXPECT_EQ(platform_value(pool_on(db), "SELECT shards::text FROM installation"), "1024");
}

// Several first runs at once against one database and one key file: one of
// them makes the key, the others wait and take it, and the key on disk is
// the one that wraps the data keys in the database.
TEST_F(Init, ConcurrentFirstRunsAgreeOnOneKey) {
  constexpr int kRuns = 4;
  for (int round = 0; round < 3; ++round) {
    auto db = td::testing::fresh_database();
    fs::remove_all(key_file_.parent_path());
    std::vector<StartedProgram> started;
    for (int i = 0; i < kRuns; ++i) {
      started.push_back(start_program(
          dir_, fmt::format("init-{}", i), TALDRIN_BINARY, {"--config", config_.string(), "init"},
          {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=off"}));
    }
    int wrote = 0;
    int created = 0;
    for (const auto& program : started) {
      auto r = finish_program(program);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& line : lines_of(r.out)) {
        if (line == wrote_key_line(key_file_)) ++wrote;
        if (line == "created tenant default") ++created;
      }
    }
    EXPECT_EQ(wrote, 1) << "round " << round;
    EXPECT_EQ(created, 1) << "round " << round;

    // Re-wrapping every data key needs the key that wrapped them.
    auto r = run_on(db, {"secrets", "rotate-key"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "re-wrapped 1 data keys under key 2") << r.out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_file_.parent_path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret.key", "secret.key.lock"}));
  }
}

TEST_F(Init, AnExistingTenantAndNoLocalUsers) {
  auto db = td::testing::migrated_database();
  {
    auto pool = pool_on(db);
    auto tx = store::begin_platform_tx(pool);
    ASSERT_TRUE(tx);
    for (const char* slug : {"zeta", "acme"}) {
      auto made = store::create_tenant(*tx, store::NewTenant{slug, slug, {}, "ops", 16});
      ASSERT_TRUE(made) << made.error().message;
    }
    ASSERT_TRUE(tx->commit());
  }
  write_config("[auth]\nlocal_users = false\n");
  auto r = run_on(db, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote_key_line(key_file_) + "\ntenant acme exists\n");
  EXPECT_EQ(platform_value(pool_on(db), "SELECT count(*)::text FROM app_user"), "0");

  write_config("");
  r = run_on(db, {"init", "--admin", "ops"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 2u) << r.out;
  EXPECT_EQ(lines_of(r.out)[0], "tenant acme exists");
  auto pool = pool_on(db);
  EXPECT_EQ(
      platform_value(pool,
                     "SELECT string_agg(t.slug || ' ' || u.subject, ',') FROM tenant_member m "
                     "JOIN tenant t ON t.id = m.tenant_id JOIN app_user u ON u.id = m.user_id"),
      "acme ops");
  EXPECT_EQ(
      platform_value(pool,
                     "SELECT string_agg(t.slug || ' ' || u.subject, ',') FROM team_member m "
                     "JOIN tenant t ON t.id = m.tenant_id JOIN app_user u ON u.id = m.user_id"),
      "acme ops");
  // No tenant was made, so no data key either.
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM tenant_key"), "0");
}

TEST_F(Init, KeyringErrorsEndTheCommandBeforeTheDatabase) {
  struct Case {
    std::vector<std::string> env;
    std::string key_file;  // written when not empty
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"TALDRIN_SECRET_KEY="}, "", "Error: empty keyring\n"},
      {{}, "# only a comment\n\n", "Error: empty keyring\n"},
      {{"TALDRIN_SECRET_KEY=7 AAAA"}, "", "Error: keyring line 1: key must be 32 bytes\n"},
      {{"TALDRIN_SECRET_KEY=# c\nx AAAA"}, "", "Error: keyring line 1: bad id\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(key_file_.parent_path());
    if (!c.key_file.empty()) spit(key_file_, c.key_file);
    // No database at all: the keys are read first.
    auto r = run({"init"}, [&] {
      auto env = c.env;
      env.push_back("DATABASE_URL=postgresql://td_app@/x?host=/nonexistent/dir");
      return env;
    }());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // An unreadable key file (a directory) is an error, not a missing key.
  fs::remove_all(key_file_.parent_path());
  fs::create_directories(key_file_);
  auto r = run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: reading " + key_file_.string() + "\n\nCaused by:\n    Is a directory\n");

  // A key file that cannot be written: its name leaves no room for the
  // temporary file's.
  fs::remove_all(key_file_);
  const fs::path long_key = key_file_.parent_path() / std::string(250, 'k');
  spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n",
                            (dir_ / "state").string(), long_key.string()));
  r = run({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: writing the secret key to " + long_key.string() +
                       " (or use --print-key and TALDRIN_SECRET_KEY)\n\nCaused by:\n    File name "
                       "too long\n");
  EXPECT_FALSE(fs::exists(long_key));
}

TEST_F(Init, WithVaultTransitNoKeyIsMade) {
  td::testing::FakeVault vault;
  auto settings = vault.token_config(dir_.string());
  write_config(fmt::format(
      "[secrets.transit]\naddress = \"{}\"\nkey = \"{}\"\nca_file = \"{}\"\n"
      "auth = {{ method = \"token\", token_file = \"{}\" }}\n",
      settings.address, settings.key, settings.ca_file->string(),
      std::get<td::core::TransitAuth::Token>(settings.auth.method).token_file.string()));
  auto db = td::testing::fresh_database();
  fs::path password = dir_ / "pw";
  spit(password, "a long enough password");
  auto r = run_on(db, {"init", "--admin-password-file", password.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created tenant default\nbreak-glass admin: username admin, password from " +
                       password.string() + "\n");
  EXPECT_FALSE(fs::exists(key_file_));
  auto pool = pool_on(db);
  EXPECT_EQ(
      platform_value(pool,
                     "SELECT provider || ' ' || (kek_id IS NULL)::text || ' ' || "
                     "(convert_from(wrapped_key, 'UTF8') LIKE 'vault:v1:%')::text FROM tenant_key"),
      "vault-transit true true");
  EXPECT_EQ(platform_value(pool, "SELECT count(*)::text FROM secret_key"), "0");
  EXPECT_GE(vault.count("/encrypt/tenant-keys"), 2u);  // the probe and the data key

  // An http address is refused before anything is sent.
  write_config(
      "[secrets.transit]\naddress = \"HTTPS://vault\"\nkey = \"k\"\n"
      "auth = { method = \"token\", token_file = \"/nonexistent\" }\n");
  r = run_on(db, {"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: secrets.transit.address must be an https:// URL\n");
}

class EmbeddedInit : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write_config("[database.postgres]\nshared_buffers = \"16MB\"\nmax_connections = \"20\"\n");
  }
};

TEST_F(EmbeddedInit, InitialisesTheEmbeddedServerOnceAndStopsIt) {
  auto r = run({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], "created tenant default");
  EXPECT_FALSE(fs::exists(dir_ / "state" / "pgdata" / "postmaster.pid"));
  EXPECT_FALSE(store::build_embedded_postgres_url(dir_ / "state").has_value());

  r = run({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "tenant default exists\n");

  r = run({"secrets", "export-key"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, slurp(key_file_));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "pgdata" / "postmaster.pid"));
}

// Into a pipe init's log is text lines, as at a terminal, and its own lines
// (the key, the tenant, the administrator and its password) are the lines
// as they read, between them: `init > file` keeps what a script greps for.
TEST_F(EmbeddedInit, IntoAPipeItsLinesAreTextLines) {
  auto r = run_program(dir_, "/bin/sh",
                       {"-c", "\"$0\" --config \"$1\" init 2>&1 | cat", TALDRIN_BINARY,
                        config_.string()},
                       {"TALDRIN_LOG=info", "NO_COLOR=1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bool migrations = false;
  std::vector<std::string> own;
  for (const auto& line : lines_of(r.out)) {
    EXPECT_FALSE(line.starts_with("{")) << line;
    if (std::regex_match(line, std::regex(R"(\S+Z +INFO .*migrations applied.*)")))
      migrations = true;
    if (line.starts_with("wrote the deployment secret key") || line.starts_with("created tenant") ||
        line.starts_with("break-glass admin"))
      own.push_back(line);
  }
  EXPECT_TRUE(migrations) << r.out;
  ASSERT_EQ(own.size(), 3u) << r.out;
  EXPECT_EQ(own[0], wrote_key_line(key_file_));
  EXPECT_EQ(own[1], "created tenant default");
  EXPECT_TRUE(std::regex_match(
      own[2], std::regex("break-glass admin: username admin, password [A-Za-z0-9]{24}")))
      << own[2];

  // The same at a terminal.
  auto at_terminal = run_program(
      dir_, "/usr/bin/script",
      {"-qec", fmt::format("'{}' --config '{}' init --admin ann", TALDRIN_BINARY, config_.string()),
       "/dev/null"},
      {"TALDRIN_LOG=off"});
  ASSERT_EQ(at_terminal.status, 0) << at_terminal.out << at_terminal.err;
  std::erase(at_terminal.out, '\r');
  EXPECT_TRUE(std::regex_match(
      at_terminal.out,
      std::regex("tenant default exists\nbreak-glass admin: username ann, password [A-Za-z0-9]{24}\n")))
      << at_terminal.out;
}

// A container's arbitrary user id, which the user database does not know:
// the user-database shim gives the PostgreSQL programs (initdb, the server,
// pg_dump) an entry for it.
TEST_F(EmbeddedInit, RunsUnderAUserIdThatHasNoEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can switch to another user id";
  ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "the test needs setpriv";
  bool wrapper = false;
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
        "/usr/lib64/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"})
    wrapper = wrapper || fs::exists(path);
  ASSERT_TRUE(wrapper) << "the test needs libnss_wrapper.so";
  constexpr uid_t kUid = 1000680000;
  ASSERT_EQ(::getpwuid(kUid), nullptr);

  const fs::path home = dir_ / "home";
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  const auto give_away = [](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kUid, 0), 0) << path; };
  give_away(dir_);
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) give_away(entry.path());

  const auto run_as = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--reuid=1000680000", "--regid=0", "--clear-groups", TALDRIN_BINARY,
                               "--config", config_.string()});
    return run_program(dir_, "/usr/bin/setpriv", std::move(args),
                       {"HOME=" + home.string(), "TMPDIR=" + tmp.string(), "NO_COLOR=1",
                        "TALDRIN_LOG=off"});
  };
  auto r = run_as({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], "created tenant default");
  std::vector<std::string> shims;
  for (const auto& entry : fs::directory_iterator(tmp))
    shims.push_back(entry.path().filename().string());
  ASSERT_EQ(shims.size(), 1u);
  EXPECT_TRUE(std::regex_match(shims[0], std::regex("taldrin-nss-[0-9a-f]{16}"))) << shims[0];

  const fs::path backup = dir_ / "taldrin.dump";
  r = run_as({"db", "backup", "--to", backup.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(slurp(backup).starts_with("PGDMP"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "pgdata" / "postmaster.pid"));
}

// Parent of every live process (zombies left out).
std::map<int, int> live_parents() {
  std::map<int, int> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    if (stat[close + 2] == 'Z') continue;
    parents[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  return parents;
}

// Whether `pid` is below this process now.
bool below_us(int pid) {
  const auto parents = live_parents();
  for (int at = pid; at > 1;) {
    const auto up = parents.find(at);
    if (up == parents.end()) return false;
    if (up->second == static_cast<int>(::getpid())) return true;
    at = up->second;
  }
  return false;
}

// Kills every process below this one at once, as a service manager or a
// container runtime stops a service's processes. This process is their
// subreaper, so servers left behind by the programs that started them are
// found as well. Each process is signalled through a pidfd that was opened
// while it was still below this one: the pid of a process that ended since
// the listing may already name another test's process.
void kill_every_descendant() {
  for (;;) {
    const auto parents = live_parents();
    std::vector<int> below;
    std::vector<int> frontier{static_cast<int>(::getpid())};
    while (!frontier.empty()) {
      const int parent = frontier.back();
      frontier.pop_back();
      for (const auto& [pid, ppid] : parents) {
        if (ppid != parent) continue;
        below.push_back(pid);
        frontier.push_back(pid);
      }
    }
    std::vector<pollfd> killed;
    for (int pid : below) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // ended meanwhile
      if (below_us(pid) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        killed.push_back({fd, POLLIN, 0});
      } else {
        ::close(fd);
      }
    }
    // A pidfd turns readable when its process has ended; new processes may
    // have been started meanwhile: list again until none is left.
    for (auto& k : killed) {
      while (::poll(&k, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(k.fd);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (below.empty()) break;
  }
}

// A run of init killed at one point of its work, then a run that must
// finish the installation.
TEST_F(EmbeddedInit, AKilledRunLeavesNothingTheNextRunCannotMend) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path state = dir_ / "state";
  // A cluster directory (wherever initdb makes it) that holds `file`.
  const auto cluster_with = [&](std::string_view file) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state, ec)) {
      if (entry.path().filename().string().starts_with("pgdata") &&
          fs::exists(entry.path() / file, ec))
        return true;
    }
    return false;
  };
  const auto leftovers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state, ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("pgdata") && name != "pgdata") names.push_back(name);
    }
    return names;
  };
  struct Case {
    std::string point;
    std::function<bool()> reached;
  };
  const std::vector<Case> cases = {
      {"initdb has begun", [&] { return cluster_with("PG_VERSION"); }},
      {"initdb has written postgresql.conf", [&] { return cluster_with("postgresql.conf"); }},
      {"the server runs", [&] { return fs::exists(state / "pgdata" / "postmaster.pid"); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      fs::remove_all(state);
      fs::remove_all(key_file_.parent_path());
      auto killed =
          start_program(dir_, "killed", TALDRIN_BINARY, {"--config", config_.string(), "init"},
                        {"NO_COLOR=1", "TALDRIN_LOG=off"}, true);
      // Watch for the point; a run that ends first is killed with nothing
      // left to kill.
      while (!c.reached() && ::waitpid(killed.pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      kill_every_descendant();

      auto r = run({"init"});
      ASSERT_EQ(r.status, 0) << c.point << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("tenant default"), std::string::npos) << c.point << "\n" << r.out;
      EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.point;
      EXPECT_FALSE(fs::exists(state / "pgdata" / "postmaster.pid")) << c.point;
      r = run({"secrets", "export-key"});
      EXPECT_EQ(r.status, 0) << c.point << "\n" << r.err;
      EXPECT_EQ(r.out, slurp(key_file_)) << c.point;
    }
  }
}

// The key file may live in the state directory: it stays the running
// user's, as does the directory.
TEST_F(EmbeddedInit, AKeyFileInTheStateDirectory) {
  const fs::path state = dir_ / "state";
  const fs::path key = state / "secret.key";
  spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n[database.postgres]\n"
                            "shared_buffers = \"16MB\"\nmax_connections = \"20\"\n"
                            "[secrets]\nkey_file = \"{}\"\n",
                            state.string(), key.string()));
  auto r = run({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(r.out).at(0), wrote_key_line(key));
  for (const fs::path& path : {state, key}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }
  EXPECT_EQ(file_mode(key), 0400u);
  r = run({"secrets", "export-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(key));
}

// Directories that are not the program's own are refused by name, before
// anything in them changes hands.
TEST_F(EmbeddedInit, DataDirectoriesThatAreNotOursAreRefused) {
  const fs::path foreign = dir_ / "foreign";
  spit(foreign / "precious", "root's file", fs::perms(0644));
  fs::permissions(foreign, fs::perms(0755));
  const fs::path real = dir_ / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_ / "link");
  spit(dir_ / "file", "");
  struct Case {
    fs::path data_dir;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {foreign, fmt::format("database.data_dir {} already holds files that are not taldrin's: set "
                            "database.data_dir to a new or empty directory (for example "
                            "/var/lib/taldrin)",
                            foreign.string())},
      {dir_ / "link",
       fmt::format("database.data_dir {} is a symbolic link to {}: set database.data_dir to the "
                   "directory itself",
                   (dir_ / "link").string(), real.string())},
      {dir_ / "file",
       fmt::format("database.data_dir {} is not a directory: set database.data_dir to a new or "
                   "empty directory (for example /var/lib/taldrin)",
                   (dir_ / "file").string())},
  };
  for (const auto& c : cases) {
    spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n",
                              c.data_dir.string(), key_file_.string()));
    // A command that would create the cluster names what is wrong there;
    // one that only reads refuses before it looks further.
    auto r = run({"db", "migrate"});
    EXPECT_EQ(r.status, 1) << c.data_dir;
    EXPECT_EQ(r.err, "Error: starting embedded Postgres\n\nCaused by:\n    " + c.cause + "\n");
    r = run({"db", "status"});
    EXPECT_EQ(r.status, 1) << c.data_dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(foreign / "precious"), "root's file");
  EXPECT_FALSE(fs::exists(foreign / "taldrin.lock"));
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(InitPassword, GeneratedPasswordsUseTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    auto p = generate_admin_password();
    ASSERT_EQ(p.size(), GENERATED_ADMIN_PASSWORD_LENGTH);
    for (char c : p.view()) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
      if (seen.find(c) == std::string::npos) seen += c;
    }
  }
  EXPECT_EQ(seen.size(), 62u);
}

}  // namespace
}  // namespace td::taldrin
