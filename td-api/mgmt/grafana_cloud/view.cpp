/*
 * Answers a request for one Grafana Cloud connection with its configuration and the resources
 * stored for it. The handler loads the connection, its parsed configuration and its resource rows
 * in a single tenant transaction and returns at the first step that fails. After the commit it
 * passes all three to the view builder, which reads no database and only copies fields.
 */
#include <utility>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"

namespace td::api::mgmt::grafana_cloud {

// The caller passes rows that belong to this connection; nothing here filters or sorts them, so
// they appear in the order given.
api::CloudConnection build_cloud_connection_view(
    const store::ConnectionRecord& connection, const api::CloudConfig& config,
    std::span<const store::GrafanaCloudResource> rows) {
  api::CloudConnection view;
  view.config = config;
  // The management flag comes from the raw JSON, not from the parsed config. It is assigned only
  // when the key is present: {"management": {}} gives true, {"management": null} gives false.
  if (const auto* object = connection.config.if_object())
    if (auto it = object->find("management"); it != object->end())
      view.management.enabled = it->value().is_object();
  for (const auto& row : rows)
    view.management.resources.push_back(api::CloudResource{.id = row.id,
                                                           .signal = row.signal,
                                                           .generation = row.generation,
                                                           .policy_id = row.policy_id,
                                                           .token_id = row.token_id,
                                                           .secret_name = row.secret_name,
                                                           .owner = row.owner,
                                                           .secret_version = row.secret_version,
                                                           .state = row.state,
                                                           .current = row.current,
                                                           .expires_at = row.expires_at});
  return view;
}

common::HandlerAnswer get_grafana_cloud_connection(auth::TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto connection = connections::load_connection_by_name(*tx, auth.tenant_id(), id, false);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The kind is checked before the configuration is read, so a connection of another kind gets
  // this 422 and not a parse error.
  if (connection->kind != core::ConnectionKind::grafana_cloud)
    return std::unexpected(
        make_api_error(422, "connection.kind", "Grafana Cloud connection required"));
  auto config = api::connections::read_cloud_config(connection->config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto rows = db(store::list_grafana_cloud_resources(*tx, auth.tenant_id(), connection->id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The view is built from values already loaded, so the transaction can end first; a failed
  // commit is returned as an error.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(build_cloud_connection_view(*connection, *config, *rows));
}

}  // namespace td::api::mgmt::grafana_cloud
