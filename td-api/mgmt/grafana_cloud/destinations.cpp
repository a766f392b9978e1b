/*
 * Answers which Grafana Cloud connections a given owner may export to. The caller must first pass
 * the spec edit check for that owner's Layers; the tenant's connections are then read in one
 * transaction and narrowed to enabled ones whose config admits the owner.
 */
#include <optional>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"

namespace td::api::mgmt::grafana_cloud {

common::HandlerAnswer list_grafana_cloud_destinations(auth::TenantAuth& auth,
                                                      const api::DestinationQuery& query) {
  // Stays empty when the caller belongs to no team with the owner's slug; the authorization check
  // still runs, then without a team.
  std::optional<core::Uuid> team;
  for (const auto& mine : auth.teams)
    if (mine.slug == query.owner) {
      team = mine.id;
      break;
    }
  auto allowed = auth::check_authz_allowed(auth, auth::Action::spec_edit,
                                           authz::AuthzResource::spec_file("layers/", team));
  // A check that could not be carried out returns its own error; a completed check that says no
  // becomes the 403.
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(make_api_error(403, "authz.denied", "spec.edit denied"));

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_connections(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  api::CloudDestinationList answer;
  for (const auto& row : *rows) {
    if (row.kind != core::ConnectionKind::grafana_cloud || !row.enabled) continue;
    auto config = api::connections::read_cloud_config(row.config);
    // Kind and enabled are tested first, so a bad config fails the whole list only when it belongs
    // to an enabled Grafana Cloud connection.
    if (!config) return std::unexpected(std::move(config.error()));
    if (!api::connections::team_may_use_cloud_connection(*config, query.owner)) continue;
    answer.items.push_back(api::CloudDestination{.id = row.id,
                                                 .name = row.name,
                                                 .grafana_url = config->grafana_url,
                                                 .metrics = config->metrics.has_value(),
                                                 .logs = config->logs.has_value(),
                                                 .managed = config->management.has_value()});
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::grafana_cloud
