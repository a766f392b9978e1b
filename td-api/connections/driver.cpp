/*
 * Picks the driver for a kind of connection and supplies the behaviour a driver inherits when it
 * overrides nothing. A handler gets a constant from driver_for_kind and calls it through the base
 * class; the inventory driver is defined here, the others come from their own headers. Work that
 * needs the database runs on the transaction the caller passes in, and failures come back as
 * ApiError values. open_connection_credential stands apart from the drivers and turns a
 * connection's sealed credential into text for whichever kind needs it.
 */
#include "td-api/connections/driver.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "td-api/connections/config.hpp"
#include "td-api/connections/directory/driver.hpp"
#include "td-api/connections/git.hpp"
#include "td-api/connections/grafana.hpp"
#include "td-api/connections/grafana_cloud.hpp"
#include "td-api/connections/infoblox/run.hpp"
#include "td-api/connections/inventory/held.hpp"
#include "td-api/connections/inventory/settings.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/connections/secret_sources.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/spec.hpp"

// Counterpart of TD_RECORD_EXTERN at the end of driver.hpp; the two must name the same type.
TD_RECORD_INSTANTIATE(td::api::connections::GitExport)

namespace td::api::connections {

// ---- defaults -------------------------------------------------------------------------

ApiResult<void> ConnectionDriver::lock_for_change(store::Tx&, const core::Uuid&,
                                                  const store::ConnectionRecord&) const {
  return {};
}

ApiResult<void> ConnectionDriver::check_tenant_settings(const auth::TenantAuth&, store::Tx&,
                                                        const SettingsCheck&) const {
  return {};
}

ApiResult<void> ConnectionDriver::check_before_save(const auth::TenantAuth&,
                                                    const ChangeRequest&) const {
  return {};
}

ApiResult<void> ConnectionDriver::check_delete(store::Tx&, const core::Uuid&,
                                               const store::ConnectionRecord&) const {
  return {};
}

ApiResult<std::optional<GitExport>> ConnectionDriver::export_state(
    store::Tx&, const core::Uuid&, const store::ConnectionRecord&) const {
  return std::optional<GitExport>();
}

ApiResult<Effect> ConnectionDriver::apply_held_run(state::AppState&, store::Tx&, const core::Uuid&,
                                                   const store::ConnectionRecord&,
                                                   const store::ConnectionRunRecord&,
                                                   const RunAcceptance&) const {
  // Reaching this default means a held run was applied on a kind that does not override the
  // operation, so it is answered as an internal error and not as a refusal the user could act on.
  return std::unexpected(make_internal_error("this kind holds no runs"));
}

SettingsPolicy settings_policy(const state::AppState& state) {
  // token_paths is a span over the configuration's own list, so the policy must not outlive the
  // state it was made from.
  return SettingsPolicy{.token_paths = state.config.secrets.token_paths};
}

namespace {

// ---- inventory ------------------------------------------------------------------------

class InventoryDriver final : public ConnectionDriver {
 public:
  ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                               const SettingsPolicy&) const override {
    return check_inventory_config(config);
  }
  // One connection of a tenant sets host owners; two would undo each
  // other's owners on every push.
  ApiResult<void> check_tenant_settings(const auth::TenantAuth& auth, store::Tx& tx,
                                        const SettingsCheck& check) const override {
    // Settings that set no owners cannot clash, so the tenant's connections are not even listed
    // for them.
    if (!inventory_sets_owners(check.config)) return {};
    auto connections = store::list_connections(tx, auth.tenant_id());
    if (!connections) return std::unexpected(convert_db_error_to_api_error(connections.error()));
    for (const auto& other : *connections) {
      // The connection being updated is skipped, otherwise it would clash with its own stored
      // settings. On create connection_id is none, which differs from every id, so all connections
      // are compared.
      if (other.id != check.connection_id && inventory_sets_owners(other.config))
        return std::unexpected(make_api_error_with_detail(
            409, "connection.owners_taken",
            fmt::format("connection {} sets owners already", other.name)));
    }
    return {};
  }
  ApiResult<void> check_save(const auth::TenantAuth&, store::Tx&,
                             const ConnectionSave&) const override {
    // An inventory may be saved with or without a credential, so nothing is asked of the written
    // row.
    return {};
  }
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState&, const core::Uuid&, const core::Uuid&, std::string_view,
      const std::optional<core::Uuid>&) const override {
    // Inventory runs come from pushes.
    return std::unexpected(make_api_error(409, "connection.kind", "inventories run on each push"));
  }
  ApiResult<Effect> apply_held_run(state::AppState& state, store::Tx& tx,
                                   const core::Uuid& tenant_id,
                                   const store::ConnectionRecord& connection,
                                   const store::ConnectionRunRecord& held,
                                   const RunAcceptance& accept) const override {
    return apply_held_inventory_run(state, tx, tenant_id, connection, held, accept);
  }
};

const InventoryDriver inventory_driver;
// Both secret sources share one class; the kind given here is what tells the two constants apart.
const SecretSourceDriver vault_driver(core::ConnectionKind::vault);
const SecretSourceDriver cyberark_driver(core::ConnectionKind::cyberark);

}  // namespace

const ConnectionDriver& driver_for_kind(core::ConnectionKind kind) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a kind is added.
  switch (kind) {
    case core::ConnectionKind::inventory: return inventory_driver;
    case core::ConnectionKind::directory: return directory_connection_driver();
    case core::ConnectionKind::vault: return vault_driver;
    case core::ConnectionKind::cyberark: return cyberark_driver;
    case core::ConnectionKind::git: return git_connection_driver();
    case core::ConnectionKind::grafana_cloud: return grafana_cloud_connection_driver();
    case core::ConnectionKind::infoblox: return infoblox_connection_driver();
    case core::ConnectionKind::grafana: return grafana_connection_driver();
  }
  // Reached only by a value that matches no case above. The function returns a reference and must
  // name some driver, so such a value would behave as an inventory.
  return inventory_driver;
}

ApiResult<std::optional<std::string>> open_connection_credential(
    state::AppState& state, store::Tx& tx, const store::ConnectionRecord& connection,
    const core::Uuid& tenant_id) {
  // Answered before the keys are looked at, so a connection without a credential also works on a
  // server that has no keys.
  if (!connection.credential_id) return std::optional<std::string>();
  // Missing keys are reported in the same way as a wrong key.
  if (!state.keys)
    return std::unexpected(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));
  // The owner text is built from this connection's id, so a credential_id pointing at a value
  // sealed for another connection fails here instead of yielding that secret.
  auto opened = secrets::open_tenant_value(tx, *state.keys, tenant_id, *connection.credential_id,
                                           format_connection_owner(connection.id));
  if (!opened) return std::unexpected(convert_secrets_error_to_api_error(opened.error()));
  // The caller owns this plain copy, and overwriting it after use is up to the caller, as
  // run_git_connection does.
  return std::optional<std::string>(std::string(opened->begin(), opened->end()));
}

}  // namespace td::api::connections
