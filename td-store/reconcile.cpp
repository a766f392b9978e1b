/*
 * Builds, publishes and parses the message that names a tenant to reconcile, with one shared
 * prefix for both directions.
 */
#include "td-store/reconcile.hpp"

#include "td-store/pg/notify.hpp"

namespace td::store {

std::string reconcile_payload(const Uuid& tenant_id) {
  return std::string(RECONCILE_PREFIX) + tenant_id.to_string();
}

StoreResult<void> notify_reconcile(Tx& tx, const Uuid& tenant_id) {
  auto sent = publish_notification(tx, RECONCILE_CHANNEL, reconcile_payload(tenant_id));
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

std::optional<Uuid> parse_reconcile_request(std::string_view payload) {
  // The match is case-sensitive: "Reconcile:" and an id gives none.
  if (!payload.starts_with(RECONCILE_PREFIX)) return std::nullopt;
  return td::core::parse_uuid_any_form(payload.substr(RECONCILE_PREFIX.size()));
}

}  // namespace td::store
