#pragma once
// The management app against a tenant as tenant creation leaves it (its
// counters, revision 1, the audit chain's start), with a deployment
// keyring and the tenant's data key so that values can be sealed, and a
// way to lay spec files down as the next revision.
//
//   class SecretsRoutes : public td::testing::TenantAppTest {};
//   TEST_F(SecretsRoutes, ...) {
//     start_tenant();
//     auto admin = tenant_caller("admin");
//     write_spec({{"secrets/db.toml", secret_toml("db")}});
//     auto reply = get("/api/v1/secrets", {admin.bearer()});
//   }

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/agent/delivery.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"
#include "td-store/tenant.hpp"
#include "testing/api_app.hpp"
#include "testing/secrets_db.hpp"
#include "testing/spec_revision.hpp"

namespace td::testing {

class TenantAppTest : public ApiAppTest {
 protected:
  // Creates the tenant "acme" with a data key, then serves the app.
  void start_tenant() {
    keys_ = secrets::make_key_manager(test_keyring({{1, 7}}), nullptr);
    auto made = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return store::create_tenant(tx, store::NewTenant{"acme", "Acme", {}, "acme-admins", 1});
    });
    if (!made) throw std::runtime_error(made.error().message);
    tenant_ = made->id;
    auto keyed = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      auto registered = secrets::register_deployment_keyring(tx, *keys_);
      if (!registered) return store::StoreResult<void>(std::unexpected(store::StoreError{}));
      auto key = secrets::create_tenant_data_key(tx, *keys_, tenant_);
      if (!key) return store::StoreResult<void>(std::unexpected(store::StoreError{}));
      return store::StoreResult<void>{};
    });
    if (!keyed) throw std::runtime_error("tenant data key");
    start();
  }

  // A member of the tenant with one tenant-wide role, and its token.
  SeededCaller tenant_caller(std::string_view role, std::string_view name = {}) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(name.empty() ? std::string(role) + "-" + Uuid::v7().to_string()
                                    : std::string(name));
    add_member(tenant_, c.user);
    bind_role(tenant_, c.user, role);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  // A team of the tenant; returns its id.
  Uuid make_team(std::string_view slug) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, $3, $3, 'local')",
        id, tenant_, slug);
    return id;
  }

  // The next revision: each path gets its text (nullopt deletes it).
  void write_spec(const SpecFileTexts& files) { write_spec_files(*pool_, tenant_, files); }

  // Version `version` of the secret `name`, sealed as the merge seals it.
  void write_secret_value(std::string_view name, std::int32_t version, std::string_view text) {
    auto written = store::transact(
        *pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) -> store::StoreResult<void> {
          auto id = secrets::seal_tenant_value(
              tx, *keys_, tenant_, api::agent::format_secret_value_owner(name, version),
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          if (!id) throw std::runtime_error(id.error().text());
          auto row = store::insert_written_secret_version(tx, tenant_, std::string(name), version,
                                                          *id, std::nullopt, std::nullopt);
          if (!row) return std::unexpected(std::move(row.error()));
          return {};
        });
    if (!written) throw std::runtime_error(written.error().message);
  }

  Uuid tenant_;
};

}  // namespace td::testing
