/*
 * Checks data keys against a real tenant_key table, from the bytes of the associated data to
 * creation, selection, caching and both wrapping providers. Most tests create keys through one
 * KeyManager and read them back through another with an empty cache, because a cached key would
 * hide what the stored row does. Rows are altered with direct SQL to reach states the API does not
 * produce, such as copied or damaged wrapped keys. The transit tests add a fake Vault that their
 * key managers share.
 */
#include "td-secrets/data_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/fake_vault.hpp"
#include "testing/secrets_db.hpp"

namespace td::secrets {
namespace {

using td::store::TenantKey;
using td::store::Tx;
using testing::SecretsDb;
using testing::test_keyring;

// Flattens a result to one string so a test can compare or print it without first checking for
// success. Database errors are built from message and SQLSTATE; other kinds use their own text.
std::string error_text(const auto& result) {
  if (result) return "ok";
  if (result.error().kind == SecretsError::Kind::Db)
    return "db: " + result.error().db.message + " " + result.error().db.sqlstate;
  return result.error().text();
}

TEST(TenantKeyAad, TenantBytesThenBigEndianId) {
  const auto tenant = *td::core::Uuid::parse("01234567-89ab-cdef-0011-223344556677");
  auto aad = build_tenant_key_aad(tenant, 258);
  // The first 32 hex digits are the tenant's 16 bytes in written order; 258 is 0x102, which fills
  // the last four bytes as 00000102.
  EXPECT_EQ(td::core::hex_encode(aad), "0123456789abcdef001122334455667700000102");
  // Two hex digits per byte, so offset 32 skips the tenant and leaves the id alone.
  EXPECT_EQ(td::core::hex_encode(build_tenant_key_aad(tenant, -1)).substr(32), "ffffffff");
}

// No database is needed: both failures occur before the wrapped bytes are opened, so the
// zero-filled nonce and ciphertext and the random tenant ids don't affect the outcome.
TEST(UnwrapTenantDataKey, KeyringRowWithoutKekIsDecrypt) {
  KeyManager keys(test_keyring({{1, 1}}), nullptr);
  TenantKey row;
  row.id = 1;
  row.provider = "keyring";
  row.nonce = td::store::Bytes(12);
  row.wrapped_key = td::store::Bytes(48);
  auto r = unwrap_tenant_data_key(keys, td::core::Uuid::v7(), row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretsError::Kind::Decrypt);
  row.kek_id = 9;  // not in the keyring
  EXPECT_EQ(unwrap_tenant_data_key(keys, td::core::Uuid::v7(), row).error().kind,
            SecretsError::Kind::WrongKey);
}

// Each pair given to test_keyring is a key id and a number that determines the key's bytes, so {2,
// 2} and {2, 9} are the same id with different keys. The higher id, 2, is the current one here.
class DataKeys : public SecretsDb {
 protected:
  void SetUp() override {
    SecretsDb::SetUp();
    register_keys(keys_);
  }
  KeyManager keys_{test_keyring({{1, 1}, {2, 2}}), nullptr};
};

TEST_F(DataKeys, FirstKeyOfATenant) {
  const auto t = make_tenant("acme");
  // A tenant starts without any key; reading does not create one.
  auto none = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, keys_, t); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, SecretsError::Kind::Other);
  EXPECT_EQ(none.error().text(), "tenant has no data key");

  auto id = as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, t); });
  ASSERT_TRUE(id) << error_text(id);
  EXPECT_EQ(*id, 1);
  const auto rows = tenant_keys(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider, "keyring");
  EXPECT_EQ(rows[0].kek_id, 2);  // the current deployment key
  EXPECT_EQ(rows[0].nonce.size(), 12u);
  // The 32 key bytes plus the 16 that sealing adds.
  EXPECT_EQ(rows[0].wrapped_key.size(), 48u);

  // Held for comparison: the bytes the creator generated must equal what another manager unwraps
  // from the row.
  const DataKey cached = keys_.cached_data_key(t, 1);
  ASSERT_TRUE(cached);
  // A fresh key manager unwraps the same key from the row.
  KeyManager fresh(test_keyring({{1, 1}, {2, 2}}), nullptr);
  auto current = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t); });
  ASSERT_TRUE(current) << error_text(current);
  EXPECT_EQ(current->first, 1);
  EXPECT_EQ(*current->second, *cached);
}

// Retiring 1 and 3 of three keys leaves the current one in the middle, so neither taking the
// highest id nor taking the first or last row would pass.
TEST_F(DataKeys, CurrentIsNewestNotRetired) {
  const auto t = make_tenant("acme");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, t); }));
  admin(
      fmt::format("UPDATE taldrin.tenant_key SET retired_at = now() WHERE tenant_id = '{}' "
                  "AND id IN (1, 3)",
                  t.to_string()));
  KeyManager fresh(test_keyring({{1, 1}, {2, 2}}), nullptr);
  auto current = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t); });
  ASSERT_TRUE(current) << error_text(current);
  EXPECT_EQ(current->first, 2);
  // Retirement only affects which key is current. Naming the id still returns it, which values
  // sealed earlier under that key depend on.
  auto retired = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t, 3); });
  ASSERT_TRUE(retired) << error_text(retired);
  EXPECT_EQ(*retired->second, *keys_.cached_data_key(t, 3));
  auto missing = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t, 7); });
  EXPECT_EQ(error_text(missing), "tenant has no data key");
  // Numbering continues from the highest row, retired or not: 3 is retired, yet the next id is 4
  // rather than 3.
  auto next = as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, fresh, t); });
  EXPECT_EQ(next.value_or(0), 4);

  // This retires key 4 as well. It sits in the cache of fresh from its creation, but a read
  // without an id goes to the rows and finds none that is current.
  admin(fmt::format("UPDATE taldrin.tenant_key SET retired_at = now() WHERE tenant_id = '{}'",
                    t.to_string()));
  EXPECT_EQ(error_text(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t); })),
            "tenant has no data key");
}

TEST_F(DataKeys, WrappedKeyIsBoundToTenantAndId) {
  const auto a = make_tenant("alpha");
  const auto b = make_tenant("beta");
  ASSERT_TRUE(as_tenant(a, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, a); }));
  // The same wrapped bytes under tenant B, and under another id of A.
  admin(fmt::format(
      "INSERT INTO taldrin.tenant_key (tenant_id, id, kek_id, nonce, wrapped_key, provider) "
      "SELECT '{1}', 1, kek_id, nonce, wrapped_key, provider FROM taldrin.tenant_key "
      "WHERE tenant_id = '{0}' AND id = 1; "
      "INSERT INTO taldrin.tenant_key (tenant_id, id, kek_id, nonce, wrapped_key, provider) "
      "SELECT '{0}', 2, kek_id, nonce, wrapped_key, provider FROM taldrin.tenant_key "
      "WHERE tenant_id = '{0}' AND id = 1",
      a.to_string(), b.to_string()));
  // keys_ already has A's key 1 cached, so an empty cache is used to make every read here unwrap
  // its row.
  KeyManager fresh(test_keyring({{1, 1}, {2, 2}}), nullptr);
  auto copied = as_tenant(b, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, b, 1); });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "decryption failed");
  auto other_id = as_tenant(a, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, a, 2); });
  EXPECT_EQ(error_text(other_id), "decryption failed");
  // The control case: the original row still opens, so the two failures come from the changed
  // tenant and id and not from the key material.
  EXPECT_TRUE(as_tenant(a, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, a, 1); }));
}

// Separates three failures: the right id with other bytes does not authenticate (Decrypt), an id
// absent from the keyring is WrongKey, and so is having no provider at all, for reading and
// creating alike.
TEST_F(DataKeys, WrongDeploymentKeyBytesAreDecrypt) {
  const auto t = make_tenant("acme");
  ASSERT_TRUE(as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, t); }));
  KeyManager other_bytes(test_keyring({{2, 9}}), nullptr);
  EXPECT_EQ(
      error_text(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, other_bytes, t); })),
      "decryption failed");
  KeyManager missing_id(test_keyring({{1, 1}}), nullptr);
  EXPECT_EQ(
      error_text(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, missing_id, t); })),
      "the secret key is missing or does not match the database");
  KeyManager nothing(std::nullopt, nullptr);
  EXPECT_EQ(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, nothing, t); }).error().kind,
            SecretsError::Kind::WrongKey);
  EXPECT_EQ(
      as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, nothing, t); }).error().kind,
      SecretsError::Kind::WrongKey);
}

TEST_F(DataKeys, CacheServesByIdUntilForgotten) {
  const auto a = make_tenant("alpha");
  const auto b = make_tenant("beta");
  for (const auto& t : {a, b})
    ASSERT_TRUE(as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, t); }));
  // With the rows gone, only the cache can answer.
  admin("DELETE FROM taldrin.tenant_key");
  // Naming the id is what allows the cache to answer; the row it came from no longer exists.
  auto hit = as_tenant(a, [&](Tx& tx) { return get_tenant_data_key(tx, keys_, a, 1); });
  ASSERT_TRUE(hit) << error_text(hit);
  EXPECT_EQ(hit->first, 1);
  // Without an id the database is always read.
  EXPECT_EQ(error_text(as_tenant(a, [&](Tx& tx) { return get_tenant_data_key(tx, keys_, a); })),
            "tenant has no data key");
  forget_tenant_data_keys(keys_, a);
  EXPECT_EQ(error_text(as_tenant(a, [&](Tx& tx) { return get_tenant_data_key(tx, keys_, a, 1); })),
            "tenant has no data key");
  // Forgetting A must leave B's entry in place. B's row is deleted too, so only the cache can make
  // this succeed.
  EXPECT_TRUE(as_tenant(b, [&](Tx& tx) { return get_tenant_data_key(tx, keys_, b, 1); }));
}

// Each call to transit() makes a new client for the same fake Vault, so what one key manager
// encrypts another can decrypt.
class DataKeysTransit : public SecretsDb {
 protected:
  std::shared_ptr<TransitClient> transit() { return vault_.token_client(::testing::TempDir()); }
  testing::FakeVault vault_;
};

TEST_F(DataKeysTransit, TransitWrapsNewKeysWhenConfigured) {
  const auto t = make_tenant("acme");
  // Key 1 is made while only the keyring is configured, which gives the tenant one row of each
  // kind once transit creates key 2.
  KeyManager keyring_only(test_keyring({{1, 1}}), nullptr);
  register_keys(keyring_only);
  ASSERT_TRUE(as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, keyring_only, t); }));
  KeyManager both(test_keyring({{1, 1}}), transit());
  auto id = as_tenant(t, [&](Tx& tx) { return create_tenant_data_key(tx, both, t); });
  ASSERT_TRUE(id) << error_text(id);
  EXPECT_EQ(*id, 2);
  const auto rows = tenant_keys(t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].provider, "vault-transit");
  // A transit row names no deployment key and has no nonce of its own; the ciphertext text carries
  // its key version in the prefix checked below.
  EXPECT_FALSE(rows[1].kek_id);
  EXPECT_TRUE(rows[1].nonce.empty());
  EXPECT_TRUE(
      std::string(rows[1].wrapped_key.begin(), rows[1].wrapped_key.end()).starts_with("vault:v1:"));

  // With both providers configured the row decides which one unwraps it, so key 1 still goes
  // through the keyring although new keys would use transit.
  KeyManager fresh_both(test_keyring({{1, 1}}), transit());
  for (int key_id : {1, 2}) {
    auto k = as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh_both, t, key_id); });
    ASSERT_TRUE(k) << key_id << ": " << error_text(k);
    // Each key is compared with the cache of the manager that created it, the only place its
    // unwrapped bytes were kept.
    const DataKey made =
        key_id == 1 ? keyring_only.cached_data_key(t, 1) : both.cached_data_key(t, 2);
    ASSERT_TRUE(made);
    EXPECT_EQ(*k->second, *made);
  }
  // Each provider alone reads only its own rows.
  KeyManager transit_only(std::nullopt, transit());
  // Row 1 is a keyring row, so the missing keyring is reported and Vault is not asked.
  EXPECT_EQ(
      error_text(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, transit_only, t, 1); })),
      "the secret key is missing or does not match the database");
  EXPECT_TRUE(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, transit_only, t, 2); }));
  KeyManager keyring_again(test_keyring({{1, 1}}), nullptr);
  EXPECT_EQ(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, keyring_again, t, 2); })
                .error()
                .kind,
            SecretsError::Kind::WrongKey);

  // A transit row that is not UTF-8, or names another key id, does not unwrap.
  admin(fmt::format(
      "UPDATE taldrin.tenant_key SET wrapped_key = '\\xff00'::bytea WHERE tenant_id = '{}' AND id = 2",
      t.to_string()));
  // transit_only has key 2 cached from the read above and would not notice the damaged row. The
  // byte ff cannot occur in UTF-8, so the read ends before any call to Vault.
  KeyManager fresh(std::nullopt, transit());
  EXPECT_EQ(error_text(as_tenant(t, [&](Tx& tx) { return get_tenant_data_key(tx, fresh, t, 2); })),
            "decryption failed");
}

}  // namespace
}  // namespace td::secrets
