/*
 * Carries out the writes on an existing agent instance during enrollment, nearly all as single
 * UPDATE statements keyed by tenant and id. Their row counts are dropped, so an update that
 * matches nothing still succeeds and callers must establish beforehand that the instance exists.
 * Two functions do more: one locks the candidate instances before any host row is touched, the
 * other derives the host's zone labels from the agent's source address. Locks and writes last
 * until the caller ends the transaction.
 */
#include "td-store/agents_enroll.hpp"

#include <boost/json.hpp>

#include "td-store/pg/pg_json.hpp"

#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"

namespace td::store {

namespace {

// Keeps the error and discards the row count, so zero matched rows count as success.
StoreResult<void> run(StoreResult<std::int64_t> n) {
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

}  // namespace

StoreResult<void> mark_agent_instance_reenrolled(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                 const Uuid& token_id) {
  return run(
      tx.execute("UPDATE agent_instance SET enrollment_token_id = $3, enrolled_at = now() "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant, id, token_id));
}

StoreResult<void> clear_agent_approval(Tx& tx, const Uuid& tenant, const Uuid& id) {
  return run(tx.execute(
      "UPDATE agent_instance SET approved_at = NULL WHERE tenant_id = $1 AND id = $2", tenant, id));
}

// IS DISTINCT FROM treats NULL as a comparable value: an instance without a host is updated, while
// one already on this host is not rewritten.
StoreResult<void> set_agent_instance_host(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          const Uuid& host_id) {
  return run(
      tx.execute("UPDATE agent_instance SET host_id = $3 WHERE tenant_id = $1 AND id = $2 "
                 "AND host_id IS DISTINCT FROM $3",
                 tenant, id, host_id));
}

StoreResult<std::optional<Bytes>> select_replace_token_hash(Tx& tx, const Uuid& tenant,
                                                            const Uuid& id) {
  auto row = tx.query_opt(
      "SELECT replace_token_hash FROM agent_instance WHERE tenant_id = $1 AND id = $2", tenant, id);
  if (!row) return store_fail(std::move(row.error()));
  // A missing instance and an instance whose hash is NULL both come back as nullopt; the caller
  // cannot tell them apart.
  if (!*row) return std::nullopt;
  return (*row)->get<std::optional<Bytes>>(0);
}

StoreResult<void> set_replace_token_hash(Tx& tx, const Uuid& tenant, const Uuid& id,
                                         const Bytes& hash) {
  return run(tx.execute(
      "UPDATE agent_instance SET replace_token_hash = $3 WHERE tenant_id = $1 AND id = $2", tenant,
      id, hash));
}

StoreResult<void> set_agent_identity(Tx& tx, const Uuid& tenant, const Uuid& id,
                                     const AgentIdentity& identity) {
  return run(tx.execute(
      "UPDATE agent_instance SET identity_subject = $3, identity_fingerprint = $4, "
      "identity_anchor_id = $5, identity_not_after = $6 WHERE tenant_id = $1 AND id = $2",
      tenant, id, identity.subject, identity.fingerprint, identity.anchor_id, identity.not_after));
}

StoreResult<void> set_agent_instance_connector(Tx& tx, const Uuid& tenant, const Uuid& id,
                                               const Uuid& connector_id) {
  return run(
      tx.execute("UPDATE agent_instance SET connector_id = $3 WHERE tenant_id = $1 AND id = $2",
                 tenant, id, connector_id));
}

StoreResult<void> lock_enrolling_agent_instances(Tx& tx, const Uuid& tenant, std::string_view kind,
                                                 const std::optional<std::string>& external_id,
                                                 std::string_view host_name) {
  // PostgreSQL does not allow a locking clause on a UNION, so the ids are gathered in an array and
  // the outer query locks the rows. An instance found by both branches is still locked once.
  // Without an external id, $3 is NULL, the comparison matches nothing and only the host name
  // branch counts. FOR NO KEY UPDATE lets foreign key checks on these rows proceed.
  auto locked = tx.query(
      "SELECT a.id FROM agent_instance a WHERE a.tenant_id = $1 AND a.kind = $2::agent_kind "
      "AND a.id = ANY(ARRAY(SELECT e.id FROM agent_instance e WHERE e.tenant_id = $1 "
      "AND e.external_id = $3 UNION ALL SELECT o.id FROM host h JOIN agent_instance o "
      "ON o.tenant_id = h.tenant_id AND o.host_id = h.id WHERE h.tenant_id = $1 "
      "AND h.name_folded = lower($4))) ORDER BY a.id FOR NO KEY UPDATE",
      tenant, kind, external_id, host_name);
  if (!locked) return store_fail(std::move(locked.error()));
  return {};
}

StoreResult<bool> update_host_zone_labels(Tx& tx, const Uuid& tenant, const Uuid& host_id,
                                          const Uuid& instance_id,
                                          const std::optional<InetAddress>& source) {
  if (!source) return false;
  // The id breaks ties between instances created at the same time, so the same one is chosen on
  // every call.
  auto oldest = tx.query_opt(
      "SELECT id FROM agent_instance WHERE tenant_id = $1 AND host_id = $2 "
      "ORDER BY created_at, id LIMIT 1",
      tenant, host_id);
  if (!oldest) return store_fail(std::move(oldest.error()));
  if (!*oldest) return false;
  auto first = (*oldest)->get<Uuid>(0);
  if (!first) return store_fail(std::move(first.error()));
  if (*first != instance_id) return false;
  // The agent's row before its host's: the heartbeat writes it later.
  if (auto locked = lock_agent_instance(tx, tenant, instance_id); !locked)
    return store_fail(std::move(locked.error()));
  InetAddress address = *source;
  address.prefix = address.family == 4 ? 32 : 128;
  // The longest mask wins: a /24 zone is preferred to a /16 that also contains the address.
  auto zone = tx.query_opt(
      "SELECT labels FROM network_zone WHERE tenant_id = $1 AND cidr >>= $2::inet "
      "ORDER BY masklen(cidr) DESC LIMIT 1",
      tenant, address);
  if (!zone) return store_fail(std::move(zone.error()));
  // Stays empty when no zone matches, and the replace below then removes the zone labels left from
  // earlier.
  LabelMap labels;
  if (*zone) {
    auto value = (*zone)->get<boost::json::value>(0);
    if (!value) return store_fail(std::move(value.error()));
    if (const auto* object = value->if_object())
      for (const auto& [key, v] : *object)
        if (const auto* text = v.if_string()) labels.emplace(std::string(key), std::string(*text));
  }
  return replace_host_labels(tx, tenant, host_id, "zone", labels);
}

}  // namespace td::store
