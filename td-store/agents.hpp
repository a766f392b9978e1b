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

#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/assurance.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct AgentInstance {
  Uuid id;
  Uuid tenant_id;
  Uuid host_id;
  core::AgentKind kind = core::AgentKind::telegraf;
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
  core::Assurance assurance = core::Assurance::low;  // high with a bound client certificate
  core::Health health = core::Health::pending;
  std::optional<std::string> health_message;
  core::Sync sync = core::Sync::updating;
  std::optional<core::SyncReason> sync_reason;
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
  core::AgentKind kind = core::AgentKind::telegraf;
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
// Locks the instance's row for the rest of the transaction. Every writer of
// an agent and its host takes the agent's row first: a transaction about to
// write the host of an agent whose row it writes later calls this before.
StoreResult<void> lock_agent_instance(Tx& tx, const Uuid& tenant, const Uuid& id);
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
StoreResult<std::optional<core::Sync>> set_agent_sync_state(
    Tx& tx, const Uuid& tenant, const Uuid& id, core::Sync sync,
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

// The 38 columns of AgentInstance, always over the alias `a`.
template <>
struct RowShape<AgentInstance> {
  using T = AgentInstance;
  static constexpr std::string_view table = "agent_instance";
  static constexpr std::string_view prefix = "a.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("host_id", &T::host_id),
      col("kind", &T::kind).text(), col("external_id", &T::external_id),
      col("version", &T::version), col("version_raw", &T::version_raw),
      col("enrollment_token_id", &T::enrollment_token_id), col("enrolled_at", &T::enrolled_at),
      col("approved_at", &T::approved_at), col("identity_subject", &T::identity_subject),
      col("identity_fingerprint", &T::identity_fingerprint),
      col("identity_anchor_id", &T::identity_anchor_id),
      col("identity_not_after", &T::identity_not_after), col("assurance", &T::assurance).text(),
      col("health", &T::health).text(), col("health_message", &T::health_message),
      col("sync", &T::sync).text(), col("sync_reason", &T::sync_reason), col("flags", &T::flags),
      col("quarantined_at", &T::quarantined_at), col("quarantine_reason", &T::quarantine_reason),
      col("desired_revision_id", &T::desired_revision_id),
      col("desired_artifact", &T::desired_artifact), col("desired_since", &T::desired_since),
      col("served_artifact", &T::served_artifact), col("served_at", &T::served_at),
      col("applied_revision_id", &T::applied_revision_id),
      col("applied_artifact", &T::applied_artifact), col("applied_at", &T::applied_at),
      col("last_seen_at", &T::last_seen_at), col("last_source_ip", &T::last_source_ip),
      col("facts", &T::facts), col("created_at", &T::created_at),
      col("connector_id", &T::connector_id), col("drained_at", &T::drained_at),
      col("drain_reason", &T::drain_reason), col("drained_by", &T::drained_by));
};

}  // namespace td::store
