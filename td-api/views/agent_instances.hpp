#pragma once
// The AgentInstance record of stored agent rows: what a listing loads once
// for all its rows (the view context) and the per-row builder, so that one
// agent reads the same in every answer that shows it; and the lookup of one
// agent for a caller, which every route that addresses an agent shares.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-authz/engine.hpp"
#include "td-core/api/agent_instance.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/host.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

// The settings object named "retention" of a tree; all unset without one.
spec::RetentionSettings find_retention_settings(const spec::SpecTree& tree);

// How long a silent agent is kept, counted from when it was last seen or
// from the controller shard's resume time, whichever is later.
struct SilentWindow {
  std::optional<core::Timestamp> resumed_at;
  std::chrono::microseconds after{0};
};

// The window of the tenant's newest spec (its `silentAgents` retention),
// none when it sets none. A duration beyond the time range is 500.
td::Result<std::optional<SilentWindow>, ApiError> load_silent_window(store::Tx& tx,
                                                                     const core::Uuid& tenant);

struct AgentRolloutEntry {
  std::optional<core::Uuid> rollout_id;  // the rollout that decides its revision
  std::optional<core::Health> baseline_health;
};

// What every row of one answer shares; lookups are by host id or agent id.
struct AgentViewContext {
  std::unordered_map<core::Uuid, std::string> hosts;  // host id to name
  std::unordered_map<core::Uuid, core::HostAvailability> availabilities;
  std::unordered_map<core::Uuid, core::Uuid> pins;  // agent id to its deciding pin
  std::unordered_map<core::Uuid, AgentRolloutEntry> rollouts;
  std::unordered_map<core::Uuid, std::int64_t> holds;  // open suite cases and sessions
  std::optional<SilentWindow> retention;
  core::Timestamp now{};
};

// The test API level this server's runners must implement.
inline constexpr std::uint32_t REQUIRED_RUNNER_TEST_API = 1;

// The record of one row. Leaves `labels`, `render_error` and
// `render_diagnostics` to the caller. Never fails: facts of an unexpected
// shape count as absent.
api::AgentInstance build_agent_instance_record(const store::AgentInstance& row,
                                               const AgentViewContext& context);

// The agent's host as the policies see it: its id, owner team and labels
// (the text members of its label object). Every check on an agent, read or
// any other action, presents it so.
authz::AuthzResource agent_host_resource(const store::AgentPageRow& row);

// The tenant's agent with the id of the path segment when the caller may
// read its host (host.read). An id that is no UUID (no statement runs), an
// agent of no tenant of the caller's and a denied read all answer the same
// 404 "not_found" "agent not found"; the policies failing answer 500
// "authz.evaluation_failed"; database errors are mapped.
td::Result<store::AgentPageRow, ApiError> load_agent_instance_for_caller(const auth::TenantAuth& auth,
                                                                        store::Tx& tx,
                                                                        std::string_view id_text);

}  // namespace td::api::views
