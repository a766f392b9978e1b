#include "td-api/connections/inventory/apply.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/connections/inventory/settings.hpp"
#include "td-core/enum_parse.hpp"
#include "td-core/types/host.hpp"
#include "td-core/unicode.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::connections {

namespace {

store::LabelMap to_label_map(const core::Labels& labels) {
  return store::LabelMap(labels.begin(), labels.end());
}

}  // namespace

store::StoreResult<void> apply_inventory_run(InventoryPlan plan, store::Tx& tx,
                                             const store::ConnectionRecord& connection,
                                             std::span<const std::string> label_keys,
                                             const core::Uuid& tenant_id) {
  // A configuration saved through the API always names a host kind; one
  // changed behind its back fails the insert of a host like a refused
  // statement would, and only then: a run that creates no host never
  // needs the kind.
  std::optional<core::HostKind> kind;
  if (!plan.creates.empty()) {
    auto parsed = core::parse_enum<core::HostKind>(inventory_host_kind(connection.config));
    if (!parsed)
      return store::store_fail(store::StoreError::database(std::move(parsed.error().message)));
    kind = *parsed;
  }

  for (auto& create : plan.creates) {
    // A host of that name created meanwhile is found instead and kept as it
    // is. The owner is set with the others below, so that it carries the
    // inventory as its source and later pushes can change or clear it.
    auto host = store::upsert_host(tx, tenant_id, create.name, *kind,
                                   core::HostAvailability::always_on, std::nullopt);
    if (!host) return store::store_fail(std::move(host.error()));
    plan.host_labels[host->id] = create.labels;
    if (plan.sets_owners) plan.host_owners[host->id] = create.owner;
    plan.records[create.record].host_id = host->id;
  }

  auto previous = store::list_connection_records(tx, tenant_id, connection.id);
  if (!previous) return store::store_fail(std::move(previous.error()));
  std::vector<core::Uuid> orphan_candidates;
  for (const auto& record : *previous)
    if (record.host_id) orphan_candidates.push_back(*record.host_id);

  std::map<core::Uuid, store::LabelMap> desired;
  for (const auto& [host_id, labels] : plan.host_labels)
    desired.emplace(host_id, to_label_map(labels));
  if (auto synced = store::sync_inventory_host_labels(tx, tenant_id, label_keys, desired); !synced)
    return store::store_fail(std::move(synced.error()));

  if (plan.sets_owners) {
    auto owners = store::list_host_owners(tx, tenant_id);
    if (!owners) return store::store_fail(std::move(owners.error()));
    for (const auto& host : *owners) {
      std::optional<std::optional<core::Uuid>> owner;
      if (auto planned = plan.host_owners.find(host.id); planned != plan.host_owners.end())
        owner = planned->second;
      else if (host.owner_source == "inventory")
        owner = std::optional<core::Uuid>();  // the host left the push: clear what an inventory set
      // The store writes only a different owner: an equal one costs no statement.
      if (!owner || *owner == host.owner_team_id) continue;
      if (auto set = store::set_host_owner(tx, tenant_id, host.id, *owner, "inventory"); !set)
        return store::store_fail(std::move(set.error()));
    }
  }

  std::vector<store::ConnectionRecordInput> rows;
  rows.reserve(plan.records.size());
  for (auto& record : plan.records)
    rows.push_back(store::ConnectionRecordInput{std::move(record.key), std::move(record.name),
                                                to_label_map(record.labels), record.host_id,
                                                std::move(record.owner)});
  if (auto replaced = store::replace_connection_records(tx, tenant_id, connection.id, rows);
      !replaced)
    return store::store_fail(std::move(replaced.error()));

  if (auto deleted = store::delete_orphan_hosts(tx, tenant_id, orphan_candidates); !deleted)
    return store::store_fail(std::move(deleted.error()));

  return store::notify_reconcile(tx, tenant_id);
}

}  // namespace td::api::connections
