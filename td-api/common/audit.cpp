/*
 * Ends a tenant's change by writing its audit event and committing both in one transaction, and
 * builds and sends the notification that tells listeners about the change. The blocking functions
 * do the work, and the two coroutines run them on the blocking pool. A caller either records first
 * and publishes after a successful commit, or queues the notification on the open transaction so
 * that it leaves with the commit. Audit failures come back as API errors, while a notification
 * sent after the commit is dropped silently when it fails.
 */
#include "td-api/common/audit.hpp"

#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_write.hpp"
#include "td-store/audit.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::common {

// Owning tx by value is what ends the transaction on each path: an early return destroys it
// uncommitted. Success is reported only after the commit, so a caller may announce the change as
// soon as it sees it.
AuditResult append_audit_and_commit(store::Tx tx, const auth::TenantAuth& auth,
                                    std::string_view action, std::string_view object_kind,
                                    const core::Uuid& object_id, boost::json::value details) {
  auto event = auth::build_audit_event(auth, action, object_kind, object_id, std::move(details));
  // Any return before the commit drops the transaction: the change goes
  // with its record.
  if (auto appended = store::append_audit_event(tx, auth.tenant_id(), event); !appended)
    return std::unexpected(convert_db_error_to_api_error(appended.error()));
  if (auto done = tx.commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return {};
}

boost::asio::awaitable<AuditResult> record_audit_event(store::Tx tx, const auth::TenantAuth& auth,
                                                       std::string_view action,
                                                       std::string_view object_kind,
                                                       const core::Uuid& object_id,
                                                       boost::json::value details) {
  // The lambda captures by reference, which holds because the coroutine's frame outlives the
  // awaited work. The arguments passed as references and views belong to the caller and must live
  // until then too. It moves tx and details out, so it can run only once.
  co_return co_await state::run_blocking(*auth.state->blocking, [&] {
    return append_audit_and_commit(std::move(tx), auth, action, object_kind, object_id,
                                   std::move(details));
  });
}

std::string change_event_payload(const core::Uuid& tenant_id, std::string_view topic,
                                 std::string_view kind, const core::Uuid& object_id,
                                 core::Timestamp ts) {
  return change_event_payload(tenant_id, topic, kind, object_id.to_string(), ts);
}

std::string change_event_payload(const core::Uuid& tenant_id, std::string_view topic,
                                 std::string_view kind, std::string_view object_id,
                                 core::Timestamp ts) {
  // boost::json::object keeps insertion order, so these assignments fix the order of the members
  // in the text.
  boost::json::object payload;
  payload["tenant"] = tenant_id.to_string();
  payload["topic"] = topic;
  payload["kind"] = kind;
  payload["id"] = object_id;
  payload["ts"] = core::format_rfc3339_micros(ts);
  return core::to_json_text(payload);
}

void publish_tenant_event_now(const state::AppState& state, const core::Uuid& tenant_id,
                              std::string_view topic, std::string_view kind,
                              const core::Uuid& object_id) {
  // The temporary string lives until the call returns, so the view stays valid; the cast selects
  // the overload that takes text.
  publish_tenant_event_now(state, tenant_id, topic, kind, std::string_view(object_id.to_string()));
}

void publish_tenant_event_now(const state::AppState& state, const core::Uuid& tenant_id,
                              std::string_view topic, std::string_view kind,
                              std::string_view object_id) {
  auto conn = state.db.pool.acquire();
  // No free session or a closed pool ends here without a word to the caller.
  if (!conn) return;
  const auto payload = change_event_payload(tenant_id, topic, kind, object_id, core::now());
  // Outside a transaction block the notification goes out at once.
  (void)store::publish_notification(*conn, CHANGE_EVENT_CHANNEL, payload);
}

void publish_tenant_event_at_commit(store::Tx& tx, const core::Uuid& tenant_id,
                                    std::string_view topic, std::string_view kind,
                                    const core::Uuid& object_id) {
  // The payload is built now, so its ts is the time of this call, slightly before the commit. The
  // parameters follow the statement's order: channel, then payload.
  tx.run_at_commit(std::string(store::publish_notification_sql),
                   {store::Param(CHANGE_EVENT_CHANNEL),
                    store::Param(change_event_payload(tenant_id, topic, kind, object_id,
                                                      core::now()))});
}

boost::asio::awaitable<void> publish_tenant_event(const state::AppState& state,
                                                  const core::Uuid& tenant_id,
                                                  std::string_view topic, std::string_view kind,
                                                  const core::Uuid& object_id) {
  // Resumes once the attempt is over, whether or not anything was sent.
  co_await state::run_blocking(
      *state.blocking, [&] { publish_tenant_event_now(state, tenant_id, topic, kind, object_id); });
}

}  // namespace td::api::common
