/*
 * Decides whether a connection may be run on demand and queues that run. `run_connection` opens
 * the connection in a transaction, asks `can_run_now` about its kind and settings, enqueues
 * through the same transaction and commits before it answers. Each early return leaves that
 * transaction uncommitted.
 */
#include "td-api/mgmt/connections/run_now.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "td-api/connections/queued_run.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::connections {

bool can_run_now(core::ConnectionKind kind, const boost::json::value& config) {
  switch (kind) {
    case core::ConnectionKind::inventory: return false;
    case core::ConnectionKind::grafana_cloud: {
      // `if_object` and `if_contains` give null instead of throwing, so settings that are no
      // object, or a `management` that is missing, null, text or a list, end in false; an empty
      // object is enough for true.
      const auto* settings = config.if_object();
      const auto* management = settings ? settings->if_contains("management") : nullptr;
      return management != nullptr && management->is_object();
    }
    default: return true;
  }
}

common::HandlerAnswer run_connection(auth::TenantAuth& auth, std::string_view id) {
  auto work = open_connection_work(auth, id, false);
  if (!work) return std::unexpected(std::move(work.error()));
  const auto& connection = work->connection;
  // Tested before `enabled`, so a disabled inventory gets the validation error and not the 409.
  if (!can_run_now(connection.kind, connection.config))
    return std::unexpected(make_validation_error(
        "connection.kind", "inventories run on each push, and Grafana Cloud only with management",
        {}));
  if (!connection.enabled)
    return std::unexpected(
        make_api_error(409, "connection.disabled", "the connection is disabled"));
  auto queued = db(store::enqueue_operation(
      work->tx, auth.tenant_id(), api::connections::CONNECTION_RUN_OPERATION,
      connection.id.to_string(), auth.principal.id(),
      boost::json::value(boost::json::object{{"trigger", "manual"}})));
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The commit precedes the answer, so no 202 goes out for an operation that was not stored.
  if (auto done = db(work->tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return events::accepted_operation_response(events::operation_from_record(queued->operation));
}

}  // namespace td::api::mgmt::connections
