/*
 * Builds keyrings from small integer pairs and wraps store calls so that a test works with plain
 * values. SetUp has to run first, since the transaction and row helpers reach the store through
 * pool_. in_tx hands the body's own result back to the test, and as_tenant and platform only
 * choose its scope. The tenant and key list helpers go through transact instead and throw when the
 * store fails, so a broken set-up ends the test rather than looking like a result.
 */
#pragma once
// Test fixture: a migrated database with tenants, key managers over test
// keyrings, and transactions that commit when the body succeeds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "td-core/encoding.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/secrets.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::testing {

using td::core::Uuid;
using td::store::Tx;

// "id base64" lines; each key is 32 bytes of `fill`.
inline std::string keyring_text(std::initializer_list<std::pair<int, int>> keys) {
  std::string text;
  // The pair {1, 7} gives the line for id 1 with 32 bytes of value 7 in base64. The fill is
  // narrowed to one byte, so 0 and 256 make the same key.
  for (auto [id, fill] : keys)
    text += fmt::format("{} {}\n", id,
                        td::core::base64_encode(std::string(32, static_cast<char>(fill))));
  return text;
}

// Throws on text the parser refuses, so a test of a refused keyring has to call parse_keyring
// itself to see the error.
inline secrets::Keyring test_keyring(std::initializer_list<std::pair<int, int>> keys) {
  auto k = secrets::parse_keyring(keyring_text(keys));
  if (!k) throw std::runtime_error(k.error().text());
  return std::move(*k);
}

inline std::string text_of(const secrets::SecretBytes& b) {
  return std::string(b.begin(), b.end());
}

// "ok", or the error's text.
std::string error_text(const auto& result) {
  if (result) return "ok";
  return result.error().text();
}

class SecretsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = td::testing::migrated_database();
    // The pool is opened on db_, which must therefore be assigned first.
    pool_.emplace(td::testing::open_store_pool(db_));
  }

  // Runs body in a transaction of that scope; commits when it succeeds.
  template <class F>
  auto in_tx(const td::store::TxScope& scope, F&& body) -> decltype(body(std::declval<Tx&>())) {
    auto tx = td::store::begin_scoped_tx(*pool_, scope);
    if (!tx) throw std::runtime_error("begin: " + tx.error().message);
    auto result = body(*tx);
    if (result) {
      if (auto c = tx->commit(); !c) throw std::runtime_error("commit: " + c.error().message);
    }
    // A failed body gets here without a commit and its error goes to the test; only failures to
    // begin or to commit throw.
    return result;
  }
  template <class F>
  auto as_tenant(const Uuid& id, F&& body) {
    return in_tx(td::store::TxScope::tenant(id), std::forward<F>(body));
  }
  template <class F>
  auto platform(F&& body) {
    return in_tx(td::store::TxScope::platform(), std::forward<F>(body));
  }

  Uuid make_tenant(const std::string& slug) {
    // For the slug "acme" the tenant gets "acme" in both leading fields and "acme-admins" as the
    // fourth.
    auto t = td::store::transact(*pool_, td::store::TxScope::platform(), [&](Tx& tx) {
      return td::store::create_tenant(tx,
                                      td::store::NewTenant{slug, slug, {}, slug + "-admins", 1});
    });
    if (!t) throw std::runtime_error("create_tenant: " + t.error().message);
    return t->id;
  }

  std::vector<td::store::TenantKey> tenant_keys(const Uuid& tenant) {
    auto rows = td::store::transact(*pool_, td::store::TxScope::tenant(tenant), [&](Tx& tx) {
      return td::store::list_tenant_keys(tx, tenant);
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  std::vector<td::store::SealedValue> sealed_values(const Uuid& tenant) {
    auto rows = td::store::transact(*pool_, td::store::TxScope::tenant(tenant), [&](Tx& tx) {
      return td::store::list_sealed_values(tx, tenant);
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  std::vector<td::store::SecretKeyFingerprint> secret_keys() {
    auto rows = td::store::transact(*pool_, td::store::TxScope::platform(),
                                    [&](Tx& tx) { return td::store::list_secret_keys(tx); });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  // What start-up does: check the keys and register the keyring's.
  void register_keys(const secrets::KeyManager& keys) {
    auto r = platform([&](Tx& tx) { return secrets::register_deployment_keyring(tx, keys); });
    if (!r) throw std::runtime_error("register: " + r.error().text());
  }

  // Set-up as the superuser, past row-level security.
  void admin(const std::string& sql) { td::testing::admin_exec(db_.name, sql); }

  td::testing::TestDatabase db_;
  // Empty until SetUp. Declared after db_, so it is destroyed before it and the pool goes away
  // while the database object still exists.
  std::optional<td::store::StorePool> pool_;
};

}  // namespace td::testing
