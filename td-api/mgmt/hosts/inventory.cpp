/*
 * Answers the routes for label keys, label values and network zones. The label routes count over
 * the hosts that pass the caller's host_read filter, while the zone routes work on the tenant's
 * zones as a whole. Creating or deleting a zone changes the labels of hosts, so both follow the
 * same order in one transaction: write the zone, reapply zone labels for its network, notify
 * reconcile, then append the audit entry and commit. A failure at any step returns before the
 * commit.
 */
#include "td-api/mgmt/hosts/inventory.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/hosts/changes.hpp"
#include "td-api/mgmt/hosts/cidr.hpp"
#include "td-core/api/page.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-store/network_zones.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::mgmt::hosts {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// Used by both the list and the create answer, so a zone's CIDR is written the same way in each.
api::NetworkZone network_zone_from_row(store::NetworkZoneRow row) {
  return {row.id, format_cidr(row.cidr), std::move(row.labels)};
}

}  // namespace

// The counts start from the host_read filter, so they can differ between two callers of the same
// tenant.
HandlerAnswer list_label_keys(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto query = common::start_host_query_filter<store::HostRowsTag>(auth, Action::host_read);
  auto rows = db(store::count_label_keys(*tx, query));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  core::api::ItemList<api::LabelKey> answer;
  answer.items.reserve(rows->size());
  for (auto& row : *rows) answer.items.push_back({std::move(row.text), row.hosts});
  return common::json_record_response(answer);
}

HandlerAnswer list_label_values(TenantAuth& auth, const api::LabelValuesQuery& query) {
  // Read before the transaction opens, so a malformed selector costs no database work.
  auto read_selector = common::read_list_selector(query.selector);
  if (!read_selector) return std::unexpected(std::move(read_selector.error()));
  std::optional<core::Selector> selector = std::move(*read_selector);
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto filter = common::start_host_query_filter<store::HostRowsTag>(auth, Action::host_read);
  // Narrows the hosts that are counted, on top of the read filter. Without a selector, the counts
  // cover every host the filter lets through.
  if (selector) common::push_host_label_selector_sql(filter, *selector);
  auto rows = db(store::count_label_values(*tx, filter, query.key));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  core::api::ItemList<api::LabelValue> answer;
  answer.items.reserve(rows->size());
  for (auto& row : *rows) answer.items.push_back({std::move(row.text), row.hosts});
  return common::json_record_response(answer);
}

// Returns all zones in one answer, with neither a page limit nor a cursor.
HandlerAnswer list_network_zones(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_network_zones(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  core::api::ItemList<api::NetworkZone> answer;
  answer.items.reserve(rows->size());
  for (auto& row : *rows) answer.items.push_back(network_zone_from_row(std::move(row)));
  return common::json_record_response(answer);
}

// Checks the network and the labels first, so nothing is written for a body that fails. The id in
// the body is not read.
HandlerAnswer create_network_zone(TenantAuth& auth, const api::ZoneBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The error shows the refused text as a JSON string, so quotes and control characters in it
  // arrive escaped.
  auto network = parse_cidr(body.cidr);
  if (!network)
    return std::unexpected(make_validation_error_with_detail(
        "zone.invalid_cidr",
        core::to_json_text(boost::json::value(body.cidr)) + " is not a CIDR", {}));
  if (const auto truncated = truncate_to_prefix(*network); truncated != *network)
    return std::unexpected(make_validation_error_with_detail(
        "zone.invalid_cidr",
        format_cidr(*network) + " has host bits set; the network is " + format_cidr(truncated),
        {}));
  // The label check takes optional values, hence this copy; each entry from a zone body has one.
  std::map<std::string, std::optional<std::string>> entries(body.labels.begin(), body.labels.end());
  if (auto valid = check_label_entries("labels", entries, KeyQuoting::json); !valid)
    return std::unexpected(std::move(valid.error()));

  // The server makes the id before the insert, so the client cannot choose it.
  const core::Uuid id = core::Uuid::v7();
  auto row =
      db(store::insert_network_zone(*tx, auth.tenant_id(), id, *network,
                                    store::LabelMap(body.labels.begin(), body.labels.end())));
  if (!row) return std::unexpected(std::move(row.error()));
  // Has to follow the insert in the same transaction, so that the new zone is there when the
  // labels of hosts are worked out again. The result is kept for the audit entry.
  auto changed = db(store::reapply_zone_labels(*tx, auth.tenant_id(), *network));
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto notified = db(store::notify_reconcile(*tx, auth.tenant_id())); !notified)
    return std::unexpected(std::move(notified.error()));
  // Built from the row the insert returned, so the answer and the audit entry show what was stored
  // and not what was sent.
  api::NetworkZone zone = network_zone_from_row(std::move(*row));
  boost::json::object details;
  details["cidr"] = zone.cidr;
  // Copied and not moved, because zone is still needed for the response after the commit.
  details["labels"] = zone.labels;
  details["hosts_changed"] = *changed;
  // Commits as well as audits, and consumes the transaction. The 201 is built only once this has
  // succeeded.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "network_zone.create",
                                                     "network_zone", zone.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(zone, 201);
}

HandlerAnswer delete_network_zone(TenantAuth& auth, std::string_view id_text) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto id = core::Uuid::parse(id_text);
  // A text that is no UUID cannot name a zone, so it gets the same 404 as an unknown id and not a
  // validation error.
  if (!id) return std::unexpected(make_not_found_error("network zone"));
  // Read before the delete because the network is needed afterwards, to reapply labels and for the
  // audit entry.
  auto row = db(store::find_network_zone(*tx, auth.tenant_id(), *id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("network zone"));
  if (auto deleted = db(store::delete_network_zone(*tx, auth.tenant_id(), *id)); !deleted)
    return std::unexpected(std::move(deleted.error()));
  // Runs after the delete, so the removed zone no longer counts when host labels in its network
  // are worked out again.
  auto changed = db(store::reapply_zone_labels(*tx, auth.tenant_id(), (*row)->cidr));
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto notified = db(store::notify_reconcile(*tx, auth.tenant_id())); !notified)
    return std::unexpected(std::move(notified.error()));
  boost::json::object details;
  // The audit entry records the network as text, since the id alone would say little once the row
  // is gone.
  details["cidr"] = format_cidr((*row)->cidr);
  details["hosts_changed"] = *changed;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "network_zone.delete",
                                                     "network_zone", *id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return access::no_content();
}

}  // namespace td::api::mgmt::hosts
