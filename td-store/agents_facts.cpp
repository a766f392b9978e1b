#include "td-store/agents_facts.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "td-core/unicode.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<void> write_reported_facts(Tx& tx, const std::vector<ReportedFacts>& reports) {
  if (reports.empty()) return {};
  std::map<std::pair<Uuid, Uuid>, ReportedFacts> merged;
  for (const auto& r : reports) {
    auto [it, added] = merged.try_emplace({r.agent_id, r.tenant_id}, r);
    if (added) continue;
    for (const auto& [key, value] : r.members) it->second.members[key] = value;
    it->second.seen_at = std::max(it->second.seen_at, r.seen_at);
    if (r.source) it->second.source = r.source;
  }
  std::vector<Uuid> tenants;
  std::vector<Uuid> agents;
  std::vector<boost::json::value> members;
  std::vector<std::optional<std::string>> names;
  std::vector<Timestamp> seen;
  std::vector<std::optional<InetAddress>> sources;
  for (auto& [key, r] : merged) {
    std::optional<std::string> name;
    if (const auto* reported = r.members.if_contains("hostname"); reported && reported->is_string())
      name = std::string(core::trim_white_space(reported->get_string()));
    tenants.push_back(r.tenant_id);
    agents.push_back(r.agent_id);
    members.emplace_back(std::move(r.members));
    names.push_back(std::move(name));
    seen.push_back(r.seen_at);
    sources.push_back(r.source);
  }
  // The host respelling takes each agent's host from the row the facts
  // update wrote (its RETURNING): both updates are sub-statements of one
  // statement, and the agent row is looked up once.
  tx.run_at_commit(
      "WITH b AS (SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::jsonb[], $4::text[], "
      "$5::timestamptz[], $6::inet[]) AS b(tenant_id, id, members, name, seen_at, source_ip)), "
      "merged AS (UPDATE agent_instance a SET facts = (CASE WHEN jsonb_typeof(a.facts) = 'object' "
      "THEN a.facts ELSE '{}'::jsonb END) || b.members, "
      "last_seen_at = GREATEST(a.last_seen_at, b.seen_at), "
      "last_source_ip = COALESCE(b.source_ip, a.last_source_ip) "
      "FROM b WHERE a.tenant_id = b.tenant_id AND a.id = b.id "
      "RETURNING a.tenant_id, a.host_id, b.name) "
      "UPDATE host h SET name = m.name, labels = h.labels || jsonb_build_object('host.name', "
      "m.name), updated_at = now() FROM merged m WHERE h.tenant_id = m.tenant_id "
      "AND h.id = m.host_id AND m.name IS NOT NULL AND lower(h.name) = lower(m.name) "
      "AND h.name <> m.name",
      {Param(tenants), Param(agents), Param(members), Param(names), Param(seen), Param(sources)});
  return {};
}

}  // namespace td::store
