#pragma once
// Hosts and their labels.
//
// One host per tenant and case-insensitive name. Labels are kept per source
// in host_label; the effective labels in host.labels are, per key, the
// value of the highest source (agent < zone < enrollment < inventory <
// placement < manual), overlaid with "host.name", "host.kind",
// "host.availability" and, when the host has an owner team, "owner". Every
// write that changes one of those inputs recomputes them in the same
// transaction, and stores them only when they differ, so that updated_at
// marks real changes.
//
// Every function runs on the caller's transaction, names the tenant in its
// statements, returns database errors unchanged and never commits.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/types/host.hpp"
#include "td-store/host_rows.hpp"
#include "td-store/inventory_query.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct HostRecord {
  Uuid id;
  std::string name;
  core::HostKind kind = core::HostKind::server;
  core::HostAvailability availability = core::HostAvailability::always_on;
  std::optional<Uuid> owner_team_id;
  std::optional<std::string> owner_source;  // "admin", "inventory", "enrollment"
  std::optional<std::string> owner;         // the owner team's slug
  boost::json::value labels;                // effective labels
  Timestamp first_seen_at;
  Timestamp updated_at;
};

struct HostLabelRecord {
  Uuid host_id;
  std::string source;
  std::string key;
  std::string value;
};

struct HostPageRow {
  Uuid id;
  std::string name;
  core::HostKind kind = core::HostKind::server;
  core::HostAvailability availability = core::HostAvailability::always_on;
  std::optional<Uuid> owner_team_id;
  boost::json::value labels;
  Timestamp first_seen_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_seen_at;  // newest of the host's agents
  std::optional<std::string> sort_key;
};

// Every read of whole hosts selects these over the alias `h`.
template <>
struct RowShape<HostRecord> {
  using T = HostRecord;
  static constexpr std::string_view table = "host";
  static constexpr std::string_view prefix = "h.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("name", &T::name), col("kind", &T::kind).text(),
      col("availability", &T::availability).text(), col("owner_team_id", &T::owner_team_id),
      col("owner_source", &T::owner_source),
      col("owner", &T::owner)
          .computed("(SELECT t.slug FROM team t WHERE t.tenant_id = h.tenant_id AND t.id = "
                    "h.owner_team_id)"),
      col("labels", &T::labels).via(labels_in_key_order), col("first_seen_at", &T::first_seen_at),
      col("updated_at", &T::updated_at));
};

// A host of a page, with the sort key when the page statement selects it.
template <>
struct RowShape<HostPageRow> {
  using T = HostPageRow;
  static constexpr std::string_view prefix = "h.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("name", &T::name), col("kind", &T::kind).text(),
      col("availability", &T::availability).text(), col("owner_team_id", &T::owner_team_id),
      col("labels", &T::labels).via(labels_in_key_order), col("first_seen_at", &T::first_seen_at),
      col("updated_at", &T::updated_at),
      col("last_seen_at", &T::last_seen_at)
          .computed("(SELECT max(x.last_seen_at) FROM agent_instance x WHERE x.tenant_id = "
                    "h.tenant_id AND x.host_id = h.id)"),
      col("sort_key", &T::sort_key).when_selected());
};

using LabelMap = std::map<std::string, std::string>;

// The owner change of update_host: keep, clear or set.
struct OwnerChange {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  Uuid team{};

  static OwnerChange keep() { return {}; }
  static OwnerChange clear() { return {Kind::clear, {}}; }
  static OwnerChange set(const Uuid& team) { return {Kind::set, team}; }
};

StoreResult<std::optional<HostRecord>> find_host_by_id(Tx& tx, const Uuid& tenant, const Uuid& id);
// Case-insensitive; the name is not trimmed.
StoreResult<std::optional<HostRecord>> find_host_by_name(Tx& tx, const Uuid& tenant,
                                                         std::string_view name);
StoreResult<std::vector<HostRecord>> list_hosts(Tx& tx, const Uuid& tenant);
StoreResult<std::vector<HostRecord>> list_hosts_by_ids(Tx& tx, const Uuid& tenant,
                                                       const std::vector<Uuid>& ids);

// Creates the host, or finds the one with the same name in any letter case,
// which keeps its spelling, kind, availability and owner. A new host's
// owner has no owner source.
StoreResult<HostRecord> upsert_host(Tx& tx, const Uuid& tenant, std::string_view name,
                                    core::HostKind kind, core::HostAvailability availability,
                                    const std::optional<Uuid>& owner_team);

StoreResult<void> rename_host(Tx& tx, const Uuid& tenant, const Uuid& id, std::string_view name);
// Changes only the letter case of the stored name to `name` (trimmed of
// white space); a name that differs otherwise changes nothing.
StoreResult<void> respell_host_name(Tx& tx, const Uuid& tenant, const Uuid& id,
                                    std::string_view name);
// The administrative update: no owner precedence; the owner source becomes
// "admin" (none when cleared).
StoreResult<void> update_host(Tx& tx, const Uuid& tenant, const Uuid& id,
                              const std::optional<core::HostKind>& kind,
                              const std::optional<core::HostAvailability>& availability,
                              OwnerChange owner);
// The precedence of an owner's source: enrollment 1, inventory 2, any other
// (an admin, none) 3.
int owner_precedence(std::string_view source);
// Owner change under source precedence: a source replaces owners of equal
// or lower precedence, and only the source that set an owner clears it.
// True when the owner changed.
StoreResult<bool> set_host_owner(Tx& tx, const Uuid& tenant, const Uuid& id,
                                 const std::optional<Uuid>& team, std::string_view source);
StoreResult<bool> delete_host(Tx& tx, const Uuid& tenant, const Uuid& id);

// The source's labels of the host become exactly `labels`. True when the
// effective labels changed.
StoreResult<bool> replace_host_labels(Tx& tx, const Uuid& tenant, const Uuid& id,
                                      std::string_view source, const LabelMap& labels);
// Removes `remove`, then sets `set` (so a key in both ends up set).
StoreResult<bool> patch_host_labels(Tx& tx, const Uuid& tenant, const Uuid& id,
                                    std::string_view source, const LabelMap& set,
                                    const std::vector<std::string>& remove);
// Recomputes the effective labels; the ids of the hosts whose labels changed.
StoreResult<std::vector<Uuid>> refresh_host_labels(Tx& tx, const Uuid& tenant,
                                                   const std::vector<Uuid>& ids);

// The host's label rows by key, then from the highest source to the lowest.
StoreResult<std::vector<HostLabelRow>> list_host_label_sources(Tx& tx, const Uuid& tenant,
                                                               const Uuid& host);

// A label key or value with the number of hosts that carry it.
struct LabelCount {
  std::string text;
  std::int64_t hosts = 0;
};

// At most this many keys or values are counted, the first in text order.
inline constexpr std::int64_t LABEL_COUNT_LIMIT = 1000;

// The keys of the effective labels of the hosts that meet the query's
// conditions, in text order.
StoreResult<std::vector<LabelCount>> count_label_keys(Tx& tx, const HostQuery& query);
// The values of one key among the hosts that meet the query's conditions
// and hold the key, in text order.
StoreResult<std::vector<LabelCount>> count_label_values(Tx& tx, const HostQuery& query,
                                                        std::string_view key);

// The host list's sort table: name (default), kind, owner, last_seen_at;
// tie-break h.id.
extern const std::array<SortField, 4> host_sort_fields;
td::Result<PageSort, std::string> resolve_host_sort_column(std::optional<std::string_view> text);

// One page of the hosts that meet the query's conditions, in sort order.
// The owner and last_seen_at sort columns (in the query's keyset condition
// too) name the joins this statement adds for them: a query continued in
// such a sort goes to this function only.
StoreResult<std::vector<HostPageRow>> list_host_page(Tx& tx, const HostQuery& query,
                                                     const PageSort& sort, std::int64_t limit);
// The ids of the hosts that meet the query's conditions, in no order.
StoreResult<std::vector<Uuid>> list_host_ids(Tx& tx, const HostQuery& query);
// The number of hosts that meet the query's conditions.
StoreResult<std::int64_t> count_host_page(Tx& tx, const HostQuery& query);

}  // namespace td::store
