/*
 * Deletes a connection together with what depends on it: inventory labels, directory team links,
 * its sealed credential and the hosts nothing holds any more. All of it happens in one transaction
 * under the connection's lock, so a refusal or failure at any step leaves everything as it was.
 * The audit entry goes in with the commit, and the event follows it.
 */
#include "td-api/mgmt/connections/delete.hpp"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/common/audit.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/connections.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::connections {

common::HandlerAnswer delete_connection(auth::TenantAuth& auth, std::string_view id) {
  namespace json = boost::json;
  const core::Uuid& tenant_id = auth.tenant_id();
  auto work = open_connection_work(auth, id, true);
  if (!work) return std::unexpected(std::move(work.error()));
  store::Tx& tx = work->tx;
  // A copy, since the name and id are still needed for the audit entry and the event after the row
  // is gone.
  const store::ConnectionRecord connection = work->connection;

  // In this order for the references: the labels go before the hosts are
  // looked at, the teams let go of the row before it goes, the row lets
  // go of the sealed value, and a host counts as unheld only once this
  // connection's records went with the row.
  auto keys = db(store::list_connection_label_keys(tx, tenant_id, connection.id));
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto relabeled = db(store::remove_inventory_labels(tx, tenant_id, *keys));
  if (!relabeled) return std::unexpected(std::move(relabeled.error()));
  // The empty list means that no team remains tied to this connection.
  if (auto released = db(store::sync_directory_teams(tx, tenant_id, connection.id, {})); !released)
    return std::unexpected(std::move(released.error()));
  // The driver may still refuse here. It sees the state with labels and teams already released,
  // and its refusal rolls those steps back.
  if (auto allowed = api::connections::driver_for_kind(connection.kind)
                         .check_delete(tx, tenant_id, connection);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Must be read before the row is deleted, because the records go with it and the host ids would
  // be lost. Records without a host are skipped.
  auto records = db(store::list_connection_records(tx, tenant_id, connection.id));
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<core::Uuid> hosts;
  for (const auto& record : *records)
    if (record.host_id) hosts.push_back(*record.host_id);
  auto deleted = db(store::delete_connection_row(tx, tenant_id, connection.id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The credential id comes from the deleted row itself; a connection without a credential has
  // nothing more to remove.
  if (*deleted && (*deleted)->credential_id)
    if (auto gone = db(store::delete_sealed_value(tx, tenant_id, *(*deleted)->credential_id));
        !gone)
      return std::unexpected(std::move(gone.error()));
  // The collected hosts are only candidates. The call returns the names of those it deleted, which
  // the audit entry lists.
  auto orphans = db(store::delete_orphan_hosts(tx, tenant_id, hosts));
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  if (auto notified = db(store::notify_reconcile(tx, tenant_id)); !notified)
    return std::unexpected(std::move(notified.error()));

  json::array names;
  for (const auto& name : *orphans) names.emplace_back(name);
  json::object details;
  details["name"] = connection.name;
  details["hosts_relabeled"] = relabeled->size();
  details["hosts_deleted"] = std::move(names);
  if (auto audited =
          common::append_audit_and_commit(std::move(work->tx), auth, "connection.delete",
                                          "connection", connection.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent after the commit, so a listener that reads again finds the connection gone.
  common::publish_tenant_event_now(*auth.state, tenant_id, "connections", "connection.deleted",
                                   connection.id);
  http::Response response;
  response.status = 204;
  return response;
}

}  // namespace td::api::mgmt::connections
