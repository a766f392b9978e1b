/*
 * Takes a session from a queued row to a running tap with stored samples. Inserting queues the row
 * and notifies its runner; claiming sets the running state and the ends_at that appending later
 * checks for taps served to the agent itself. Appending holds a lock on the session row so that
 * its counters and the sample numbering advance together. Inserts and claims publish on the same
 * channel, with a runner id or a session id as the payload.
 */
#include "td-store/agents_sessions.hpp"

#include <limits>

#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"

namespace td::store {

StoreResult<AgentSessionRecord> insert_agent_session(Tx& tx, const Uuid& tenant,
                                                     const NewAgentSession& session) {
  static const std::string sql =
      "INSERT INTO agent_session (id, tenant_id, connector_id, agent_instance_id, kind, body, "
      "created_by, expires_at) VALUES ($1, $2, $3, $4, $5, $6::json, $7, $8) RETURNING " +
      select_list<AgentSessionRecord>();
  auto row = tx.query_one(sql, Uuid::v7(), tenant, session.connector_id, session.agent_instance_id,
                          session.kind, core::to_json_text(session.body), session.created_by,
                          session.expires_at);
  if (!row) return store_fail(std::move(row.error()));
  auto record = decode_row<AgentSessionRecord>(*row);
  if (!record) return record;
  // The agent instance id is present even for a connector's session, so the connector has to be
  // preferred when there is one.
  const Uuid& waiter = session.connector_id ? *session.connector_id : session.agent_instance_id;
  auto sent = publish_notification(tx, "agent_actions", waiter.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return record;
}

StoreResult<std::optional<AgentSessionRecord>> find_agent_session_by_id(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& id) {
  return find_tenant_row<AgentSessionRecord>(tx, tenant, id);
}

// The update runs only when the running part finds nothing, so the union gives at most one row.
// SKIP LOCKED lets a concurrent poll return empty instead of waiting for the same tap. A running
// tap past its ends_at no longer matches and does not block the next claim. For the length, a
// missing or null seconds becomes 1 through COALESCE, 0 or -5 becomes 1 through greatest, and 30
// stays 30; 1.5 fails the bigint cast and comes back as an error.
StoreResult<std::optional<AgentSessionRecord>> claim_agent_session(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& agent) {
  // One round trip on every poll: the running tap, or else the claim of
  // the oldest queued one.
  static const std::string sql =
      "WITH running AS (SELECT " + select_list<AgentSessionRecord>() +
      ", false AS claimed_now FROM agent_session WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND connector_id IS NULL AND state = 'running' AND ends_at > now() "
      "ORDER BY claimed_at LIMIT 1), "
      "claimed AS (UPDATE agent_session s SET state = 'running', claimed_at = now(), "
      "ends_at = now() + make_interval(secs => greatest(COALESCE((s.body->>'seconds')::bigint, 1), "
      "1)) WHERE NOT EXISTS (SELECT 1 FROM running) AND s.id = (SELECT q.id FROM agent_session q "
      "WHERE q.tenant_id = $1 AND q.agent_instance_id = $2 AND q.connector_id IS NULL "
      "AND q.state = 'queued' AND q.expires_at > now() ORDER BY q.created_at LIMIT 1 "
      "FOR UPDATE SKIP LOCKED) RETURNING " +
      select_list<AgentSessionRecord>() +
      ", true AS claimed_now) "
      "SELECT * FROM running UNION ALL SELECT * FROM claimed";
  auto row = tx.query_opt(sql, tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<AgentSessionRecord>();
  auto session = decode_row<AgentSessionRecord>(**row);
  if (!session) return store_fail(std::move(session.error()));
  auto claimed_now = (*row)->get<bool>("claimed_now");
  if (!claimed_now) return store_fail(std::move(claimed_now.error()));
  // Polls that merely get the running tap back skip the notification, so waiters are woken by the
  // claim and not by each later poll.
  if (*claimed_now) {
    auto sent = publish_notification(tx, "agent_actions", session->id.to_string());
    if (!sent) return store_fail(std::move(sent.error()));
  }
  return std::optional<AgentSessionRecord>(std::move(*session));
}

// Both queries lock the session row, which makes concurrent appends take turns and keeps them from
// reusing a sequence number. The agent's query also demands that ends_at lies ahead; the
// connector's goes by state alone.
StoreResult<std::optional<std::int32_t>> append_tap_samples(
    Tx& tx, const Uuid& tenant, const Uuid& session, const SessionRunner& runner,
    std::int32_t max_samples, std::int32_t max_bytes,
    const std::vector<boost::json::value>& events) {
  StoreResult<std::optional<Row>> locked;
  if (const auto* c = std::get_if<SessionRunnerConnector>(&runner)) {
    locked = tx.query_opt(
        "SELECT sample_count, sample_bytes FROM agent_session WHERE tenant_id = $1 AND id = $2 "
        "AND state = 'running' AND kind = 'tap' AND connector_id = $3 FOR UPDATE",
        tenant, session, c->connector_id);
  } else {
    locked = tx.query_opt(
        "SELECT sample_count, sample_bytes FROM agent_session WHERE tenant_id = $1 AND id = $2 "
        "AND state = 'running' AND kind = 'tap' AND connector_id IS NULL "
        "AND agent_instance_id = $3 AND ends_at > now() FOR UPDATE",
        tenant, session, std::get<SessionRunnerAgent>(runner).agent_instance_id);
  }
  if (!locked) return store_fail(std::move(locked.error()));
  if (!*locked) return std::optional<std::int32_t>();
  RowReader r(**locked);
  std::int32_t count = r.get<std::int32_t>("sample_count");
  std::int32_t bytes = r.get<std::int32_t>("sample_bytes");
  if (auto s = r.status(); !s) return store_fail(s.error());

  // Sums are taken in 64 bits and clamped to this cap, so the addition cannot overflow and the
  // cast back to int32 fits.
  constexpr std::int64_t cap = std::numeric_limits<std::int32_t>::max();
  std::int32_t stored = 0;
  for (const auto& event : events) {
    std::string text = core::to_json_text(event);
    std::int64_t size = std::min<std::int64_t>(static_cast<std::int64_t>(text.size()), cap);
    std::int64_t total = std::min<std::int64_t>(static_cast<std::int64_t>(bytes) + size, cap);
    // The first event that does not fit ends the loop, even if a later one is smaller, so the
    // stored samples are an unbroken prefix of the batch. With 27 bytes stored and a limit of 36,
    // a 9-byte event brings the total to 36 and is kept; the next would make 45 and stops it.
    if (count >= max_samples || total > max_bytes) break;
    // The count before the insert doubles as the sequence number, so numbering starts at 0 and
    // continues across calls.
    auto n = tx.execute(
        "INSERT INTO tap_sample (tenant_id, session_id, seq, event) VALUES ($1, $2, $3, $4::json)",
        tenant, session, count, text);
    if (!n) return store_fail(std::move(n.error()));
    ++count;
    bytes = static_cast<std::int32_t>(total);
    ++stored;
  }
  auto n = tx.execute(
      "UPDATE agent_session SET sample_count = $3, sample_bytes = $4 WHERE tenant_id = $1 AND id = $2",
      tenant, session, count, bytes);
  if (!n) return store_fail(std::move(n.error()));
  // Zero means the tap was found but had no room or no events, which differs from the empty
  // optional returned when no tap matched.
  return std::optional<std::int32_t>(stored);
}

}  // namespace td::store
