/*
 * Answers three questions with one parameterised SELECT each, run on the caller's transaction and
 * filtered by tenant. The list is decoded through the row shape of AgentInstance. The two
 * single-row lookups unpack their row by hand, which keeps a failed query, a missing row and a
 * failed decode apart.
 */
#include "td-store/telegraf_class.hpp"

#include "td-store/pg/row_shape.hpp"

namespace td::store {

StoreResult<std::vector<AgentInstance>> list_class_members_at_address(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& token,
                                                                      const InetAddress& address,
                                                                      double window_seconds) {
  // The cutoff comes from the database: now() is the start of the transaction. With a window of
  // 300, an instance last seen exactly 300 seconds before that is already out, and so is one whose
  // last_seen_at is NULL.
  return query_rows<AgentInstance>(
      tx,
      "FROM agent_instance a WHERE a.enrollment_token_id = $2 AND a.last_source_ip = $3 AND "
      "a.tenant_id = $1\n"
      "  AND a.last_seen_at > now() - make_interval(secs => $4) ORDER BY a.last_seen_at DESC",
      tenant, token, address, window_seconds);
}

StoreResult<std::optional<Bytes>> find_class_served(Tx& tx, const Uuid& tenant, const Uuid& token,
                                                    const InetAddress& address) {
  auto row = tx.query_opt(
      "SELECT artifact FROM class_served WHERE tenant_id = $1 AND enrollment_token_id = $2 AND "
      "address = $3",
      tenant, token, address);
  if (!row) return store_fail(std::move(row.error()));
  // No row is a success holding an empty optional, not an error.
  if (!*row) return std::optional<Bytes>();
  auto artifact = (*row)->get<Bytes>(0);
  if (!artifact) return store_fail(std::move(artifact.error()));
  return std::optional<Bytes>(std::move(*artifact));
}

StoreResult<std::optional<boost::json::value>> find_render_error_detail(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& agent) {
  auto row = tx.query_opt(
      "SELECT detail FROM agent_status_event WHERE tenant_id = $1 AND agent_instance_id = $2 AND "
      "field = 'sync'\n"
      "  AND to_value = 'render_error' ORDER BY id DESC LIMIT 1",
      tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<boost::json::value>();
  // The column is read as an optional, so an event stored without a detail gives the same empty
  // result as no event.
  auto detail = (*row)->get<std::optional<boost::json::value>>(0);
  if (!detail) return store_fail(std::move(detail.error()));
  return std::move(*detail);
}

}  // namespace td::store
