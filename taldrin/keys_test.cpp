// `taldrin secrets` as a user runs it: export and rotation of the deployment
// keys over a database that holds sealed values, which must still open
// afterwards.
#include "taldrin/keys.hpp"
#include "taldrin/key_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "td-secrets/data_keys.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/pg/migrate.hpp"
#include "td-store/tenant.hpp"
#include "testing/fake_vault.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace secrets = td::secrets;
namespace store = td::store;
using td::core::Uuid;

// The generated line ends with a line feed, which is cut off here so that a test can place its own
// separators when it joins several keys into one keyring text.
std::string key_line(std::int32_t id) {
  auto line = secrets::generate_deployment_key(id);
  return std::string(line.view().substr(0, line.size() - 1));
}

// Builds a key manager from the given text alone, without looking at the key file or the
// environment. The streamed error is evaluated just when the expectation fails, so error() is not
// called on a good result.
secrets::KeyManagerHandle keys_of(std::string_view keyring_text) {
  auto keyring = secrets::parse_keyring(keyring_text);
  EXPECT_TRUE(keyring) << keyring.error().text();
  return secrets::make_key_manager(std::move(*keyring), nullptr);
}

// Looks the tenant up in a platform transaction that is never committed, as it only reads. EXPECT
// is used because the ASSERT macros need a function that returns void.
Uuid tenant_id(const store::StorePool& pool, std::string_view slug) {
  auto tx = store::begin_platform_tx(pool);
  EXPECT_TRUE(tx);
  auto t = store::find_tenant_by_slug(*tx, slug);
  // Two layers are checked: `t` tells whether the query ran, `*t` whether a tenant has this slug.
  EXPECT_TRUE(t && *t);
  return (*t)->id;
}

// Seals "value-<i>" for owners "owner-<i>" in the tenant.
std::vector<Uuid> seal_values(const td::testing::TestDatabase& db, secrets::KeyManager& keys,
                              int count, std::string_view slug = "default") {
  auto pool = pool_on(db);
  const Uuid tenant = tenant_id(pool, slug);
  // A tenant transaction needs the tenant's id, so the id is looked up first in a transaction of
  // its own.
  auto tx = store::begin_tenant_tx(pool, tenant);
  EXPECT_TRUE(tx);
  std::vector<Uuid> ids;
  for (int i = 0; i < count; ++i) {
    const std::string value = fmt::format("value-{}", i);
    // The owner string is sealed along with the value. expect_values_open builds the same string
    // from the position in the list, so the ids must stay in the order they were sealed.
    auto id = secrets::seal_tenant_value(
        *tx, keys, tenant, fmt::format("owner-{}", i),
        std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    EXPECT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  // Without the commit, neither the programs started afterwards nor expect_values_open would see
  // the sealed rows.
  EXPECT_TRUE(tx->commit());
  return ids;
}

// Opens them again with a key manager that knows only `keyring_text`.
void expect_values_open(const td::testing::TestDatabase& db, std::string_view keyring_text,
                        const std::vector<Uuid>& ids, std::string_view slug = "default") {
  auto keys = keys_of(keyring_text);
  auto pool = pool_on(db);
  const Uuid tenant = tenant_id(pool, slug);
  auto tx = store::begin_tenant_tx(pool, tenant);
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
  // next step.
  ASSERT_TRUE(tx);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto opened =
        secrets::open_tenant_value(*tx, *keys, tenant, ids[i], fmt::format("owner-{}", i));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), fmt::format("value-{}", i));
  }
}

// One "id:exported:retired" group per deployment key, in id order. "1:false:true 2:false:false"
// reads as key 1 retired, key 2 in use and neither exported.
std::string secret_key_rows(const td::testing::TestDatabase& db) {
  return platform_value(pool_on(db),
                        "SELECT string_agg(id || ':' || (exported_at IS NOT NULL)::text || ':' || "
                        "(retired_at IS NOT NULL)::text, ' ' ORDER BY id) FROM secret_key");
}

// One "slug#data key provider deployment key" group per tenant data key, so "default#1 keyring 2"
// is data key 1 of default, wrapped under deployment key 2. A null kek_id is turned into "-",
// because joining a null would make the whole group null and string_agg would leave it out.
std::string tenant_key_rows(const td::testing::TestDatabase& db) {
  return platform_value(pool_on(db),
                        "SELECT string_agg(t.slug || '#' || k.id || ' ' || k.provider || ' ' || "
                        "coalesce(k.kek_id::text, '-'), ', ' ORDER BY t.slug, k.id) "
                        "FROM tenant_key k JOIN tenant t ON t.id = k.tenant_id");
}

// Runs the built program against a test database and judges it by exit status, output, key file
// and table rows. The helpers above reach the same database directly, to seal values before a
// command and open them after it.
class Secrets : public ProgramTest {
 protected:
  // An initialised database whose keyring is in the key file.
  td::testing::TestDatabase initialised() {
    auto db = td::testing::fresh_database();
    // Besides the keys, init makes the tenant "default", which seal_values and expect_values_open
    // use unless given another slug.
    auto r = run_on(db, {"init", "--admin-password-file", password_file()});
    EXPECT_EQ(r.status, 0) << r.err;
    return db;
  }
  std::string password_file() {
    spit(dir_ / "pw", "twelve chars or more");
    return (dir_ / "pw").string();
  }
};

TEST_F(Secrets, ExportKeyPrintsTheNewestKeyAndKeepsTheFirstExportTime) {
  auto db = initialised();
  const std::string file = slurp(key_file_);
  auto r = run_on(db, {"secrets", "export-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With a single key in the file, the exported line is the whole file, line feed included.
  EXPECT_EQ(r.out, file);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(secret_key_rows(db), "1:true:false");
  const std::string first =
      platform_value(pool_on(db), "SELECT exported_at::text FROM secret_key WHERE id = 1");
  // Each export calls mark_secret_key_exported again, so the time read before must survive a
  // second call for the same key.
  r = run_on(db, {"secrets", "export-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file);
  EXPECT_EQ(platform_value(pool_on(db), "SELECT exported_at::text FROM secret_key WHERE id = 1"),
            first);

  // Of keys 1 and 2 only 2 is printed.
  const std::string two = key_line(2);
  // The file's text already ends with a line feed, so key 2 lands on a line of its own.
  const std::string both = file + two + "\n";
  // The key file still holds key 1 alone, so getting key 2 back also shows that the keyring came
  // from the variable.
  r = run_on(db, {"secrets", "export-key"}, {"TALDRIN_SECRET_KEY=" + both});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, two + "\n");
}

TEST_F(Secrets, WithoutKeysOrWithPendingMigrations) {
  auto db = td::testing::fresh_database();
  // The database has no migrations yet either, but the keys are loaded before the database starts,
  // so the missing key is what gets reported.
  auto r = run_on(db, {"secrets", "export-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no secret key: run taldrin init\n");
  EXPECT_EQ(r.out, "");

  // With a key given, the command gets as far as starting the database, which refuses pending
  // migrations. The message names the first one and counts the others, hence size() - 1.
  r = run_on(db, {"secrets", "rotate-key"}, {"TALDRIN_SECRET_KEY=" + key_line(1)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format(
                       "Error: migration {} ({}) and {} more are pending: run taldrin db migrate\n",
                       store::MIGRATIONS.front().version, store::MIGRATIONS.front().name,
                       store::MIGRATIONS.size() - 1));
  EXPECT_EQ(r.out, "");

  // The largest id has no next one.
  auto migrated = td::testing::migrated_database();
  // 2147483647 is the largest 32-bit signed id, so next_key_of clears can_add instead of adding
  // one. A migrated database without init is enough: this path ends before a transaction is
  // opened.
  r = run_on(migrated, {"secrets", "rotate-key", "--add-only"},
             {"TALDRIN_SECRET_KEY=" + key_line(2147483647)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: key 2147483647 has the largest id a keyring can hold\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Secrets, RotateWithAKeyFileAddsTheKeyAndRewrapsEveryDataKey) {
  auto db = initialised();
  // A key file without a final line feed gets one before the new line.
  std::string file = slurp(key_file_);
  // next_key_of adds a line feed only when the text lacks one. Without it, key 2 would be glued to
  // the end of key 1's line.
  file.pop_back();
  // Written with mode 0600, so the 0400 checked after the rotation must come from the program's
  // own write.
  spit(key_file_, file, fs::perms(0600));
  auto keys = keys_of(file);
  const auto ids = seal_values(db, *keys, 3);
  {
    // A second tenant, with a data key of its own.
    auto pool = pool_on(db);
    auto tx = store::begin_platform_tx(pool);
    ASSERT_TRUE(tx);
    auto t = store::create_tenant(*tx, store::NewTenant{"other", "Other", {}, "ops", 16});
    ASSERT_TRUE(t);
    // The tenant and its data key are made in one transaction, so neither is stored without the
    // other.
    ASSERT_TRUE(secrets::create_tenant_data_key(*tx, *keys, t->id));
    ASSERT_TRUE(tx->commit());
  }
  auto other = seal_values(db, *keys, 1, "other");
  EXPECT_EQ(tenant_key_rows(db), "default#1 keyring 1, other#1 keyring 1");

  auto r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Key 1 is the newest key and no older one is waiting to be retired, so the run adds key 2
  // before it re-wraps. The count is of data keys, one for each of the two tenants, not of the
  // four sealed values.
  EXPECT_EQ(r.out, fmt::format("added key 2 to {}\nre-wrapped 2 data keys under key 2\n",
                               key_file_.string()));
  const std::string rotated = slurp(key_file_);
  ASSERT_TRUE(rotated.starts_with(file + "\n")) << rotated;
  // The offset skips the old text and the added line feed. The expression must match all that
  // remains, so exactly one line was added: id 2 and 44 base64 characters, which is 32 bytes.
  EXPECT_TRUE(
      std::regex_match(rotated.substr(file.size() + 1), std::regex(R"(2 [A-Za-z0-9+/]{43}=\n)")))
      << rotated;
  EXPECT_EQ(file_mode(key_file_), 0400u);
  EXPECT_EQ(secret_key_rows(db), "1:false:true 2:false:false");
  // The data keys keep their number 1 and only their wrapping moves from deployment key 1 to 2,
  // which is why the sealed values need no rewriting.
  EXPECT_EQ(tenant_key_rows(db), "default#1 keyring 2, other#1 keyring 2");
  // Key 2 alone opens everything sealed before.
  const std::string key2 = rotated.substr(file.size() + 1);
  expect_values_open(db, key2, ids);
  expect_values_open(db, key2, other, "other");

  // The next rotation adds key 3.
  r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("added key 3 to {}\nre-wrapped 2 data keys under key 3\n",
                               key_file_.string()));
  EXPECT_EQ(secret_key_rows(db), "1:false:true 2:false:true 3:false:false");
  expect_values_open(db, slurp(key_file_), ids);

  // Adding only, then rotating: the added key is used, no other is made.
  r = run_on(db, {"secrets", "rotate-key", "--add-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("added key 4 to {}; copy it to every replica, then run rotate-key\n",
                               key_file_.string()));
  // Adding only writes the file and opens no transaction, so the table does not know key 4 yet.
  EXPECT_EQ(secret_key_rows(db), "1:false:true 2:false:true 3:false:false");
  // Now the newest key is 4, while row 3 is not retired and is still in the keyring. That makes
  // the rotation pending, so it goes straight to re-wrapping.
  r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "re-wrapped 2 data keys under key 4\n");
  // Retired keys stay in the file: key 1 from init and keys 2, 3 and 4.
  EXPECT_EQ(lines_of(slurp(key_file_)).size(), 4u);
  expect_values_open(db, slurp(key_file_), ids);
}

// Rotations started at once take turns at the key file: each adds its own
// key to the file the others then read, or finishes the rotation to a key
// another one has just added; no key is lost and every sealed value still
// opens with the file.
TEST_F(Secrets, ConcurrentRotationsTakeTurns) {
  auto db = initialised();
  auto keys = keys_of(slurp(key_file_));
  const auto ids = seal_values(db, *keys, 2);
  constexpr int kRuns = 3;
  std::vector<StartedProgram> started;
  for (int i = 0; i < kRuns; ++i) {
    // start_program does not wait for the program to end, so the runs overlap; finish_program
    // collects them below.
    started.push_back(
        start_program(dir_, fmt::format("rotate-{}", i), TALDRIN_BINARY,
                      {"--config", config_.string(), "secrets", "rotate-key"},
                      {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=off"}));
  }
  std::vector<std::string> added;
  for (const auto& program : started) {
    auto r = finish_program(program);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_TRUE(lines.back().starts_with("re-wrapped ")) << r.out;
    // Two lines mean that the run added a key and re-wrapped; a single line means that it finished
    // a rotation to a key already in the file.
    if (lines.size() == 2) added.push_back(lines.front());
  }
  // At the start there is just key 1 and nothing pending, so at least one run has to add a key.
  ASSERT_FALSE(added.empty());
  // The runs finish in no fixed order. Sorting as text is enough, since three runs reach key 4 at
  // most and the ids stay at one digit.
  std::sort(added.begin(), added.end());
  // Key 1 came from init, so two added keys make 3 the last id, and the rows expected are
  // "1:false:true 2:false:true 3:false:false".
  const int last = static_cast<int>(added.size()) + 1;
  std::vector<std::string> expected;
  std::string rows;
  for (int id = 2; id <= last; ++id)
    expected.push_back(fmt::format("added key {} to {}", id, key_file_.string()));
  for (int id = 1; id <= last; ++id)
    rows += fmt::format("{}{}:false:{}", id == 1 ? "" : " ", id, id == last ? "false" : "true");
  EXPECT_EQ(added, expected);
  // A run that overwrote another's key would leave fewer lines here than keys announced.
  EXPECT_EQ(lines_of(slurp(key_file_)).size(), static_cast<std::size_t>(last));
  EXPECT_EQ(secret_key_rows(db), rows);
  expect_values_open(db, slurp(key_file_), ids);
}

TEST_F(Secrets, RotateInTwoPhasesWithTheVariable) {
  auto db = td::testing::fresh_database();
  const std::string one = key_line(1);
  auto r =
      run_on(db, {"init", "--admin-password-file", password_file()}, {"TALDRIN_SECRET_KEY=" + one});
  ASSERT_EQ(r.status, 0) << r.err;
  auto keys = keys_of(one);
  const auto ids = seal_values(db, *keys, 2);

  // Nothing is pending with key 1 alone, and the program cannot change the variable for the
  // replicas, so it refuses and names the two phases.
  r = run_on(db, {"secrets", "rotate-key"}, {"TALDRIN_SECRET_KEY=" + one});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: with TALDRIN_SECRET_KEY, run rotate-key --add-only, add the printed key to the variable on every "
      "replica, then run rotate-key\n");
  EXPECT_EQ(r.out, "");

  r = run_on(db, {"secrets", "rotate-key", "--add-only"}, {"TALDRIN_SECRET_KEY=" + one});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "add this line to TALDRIN_SECRET_KEY on every replica, then run rotate-key:");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(2 [A-Za-z0-9+/]{43}=)"))) << lines[1];
  // The new key exists in the printed output alone: no key file is made and no row is added, so
  // the operator has to keep that line.
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_EQ(secret_key_rows(db), "1:false:false");

  const std::string both = one + "\n" + lines[1] + "\n";
  r = run_on(db, {"secrets", "rotate-key"}, {"TALDRIN_SECRET_KEY=" + both});
  ASSERT_EQ(r.status, 0) << r.err;
  // Key 2 is now the newest and row 1 is not retired, so the second phase only re-wraps. Both
  // values share the default tenant's one data key.
  EXPECT_EQ(r.out, "re-wrapped 1 data keys under key 2\n");
  EXPECT_EQ(secret_key_rows(db), "1:false:true 2:false:false");
  expect_values_open(db, lines[1], ids);
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(Secrets, RotateOneTenantsDataKey) {
  auto db = initialised();
  auto keys = keys_of(slurp(key_file_));
  const auto ids = seal_values(db, *keys, 3);

  auto r = run_on(db, {"secrets", "rotate-key", "--tenant", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no such tenant\n");
  // The lookup fails before anything is resealed, so the tenant keys are as they were.
  EXPECT_EQ(tenant_key_rows(db), "default#1 keyring 1");

  // --add-only means nothing here.
  r = run_on(db, {"secrets", "rotate-key", "--tenant", "default", "--add-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default: data key 2; objects are re-encrypted by the blob sweeper\n");
  // The new data key 2 is wrapped under the same deployment key 1, and the row of data key 1
  // stays.
  EXPECT_EQ(tenant_key_rows(db), "default#1 keyring 1, default#2 keyring 1");
  // DISTINCT folds equal ids into one, so a lone "2" means that all three values were sealed again
  // under the new data key.
  EXPECT_EQ(platform_value(pool_on(db),
                           "SELECT string_agg(DISTINCT key_id::text, ',') FROM sealed_value"),
            "2");
  EXPECT_EQ(lines_of(slurp(key_file_)).size(), 1u);
  expect_values_open(db, slurp(key_file_), ids);
}

// A lock file that no one can take, root included (a link where the lock
// file goes): only a command that writes the key file may need it.
void plant_untakeable_lock(const fs::path& key_file) {
  // With Vault transit no key file is written, so its directory may not be there yet.
  fs::create_directories(key_file.parent_path());
  // create_symlink fails when the name is taken, as it is if an earlier command left a lock file.
  // Removing a name that does not exist is no error.
  fs::remove(key_lock_path(key_file));
  fs::create_symlink(key_file.parent_path() / "elsewhere", key_lock_path(key_file));
}

TEST_F(Secrets, CommandsThatOnlyReadTheKeyTakeNoLock) {
  auto db = initialised();
  const std::string file = slurp(key_file_);
  plant_untakeable_lock(key_file_);

  auto r = run_on(db, {"secrets", "export-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file);
  r = run_on(db, {"secrets", "rotate-key", "--tenant", "default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default: data key 2; objects are re-encrypted by the blob sweeper\n");
  r = run_on(db, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default exists\n");

  // A rotation that writes the key file still takes it.
  r = run_on(db, {"secrets", "rotate-key", "--add-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: locking the keys with " +
                                key_lock_path(key_file_).string() + "\n"))
      << r.err;
  // The lock is taken before the key file is written, so a failed lock leaves the file as it was.
  EXPECT_EQ(slurp(key_file_), file);

  // A key added and not yet used: the rotation only re-wraps, with no lock.
  fs::remove(key_lock_path(key_file_));
  r = run_on(db, {"secrets", "rotate-key", "--add-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string both = slurp(key_file_);
  plant_untakeable_lock(key_file_);
  r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number is left open because the default tenant has two data keys by now, after its own
  // rotation above.
  EXPECT_TRUE(r.out.starts_with("re-wrapped ") && r.out.ends_with(" data keys under key 2\n"))
      << r.out;
  // Key 1 shows as exported because of the export-key run at the start of this test; retiring it
  // keeps that mark.
  EXPECT_EQ(secret_key_rows(db), "1:true:true 2:false:false");
  // Nothing pending: the next rotation adds a key, so it needs the lock.
  r = run_on(db, {"secrets", "rotate-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: locking the keys with " +
                                key_lock_path(key_file_).string() + "\n"))
      << r.err;
  EXPECT_EQ(slurp(key_file_), both);
  EXPECT_EQ(secret_key_rows(db), "1:true:true 2:false:false");
}

TEST_F(Secrets, WithVaultTransit) {
  td::testing::FakeVault vault;
  auto settings = vault.token_config(dir_.string());
  // Written before init, so that the first data key is already wrapped by Vault. The doubled
  // braces are how fmt prints single ones.
  write_config(fmt::format(
      "[secrets.transit]\naddress = \"{}\"\nkey = \"{}\"\nca_file = \"{}\"\n"
      "auth = {{ method = \"token\", token_file = \"{}\" }}\n",
      settings.address, settings.key, settings.ca_file->string(),
      std::get<td::core::TransitAuth::Token>(settings.auth.method).token_file.string()));
  auto db = initialised();
  // The "-" stands for a null kek_id: no deployment key from a keyring wraps this data key.
  EXPECT_EQ(tenant_key_rows(db), "default#1 vault-transit -");

  auto r = run_on(db, {"secrets", "export-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Vault transit wraps the data keys: back up Vault and its transit key instead\n");
  EXPECT_EQ(r.out, "");

  // With transit, rotate_key refuses --add-only before it looks at the tenant, so here the flag is
  // an error even with --tenant.
  r = run_on(db, {"secrets", "rotate-key", "--add-only", "--tenant", "default"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: --add-only is for the keyring; with Vault transit, rotate the transit key in Vault, then run "
      "rotate-key\n");

  // Nothing is written to the key file with Vault transit: no lock either.
  plant_untakeable_lock(key_file_);
  r = run_on(db, {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default exists\n");

  // Nothing to do until Vault has a newer key version.
  r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "re-wrapped 0 data keys with Vault transit key tenant-keys\n");
  vault.rotate_transit_key();
  r = run_on(db, {"secrets", "rotate-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "re-wrapped 1 data keys with Vault transit key tenant-keys\n");
  // Vault puts the key version into its ciphertext, so the prefix shows which version wrapped the
  // key. The column holds bytes, hence convert_from, and there is a single row at this point.
  EXPECT_EQ(platform_value(pool_on(db),
                           "SELECT (convert_from(wrapped_key, 'UTF8') LIKE 'vault:v2:%')::text "
                           "FROM tenant_key LIMIT 1"),
            "true");

  r = run_on(db, {"secrets", "rotate-key", "--tenant", "default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant default: data key 2; objects are re-encrypted by the blob sweeper\n");
  EXPECT_EQ(tenant_key_rows(db), "default#1 vault-transit -, default#2 vault-transit -");
}

}  // namespace
}  // namespace td::taldrin
