#pragma once
// Agent instances: one enrolled agent of a tenant on one host.
//
// Every function runs on the caller's transaction, names the tenant in its
// statement besides row-level security, returns database errors unchanged
// and never commits. Writes that would change nothing do not run as
// updates (IS DISTINCT FROM), so repeated reports of the same values leave
// no new row versions behind; last_seen_at is not indexed, so heartbeat
// updates stay heap-only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

struct AgentInstance {
  Uuid id;
  Uuid tenant_id;
  Uuid host_id;
  std::string kind;  // agent_kind; see read_agent_instance_kind
  std::string external_id;
  std::optional<std::string> version;
  std::optional<std::string> version_raw;
  std::optional<Uuid> enrollment_token_id;
  Timestamp enrolled_at;
  std::optional<Timestamp> approved_at;
  std::optional<std::string> identity_subject;
  std::optional<Bytes> identity_fingerprint;
  std::optional<Uuid> identity_anchor_id;
  std::optional<Timestamp> identity_not_after;
  std::string assurance;  // "low", or "high" with a bound client certificate
  std::string health;
  std::optional<std::string> health_message;
  std::string sync;
  std::optional<std::string> sync_reason;
  std::vector<std::string> flags;
  std::optional<Timestamp> quarantined_at;
  std::optional<std::string> quarantine_reason;
  std::optional<std::int64_t> desired_revision_id;
  std::optional<Bytes> desired_artifact;
  std::optional<Timestamp> desired_since;
  std::optional<Bytes> served_artifact;
  std::optional<Timestamp> served_at;
  std::optional<std::int64_t> applied_revision_id;
  std::optional<Bytes> applied_artifact;
  std::optional<Timestamp> applied_at;
  std::optional<Timestamp> last_seen_at;
  std::optional<InetAddress> last_source_ip;
  boost::json::value facts;
  Timestamp created_at;
  std::optional<Uuid> connector_id;
  std::optional<Timestamp> drained_at;
  std::optional<std::string> drain_reason;
  std::optional<Uuid> drained_by;
};

struct NewAgentInstance {
  Uuid host_id;
  std::string kind;
  std::string external_id;
  std::optional<std::string> version;
  std::optional<std::string> version_raw;
  std::optional<Uuid> enrollment_token_id;
  bool pre_approved = false;
  std::optional<InetAddress> last_source_ip;
  boost::json::value facts = boost::json::object();
};

struct DrainRequest {
  std::optional<std::string> reason;
  Uuid user;  // who drains
};

// The 38 columns of AgentInstance over the alias `a`; every read of whole
// agents selects exactly these and decodes them with decode_agent_instance.
extern const std::string_view agent_instance_columns;
StoreResult<AgentInstance> decode_agent_instance(const Row& row);

StoreResult<std::optional<AgentInstance>> find_agent_instance_by_id(Tx& tx, const Uuid& tenant,
                                                                    const Uuid& id);
StoreResult<std::optional<AgentInstance>> find_agent_instance_by_external_id(
    Tx& tx, const Uuid& tenant, std::string_view kind, std::string_view external_id);
StoreResult<std::vector<AgentInstance>> list_agent_instances(Tx& tx, const Uuid& tenant);
StoreResult<std::vector<AgentInstance>> list_agent_instances_of_kind(Tx& tx, const Uuid& tenant,
                                                                     std::string_view kind);
// In the order of the kinds' declaration.
StoreResult<std::vector<AgentInstance>> list_agent_instances_of_host(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& host);

// Health "pending", sync "updating"; approved at once when pre-approved.
// A second agent of the same tenant, kind and external id fails on the
// unique key.
StoreResult<AgentInstance> insert_agent_instance(Tx& tx, const Uuid& tenant,
                                                 const NewAgentInstance& agent);
// True when the stored values differed and were replaced.
StoreResult<bool> update_agent_instance_version(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                const std::optional<std::string>& version,
                                                const std::optional<std::string>& version_raw);
// Stores changed facts and follows a change of letter case of the host name
// the facts report ("hostname", "/local_metadata/host/hostname",
// "/local_metadata/host/name", the first that is a string).
StoreResult<void> update_agent_facts(Tx& tx, const Uuid& tenant, const Uuid& id,
                                     const boost::json::value& facts);
StoreResult<void> set_agent_served_artifact(Tx& tx, const Uuid& tenant, const Uuid& id,
                                            const Bytes& artifact);
// The previous sync value when it changed; none when nothing changed or
// the agent does not exist.
StoreResult<std::optional<std::string>> set_agent_sync_state(Tx& tx, const Uuid& tenant,
                                                             const Uuid& id, std::string_view sync,
                                                             const std::optional<std::string>& reason);
// With a reason: quarantined (keeping the first quarantine time); without:
// lifted. True when the agent exists.
StoreResult<bool> set_agent_quarantine(Tx& tx, const Uuid& tenant, const Uuid& id,
                                       const std::optional<std::string>& reason);
// With a request: drained (keeping the first drain time); without:
// undrained, which wakes the agent's waiters on "agent_actions".
StoreResult<bool> set_agent_drain(Tx& tx, const Uuid& tenant, const Uuid& id,
                                  const std::optional<DrainRequest>& drain);
// Deletes the agent with its dependent rows and tells every replica to drop
// its cached credential. True when one row was deleted.
StoreResult<bool> delete_agent_instance(Tx& tx, const Uuid& tenant, const Uuid& id);
StoreResult<std::int64_t> count_agent_instances(Tx& tx, const Uuid& tenant);
StoreResult<std::optional<std::string>> find_agent_host_name(Tx& tx, const Uuid& tenant,
                                                             const Uuid& id);

// The stored kind; a text that is no kind stops the program ("agent_kind enum").
core::AgentKind read_agent_instance_kind(const AgentInstance& agent);

// The assurance of what the agent sends: high only with a bound client
// certificate; anything else, self-reported names included, is low.
core::Assurance agent_request_assurance(const AgentInstance& agent);

}  // namespace td::store
