#pragma once
// The writes an enrollment makes to an existing agent instance, and the
// zone labels its host takes from the agent's source address. Every
// function runs on the caller's tenant transaction and never commits.

#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/db.hpp"

namespace td::store {

struct AgentIdentity {
  std::string subject;
  Bytes fingerprint;  // SHA-256 of the leaf certificate's DER
  Uuid anchor_id;
  std::optional<Timestamp> not_after;
};

// A new enrollment token and enrollment time; approval, quarantine and
// health stay as they were.
StoreResult<void> mark_agent_instance_reenrolled(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                 const Uuid& token_id);
// Back to pending approval (a re-enrollment that proved nothing about the
// instance, under a token that requires approval).
StoreResult<void> clear_agent_approval(Tx& tx, const Uuid& tenant, const Uuid& id);
StoreResult<void> set_agent_instance_host(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          const Uuid& host_id);
StoreResult<std::optional<Bytes>> select_replace_token_hash(Tx& tx, const Uuid& tenant,
                                                            const Uuid& id);
StoreResult<void> set_replace_token_hash(Tx& tx, const Uuid& tenant, const Uuid& id,
                                         const Bytes& hash);
StoreResult<void> set_agent_identity(Tx& tx, const Uuid& tenant, const Uuid& id,
                                     const AgentIdentity& identity);
StoreResult<void> set_agent_instance_connector(Tx& tx, const Uuid& tenant, const Uuid& id,
                                               const Uuid& connector_id);

// Locks, in id order, the instances of `kind` an enrollment may take over:
// the one with the external id (when given) and those on the host of that
// name in any letter case. Taken before the host's row, as every writer of
// an agent's row and its host takes them, so an enrollment never waits for
// a host while a heartbeat of its agent waits for it.
StoreResult<void> lock_enrolling_agent_instances(Tx& tx, const Uuid& tenant, std::string_view kind,
                                                 const std::optional<std::string>& external_id,
                                                 std::string_view host_name);

// Only the host's oldest instance sets its zone labels: those of the most
// specific network zone containing the source address (none: every zone
// label goes). True when a label changed; false without a source.
StoreResult<bool> update_host_zone_labels(Tx& tx, const Uuid& tenant, const Uuid& host_id,
                                          const Uuid& instance_id,
                                          const std::optional<InetAddress>& source);

}  // namespace td::store
