/*
 * Answers reads of connections and supplies the opening step that requests about a single
 * connection share. open_connection_work opens the tenant transaction, then finds the row, and
 * hands both back together; get_connection uses it without a lock, and the push handler with one.
 * list_connections opens its own transaction, reads the runs once and builds each view from them.
 * Both read handlers commit before they answer, so a failed commit is reported instead of a view.
 */
#include "td-api/mgmt/connections/read.hpp"

#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"

namespace td::api::mgmt::connections {

td::Result<ConnectionWork, ApiError> open_connection_work(auth::TenantAuth& auth,
                                                          std::string_view id, bool for_update) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto connection = load_connection_by_name(*tx, auth.tenant_id(), id, for_update);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The transaction moves out with the row, because a lock taken on the row lasts only as long as
  // the transaction.
  return ConnectionWork{std::move(*tx), std::move(*connection)};
}

common::HandlerAnswer list_connections(auth::TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The runs of every connection in one statement.
  auto runs = db(store::list_held_and_latest_connection_runs(*tx, auth.tenant_id()));
  if (!runs) return std::unexpected(std::move(runs.error()));
  auto rows = db(store::list_connections(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::api::ItemList<ConnectionView> answer;
  for (const auto& row : *rows) {
    // The full set of runs is passed each time, and build_connection_view picks out the row's own.
    // One failing view fails the whole list.
    auto view = build_connection_view(*tx, auth.tenant_id(), row, *runs);
    if (!view) return std::unexpected(std::move(view.error()));
    answer.items.push_back(std::move(*view));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

common::HandlerAnswer get_connection(auth::TenantAuth& auth, std::string_view id) {
  auto work = open_connection_work(auth, id, false);
  if (!work) return std::unexpected(std::move(work.error()));
  auto view = load_connection_view(work->tx, auth.tenant_id(), work->connection);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto done = db(work->tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*view);
}

}  // namespace td::api::mgmt::connections
