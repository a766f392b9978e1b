#include "td-store/agents_facts.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/pg/tx_batch.hpp"

namespace td::store {

namespace {

// The agent rows are locked in id order first (a materialized CTE that the
// update reads, so it runs before any row is written, and the update then
// finds every row it writes already held): concurrent groups, and the
// liveness flush, which locks in the same order, wait on each other but
// never in a circle. The hosts that a reported name respells are only
// answered, from the rows as the statement found them.
constexpr std::string_view WRITE_FACTS_SQL =
    "WITH b AS (SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::jsonb[], $4::text[], "
    "$5::timestamptz[], $6::inet[]) AS b(tenant_id, id, members, name, seen_at, source_ip)), "
    "locked AS MATERIALIZED (SELECT a.id FROM agent_instance a JOIN b "
    "ON a.tenant_id = b.tenant_id AND a.id = b.id ORDER BY a.id FOR NO KEY UPDATE OF a), "
    "merged AS (UPDATE agent_instance a SET facts = (CASE WHEN jsonb_typeof(a.facts) = 'object' "
    "THEN a.facts ELSE '{}'::jsonb END) || b.members, "
    "last_seen_at = GREATEST(a.last_seen_at, b.seen_at), "
    "last_source_ip = COALESCE(b.source_ip, a.last_source_ip) "
    "FROM b JOIN locked l ON l.id = b.id WHERE a.tenant_id = b.tenant_id AND a.id = b.id "
    "RETURNING a.tenant_id, a.host_id, b.name) "
    "SELECT DISTINCT ON (h.id) h.tenant_id, h.id, m.name FROM merged m JOIN host h "
    "ON h.tenant_id = m.tenant_id AND h.id = m.host_id WHERE m.name IS NOT NULL "
    "AND lower(h.name) = lower(m.name) AND h.name <> m.name ORDER BY h.id";

}  // namespace

StoreResult<std::vector<HostRespelling>> write_reported_facts_and_commit(
    Tx& tx, const std::vector<ReportedFacts>& reports) {
  // The reports in agent order, those of one agent (and tenant) in the
  // order they came. Each report's members are written from the report
  // itself: only an agent with several reports has its members merged
  // into a copy.
  std::vector<const ReportedFacts*> order;
  order.reserve(reports.size());
  for (const auto& r : reports) order.push_back(&r);
  const auto key = [](const ReportedFacts* r) { return std::tie(r->agent_id, r->tenant_id); };
  std::stable_sort(order.begin(), order.end(),
                   [&](const ReportedFacts* a, const ReportedFacts* b) { return key(a) < key(b); });
  std::vector<Uuid> tenants;
  std::vector<Uuid> agents;
  std::vector<JsonText> members;
  std::vector<std::optional<std::string>> names;
  std::vector<Timestamp> seen;
  std::vector<std::optional<InetAddress>> sources;
  for (std::size_t i = 0; i < order.size();) {
    const ReportedFacts& first = *order[i];
    std::size_t end = i + 1;
    while (end < order.size() && key(order[end]) == key(&first)) ++end;
    std::optional<boost::json::object> merged;
    Timestamp seen_at = first.seen_at;
    std::optional<InetAddress> source = first.source;
    if (end - i > 1) {
      merged = first.members;
      for (std::size_t j = i + 1; j < end; ++j) {
        const ReportedFacts& r = *order[j];
        for (const auto& [k, value] : r.members) (*merged)[k] = value;
        seen_at = std::max(seen_at, r.seen_at);
        if (r.source) source = r.source;
      }
    }
    const boost::json::object& facts = merged ? *merged : first.members;
    std::optional<std::string> name;
    if (const auto* reported = facts.if_contains("hostname"); reported && reported->is_string())
      name = std::string(core::trim_white_space(reported->get_string()));
    tenants.push_back(first.tenant_id);
    agents.push_back(first.agent_id);
    members.push_back(JsonText{core::to_json_text(facts)});
    names.push_back(std::move(name));
    seen.push_back(seen_at);
    sources.push_back(source);
    i = end;
  }
  const std::vector<Param> params = {Param(tenants), Param(agents), Param(members),
                                     Param(names),   Param(seen),   Param(sources)};
  std::vector<Connection::Statement> batch;
  if (!agents.empty()) batch.push_back({WRITE_FACTS_SQL, params});
  auto rows = run_batch_and_commit(tx, batch);
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->empty()) return std::vector<HostRespelling>{};
  return decode_rows<HostRespelling>(
      StoreResult<Rows>(std::move(rows->front())),
      [](const Row& row) -> StoreResult<HostRespelling> {
        auto tenant = row.get<Uuid>(0);
        auto host = row.get<Uuid>(1);
        auto name = row.get<std::string>(2);
        if (!tenant || !host || !name)
          return store_fail(StoreError::internal("a host respelling does not decode"));
        return HostRespelling{*tenant, *host, std::move(*name)};
      });
}

StoreResult<void> respell_hosts(Tx& tx, const std::vector<HostRespelling>& hosts) {
  if (hosts.empty()) return {};
  std::vector<Uuid> tenants;
  std::vector<Uuid> ids;
  std::vector<std::string> names;
  for (const auto& h : hosts) {
    tenants.push_back(h.tenant_id);
    ids.push_back(h.host_id);
    names.push_back(h.name);
  }
  auto written = tx.execute(
      "WITH v AS (SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[]) AS v(tenant_id, id, "
      "name)), "
      "locked AS MATERIALIZED (SELECT h.id FROM host h JOIN v ON h.tenant_id = v.tenant_id "
      "AND h.id = v.id ORDER BY h.id FOR NO KEY UPDATE OF h) "
      "UPDATE host h SET name = v.name, labels = h.labels || jsonb_build_object('host.name', "
      "v.name), updated_at = now() FROM v JOIN locked l ON l.id = v.id "
      "WHERE h.tenant_id = v.tenant_id AND h.id = v.id AND lower(h.name) = lower(v.name) "
      "AND h.name <> v.name",
      tenants, ids, names);
  if (!written) return store_fail(std::move(written.error()));
  return {};
}

}  // namespace td::store
