#pragma once
// The parts of a rollout that its creation, its actions and the rollout
// step share: the stored form of a policy's stages, the choice of policy
// for an agent kind, and the readers of the gate and guardrail columns.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/policy.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/audit.hpp"
#include "td-store/rollouts.hpp"

namespace td::render {

// One stored stage per policy stage, in the policy's order. A bakeTime that
// does not read counts as no bake time rather than failing the rollout.
std::vector<store::StageCreate> build_rollout_stage_rows(std::span<const spec::Stage> stages);

// What a rollout stores of its policy. No name means the built-in policy.
struct RolloutPolicyChoice {
  std::optional<std::string> policy_name;
  boost::json::object guardrails;
  std::vector<store::StageCreate> stages;
};

// A named policy is taken whatever its appliesTo ("RolloutPolicy {name}
// does not exist" when the tree lacks it); without a name, the first
// policy in path order whose appliesTo lists the kind, else one stage
// "all" over every agent with no gate and no guardrails.
Result<RolloutPolicyChoice> select_rollout_policy(const spec::SpecTree& tree, core::AgentKind kind,
                                                  const std::optional<std::string>& name);

// The "windows" of a stored gate; all or nothing. A gate without the
// member has no windows.
Result<std::vector<spec::Window>> read_window_list(const boost::json::value& windows);
Result<spec::Window> read_window_fields(const boost::json::object& window);
// The windows of a stored gate (an empty list when it has none).
Result<std::vector<spec::Window>> read_gate_windows(const boost::json::value& gate);
// Only the JSON value true asks for an approval.
bool gate_wants_approval(const boost::json::value& gate);

// A rollout's guardrails: an object of the three thresholds (null is
// unset) or an array of them in order.
Result<spec::Guardrails> read_guardrails_fields(const boost::json::object& guardrails);
Result<spec::Guardrails> read_guardrails_sequence(const boost::json::array& guardrails);
Result<spec::Guardrails> read_guardrails(const boost::json::value& guardrails);

// An event the system itself records: actor kind "system", no actor.
store::NewAuditEvent system_audit_event(std::string action, std::string object_kind,
                                        const core::Uuid& object_id, boost::json::value details);
// The same about a rollout ("rollout.complete", "rollout.halt", ...).
store::NewAuditEvent rollout_audit_event(std::string action, const store::RolloutRecord& rollout,
                                         boost::json::value details);

// The agents a rollout has taken, whatever their stage.
std::unordered_set<core::Uuid> collect_assigned_agent_ids(
    std::span<const store::RolloutAssignmentRecord> assignments);

}  // namespace td::render
