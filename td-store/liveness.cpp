#include "td-store/liveness.hpp"

namespace td::store {

StoreResult<std::int64_t> write_agent_liveness(Tx& tx, const std::vector<AgentSeen>& seen) {
  if (seen.empty()) return std::int64_t{0};
  std::vector<Uuid> ids;
  std::vector<Timestamp> times;
  std::vector<std::optional<InetAddress>> addresses;
  ids.reserve(seen.size());
  times.reserve(seen.size());
  addresses.reserve(seen.size());
  for (const auto& s : seen) {
    ids.push_back(s.agent_instance_id);
    times.push_back(s.seen_at);
    addresses.push_back(s.source_ip);
  }
  // GREATEST ignores NULL, so an instance never seen takes the batch time.
  // The rows are locked in id order before any is written, as the facts
  // groups lock theirs: two such writes wait on each other, never in a
  // circle.
  return tx.execute(
      "WITH b AS (SELECT * FROM unnest($1::uuid[], $2::timestamptz[], $3::inet[]) "
      "AS b(id, seen_at, source_ip)), "
      "locked AS MATERIALIZED (SELECT a.id FROM agent_instance a JOIN b ON a.id = b.id "
      "ORDER BY a.id FOR NO KEY UPDATE OF a) "
      "UPDATE agent_instance AS a "
      "SET last_seen_at = GREATEST(a.last_seen_at, b.seen_at), "
      "last_source_ip = COALESCE(b.source_ip, a.last_source_ip) "
      "FROM b JOIN locked l ON l.id = b.id WHERE a.id = b.id",
      ids, times, addresses);
}

}  // namespace td::store
