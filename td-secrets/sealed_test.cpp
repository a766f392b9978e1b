/*
 * Runs sealing, opening and re-sealing against a test database, and checks what is refused as
 * closely as what opens. The fixture gives each of its tests one tenant with a first data key. A
 * test then seals through as_tenant, sometimes alters the stored row through admin or the envelope
 * in memory, and opens again in a separate as_tenant call. The opening helpers fold both outcomes
 * into one string, "=" plus the plaintext or else the bare error text, so an empty plaintext ("=")
 * cannot be mistaken for a failure. The two tests on the associated data and the header work on
 * bytes alone and use no fixture.
 */
#include "td-secrets/sealed.hpp"

#include <gtest/gtest.h>

#include <map>

#include "td-secrets/data_keys.hpp"
#include "testing/secrets_db.hpp"

namespace td::secrets {
namespace {

using td::core::Uuid;
using td::store::Tx;
using testing::error_text;
using testing::SecretsDb;
using testing::test_keyring;
using testing::text_of;

// The expected hex is the 32 digits of the id, then 00, then 61 62 for "ab": 19 bytes in all.
// Values already stored are bound to this exact layout, so a change to it would leave them unable
// to open.
TEST(SealedValueAad, TenantZeroOwner) {
  const auto tenant = *Uuid::parse("01234567-89ab-cdef-0011-223344556677");
  EXPECT_EQ(td::core::hex_encode(build_sealed_value_aad(tenant, "ab")),
            "0123456789abcdef0011223344556677006162");
}

TEST(SealedObjectKeyId, ReadsTheHeader) {
  // The bytes 0, 0, 1, 2 read big-endian give 1 * 256 + 2 = 258; a little-endian reader would give
  // another number.
  EXPECT_EQ(sealed_object_key_id(Bytes{'T', 'D', 'O', '1', 0, 0, 1, 2}), 258);
  // Seven bytes are one short of the magic and key id, so no id is read from them.
  EXPECT_EQ(sealed_object_key_id(Bytes{'T', 'D', 'O', '1', 0, 0, 1}), std::nullopt);
  EXPECT_EQ(sealed_object_key_id(Bytes{'T', 'D', 'O', '2', 0, 0, 1, 2}), std::nullopt);
  EXPECT_EQ(sealed_object_key_id(Bytes{}), std::nullopt);
}

// A tenant that already has data key 1, with helpers that seal and open under it. Tests that need
// another key manager or tenant pass their own to open.
class Sealed : public SecretsDb {
 protected:
  // The order matters: the base sets up the database, the deployment key is registered in it, and
  // only then can a data key be created for the new tenant. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    SecretsDb::SetUp();
    register_keys(keys_);
    tenant_ = make_tenant("acme");
    ASSERT_TRUE(
        as_tenant(tenant_, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, tenant_); }));
  }

  SecretsResult<Uuid> seal(const std::string& owner, std::string_view value) {
    return as_tenant(tenant_, [&](Tx& tx) {
      return seal_tenant_value(tx, keys_, tenant_, owner, as_bytes(value));
    });
  }
  // Null keys or tenant stand for the fixture's own. The chosen tenant is used both for the
  // transaction and for the call, so a foreign tenant is tried consistently, not as a mismatch
  // between the two.
  std::string open(const Uuid& id, const std::string& owner, KeyManager* keys = nullptr,
                   const Uuid* tenant = nullptr) {
    const Uuid t = tenant ? *tenant : tenant_;
    auto r = as_tenant(
        t, [&](Tx& tx) { return open_tenant_value(tx, keys ? *keys : keys_, t, id, owner); });
    return r ? "=" + text_of(*r) : r.error().text();
  }

  KeyManager keys_{test_keyring({{1, 1}}), nullptr};
  Uuid tenant_;
};

TEST_F(Sealed, ValueRoundTripAndReplaceInPlace) {
  auto first = seal("secret/db_password/1", "hunter2");
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(open(*first, "secret/db_password/1"), "=hunter2");
  // Sealing again for the same owner must keep the row's id, because callers hold on to ids; only
  // the content changes.
  auto again = seal("secret/db_password/1", "correct horse");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(open(*first, "secret/db_password/1"), "=correct horse");
  auto empty = seal("empty", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(open(*empty, "empty"), "=");
  // A fresh process (empty cache) opens it too.
  KeyManager fresh(test_keyring({{1, 1}}), nullptr);
  EXPECT_EQ(open(*first, "secret/db_password/1", &fresh), "=correct horse");
}

TEST_F(Sealed, RefusalsAreAllDecrypt) {
  auto id = seal("owner-a", "value");
  ASSERT_TRUE(id);
  EXPECT_EQ(open(*id, "owner-b"), "decryption failed");
  // One trailing space makes another owner: the text is compared exactly, without trimming.
  EXPECT_EQ(open(*id, "owner-a "), "decryption failed");
  EXPECT_EQ(open(Uuid::v7(), "owner-a"), "decryption failed");
  // This tenant has no data key, yet the answer must be the decryption error and not "tenant has
  // no data key", so the reply does not tell that the value exists elsewhere.
  const Uuid other = make_tenant("other");
  EXPECT_EQ(open(*id, "owner-a", nullptr, &other), "decryption failed");

  // Tampered ciphertext and nonce in the database.
  admin(
      fmt::format("UPDATE taldrin.sealed_value SET ciphertext = set_byte(ciphertext, 0, "
                  "get_byte(ciphertext, 0) # 1) WHERE id = '{}'",
                  id->to_string()));
  // The update above flips the lowest bit of the first ciphertext byte (# is XOR in PostgreSQL),
  // so the byte is certain to differ from what was sealed.
  EXPECT_EQ(open(*id, "owner-a"), "decryption failed");
  // A new row is needed, as the first one is already damaged and would fail whatever its nonce.
  // Byte 11 is the last of the 12 nonce bytes.
  auto id2 = seal("owner-c", "value");
  admin(fmt::format(
      "UPDATE taldrin.sealed_value SET nonce = set_byte(nonce, 11, get_byte(nonce, 11) # 1) "
      "WHERE id = '{}'",
      id2->to_string()));
  EXPECT_EQ(open(*id2, "owner-c"), "decryption failed");
}

TEST_F(Sealed, WrongKeysAreRefused) {
  auto id = seal("owner", "value");
  ASSERT_TRUE(id);
  // The first number stays 1, so a key is found but does not open the data key: a decryption
  // failure. With first number 2 below, or no keyring at all, no matching key is found, and that
  // is reported as a setup problem instead.
  KeyManager other_bytes(test_keyring({{1, 7}}), nullptr);
  EXPECT_EQ(open(*id, "owner", &other_bytes), "decryption failed");
  KeyManager other_id(test_keyring({{2, 1}}), nullptr);
  EXPECT_EQ(open(*id, "owner", &other_id),
            "the secret key is missing or does not match the database");
  KeyManager none(std::nullopt, nullptr);
  EXPECT_EQ(open(*id, "owner", &none), "the secret key is missing or does not match the database");
}

TEST_F(Sealed, RowCopiedToAnotherTenantDoesNotOpen) {
  auto id = seal("owner", "value");
  ASSERT_TRUE(id);
  const Uuid other = make_tenant("other");
  // The second tenant gets its own data key, also numbered 1, so the copied key_id does lead to a
  // key. The refusal then comes from decryption itself, where both the key and the tenant id in
  // the associated data differ.
  ASSERT_TRUE(as_tenant(other, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, other); }));
  const Uuid copy = Uuid::v7();
  admin(fmt::format(
      "INSERT INTO taldrin.sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
      "SELECT '{}', '{}', owner, key_id, nonce, ciphertext FROM taldrin.sealed_value WHERE id = '{}'",
      copy.to_string(), other.to_string(), id->to_string()));
  EXPECT_EQ(open(copy, "owner", nullptr, &other), "decryption failed");
}

// Neither kind of sealing creates a data key on demand; a tenant without one gets an error until
// create_tenant_data_key has run.
TEST_F(Sealed, NoDataKey) {
  const Uuid bare = make_tenant("bare");
  auto r = as_tenant(
      bare, [&](Tx& tx) { return seal_tenant_value(tx, keys_, bare, "o", as_bytes("v")); });
  EXPECT_EQ(error_text(r), "tenant has no data key");
  auto o = as_tenant(
      bare, [&](Tx& tx) { return seal_tenant_object(tx, keys_, bare, "o", as_bytes("v")); });
  EXPECT_EQ(error_text(o), "tenant has no data key");
}

TEST_F(Sealed, Objects) {
  auto seal_object = [&](std::string_view object) {
    return as_tenant(tenant_, [&](Tx& tx) {
      return seal_tenant_object(tx, keys_, tenant_, "bundle/7/chunk/0", as_bytes(object));
    });
  };
  auto open_object = [&](const Bytes& envelope, std::string owner = "bundle/7/chunk/0") {
    auto r = as_tenant(
        tenant_, [&](Tx& tx) { return open_tenant_object(tx, keys_, tenant_, owner, envelope); });
    return r ? "=" + text_of(*r) : r.error().text();
  };
  auto envelope = seal_object("diagnostics bytes");
  ASSERT_TRUE(envelope);
  // The overhead is 4 + 4 + 12 + 16 = 36 bytes and the text has 17, so the envelope has 53.
  EXPECT_EQ(envelope->size(), 36u + 17u);
  EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 4), "TDO1");
  EXPECT_EQ(sealed_object_key_id(*envelope), 1);
  EXPECT_EQ(open_object(*envelope), "=diagnostics bytes");
  EXPECT_EQ(open_object(*envelope, "bundle/7/chunk/1"), "decryption failed");

  auto empty = seal_object("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 36u);
  EXPECT_EQ(open_object(*empty), "=");

  // Starts at 8 to cover nonce, ciphertext and tag, bytes 8 to 52. The magic and key id before
  // them fail in other ways and are tried separately below.
  for (std::size_t i = 8; i < envelope->size(); ++i) {
    Bytes tampered = *envelope;
    tampered[i] ^= 0x01;
    EXPECT_EQ(open_object(tampered), "decryption failed") << i;
  }
  // 19 bytes end one short of the full nonce (8 + 12 = 20), and 35 are one short of the smallest
  // envelope, that of an empty object.
  EXPECT_EQ(open_object(Bytes(envelope->begin(), envelope->begin() + 19)), "decryption failed");
  EXPECT_EQ(open_object(Bytes(envelope->begin(), envelope->begin() + 35)), "decryption failed");
  Bytes magic = *envelope;
  magic[3] = '2';
  EXPECT_EQ(open_object(magic), "decryption failed");
  Bytes unknown_key = *envelope;
  // Byte 7 is the low byte of the key id, so the envelope now names key 9 instead of 1. The tenant
  // has no such key, and the error says so rather than reporting a failed decryption.
  unknown_key[7] = 9;
  EXPECT_EQ(open_object(unknown_key), "tenant has no data key");

  // A part of the object: its bytes, under the same refusals as the whole.
  auto open_part = [&](const Bytes& envelope, std::size_t first, std::size_t count,
                       std::string owner = "bundle/7/chunk/0") {
    // The buffer starts as 0xee so that zeros after a failure can only come from the wipe.
    Bytes out(count, 0xee);
    auto r = as_tenant(tenant_, [&](Tx& tx) {
      return open_tenant_object_part(tx, keys_, tenant_, owner, envelope, first, out);
    });
    if (!r && out != Bytes(count, 0)) return std::string("not wiped");
    return r ? "=" + std::string(out.begin(), out.end()) : r.error().text();
  };
  EXPECT_EQ(sealed_object_size(*envelope), 17u);
  EXPECT_EQ(sealed_object_size(*empty), 0u);
  EXPECT_EQ(open_part(*envelope, 0, 17), "=diagnostics bytes");
  // "diagnostics " fills bytes 0 to 11, so 5 bytes from 12 are "bytes". An empty part starting at
  // the very end, 17, is allowed, while 12 + 6 = 18 reaches past the object and is refused.
  EXPECT_EQ(open_part(*envelope, 12, 5), "=bytes");
  EXPECT_EQ(open_part(*envelope, 17, 0), "=");
  EXPECT_EQ(open_part(*empty, 0, 0), "=");
  EXPECT_EQ(open_part(*envelope, 12, 5, "bundle/7/chunk/1"), "decryption failed");
  EXPECT_EQ(open_part(*envelope, 12, 6), "decryption failed");
  // Only the first 3 bytes are asked for, yet a changed bit anywhere must refuse them, since the
  // tag covers the whole object.
  for (std::size_t i = 8; i < envelope->size(); ++i) {
    Bytes tampered = *envelope;
    tampered[i] ^= 0x01;
    EXPECT_EQ(open_part(tampered, 0, 3), "decryption failed") << i;
  }
  for (std::size_t cut : {19, 35}) {
    const Bytes shorter(envelope->begin(), envelope->begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(sealed_object_size(shorter), std::nullopt) << cut;
    EXPECT_EQ(open_part(shorter, 0, 0), "decryption failed") << cut;
  }
  EXPECT_EQ(sealed_object_size(magic), std::nullopt);
  EXPECT_EQ(open_part(magic, 0, 3), "decryption failed");
  EXPECT_EQ(open_part(unknown_key, 0, 3), "tenant has no data key");
}

// Five values are sealed under key 1 and three under key 2, so the re-seal, which creates key 3,
// has to open rows of different keys in one run.
TEST_F(Sealed, ResealMovesEveryValueToANewKey) {
  std::map<std::string, std::pair<Uuid, std::string>> values;
  for (int i = 0; i < 5; ++i) {
    const std::string owner = fmt::format("secret/s{}/1", i);
    const std::string value = fmt::format("value {}", i);
    values[owner] = {*seal(owner, value), value};
  }
  ASSERT_TRUE(
      as_tenant(tenant_, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, tenant_); }));
  for (int i = 5; i < 8; ++i) {
    const std::string owner = fmt::format("secret/s{}/1", i);
    values[owner] = {*seal(owner, "later " + owner), "later " + owner};
  }
  // Sealed before the re-seal and held only by the test, so the re-seal cannot rewrite it; it
  // opens later only because the older keys stay.
  auto object = as_tenant(tenant_, [&](Tx& tx) {
    return seal_tenant_object(tx, keys_, tenant_, "evidence", as_bytes("png"));
  });
  // Another tenant's values are not touched.
  const Uuid other = make_tenant("other");
  ASSERT_TRUE(as_tenant(other, [&](Tx& tx) { return create_tenant_data_key(tx, keys_, other); }));
  auto other_value = as_tenant(
      other, [&](Tx& tx) { return seal_tenant_value(tx, keys_, other, "x", as_bytes("y")); });
  const auto keys_before = tenant_keys(tenant_);

  auto n = as_tenant(tenant_, [&](Tx& tx) { return reseal_tenant_values(tx, keys_, tenant_); });
  ASSERT_TRUE(n) << error_text(n);
  EXPECT_EQ(*n, 3);

  const auto rows = sealed_values(tenant_);
  ASSERT_EQ(rows.size(), values.size());
  // A key manager with an empty cache must load key 3 from the database, which shows that the key
  // was stored and not just remembered by keys_.
  KeyManager fresh(test_keyring({{1, 1}}), nullptr);
  for (const auto& row : rows) {
    EXPECT_EQ(row.key_id, 3);
    ASSERT_TRUE(values.contains(row.owner));
    EXPECT_EQ(row.id, values[row.owner].first);
    EXPECT_EQ(open(row.id, row.owner, &fresh), "=" + values[row.owner].second);
  }
  const auto keys_after = tenant_keys(tenant_);
  ASSERT_EQ(keys_after.size(), 3u);
  // The older keys must stay as they were, neither wrapped anew nor retired, because envelopes
  // outside the database still name them.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(keys_after[i].wrapped_key, keys_before[i].wrapped_key);
    EXPECT_FALSE(keys_after[i].retired_at);
  }
  EXPECT_EQ(sealed_values(other).at(0).key_id, 1);
  // Objects keep their key and still open.
  auto opened = as_tenant(
      tenant_, [&](Tx& tx) { return open_tenant_object(tx, fresh, tenant_, "evidence", *object); });
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), "png");
  // New values go under the new key.
  ASSERT_TRUE(seal("secret/new/1", "n"));
  for (const auto& row : sealed_values(tenant_)) {
    if (row.owner == "secret/new/1") {
      EXPECT_EQ(row.key_id, 3);
    }
  }
}

// One of two rows is damaged, so the re-seal fails partway. The rows must keep their old key and
// bytes whichever of them was handled first.
TEST_F(Sealed, FailedResealChangesNothing) {
  auto good = seal("a", "1");
  auto bad = seal("b", "2");
  ASSERT_TRUE(good && bad);
  admin(
      fmt::format("UPDATE taldrin.sealed_value SET ciphertext = set_byte(ciphertext, 0, "
                  "get_byte(ciphertext, 0) # 1) WHERE id = '{}'",
                  bad->to_string()));
  const auto before = sealed_values(tenant_);
  auto r = as_tenant(tenant_, [&](Tx& tx) { return reseal_tenant_values(tx, keys_, tenant_); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "decryption failed");
  const auto after = sealed_values(tenant_);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].key_id, before[i].key_id);
    EXPECT_EQ(after[i].ciphertext, before[i].ciphertext);
  }
  // The key made for the re-seal must vanish with the rest of the transaction, leaving only the
  // one from SetUp.
  EXPECT_EQ(tenant_keys(tenant_).size(), 1u);
}

}  // namespace
}  // namespace td::secrets
