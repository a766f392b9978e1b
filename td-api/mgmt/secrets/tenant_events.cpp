#include "td-api/mgmt/secrets/tenant_events.hpp"

#include <boost/json/object.hpp>

#include "td-api/server/app_state.hpp"
#include "td-core/json_write.hpp"
#include "td-core/log.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::mgmt {

store::StoreResult<void> notify_reconcile(store::Tx& tx, const core::Uuid& tenant_id) {
  auto sent = store::publish_notification(tx, "td_cache", "reconcile:" + tenant_id.to_string());
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

void publish_tenant_event(const server::AppState& state, const core::Uuid& tenant_id,
                          std::string_view topic, std::string_view kind, std::string_view id) {
  boost::json::object event;
  event["tenant"] = tenant_id.to_string();
  event["topic"] = topic;
  event["kind"] = kind;
  event["id"] = id;
  event["ts"] = core::format_rfc3339(core::now());
  const std::string payload = core::to_json_text(event);
  auto sent = store::transact(state.db, store::TxScope::tenant(tenant_id), [&](store::Tx& tx) {
    return store::publish_notification(tx, "td_events", payload);
  });
  if (!sent) {
    static const log::Logger logger("td_api::events");
    logger.warn("change event not published",
                {{"topic", topic}, {"kind", kind}, {"error", sent.error().message}});
  }
}

}  // namespace td::api::mgmt
