/*
 * Answers which records an inventory connection holds and whether their hosts report. The request
 * opens the connection's work, which yields the transaction and the connection, reads all coverage
 * rows, commits, and only then shapes and filters them in memory. What a record without a host
 * shows is decided in `build_inventory_record` alone.
 */
#include "td-api/mgmt/connections/inventory_records.hpp"

#include <utility>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/connections/read.hpp"

namespace td::api::mgmt::connections {

namespace {

std::map<std::string, std::string> text_labels(const boost::json::value& stored) {
  std::map<std::string, std::string> out;
  const auto* object = stored.if_object();
  if (object == nullptr) return out;
  for (const auto& entry : *object) {
    const auto* text = entry.value().if_string();
    // One value that is not text discards the whole map: `{"a": "x", "b": 1}` gives `{}`, not
    // `{"a": "x"}`.
    if (text == nullptr) return {};
    out.emplace(std::string(entry.key()), std::string(*text));
  }
  return out;
}

}  // namespace

InventoryRecord build_inventory_record(store::InventoryCoverageRow row) {
  InventoryRecord out;
  out.key = std::move(row.key);
  out.name = std::move(row.name);
  out.labels = text_labels(row.labels);
  out.owner = std::move(row.owner);
  out.host_id = row.host_id;
  // The host's name, agent count and last report are taken only with a matched host; without one
  // the count is 0.
  if (row.host_id) out.host = std::move(row.host_name);
  out.agents = row.host_id ? row.agents : 0;
  if (row.host_id) out.last_seen_at = row.last_seen_at;
  return out;
}

common::HandlerAnswer list_inventory_records(auth::TenantAuth& auth, std::string_view id,
                                             const RecordsQuery& query) {
  auto work = open_connection_work(auth, id, false);
  if (!work) return std::unexpected(std::move(work.error()));
  auto* tx = &work->tx;
  const auto* connection = &work->connection;
  auto rows = db(store::list_inventory_coverage(*tx, auth.tenant_id(), connection->id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The rows are already in memory, so the transaction need not stay open while the answer is
  // built.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  const bool missing = query.missing.value_or(false);
  core::api::ItemList<InventoryRecord> answer;
  for (auto& row : *rows) {
    auto record = build_inventory_record(std::move(row));
    // `last_seen_at` is empty both for an unmatched record and for a host that never reported, so
    // this one test keeps both.
    if (missing && record.last_seen_at) continue;
    answer.items.push_back(std::move(record));
  }
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::connections
