#pragma once
// The reconcile pass's reads and writes of agents, batched: one statement
// per pass however many agents, and writes guarded so that a row is written
// only when its value changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

// An agent as a reconcile pass reads it: only the columns it needs, so
// that a whole fleet's rows stay small.
struct ReconcileAgent {
  Uuid id;
  Uuid host_id;
  core::AgentKind kind = core::AgentKind::telegraf;
  core::Sync sync = core::Sync::updating;
  bool identity_bound = false;     // a client certificate is bound to it
  bool admin_desktop = false;      // its facts report an admin desktop
  bool untrusted_desktop = false;  // its facts allow an untrusted desktop
  std::optional<std::string> version;
  std::optional<Uuid> enrollment_token_id;
  std::optional<Uuid> connector_id;
  std::vector<std::string> flags;
  std::optional<Timestamp> quarantined_at;
  std::optional<std::int64_t> desired_revision_id;
  std::optional<Bytes> desired_artifact;
  std::optional<Bytes> applied_artifact;
};

// Every agent of the tenant; the desktop members are true when the stored
// facts say so by any of their keys.
StoreResult<std::vector<ReconcileAgent>> list_reconcile_agents(Tx& tx, const Uuid& tenant);

struct HostLabelsRow {
  Uuid id;
  std::string availability;
  boost::json::value labels;  // the stored label map
};
StoreResult<std::vector<HostLabelsRow>> list_host_label_maps(Tx& tx, const Uuid& tenant);

struct DesiredStateWrite {
  Uuid agent;
  std::int64_t revision = 0;
  std::optional<Bytes> artifact;  // none: the rendering failed
};

// For each agent: desired revision; desired artifact (a failed rendering
// keeps the previous one); desired_since restarted only when the artifact
// changes; sync "render_error" on failure, else "in_sync" when the applied
// artifact is the new one (then also the applied revision), else
// "updating" when the artifact changed or the agent was in
// "render_error", else unchanged (sync_reason cleared unless unchanged).
// A row is written only when the revision, the artifact (on success) or
// the failure state differs, so a failing agent is not rewritten on every
// pass. Returns the ids of the rows written.
StoreResult<std::vector<Uuid>> write_desired_states(Tx& tx, const Uuid& tenant,
                                                    std::span<const DesiredStateWrite> writes);

struct StatusEventWrite {
  Uuid agent;
  std::string field;
  std::optional<std::string> from_value;
  std::string to_value;
  std::optional<std::string> detail_json;
};

StoreResult<std::int64_t> insert_agent_status_events(Tx& tx, const Uuid& tenant,
                                                     std::span<const StatusEventWrite> events);

// Sets the flags of the agents whose stored list differs (flags never
// hold a comma).
struct FlagsWrite {
  Uuid agent;
  std::vector<std::string> flags;
};
StoreResult<std::int64_t> write_agent_flags(Tx& tx, const Uuid& tenant,
                                            std::span<const FlagsWrite> writes);

}  // namespace td::store

namespace td::store {

// Inserts or refreshes the class default of (token, version); an existing
// row restarts desired_since only when its artifact changes (NULL counts).
StoreResult<void> upsert_class_default(Tx& tx, const Uuid& tenant, const Uuid& token,
                                       std::string_view agent_version, std::int64_t revision,
                                       const std::optional<Bytes>& artifact);

}  // namespace td::store

namespace td::store {

// Every label row of the tenant's hosts, by host, key and source (the
// sources in ascending precedence).
struct HostLabelSourceRow {
  Uuid host;
  std::string source;
  std::string key;
  std::string value;
  Timestamp updated_at;
};
StoreResult<std::vector<HostLabelSourceRow>> list_tenant_host_label_rows(Tx& tx,
                                                                         const Uuid& tenant);

// Every agent of the tenant: its host, when it was last seen, whether it
// is approved and whether quarantined.
struct AgentLivenessRow {
  Uuid host;
  std::optional<Timestamp> last_seen_at;
  bool approved = false;
  bool quarantined = false;
};
StoreResult<std::vector<AgentLivenessRow>> list_agent_liveness_rows(Tx& tx, const Uuid& tenant);

}  // namespace td::store
