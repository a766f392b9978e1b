#pragma once
// The management API's record of one enrolled agent, as the fleet answers,
// the rollout agent lists and the inventory's host view show it, with its
// sub-records. Members that are always written stand as plain or
// optional-written-as-null fields; those left out when they have no value
// are marked omit_absent (omit_empty for the host labels).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/api/agents.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/host.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// One of the agent's artifacts: the desired, the served or the applied one.
struct ArtifactRef {
  std::optional<std::string> hash;  // lower-case hex
  std::optional<std::int64_t> revision;
  std::optional<core::Timestamp> at;

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
  static constexpr auto describe() {
    return record<ArtifactRef>("ArtifactRef", {}, field("hash", &ArtifactRef::hash),
                               field("revision", &ArtifactRef::revision),
                               field("at", &ArtifactRef::at));
  }
};

// Counts the agent reported; a count it did not report is left out.
struct AgentStatistics {
  std::optional<std::int64_t> errors;
  std::optional<std::int64_t> warnings;
  std::optional<std::int64_t> metrics;

  friend bool operator==(const AgentStatistics&, const AgentStatistics&) = default;
  static constexpr auto describe() {
    return record<AgentStatistics>(
        "AgentStatistics", {.omit_absent = true}, field("errors", &AgentStatistics::errors),
        field("warnings", &AgentStatistics::warnings), field("metrics", &AgentStatistics::metrics));
  }
};

// An Elastic agent's upgrade in progress or failed.
struct AgentUpgrade {
  std::string target_version;
  std::string state;
  std::optional<std::string> error;

  friend bool operator==(const AgentUpgrade&, const AgentUpgrade&) = default;
  static constexpr auto describe() {
    return record<AgentUpgrade>(
        "AgentUpgrade", {}, field("target_version", &AgentUpgrade::target_version),
        field("state", &AgentUpgrade::state), field("error", &AgentUpgrade::error));
  }
};

// The Kubernetes connector a Vector pod was enrolled through.
struct AgentConnector {
  core::Uuid id;
  std::optional<std::string> pod;
  std::optional<std::string> workload;

  friend bool operator==(const AgentConnector&, const AgentConnector&) = default;
  static constexpr auto describe() {
    return record<AgentConnector>("AgentConnector", {}, field("id", &AgentConnector::id),
                                  field("pod", &AgentConnector::pod),
                                  field("workload", &AgentConnector::workload));
  }
};

struct AgentInstance {
  core::Uuid id;
  core::Uuid host_id;
  std::string host_name;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
  core::AgentKind kind = core::AgentKind::telegraf;
  std::string external_id;
  std::optional<std::string> version;
  std::optional<std::string> minimum_supported_version;  // none for kinds without a minimum
  core::Assurance assurance = core::Assurance::low;
  std::optional<std::string> identity_subject;
  std::optional<core::Timestamp> identity_not_after;
  core::Health health = core::Health::pending;
  std::optional<std::string> health_message;
  core::Sync sync = core::Sync::updating;
  std::optional<core::SyncReason> sync_reason;
  ArtifactRef desired;
  ArtifactRef served;
  ArtifactRef applied;
  std::optional<core::Uuid> pin_id;
  std::optional<core::Uuid> rollout_id;
  core::Timestamp enrolled_at;
  std::optional<core::Timestamp> approved_at;
  bool pending_approval = false;
  bool quarantined = false;
  std::optional<std::string> quarantine_reason;
  std::optional<core::Health> baseline_health;  // rollout agent lists only
  std::optional<core::Timestamp> last_seen_at;
  std::optional<core::Timestamp> forget_at;
  std::optional<std::string> last_source_ip;
  AgentStatistics statistics;
  std::optional<std::string> render_error;                          // detail only
  std::optional<std::vector<core::Diagnostic>> render_diagnostics;  // detail only
  std::vector<std::string> flags;
  std::map<std::string, std::string> labels;  // left out when empty
  std::optional<boost::json::object> runner;  // taldrin-agent only
  std::optional<AgentDrainState> drain;
  std::optional<AgentUpgrade> upgrade;
  std::optional<AgentConnector> connector;

  static constexpr auto describe() {
    using R = AgentInstance;
    return record<R>(
        "AgentInstance", {}, field("id", &R::id), field("host_id", &R::host_id),
        field("host_name", &R::host_name), field("host_availability", &R::host_availability),
        field("kind", &R::kind), field("external_id", &R::external_id),
        field("version", &R::version),
        field("minimum_supported_version", &R::minimum_supported_version).omit_absent(),
        field("assurance", &R::assurance), field("identity_subject", &R::identity_subject),
        field("identity_not_after", &R::identity_not_after), field("health", &R::health),
        field("health_message", &R::health_message), field("sync", &R::sync),
        field("sync_reason", &R::sync_reason), field("desired", &R::desired),
        field("served", &R::served), field("applied", &R::applied), field("pin_id", &R::pin_id),
        field("rollout_id", &R::rollout_id), field("enrolled_at", &R::enrolled_at),
        field("approved_at", &R::approved_at), field("pending_approval", &R::pending_approval),
        field("quarantined", &R::quarantined), field("quarantine_reason", &R::quarantine_reason),
        field("baseline_health", &R::baseline_health), field("last_seen_at", &R::last_seen_at),
        field("forget_at", &R::forget_at), field("last_source_ip", &R::last_source_ip),
        field("statistics", &R::statistics), field("render_error", &R::render_error).omit_absent(),
        field("render_diagnostics", &R::render_diagnostics).omit_absent(),
        field("flags", &R::flags), field("labels", &R::labels).omit_empty(),
        field("runner", &R::runner).omit_absent(), field("drain", &R::drain).omit_absent(),
        field("upgrade", &R::upgrade).omit_absent(),
        field("connector", &R::connector).omit_absent());
  }
};

// A page of agents: the count of every matching agent, then the page.
using AgentInstancePage = AgentPage<AgentInstance>;

}  // namespace td::api
