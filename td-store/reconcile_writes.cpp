/*
 * Writes what a reconcile pass decided, for agents, their status events and class defaults, inside
 * the caller's transaction; nothing is committed here. The batched writers split a span of structs
 * into one array per column, and unnest joins the arrays back into rows by position, so they must
 * keep equal length and order. The comparisons with stored values are made in SQL, without a read
 * beforehand. The first database error ends a function and is returned.
 */
#include "td-store/reconcile_writes.hpp"

namespace td::store {

namespace {

// The right-hand sides see the row as it was before the update, so the order of the assignments
// does not matter. IS DISTINCT FROM counts NULL as a value, so a first artifact is a change. With
// A applied and desired, writing B restarts desired_since and gives 'updating'; writing A after a
// failure gives 'in_sync' and keeps desired_since. The last condition compares two booleans: an
// agent already in 'render_error' that fails again at the same revision gives true <> true, hence
// no write.
constexpr std::string_view write_desired_sql = R"(
WITH v AS (
  SELECT * FROM unnest($2::uuid[], $3::bigint[], $4::bytea[]) AS v(id, rev, hash)
)
UPDATE agent_instance a SET
  desired_revision_id = v.rev,
  desired_artifact = CASE WHEN v.hash IS NULL THEN a.desired_artifact ELSE v.hash END,
  desired_since = CASE WHEN v.hash IS NOT NULL AND a.desired_artifact IS DISTINCT FROM v.hash
                       THEN now() ELSE a.desired_since END,
  sync = CASE WHEN v.hash IS NULL THEN 'render_error'::agent_sync
              WHEN a.applied_artifact = v.hash THEN 'in_sync'::agent_sync
              WHEN a.desired_artifact IS DISTINCT FROM v.hash OR a.sync = 'render_error'
                THEN 'updating'::agent_sync
              ELSE a.sync END,
  sync_reason = CASE WHEN v.hash IS NULL OR a.applied_artifact = v.hash
                       OR a.desired_artifact IS DISTINCT FROM v.hash OR a.sync = 'render_error'
                     THEN NULL ELSE a.sync_reason END,
  applied_revision_id = CASE WHEN a.applied_artifact = v.hash THEN v.rev
                             ELSE a.applied_revision_id END
FROM v
WHERE a.tenant_id = $1 AND a.id = v.id
  AND (a.desired_revision_id IS DISTINCT FROM v.rev
       OR (v.hash IS NOT NULL AND a.desired_artifact IS DISTINCT FROM v.hash)
       OR (a.sync = 'render_error') <> (v.hash IS NULL))
RETURNING a.id)";

}  // namespace

// Name an agent only once in `writes`: when two joined rows match one target row, PostgreSQL
// applies just one of them, and which one is not predictable.
StoreResult<std::vector<Uuid>> write_desired_states(Tx& tx, const Uuid& tenant,
                                                    std::span<const DesiredStateWrite> writes) {
  std::vector<Uuid> written;
  if (writes.empty()) return written;
  std::vector<Uuid> ids;
  std::vector<std::int64_t> revisions;
  // An empty optional travels as NULL, which the statement takes for a failed rendering.
  std::vector<std::optional<Bytes>> hashes;
  ids.reserve(writes.size());
  revisions.reserve(writes.size());
  hashes.reserve(writes.size());
  for (const auto& w : writes) {
    ids.push_back(w.agent);
    revisions.push_back(w.revision);
    hashes.push_back(w.artifact);
  }
  auto rows = tx.query(write_desired_sql, tenant, ids, revisions, hashes);
  if (!rows) return store_fail(std::move(rows.error()));
  // Can be shorter than `writes`, since RETURNING leaves out the agents that the guard skipped.
  written.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    if (!id) return store_fail(std::move(id.error()));
    written.push_back(*id);
  }
  return written;
}

StoreResult<std::int64_t> insert_agent_status_events(Tx& tx, const Uuid& tenant,
                                                     std::span<const StatusEventWrite> events) {
  if (events.empty()) return 0;
  std::vector<Uuid> agents;
  std::vector<std::string> fields;
  std::vector<std::optional<std::string>> froms;
  std::vector<std::string> tos;
  std::vector<std::optional<std::string>> details;
  for (const auto& e : events) {
    agents.push_back(e.agent);
    fields.push_back(e.field);
    froms.push_back(e.from_value);
    tos.push_back(e.to_value);
    details.push_back(e.detail_json);
  }
  // The ordinality column numbers the array elements, so the rows are inserted in the order of
  // `events`. The detail is sent as text and cast, so a malformed JSON text fails the whole
  // statement.
  return tx.execute(
      "INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, to_value, "
      "detail) SELECT $1, e.agent, e.field, e.from_value, e.to_value, e.detail::jsonb "
      "FROM unnest($2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[]) "
      "WITH ORDINALITY AS e(agent, field, from_value, to_value, detail, n) ORDER BY e.n",
      tenant, agents, fields, froms, tos, details);
}

StoreResult<std::int64_t> write_agent_flags(Tx& tx, const Uuid& tenant,
                                            std::span<const FlagsWrite> writes) {
  std::int64_t total = 0;
  // Rare (a version or the catalog changed), so one statement per agent.
  for (const auto& w : writes) {
    // Array comparison includes the order: {a,b} against a stored {b,a} counts as different and is
    // written. An unchanged agent adds 0 to the total.
    auto n = tx.execute(
        "UPDATE agent_instance SET flags = $3 WHERE tenant_id = $1 AND id = $2 AND flags <> $3",
        tenant, w.agent, w.flags);
    if (!n) return store_fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

}  // namespace td::store

namespace td::store {

StoreResult<void> upsert_class_default(Tx& tx, const Uuid& tenant, const Uuid& token,
                                       std::string_view agent_version, std::int64_t revision,
                                       const std::optional<Bytes>& artifact) {
  // `excluded` is the row that was offered, `class_default` the stored one. A new revision with
  // the same artifact updates the revision and keeps desired_since. An absent artifact replaces
  // the stored one with NULL, whereas write_desired_states would keep the previous one.
  auto n = tx.execute(
      "INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, "
      "desired_revision_id, desired_artifact, desired_since)\n"
      "VALUES ($1, $2, $3, $4, $5, now())\n"
      "ON CONFLICT (enrollment_token_id, agent_version) DO UPDATE SET\n"
      "desired_since = CASE WHEN class_default.desired_artifact IS DISTINCT FROM "
      "excluded.desired_artifact\n"
      "THEN now() ELSE class_default.desired_since END,\n"
      "desired_revision_id = excluded.desired_revision_id, desired_artifact = "
      "excluded.desired_artifact",
      tenant, token, agent_version, revision, artifact);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

}  // namespace td::store
