/*
 * Reads and changes a tenant's agent rows through SQL on the caller's transaction. Lookups tell a
 * failed query from a missing row: the first is an error, the second a success holding an empty
 * optional. Enrollment inserts a row and reads it back through the lookup by id. Later changes are
 * mostly one UPDATE, and where a bool is returned it comes from the affected row count. Some
 * changes reach beyond the agent row: facts can pass a host name on to the host, and lifting a
 * drain or deleting an agent also sends a notification.
 */
#include "td-store/agents.hpp"

#include <boost/json.hpp>

#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/notify.hpp"

namespace td::store {

namespace {

// The host name that facts report, if any: only JSON strings count.
std::optional<std::string> reported_host_name(const boost::json::value& facts) {
  // A "hostname" that is present but not a string does not end the search. For {"hostname": 7,
  // "local_metadata": {"host": {"name": "Web1"}}} the first test fails, the first pointer finds
  // nothing and the second yields "Web1".
  if (const auto* obj = facts.if_object()) {
    if (const auto* v = obj->if_contains("hostname"); v && v->is_string())
      return std::string(v->get_string());
  }
  for (const char* pointer : {"/local_metadata/host/hostname", "/local_metadata/host/name"}) {
    // find_pointer reports an unresolvable path through ec and a null result rather than an
    // exception, so testing the pointer is enough and the loop moves on to the next path.
    boost::system::error_code ec;
    const auto* v = facts.find_pointer(pointer, ec);
    if (v && v->is_string()) return std::string(v->get_string());
  }
  return std::nullopt;
}

}  // namespace

StoreResult<std::optional<AgentInstance>> find_agent_instance_by_id(Tx& tx, const Uuid& tenant,
                                                                    const Uuid& id) {
  return find_tenant_row<AgentInstance>(tx, tenant, id);
}

StoreResult<std::optional<AgentInstance>> find_agent_instance_by_external_id(
    Tx& tx, const Uuid& tenant, std::string_view kind, std::string_view external_id) {
  // The cast makes PostgreSQL reject a text that is no agent_kind label, so an unknown kind comes
  // back as a database error, not as an empty result.
  return query_opt_row<AgentInstance>(
      tx,
      "FROM agent_instance a WHERE a.tenant_id = $1 AND a.kind = $2::agent_kind AND a.external_id = $3",
      tenant, kind, external_id);
}

StoreResult<std::vector<AgentInstance>> list_agent_instances(Tx& tx, const Uuid& tenant) {
  // Without ORDER BY the rows come in no fixed order; callers that need one must sort.
  return query_rows<AgentInstance>(tx, "FROM agent_instance a WHERE a.tenant_id = $1", tenant);
}

StoreResult<std::vector<AgentInstance>> list_agent_instances_of_kind(Tx& tx, const Uuid& tenant,
                                                                     std::string_view kind) {
  return query_rows<AgentInstance>(
      tx, "FROM agent_instance a WHERE a.tenant_id = $1 AND a.kind = $2::agent_kind", tenant, kind);
}

StoreResult<std::vector<AgentInstance>> list_agent_instances_of_host(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& host) {
  // PostgreSQL compares enum values by declared position, not by label; sorting on a.kind::text
  // would make the order alphabetical.
  return query_rows<AgentInstance>(
      tx, "FROM agent_instance a WHERE a.tenant_id = $1 AND a.host_id = $2 ORDER BY a.kind", tenant,
      host);
}

StoreResult<AgentInstance> insert_agent_instance(Tx& tx, const Uuid& tenant,
                                                 const NewAgentInstance& agent) {
  // CASE has no ELSE, so approved_at stays NULL unless the agent is pre-approved. Only the id is
  // returned, because columns left out here, such as enrolled_at and created_at, are filled by the
  // database and come with the read below.
  auto id = tx.query_value<Uuid>(
      "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, version_raw, "
      "enrollment_token_id, approved_at, last_source_ip, facts) "
      "VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7, $8, CASE WHEN $9 THEN now() END, $10, $11) "
      "RETURNING id",
      Uuid::v7(), tenant, agent.host_id, agent.kind, agent.external_id, agent.version,
      agent.version_raw, agent.enrollment_token_id, agent.pre_approved, agent.last_source_ip,
      agent.facts);
  if (!id) return store_fail(std::move(id.error()));
  auto found = find_agent_instance_by_id(tx, tenant, *id);
  if (!found) return store_fail(std::move(found.error()));
  // The transaction sees its own insert, so the row is expected; this check keeps an empty
  // optional from being dereferenced in the return.
  if (!*found) return store_fail(StoreError::database("query returned no rows"));
  return std::move(**found);
}

StoreResult<void> lock_agent_instance(Tx& tx, const Uuid& tenant, const Uuid& id) {
  // NO KEY UPDATE blocks other writers of the row but not the key-share locks of foreign key
  // checks, so rows that refer to the agent can still be inserted. When no row matches, nothing is
  // locked and the call still succeeds.
  auto locked = tx.query(
      "SELECT id FROM agent_instance WHERE tenant_id = $1 AND id = $2 FOR NO KEY UPDATE", tenant,
      id);
  if (!locked) return store_fail(std::move(locked.error()));
  return {};
}

StoreResult<bool> update_agent_instance_version(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                const std::optional<std::string>& version,
                                                const std::optional<std::string>& version_raw) {
  // IS DISTINCT FROM treats NULL as a comparable value. With <> a stored NULL would never count as
  // different, and a first reported version would not be saved. Passing none clears the stored
  // value.
  auto n = tx.execute(
      "UPDATE agent_instance SET version = $3, version_raw = $4 WHERE tenant_id = $1 AND id = $2 "
      "AND (version IS DISTINCT FROM $3 OR version_raw IS DISTINCT FROM $4)",
      tenant, id, version, version_raw);
  if (!n) return store_fail(std::move(n.error()));
  // False covers both equal values and an agent that does not exist.
  return *n == 1;
}

StoreResult<void> update_agent_facts(Tx& tx, const Uuid& tenant, const Uuid& id,
                                     const boost::json::value& facts) {
  auto n = tx.execute(
      "UPDATE agent_instance SET facts = $3 WHERE tenant_id = $1 AND id = $2 "
      "AND facts IS DISTINCT FROM $3",
      tenant, id, facts);
  if (!n) return store_fail(std::move(n.error()));
  // The row count is not consulted: facts equal to the stored ones still have their host name
  // passed on.
  auto name = reported_host_name(facts);
  if (!name) return {};
  auto host = tx.query_opt("SELECT host_id FROM agent_instance WHERE tenant_id = $1 AND id = $2",
                           tenant, id);
  if (!host) return store_fail(std::move(host.error()));
  // No agent row means no host to rename, which counts as success.
  if (!*host) return {};
  auto host_id = (*host)->get<Uuid>(0);
  if (!host_id) return store_fail(std::move(host_id.error()));
  return respell_host_name(tx, tenant, *host_id, *name);
}

StoreResult<void> set_agent_served_artifact(Tx& tx, const Uuid& tenant, const Uuid& id,
                                            const Bytes& artifact) {
  // Has no comparison with the stored artifact, so served_at moves forward even when the same
  // artifact is served again. An agent that does not exist is not reported.
  auto n = tx.execute(
      "UPDATE agent_instance SET served_artifact = $3, served_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id, artifact);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

StoreResult<std::optional<core::Sync>> set_agent_sync_state(
    Tx& tx, const Uuid& tenant, const Uuid& id, core::Sync sync,
    const std::optional<std::string>& reason) {
  // The locked copy shows the row as it was before the update. A plain
  // self-join would show the statement's snapshot: after waiting for a
  // concurrent writer it would report the value that writer replaced.
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, sync FROM agent_instance WHERE tenant_id = $1 AND id = $2 FOR UPDATE) "
      "UPDATE agent_instance a SET sync = $3::agent_sync, sync_reason = $4 "
      "FROM old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND (a.sync::text <> $3 OR a.sync_reason IS DISTINCT FROM $4) "
      "RETURNING old.sync::text AS previous",
      tenant, id, sync, reason);
  // A row comes back when either the sync or its reason changed. If only the reason did, the
  // previous value equals the sync just passed, so callers looking for a transition must compare
  // the two.
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<core::Sync>();
  auto previous = (*row)->get<core::Sync>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  return std::optional<core::Sync>(*previous);
}

StoreResult<bool> set_agent_quarantine(Tx& tx, const Uuid& tenant, const Uuid& id,
                                       const std::optional<std::string>& reason) {
  // COALESCE reads the value from before the update: a quarantine at 10:00, repeated at 11:00 with
  // another reason, keeps 10:00 and takes the new reason. Lifting clears both columns, so a later
  // quarantine starts with a fresh time.
  auto n = tx.execute(
      "UPDATE agent_instance SET quarantine_reason = $3, "
      "quarantined_at = CASE WHEN $3::text IS NULL THEN NULL ELSE COALESCE(quarantined_at, now()) END "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id, reason);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

StoreResult<bool> set_agent_drain(Tx& tx, const Uuid& tenant, const Uuid& id,
                                  const std::optional<DrainRequest>& drain) {
  // Both stay empty without a request, so lifting the drain clears the reason and the user
  // together with drained_at.
  std::optional<std::string> reason;
  std::optional<Uuid> user;
  if (drain) {
    reason = drain->reason;
    user = drain->user;
  }
  auto n = tx.execute(
      "UPDATE agent_instance SET drained_at = CASE WHEN $3 THEN COALESCE(drained_at, now()) END, "
      "drain_reason = $4, drained_by = $5 WHERE tenant_id = $1 AND id = $2",
      tenant, id, drain.has_value(), reason, user);
  if (!n) return store_fail(std::move(n.error()));
  // Uses the channel on which insert_agent_action announces new actions, so the same waiters wake.
  // It is sent even when no row matched.
  if (!drain) {
    auto sent = publish_notification(tx, "agent_actions", id.to_string());
    if (!sent) return store_fail(std::move(sent.error()));
  }
  return *n == 1;
}

StoreResult<bool> delete_agent_instance(Tx& tx, const Uuid& tenant, const Uuid& id) {
  auto n = tx.execute("DELETE FROM agent_instance WHERE tenant_id = $1 AND id = $2", tenant, id);
  if (!n) return store_fail(std::move(n.error()));
  // Every replica drops a cached credential of the agent, whether or not it
  // still existed here.
  if (auto sent = notify_credential_revoked(tx, id); !sent)
    return store_fail(std::move(sent.error()));
  return *n == 1;
}

StoreResult<std::int64_t> count_agent_instances(Tx& tx, const Uuid& tenant) {
  // The total is summed from agent_count rows, not counted from agent_instance. Without rows sum
  // gives NULL, which coalesce turns into 0; the cast fixes the type to the 64-bit integer read
  // here, since PostgreSQL sums bigint as numeric.
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(agents), 0)::bigint FROM agent_count WHERE tenant_id = $1", tenant);
}

StoreResult<std::optional<std::string>> find_agent_host_name(Tx& tx, const Uuid& tenant,
                                                             const Uuid& id) {
  // The join matches the tenant as well as the host id. A missing agent and a missing host row
  // both end as an empty optional.
  auto row = tx.query_opt(
      "SELECT h.name FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE a.tenant_id = $1 AND a.id = $2",
      tenant, id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto name = (*row)->get<std::string>(0);
  if (!name) return store_fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

}  // namespace td::store
