// The actions on a managed connection's management credential. The
// request transaction only reads and holds the connection's busy lock
// until the view is built; every write of an action is a short
// transaction of its own, committed before the next Cloud call, so a
// repeated action resumes where a failed one stopped.

#include <utility>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/connections/grafana_cloud_generations.hpp"
#include "td-api/connections/grafana_cloud_provision.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/grafana_cloud.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

namespace json = boost::json;
namespace cc = api::connections;
using store::GrafanaCloudResource;

// Answers three cases alike: another kind of connection, a disabled one, and one without a
// management object in its configuration.
constexpr std::string_view MANAGED_REQUIRED = "an enabled managed Cloud connection is required";
constexpr std::string_view WRITERS_LEFT =
    "Remove the Secrets this connection sources and let it retire their writers before "
    "disconnecting";

// Keeps only the store's message, because the actions below return the plain Error; the handler
// later puts its own code on it.
std::unexpected<Error> store_failure(const store::StoreError& error) {
  return td::fail(error.message);
}

// A configuration that is not a JSON object, or whose management entry is not one, counts as
// unmanaged instead of raising an error.
bool is_managed(const store::ConnectionRecord& connection) {
  if (connection.kind != core::ConnectionKind::grafana_cloud || !connection.enabled) return false;
  const auto* object = connection.config.if_object();
  const auto* management = object == nullptr ? nullptr : object->if_contains("management");
  return management != nullptr && management->is_object();
}

// Reads in a transaction of its own, closed before the caller goes to Grafana Cloud. The rows are
// a snapshot: states changed afterwards do not show in them.
td::Result<std::vector<GrafanaCloudResource>> read_rows(state::AppState& state,
                                                        const core::Uuid& tenant_id,
                                                        const core::Uuid& connection_id) {
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  auto rows = store::list_grafana_cloud_resources(*tx, tenant_id, connection_id);
  if (!rows) return store_failure(rows.error());
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return std::move(*rows);
}

// The first step that fails ends the check, and its error is passed on unchanged.
td::Result<void> check_credential(state::AppState& state, const core::Uuid& tenant_id,
                                  const store::ConnectionRecord& connection) {
  auto client = cc::open_grafana_cloud_management_client(state, tenant_id, connection);
  if (!client) return std::unexpected(std::move(client.error()));
  auto target = cc::read_managed_cloud_target(connection);
  if (!target) return std::unexpected(std::move(target.error()));
  return cc::verify_cloud_iam(*client, *target);
}

// The client is moved into the refresh and cannot be used after it. The refresh's value is
// dropped, since the handler reads the view from the store again.
td::Result<void> renew_credential(state::AppState& state, const core::Uuid& tenant_id,
                                  const store::ConnectionRecord& connection) {
  auto client = cc::open_grafana_cloud_management_client(state, tenant_id, connection);
  if (!client) return std::unexpected(std::move(client.error()));
  // Forced: the new generation is brought in whatever the current one's
  // expiry; a generation an earlier renewal left is resumed.
  auto renewed =
      cc::refresh_grafana_cloud_management(std::move(*client), state, tenant_id, connection, true);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  return {};
}

// Works from the outside in: refuse while writers remain, retire the older management generations,
// delete the current policy in the Cloud, and only then clear the store. A failure before the last
// step leaves the connection's stored credential in place.
td::Result<void> disconnect_credential(state::AppState& state, const core::Uuid& tenant_id,
                                       const store::ConnectionRecord& connection) {
  auto rows = read_rows(state, tenant_id, connection.id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Any row of another signal that is not yet retired stops the disconnect before the first Cloud
  // call, so nothing has been changed when this is answered.
  for (const auto& row : *rows)
    if (row.signal != store::GRAFANA_SIGNAL_MANAGEMENT && row.state != store::GRAFANA_STATE_RETIRED)
      return td::fail(std::string(WRITERS_LEFT));
  auto target = cc::read_managed_cloud_target(connection);
  if (!target) return std::unexpected(std::move(target.error()));
  auto client = cc::open_grafana_cloud_management_client(state, tenant_id, connection);
  if (!client) return std::unexpected(std::move(client.error()));
  // Retired rows are skipped, so a repeated disconnect does not retire them again. The current
  // generation is left for the steps below.
  for (const auto& row : *rows) {
    if (row.state == store::GRAFANA_STATE_RETIRED || row.current) continue;
    if (auto retired = cc::retire_grafana_cloud_generation(state, tenant_id, *client, *target, row);
        !retired)
      return retired;
  }
  // Points into rows, which must stay alive and unchanged until the final transaction has used it.
  // It stays null when no live generation is current; then only the connection's own credential is
  // cleared.
  const GrafanaCloudResource* current = nullptr;
  for (const auto& row : *rows)
    if (row.current && row.state != store::GRAFANA_STATE_RETIRED) {
      current = &row;
      break;
    }
  // A generation without a policy id has nothing to look up in the Cloud, and the work goes
  // straight on to the store.
  if (current != nullptr && current->policy_id) {
    const std::string path = "/api/v1/accesspolicies/" + current->policy_id->to_string();
    auto policy = cc::cloud_get(*client, path, *target);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // An empty answer is not an error: there is no policy to delete, and the local cleanup still
    // has to run.
    if (*policy) {
      // The policy must pass the ownership check against this row and target before the delete; a
      // mismatch ends the action with the policy and the store untouched.
      if (auto owned = cc::check_owned_cloud_policy(**policy, *current, *target); !owned)
        return owned;
      // The id to delete is taken from the policy just checked, not from the stored row.
      auto id = cc::cloud_resource_id(**policy);
      if (!id) return std::unexpected(std::move(id.error()));
      if (auto gone = cc::cloud_delete(*client, "/api/v1/accesspolicies/" + id->to_string(),
                                       *target);
          !gone)
        return gone;
    }
  }
  // Clearing the credential, deleting the sealed values and retiring the row stand or fall
  // together: each early return below leaves this transaction uncommitted.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return store_failure(tx.error());
  store::ConnectionUpdate update;
  update.credential = store::CredentialChange::clear();
  // The connection lets go of its credential before the sealed value is deleted, so it does not
  // point at a missing one. The id used for the delete comes from the copy loaded earlier, which
  // this update does not alter.
  if (auto u = store::update_connection(*tx, tenant_id, connection.id, update); !u)
    return store_failure(u.error());
  if (connection.credential_id)
    if (auto d = store::delete_sealed_value(*tx, tenant_id, *connection.credential_id); !d)
      return store_failure(d.error());
  if (current != nullptr) {
    if (current->value_id)
      if (auto d = store::delete_sealed_value(*tx, tenant_id, *current->value_id); !d)
        return store_failure(d.error());
    // The row stays as a record with its policy id, token id and secret version; only the
    // reference to the sealed value is emptied.
    if (auto w = store::update_grafana_cloud_resource(*tx, tenant_id, current->id,
                                                      current->policy_id, current->token_id,
                                                      std::nullopt, current->secret_version,
                                                      store::GRAFANA_STATE_RETIRED);
        !w)
      return store_failure(w.error());
    // No id is passed because no other generation takes the place of the retired one.
    if (auto p = store::promote_grafana_cloud_resource(*tx, tenant_id, connection.id, std::nullopt);
        !p)
      return store_failure(p.error());
  }
  if (auto done = tx->commit(); !done) return store_failure(done.error());
  return {};
}

}  // namespace

// Runs one action between two transactions: the first holds the lock from before the action until
// the end, the second is opened after it for the view and the audit entry.
common::HandlerAnswer manage_grafana_cloud_credentials(auth::TenantAuth& auth, std::string_view id,
                                                       const api::ManagedRequest& request) {
  const api::ManagedAction action = request.action;
  state::AppState& state = *auth.state;
  // Asked for before any transaction is opened, so a refusal costs no database work. The permit is
  // a local kept until the return and so covers the whole action; its key is the tenant together
  // with the caller.
  auto permit =
      cc::cloud_busy_error({auth.tenant_id().to_string(), auth.principal.id().to_string()});
  if (!permit)
    return std::unexpected(make_validation_error_with_detail(
        "grafana.management", std::move(permit.error().message), {}));
  auto request_tx = auth::open_tenant_transaction(auth);
  if (!request_tx) return std::unexpected(std::move(request_tx.error()));
  auto connection = connections::load_connection_by_name(*request_tx, auth.tenant_id(), id, false);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The driver is chosen by the connection's kind, so the lock is taken before it is known whether
  // the connection is a managed one.
  if (auto locked = cc::driver_for_kind(connection->kind)
                        .lock_for_change(*request_tx, auth.tenant_id(), *connection);
      !locked)
    return std::unexpected(std::move(locked.error()));
  if (!is_managed(*connection))
    return std::unexpected(make_api_error(422, "grafana.management", MANAGED_REQUIRED));

  // A default Result is a success, so every action has to assign its own outcome here; a new
  // action without a case would be reported as done.
  td::Result<void> done;
  switch (action) {
    case api::ManagedAction::check: done = check_credential(state, auth.tenant_id(), *connection); break;
    case api::ManagedAction::renew: done = renew_credential(state, auth.tenant_id(), *connection); break;
    case api::ManagedAction::disconnect:
      done = disconnect_credential(state, auth.tenant_id(), *connection);
      break;
  }
  // Whatever step failed, its message reaches the caller under this one code, and no audit entry
  // or event is written by this handler.
  if (!done)
    return std::unexpected(make_validation_error_with_detail(
        "grafana.management", std::move(done.error().message), {}));

  auto view_tx = auth::open_tenant_transaction(auth);
  if (!view_tx) return std::unexpected(std::move(view_tx.error()));
  // The copy in connection predates the action, and a disconnect has since cleared its credential.
  // Loading by id finds the same connection even if the caller gave another form of reference.
  auto reloaded =
      connections::load_connection_by_name(*view_tx, auth.tenant_id(), connection->id.to_string(),
                                           false);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  auto config = cc::read_cloud_config(reloaded->config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto rows = db(store::list_grafana_cloud_resources(*view_tx, auth.tenant_id(), reloaded->id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  const api::CloudConnection view = build_cloud_connection_view(*reloaded, *config, *rows);
  // The audit entry is committed with the transaction that read the view. That transaction is
  // moved away here, so the view has to be built before this call.
  if (auto audited = common::append_audit_and_commit(
          std::move(*view_tx), auth, "connection.grafana_manage", "connection", reloaded->id,
          json::object{{"action", core::enum_text(action)}});
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Ends the request transaction, which has held the busy lock through the action and the view.
  if (auto committed = db(request_tx->commit()); !committed)
    return std::unexpected(std::move(committed.error()));
  // Published after both commits, so a listener that reads the connection on this event finds the
  // action's result.
  common::publish_tenant_event_now(state, auth.tenant_id(), "connections", "connection.updated",
                                   reloaded->id);
  return common::json_record_response(view);
}

}  // namespace td::api::mgmt::grafana_cloud
