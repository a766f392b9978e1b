/*
 * Carries out a tenant deletion in stages: the series in the telemetry store, the database rows in
 * one transaction, then the cached keys. purge_tenant_telemetry is the outermost step and goes on
 * to run_tenant_deletion, which hands the blocking delete_tenant_now to a blocking thread. A
 * failure in one stage keeps the later ones from starting. Failures come back as problem objects
 * inside the outcome.
 */
#include "td-controllers/jobs/tenant_deletion.hpp"

#include <boost/json/object.hpp>

#include "td-store/audit.hpp"
#include "td-store/catalog.hpp"
#include "td-store/tenant.hpp"

namespace td::controllers {

boost::json::value tenant_deletion_error(std::string_view message) {
  boost::json::object problem;
  problem["type"] = "about:blank";
  problem["title"] = "Tenant deletion failed";
  problem["status"] = 500;
  problem["code"] = "internal";
  problem["detail"] = message;
  return problem;
}

namespace {

// Each failure is returned at once so that transact rolls back everything, including a blob
// deletion already queued.
StoreResult<void> delete_tenant_rows(store::Tx& tx, const Uuid& tenant) {
  const std::string id = tenant.to_string();
  if (auto queued = store::insert_blob_delete(tx, "tenants/" + id + "/"); !queued)
    return store_fail(std::move(queued.error()));
  if (auto purged = store::purge_tenant(tx, tenant); !purged) return purged;
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = std::string(TENANT_DELETE_KIND);
  event.object_kind = "tenant";
  event.object_id = id;
  if (auto appended = store::append_platform_audit_event(tx, event, tenant); !appended)
    return store_fail(std::move(appended.error()));
  return {};
}

}  // namespace

store::OperationOutcome delete_tenant_now(ControllerContext& context,
                                          const store::ClaimedOperation& operation) {
  auto tenant = td::core::parse_uuid_any_form(operation.object_id);
  if (!tenant)
    return store::OperationOutcome::failure(
        tenant_deletion_error("bad tenant id " + operation.object_id));
  auto deleted = store::transact(context.db, store::TxScope::platform(),
                                 [&](store::Tx& tx) { return delete_tenant_rows(tx, *tenant); });
  if (!deleted)
    return store::OperationOutcome::failure(tenant_deletion_error(deleted.error().message));
  // Keys are dropped only after the commit, so a rolled-back deletion leaves the cache as it was.
  // The key manager may be absent.
  if (context.keys) context.keys->forget_tenant(*tenant);
  return store::OperationOutcome::success(boost::json::object());
}

boost::asio::awaitable<store::OperationOutcome> run_tenant_deletion(
    ControllerContext& context, const store::ClaimedOperation& operation) {
  co_return co_await api::state::run_blocking(
      *context.blocking, [&] { return delete_tenant_now(context, operation); });
}

boost::asio::awaitable<store::OperationOutcome> purge_tenant_telemetry(
    std::shared_ptr<const api::telemetry::TelemetryStore> telemetry, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  const auto tenant = td::core::parse_uuid_any_form(operation.object_id);
  // Without a store, or with an id that does not parse, this stage is skipped; delete_tenant_now
  // parses the id again and reports a bad one.
  if (telemetry && tenant) {
    // The telemetry store is asked on an outside-call thread.
    const std::string server_work;
    auto ran = co_await run_outside_work(
        context, server_work, [&] { return telemetry->delete_tenant_series(*tenant); });
    // Two levels of failure become one: if the call did not run, a value of its own result type is
    // built to hold the reason, so the check below treats both alike. The call inside decltype is
    // not evaluated.
    auto purged = ran ? std::move(*ran)
                      : decltype(telemetry->delete_tenant_series(*tenant))(std::unexpected(
                            std::string("not run: the outside calls are busy or the server is "
                                        "stopping")));
    if (!purged) {
      boost::json::object problem;
      problem["type"] = "about:blank";
      problem["title"] = "Tenant deletion failed";
      problem["status"] = 503;
      problem["code"] = "telemetry.unavailable";
      problem["detail"] = purged.error();
      co_return store::OperationOutcome::failure(std::move(problem));
    }
  }
  co_return co_await run_tenant_deletion(context, operation);
}

}  // namespace td::controllers
