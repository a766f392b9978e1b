/*
 * Exercises the start-up check and the rotation over a real database, first with keyrings alone
 * and then with a fake Vault for transit. The fixture fills tenants with data keys and sealed
 * values and remembers each plaintext, so that after a rotation a test can show everything still
 * opens. Key managers stand for successive deployments: one writes, another with different keys
 * checks or rotates, and a last one with only the new provider reads. Both operations run in
 * platform scope because they cover all tenants.
 */
#include "td-secrets/deployment_keys.hpp"

#include <gtest/gtest.h>

#include <map>

#include "td-secrets/data_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "testing/fake_vault.hpp"
#include "testing/secrets_db.hpp"

namespace td::secrets {
namespace {

using td::core::Uuid;
using td::store::Tx;
using testing::error_text;
using testing::SecretsDb;
using testing::test_keyring;
using testing::text_of;

constexpr std::string_view WRONG_KEY = "the secret key is missing or does not match the database";

class DeploymentKeys : public SecretsDb {
 protected:
  SecretsResult<void> check(const KeyManager& keys) {
    return platform([&](Tx& tx) { return register_deployment_keyring(tx, keys); });
  }
  SecretsResult<std::int64_t> rotate(const KeyManager& keys) {
    return platform([&](Tx& tx) { return rotate_deployment_key(tx, keys); });
  }

  // Tenants with data keys and sealed values; remembers what to open.
  void populate(KeyManager& keys, int tenants, int values_each) {
    // Names come from the running total, so a second call in the same test continues with new
    // tenants: after two, the next is tenant-2.
    for (int t = 0; t < tenants; ++t) {
      const Uuid id = make_tenant(fmt::format("tenant-{}", tenant_ids_.size()));
      tenant_ids_.push_back(id);
      ASSERT_TRUE(as_tenant(id, [&](Tx& tx) { return create_tenant_data_key(tx, keys, id); }));
      for (int v = 0; v < values_each; ++v) {
        const std::string owner = fmt::format("secret/v{}/1", v);
        const std::string value = fmt::format("{}:{}", id.to_string(), v);
        auto sealed = as_tenant(
            id, [&](Tx& tx) { return seal_tenant_value(tx, keys, id, owner, as_bytes(value)); });
        ASSERT_TRUE(sealed) << error_text(sealed);
        // Keyed by tenant and value id. The owner is kept with the plaintext because opening a
        // value needs the same owner it was sealed with.
        expected_[{id, *sealed}] = {owner, value};
      }
    }
  }

  // Every remembered value opens with these keys (a fresh cache).
  void expect_all_open(KeyManager& keys) {
    // Pass a manager that has not read these tenants yet; cached data keys would let values open
    // without unwrapping the rows. A failed ASSERT leaves only this helper, and the test body goes
    // on.
    for (const auto& [at, expected] : expected_) {
      auto [tenant, value_id] = at;
      auto opened = as_tenant(tenant, [&](Tx& tx) {
        return open_tenant_value(tx, keys, tenant, value_id, expected.first);
      });
      ASSERT_TRUE(opened) << error_text(opened);
      EXPECT_EQ(text_of(*opened), expected.second);
    }
  }

  // Follows the order in which tenants were created, so two snapshots can be compared index by
  // index.
  std::vector<td::store::TenantKey> all_tenant_keys() {
    std::vector<td::store::TenantKey> out;
    for (const auto& t : tenant_ids_)
      for (auto& k : tenant_keys(t)) out.push_back(std::move(k));
    return out;
  }

  std::vector<Uuid> tenant_ids_;
  std::map<std::pair<Uuid, Uuid>, std::pair<std::string, std::string>> expected_;
};

TEST_F(DeploymentKeys, RegistersNewKeysOnce) {
  KeyManager keys(test_keyring({{1, 1}, {2, 2}}), nullptr);
  ASSERT_TRUE(check(keys));
  auto rows = secret_keys();
  ASSERT_EQ(rows.size(), 2u);
  const Keyring& ring = *keys.keyring();
  for (const auto& row : rows) {
    auto fp = fingerprint_deployment_key(ring, row.id);
    EXPECT_EQ(row.fingerprint, td::store::Bytes(fp->begin(), fp->end()));
    EXPECT_FALSE(row.retired_at);
  }
  // Checking again with the same keyring finds both ids known and inserts nothing.
  ASSERT_TRUE(check(keys));
  EXPECT_EQ(secret_keys().size(), 2u);
  // A new key is added; the old ones still match.
  KeyManager three(test_keyring({{1, 1}, {2, 2}, {3, 3}}), nullptr);
  ASSERT_TRUE(check(three));
  EXPECT_EQ(secret_keys().size(), 3u);
}

// Covers the ways a keyring can disagree with the registered rows: an id is missing, an id has
// other bytes, or there is no keyring. Retiring a key does not relax the rule.
TEST_F(DeploymentKeys, RegisteredKeysMustStayAndMatch) {
  KeyManager keys(test_keyring({{1, 1}, {2, 2}}), nullptr);
  ASSERT_TRUE(check(keys));
  KeyManager without_1(test_keyring({{2, 2}}), nullptr);
  EXPECT_EQ(error_text(check(without_1)), WRONG_KEY);
  KeyManager other_2(test_keyring({{1, 1}, {2, 9}}), nullptr);
  EXPECT_EQ(error_text(check(other_2)), WRONG_KEY);
  KeyManager none(std::nullopt, nullptr);
  EXPECT_EQ(error_text(check(none)), WRONG_KEY);
  // Retired keys are still required.
  admin("UPDATE taldrin.secret_key SET retired_at = now() WHERE id = 1");
  EXPECT_EQ(error_text(check(without_1)), WRONG_KEY);
  EXPECT_TRUE(check(keys));
  EXPECT_EQ(secret_keys().size(), 2u);  // nothing was added by the failures
}

// An empty database has no row to disagree with, yet both operations still demand a provider: the
// check when it comes to register keys, the rotation before it looks at rows.
TEST_F(DeploymentKeys, NoProviderAndEmptyDatabase) {
  KeyManager none(std::nullopt, nullptr);
  EXPECT_EQ(error_text(check(none)), WRONG_KEY);
  EXPECT_EQ(error_text(rotate(none)), WRONG_KEY);
}

TEST_F(DeploymentKeys, KeyringRotationOverAPopulatedDatabase) {
  KeyManager one(test_keyring({{1, 1}}), nullptr);
  ASSERT_TRUE(check(one));
  populate(one, 3, 4);
  // A second data key for one tenant, and a retired one: both are re-wrapped.
  ASSERT_TRUE(as_tenant(tenant_ids_[0],
                        [&](Tx& tx) { return create_tenant_data_key(tx, one, tenant_ids_[0]); }));
  admin(fmt::format(
      "UPDATE taldrin.tenant_key SET retired_at = now() WHERE tenant_id = '{}' AND id = 1",
      tenant_ids_[0].to_string()));

  // The old key must still be present to unwrap the rows, while 2 is current and wraps them again.
  KeyManager two(test_keyring({{1, 1}, {2, 2}}), nullptr);
  ASSERT_TRUE(check(two));
  // Taken before the rotation to show that only the wrapped data keys change and not the values
  // sealed with them.
  const auto sealed_before = sealed_values(tenant_ids_[1]);
  auto n = rotate(two);
  ASSERT_TRUE(n) << error_text(n);
  // One key for each of three tenants plus the second key of the first tenant: 3 + 1 = 4. The
  // twelve sealed values are not counted.
  EXPECT_EQ(*n, 4);
  for (const auto& k : all_tenant_keys()) {
    EXPECT_EQ(k.provider, "keyring");
    EXPECT_EQ(k.kek_id, 2);
  }
  const auto rows = secret_keys();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].retired_at);
  EXPECT_FALSE(rows[1].retired_at);
  // Values were not re-sealed, and open with only the new key present.
  const auto sealed_after = sealed_values(tenant_ids_[1]);
  ASSERT_EQ(sealed_after.size(), sealed_before.size());
  for (std::size_t i = 0; i < sealed_after.size(); ++i)
    EXPECT_EQ(sealed_after[i].ciphertext, sealed_before[i].ciphertext);
  // Without key 1, a row left under the old key could not be unwrapped, so this shows that the
  // rotation reached all of them.
  KeyManager only_two(test_keyring({{2, 2}}), nullptr);
  expect_all_open(only_two);
  // Nothing left to do.
  EXPECT_EQ(rotate(two).value_or(-1), 0);
  // The start-up check still wants key 1.
  EXPECT_EQ(error_text(check(only_two)), WRONG_KEY);
  // Retired key 1 is still in this keyring and its fingerprint still matches.
  EXPECT_TRUE(check(two));
}

TEST_F(DeploymentKeys, FailedRotationChangesNothing) {
  KeyManager one(test_keyring({{1, 1}}), nullptr);
  ASSERT_TRUE(check(one));
  populate(one, 2, 1);
  // Flips the lowest bit of the first wrapped byte of the second tenant's key, so that row no
  // longer authenticates.
  admin(
      fmt::format("UPDATE taldrin.tenant_key SET wrapped_key = set_byte(wrapped_key, 0, "
                  "get_byte(wrapped_key, 0) # 1) WHERE tenant_id = '{}'",
                  tenant_ids_[1].to_string()));
  const auto before = all_tenant_keys();
  KeyManager two(test_keyring({{1, 1}, {2, 2}}), nullptr);
  ASSERT_TRUE(check(two));
  // The other tenant's row may already have been rewritten when this one fails. The comparisons
  // below hold because the failed transaction is rolled back.
  EXPECT_EQ(error_text(rotate(two)), "decryption failed");
  const auto after = all_tenant_keys();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].kek_id, before[i].kek_id);
    EXPECT_EQ(after[i].wrapped_key, before[i].wrapped_key);
  }
  // Retirement comes after the last row, so a failed rotation must leave both deployment keys
  // active.
  for (const auto& row : secret_keys()) EXPECT_FALSE(row.retired_at);
}

// Adds a fake Vault to the same helpers. Clients from transit() all talk to this one instance, so
// separate key managers see the same transit key and its rotations.
class DeploymentKeysTransit : public DeploymentKeys {
 protected:
  std::shared_ptr<TransitClient> transit() { return vault_.token_client(::testing::TempDir()); }
  testing::FakeVault vault_;
};

TEST_F(DeploymentKeysTransit, RotationMovesEverythingToTheNewestTransitKey) {
  KeyManager ring(test_keyring({{1, 1}}), nullptr);
  ASSERT_TRUE(check(ring));
  populate(ring, 2, 3);  // keyring-wrapped
  KeyManager both(test_keyring({{1, 1}}), transit());
  ASSERT_TRUE(check(both));
  populate(both, 2, 2);  // transit version 1
  // From here the newest version is 2, which makes the rows written under version 1 stale although
  // their provider is already transit.
  vault_.rotate_transit_key();

  auto n = rotate(both);
  ASSERT_TRUE(n) << error_text(n);
  // Two keyring rows plus two transit rows at version 1.
  EXPECT_EQ(*n, 4);
  for (const auto& k : all_tenant_keys()) {
    EXPECT_EQ(k.provider, "vault-transit");
    EXPECT_FALSE(k.kek_id);
    EXPECT_TRUE(k.nonce.empty());
    EXPECT_EQ(vault_transit_key_version(std::string(k.wrapped_key.begin(), k.wrapped_key.end())),
              2);
  }
  // Moving to transit retires the current deployment key too, unlike a keyring rotation, which
  // keeps it active.
  for (const auto& row : secret_keys()) EXPECT_TRUE(row.retired_at);
  // Every row is now transit at the newest version, so a second run skips them all.
  EXPECT_EQ(rotate(both).value_or(-1), 0);

  // The keyring can go now: transit alone passes the check and opens all.
  KeyManager transit_only(std::nullopt, transit());
  // Passes although the registered deployment keys remain in the table: with transit alone only
  // leftover keyring-wrapped data keys would be refused.
  EXPECT_TRUE(check(transit_only));
  expect_all_open(transit_only);
}

TEST_F(DeploymentKeysTransit, TransitOnlyWithKeyringRowsLeftIsRefused) {
  KeyManager ring(test_keyring({{1, 1}}), nullptr);
  ASSERT_TRUE(check(ring));
  populate(ring, 1, 1);
  KeyManager transit_only(std::nullopt, transit());
  EXPECT_EQ(error_text(check(transit_only)), WRONG_KEY);
  // Rotating through transit needs the keyring to unwrap those rows.
  EXPECT_EQ(error_text(rotate(transit_only)), WRONG_KEY);
}

// The check accepts this keyring because it looks at deployment keys and not at which provider
// wraps each data key. The mismatch shows only when the rotation tries to unwrap a transit row.
TEST_F(DeploymentKeysTransit, KeyringOnlyCannotRotateTransitRows) {
  KeyManager transit_only(std::nullopt, transit());
  ASSERT_TRUE(check(transit_only));
  populate(transit_only, 1, 1);
  KeyManager ring(test_keyring({{1, 1}}), nullptr);
  ASSERT_TRUE(check(ring));
  EXPECT_EQ(error_text(rotate(ring)), WRONG_KEY);
}

TEST_F(DeploymentKeysTransit, ProbeMustRoundTrip) {
  KeyManager both(test_keyring({{1, 1}}), transit());
  // The override is a raw JSON value, hence the added quotes. Vault then answers normally but with
  // a plaintext that is not the probe text.
  vault_.set_decrypt_override(
      "\"" + td::core::base64_encode(std::string("something else entirely!!!!!!")) + "\"");
  EXPECT_EQ(error_text(check(both)), WRONG_KEY);
  // The probe runs before any registration, so the keyring's key was not inserted either.
  EXPECT_TRUE(secret_keys().empty());
  vault_.set_decrypt_override(std::nullopt);
  vault_.set_hook(
      [](const testing::FakeVaultRequest& r) -> std::optional<testing::FakeVaultResponse> {
        // Only encrypt requests are answered here; nullopt leaves the others to the fake's own
        // handling.
        if (r.path.ends_with("/encrypt/tenant-keys")) return testing::FakeVaultResponse{503, "{}"};
        return std::nullopt;
      });
  EXPECT_EQ(error_text(check(both)),
            "vault transit: transit/encrypt/tenant-keys: HTTP 503 Service Unavailable");
  // With override and hook both cleared, the same manager passes and registers its key: a failed
  // check leaves nothing that blocks a retry.
  vault_.set_hook(nullptr);
  EXPECT_TRUE(check(both));
  EXPECT_EQ(secret_keys().size(), 1u);
}

// A successful reply that lacks the version must stop the rotation, since without it there is no
// telling which rows are already up to date. The version is fetched before the rows are walked, so
// this fails even with no tenant keys stored.
TEST_F(DeploymentKeysTransit, RotationNeedsTheLatestVersion) {
  KeyManager both(test_keyring({{1, 1}}), transit());
  vault_.set_hook(
      [](const testing::FakeVaultRequest& r) -> std::optional<testing::FakeVaultResponse> {
        if (r.path.ends_with("/keys/tenant-keys"))
          return testing::FakeVaultResponse{200, R"({"data":{}})"};
        return std::nullopt;
      });
  EXPECT_EQ(error_text(rotate(both)), "vault transit: no latest_version");
}

}  // namespace
}  // namespace td::secrets
