/*
 * Loads and writes the rows that reconciling one tenant works on, as whole sets and not agent by
 * agent. The list functions decode every row or return an error, with no partial result. The bulk
 * writers split their span into parallel arrays, one per column, which unnest joins back by
 * position, so entry i of every array has to describe the same item. Everything runs on the
 * caller's transaction and nothing here commits it.
 */
#include "td-store/reconcile_rows.hpp"

#include "td-store/pg/pg_json.hpp"
#include "td-store/runners.hpp"

namespace td::store {

namespace {

// The rows that change are locked in id order before any is written, as
// the facts groups and the liveness flush lock theirs.
constexpr std::string_view write_desired_sql = R"(
WITH v AS (
  SELECT * FROM unnest($2::uuid[], $3::bigint[], $4::bytea[]) AS v(id, rev, hash)
), locked AS MATERIALIZED (
  SELECT a.id FROM agent_instance a JOIN v ON a.id = v.id
  WHERE a.tenant_id = $1
    AND (a.desired_revision_id IS DISTINCT FROM v.rev
         OR (v.hash IS NOT NULL AND a.desired_artifact IS DISTINCT FROM v.hash)
         OR (a.sync = 'render_error') <> (v.hash IS NULL))
  ORDER BY a.id FOR NO KEY UPDATE OF a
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
FROM v JOIN locked l ON l.id = v.id
WHERE a.tenant_id = $1 AND a.id = v.id
  AND (a.desired_revision_id IS DISTINCT FROM v.rev
       OR (v.hash IS NOT NULL AND a.desired_artifact IS DISTINCT FROM v.hash)
       OR (a.sync = 'render_error') <> (v.hash IS NULL))
RETURNING a.id)";

}  // namespace

// Writes the desired revision and artifact of many agents and returns the ids whose row changed,
// which can be fewer than were passed. A write without an artifact sets sync to render_error and
// keeps the old desired_artifact. With one, sync becomes in_sync if the agent already applied it,
// updating if it is new or ends a render_error, and otherwise stays. The SET expressions see the
// row as it was before the update, so the comparisons are with the old artifact.
StoreResult<std::vector<Uuid>> write_desired_states(Tx& tx, const Uuid& tenant,
                                                    std::span<const DesiredStateWrite> writes) {
  std::vector<Uuid> written;
  if (writes.empty()) return written;
  std::vector<Uuid> ids;
  std::vector<std::int64_t> revisions;
  std::vector<std::optional<Bytes>> hashes;
  ids.reserve(writes.size());
  revisions.reserve(writes.size());
  hashes.reserve(writes.size());
  for (const auto& w : writes) {
    ids.push_back(w.agent);
    revisions.push_back(w.revision);
    hashes.push_back(w.artifact);
  }
  // An agent at revision 5 with artifact A desired and applied and in_sync is skipped for (5, A).
  // For (6, A) it is updated: both revision ids become 6, sync stays in_sync and desired_since is
  // kept, because the artifact is the same. An agent listed twice would match two rows of v, and
  // PostgreSQL applies just one of them without a defined choice.
  auto rows = tx.query(write_desired_sql, tenant, ids, revisions, hashes);
  if (!rows) return store_fail(std::move(rows.error()));
  written.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    if (!id) return store_fail(std::move(id.error()));
    written.push_back(*id);
  }
  return written;
}

// Appends the events and returns how many were inserted. ORDINALITY numbers the array entries and
// ORDER BY follows it, so rows are inserted in the order of the span. A missing from_value or
// detail becomes a null; a detail that is not valid JSON fails the statement and with it the whole
// batch.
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
  return tx.execute(
      "INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, to_value, "
      "detail) SELECT $1, e.agent, e.field, e.from_value, e.to_value, e.detail::json "
      "FROM unnest($2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[]) "
      "WITH ORDINALITY AS e(agent, field, from_value, to_value, detail, n) ORDER BY e.n",
      tenant, agents, fields, froms, tos, details);
}

// Replaces the complete flag list of each agent given and returns the number of rows changed.
// Arrays compare by element order, so {a,b} over a stored {b,a} counts as a change, and callers
// need a stable order to avoid needless writes.
StoreResult<std::int64_t> write_agent_flags(Tx& tx, const Uuid& tenant,
                                            std::span<const FlagsWrite> writes) {
  if (writes.empty()) return 0;
  std::vector<Uuid> ids;
  std::vector<std::string> lists;
  for (const auto& w : writes) {
    ids.push_back(w.agent);
    // PostgreSQL arrays are rectangular and unnest flattens them, so lists of different length
    // travel as one string per agent: a and b go as "a,b" and are split again in SQL, and no flags
    // go as '' and come back as {}. A flag must therefore not contain a comma.
    std::string joined;
    for (const auto& flag : w.flags) {
      if (!joined.empty()) joined += ',';
      joined += flag;
    }
    lists.push_back(std::move(joined));
  }
  // The rows are locked in id order before any is written, as the facts
  // groups and the liveness flush lock theirs.
  return tx.execute(
      "WITH v AS (SELECT id, CASE WHEN f = '' THEN '{}'::text[] ELSE string_to_array(f, ',') END "
      "AS flags FROM unnest($2::uuid[], $3::text[]) AS u(id, f)), "
      "locked AS MATERIALIZED (SELECT a.id FROM agent_instance a JOIN v ON a.id = v.id "
      "WHERE a.tenant_id = $1 AND a.flags <> v.flags ORDER BY a.id FOR NO KEY UPDATE OF a) "
      "UPDATE agent_instance a SET flags = v.flags FROM v JOIN locked l ON l.id = v.id "
      "WHERE a.tenant_id = $1 AND a.id = v.id AND a.flags <> v.flags",
      tenant, ids, lists);
}

StoreResult<std::vector<HostLabelsRow>> list_host_label_maps(Tx& tx, const Uuid& tenant) {
  auto rows =
      tx.query("SELECT id, availability::text, labels FROM host WHERE tenant_id = $1", tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<HostLabelsRow> hosts;
  hosts.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    auto availability = row.get<std::string>(1);
    auto labels = row.get<boost::json::value>(2);
    if (!id) return store_fail(std::move(id.error()));
    if (!availability) return store_fail(std::move(availability.error()));
    if (!labels) return store_fail(std::move(labels.error()));
    hosts.push_back({*id, std::move(*availability), std::move(*labels)});
  }
  return hosts;
}

StoreResult<std::vector<ReconcileAgent>> list_reconcile_agents(Tx& tx, const Uuid& tenant) {
  // A tenant's whole fleet is a large share of the table: the planner may
  // split the scan over parallel workers (by default it counts the workers'
  // start and the passing of rows as dearer than they are here), for this
  // statement only.
  auto costs = tx.query_one(
      "SELECT current_setting('parallel_setup_cost'), current_setting('parallel_tuple_cost'), "
      "set_config('parallel_setup_cost', '0', true), "
      "set_config('parallel_tuple_cost', '0.0001', true)");
  if (!costs) return store_fail(std::move(costs.error()));
  auto setup_cost = costs->get<std::string>(0);
  auto tuple_cost = costs->get<std::string>(1);
  if (!setup_cost || !tuple_cost) return store_fail(StoreError::internal("planner costs"));
  // Built once, on the first call. The take calls below go by position, so the two desktop
  // fragments must each stay a single column or the indexes after them shift.
  static const std::string statement =
      "SELECT id, host_id, kind::text, version, enrollment_token_id, connector_id, "
      "identity_fingerprint IS NOT NULL, " +
      std::string(ADMIN_DESKTOP_SQL) + ", " + std::string(UNTRUSTED_DESKTOP_SQL) +
      ", sync::text, flags, quarantined_at, desired_revision_id, desired_artifact, "
      "applied_artifact FROM agent_instance WHERE tenant_id = $1";
  auto rows = tx.query(statement, tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  // Later statements of the same transaction must be planned with the earlier costs again. A
  // failed query returns above without this step, as PostgreSQL refuses further statements in an
  // aborted transaction.
  if (auto restored = tx.execute(
          "SELECT set_config('parallel_setup_cost', $1, true), "
          "set_config('parallel_tuple_cost', $2, true)",
          *setup_cost, *tuple_cost);
      !restored)
    return store_fail(std::move(restored.error()));
  std::vector<ReconcileAgent> agents;
  agents.reserve(rows->size());
  std::optional<StoreError> error;
  // Stores a decoded column or remembers the first error, so a row can be read without a check
  // after each column; the target is left alone on failure.
  auto take = [&](auto result, auto& into) {
    if (!result) {
      if (!error) error = std::move(result.error());
      return;
    }
    into = std::move(*result);
  };
  for (const auto& row : *rows) {
    auto& a = agents.emplace_back();
    take(row.get<Uuid>(0), a.id);
    take(row.get<Uuid>(1), a.host_id);
    take(row.get<core::AgentKind>(2), a.kind);
    take(row.get<std::optional<std::string>>(3), a.version);
    take(row.get<std::optional<Uuid>>(4), a.enrollment_token_id);
    take(row.get<std::optional<Uuid>>(5), a.connector_id);
    take(row.get<bool>(6), a.identity_bound);
    take(row.get<bool>(7), a.admin_desktop);
    take(row.get<bool>(8), a.untrusted_desktop);
    take(row.get<core::Sync>(9), a.sync);
    take(row.get<std::vector<std::string>>(10), a.flags);
    take(row.get<std::optional<Timestamp>>(11), a.quarantined_at);
    take(row.get<std::optional<std::int64_t>>(12), a.desired_revision_id);
    take(row.get<std::optional<Bytes>>(13), a.desired_artifact);
    take(row.get<std::optional<Bytes>>(14), a.applied_artifact);
    if (error) return store_fail(std::move(*error));
  }
  return agents;
}

}  // namespace td::store

namespace td::store {

// Inserts or updates the row for a token and agent version. desired_since restarts when the
// artifact differs: going from revision 4 to 5 with the same artifact keeps it, and two nulls
// count as the same. A null artifact replaces the stored one here, whereas write_desired_states
// keeps it. On conflict tenant_id is left as it was.
StoreResult<void> upsert_class_default(Tx& tx, const Uuid& tenant, const Uuid& token,
                                       std::string_view agent_version, std::int64_t revision,
                                       const std::optional<Bytes>& artifact) {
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

namespace td::store {

// Sorted so that all sources of one key on one host are adjacent.
StoreResult<std::vector<HostLabelSourceRow>> list_tenant_host_label_rows(Tx& tx,
                                                                         const Uuid& tenant) {
  auto rows = tx.query(
      "SELECT host_id, source::text, key, value, updated_at FROM host_label WHERE tenant_id = $1 "
      "ORDER BY host_id, key, source",
      tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<HostLabelSourceRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto host = row.get<Uuid>(0);
    auto source = row.get<std::string>(1);
    auto key = row.get<std::string>(2);
    auto value = row.get<std::string>(3);
    auto at = row.get<Timestamp>(4);
    if (!host || !source || !key || !value || !at)
      return store_fail(StoreError::internal("a host label row does not decode"));
    out.push_back({*host, std::move(*source), std::move(*key), std::move(*value), *at});
  }
  return out;
}

// Gives one entry per agent, so a host with several agents appears several times, in no set order.
StoreResult<std::vector<AgentLivenessRow>> list_agent_liveness_rows(Tx& tx, const Uuid& tenant) {
  auto rows = tx.query(
      "SELECT host_id, last_seen_at, approved_at IS NOT NULL, quarantined_at IS NOT NULL "
      "FROM agent_instance WHERE tenant_id = $1",
      tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<AgentLivenessRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto host = row.get<Uuid>(0);
    auto seen = row.get<std::optional<Timestamp>>(1);
    auto approved = row.get<bool>(2);
    auto quarantined = row.get<bool>(3);
    // !seen tests the decoding and not the optional inside: a null last_seen_at passes and reaches
    // the caller as an empty optional.
    if (!host || !seen || !approved || !quarantined)
      return store_fail(StoreError::internal("an agent liveness row does not decode"));
    out.push_back({*host, *seen, *approved, *quarantined});
  }
  return out;
}

}  // namespace td::store
