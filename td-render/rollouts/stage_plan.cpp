/*
 * Turns a rollout policy into the rows and JSON a rollout stores, and reads that JSON back.
 * Selection picks a policy from the spec tree and builds its stage rows; their gates carry
 * "windows" and "approval", the members the gate readers look up later. Guardrails are written
 * under the same keys their reader accepts, so writers and readers must change together. An absent
 * gate or member asks for nothing, whereas malformed windows or guardrails are errors. The
 * remaining helpers build audit events and gather the agents already assigned.
 */
#include "td-render/rollouts/stage_plan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/duration.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"

namespace td::render {
namespace {

// The guardrail keys, in the order of the array form.
constexpr std::string_view kGuardrailKeys[3] = {"minInSyncRatio", "maxHealthRegression",
                                                "maxNotReporting"};

// The cast drops the fraction: "1.5s" gives 1 and "500ms" gives 0, the same as no bake time at
// all.
std::int64_t bake_seconds(const std::optional<std::string>& bake_time) {
  if (!bake_time) return 0;
  auto parsed = core::parse_duration(*bake_time);
  if (!parsed) return 0;
  return static_cast<std::int64_t>(parsed->seconds);
}

// These member names are the ones read_window_fields must find again, so renaming one here would
// make stored gates unreadable.
boost::json::value window_json(const spec::Window& window) {
  boost::json::array days;
  for (const auto& day : window.days) days.emplace_back(day);
  return boost::json::object{{"days", std::move(days)},
                             {"from", window.from},
                             {"to", window.to},
                             {"timeZone", window.time_zone}};
}

// An unset threshold is left out instead of written as null; the reader treats both alike.
boost::json::object guardrails_json(const spec::Guardrails& g) {
  boost::json::object out;
  if (g.min_in_sync_ratio) out["minInSyncRatio"] = *g.min_in_sync_ratio;
  if (g.max_health_regression) out["maxHealthRegression"] = *g.max_health_regression;
  if (g.max_not_reporting) out["maxNotReporting"] = *g.max_not_reporting;
  return out;
}

// The policy's name comes from the object's metadata, not from its path in the tree.
RolloutPolicyChoice choice_of(const spec::SpecObjectFile& file, const spec::RolloutPolicy& policy) {
  return {.policy_name = file.object.metadata.name,
          .guardrails = guardrails_json(policy.guardrails),
          .stages = build_rollout_stage_rows(policy.stages)};
}

// The gate is an empty object, without the "windows" and "approval" members that policy stages
// get; the gate readers take that as no windows and no approval.
RolloutPolicyChoice builtin_choice() {
  RolloutPolicyChoice choice;
  choice.stages.push_back({.name = "all",
                           .selector = boost::json::object{},
                           .bake_time_secs = 0,
                           .gate = boost::json::object{}});
  return choice;
}

// Keeps only the detail text of the record reader's error, which lets callers put their own
// position in front of it.
template <class T>
Result<T> read_as(const boost::json::value& value) {
  auto read = core::from_json<T>(value);
  if (!read) return fail(read.error().detail());
  return std::move(*read);
}

// A threshold: any JSON number as a double; null leaves it unset.
Result<std::optional<double>> read_threshold(std::string_view key, const boost::json::value& v) {
  // Null succeeds with an empty optional, which differs from the failure below. Boost.JSON holds
  // doubles, signed and unsigned integers as separate kinds, so each needs its own test; a 1
  // becomes 1.0, while "0.9" as a string is refused.
  if (v.is_null()) return std::optional<double>{};
  if (v.is_double()) return std::optional<double>{v.get_double()};
  if (v.is_int64()) return std::optional<double>{static_cast<double>(v.get_int64())};
  if (v.is_uint64()) return std::optional<double>{static_cast<double>(v.get_uint64())};
  return fail(
      fmt::format("{}: expected a number or null, found {}", key, core::to_json_text(v)));
}

}  // namespace

std::vector<store::StageCreate> build_rollout_stage_rows(std::span<const spec::Stage> stages) {
  std::vector<store::StageCreate> rows;
  rows.reserve(stages.size());
  for (const auto& stage : stages) {
    // The array is stored even when it stays empty, so a plain stage gets
    // {"windows":[],"approval":false}.
    boost::json::array windows;
    for (const auto& window : stage.windows) windows.push_back(window_json(window));
    rows.push_back({.name = stage.name,
                    .selector = core::selector_to_json(stage.selector),
                    .bake_time_secs = bake_seconds(stage.bake_time),
                    .gate = boost::json::object{{"windows", std::move(windows)},
                                                {"approval", stage.approval}}});
  }
  return rows;
}

Result<RolloutPolicyChoice> select_rollout_policy(const spec::SpecTree& tree, core::AgentKind kind,
                                                  const std::optional<std::string>& name) {
  if (name) {
    // std::get_if gives null for an object whose spec is of another type, so that case and a
    // missing file end in the same message.
    const auto* file = spec::find_spec_object_body(tree, core::SpecKind::RolloutPolicy, *name);
    const auto* policy =
        file != nullptr ? std::get_if<spec::RolloutPolicy>(&file->object.spec) : nullptr;
    if (policy == nullptr) return fail(fmt::format("RolloutPolicy {} does not exist", *name));
    return choice_of(*file, *policy);
  }
  // objects is ordered by path, so the first match is the one whose path
  // sorts first.
  for (const auto& [path, file] : tree.objects) {
    const auto* policy = std::get_if<spec::RolloutPolicy>(&file->object.spec);
    if (policy == nullptr) continue;
    // A policy that lists no agent kinds never matches here and can be used only by its name.
    if (std::ranges::find(policy->applies_to.agent_kinds, kind) ==
        policy->applies_to.agent_kinds.end())
      continue;
    return choice_of(*file, *policy);
  }
  // Without a name the selection cannot fail: a tree with no fitting policy still gives a usable
  // choice.
  return builtin_choice();
}

Result<spec::Window> read_window_fields(const boost::json::object& window) {
  return read_as<spec::Window>(boost::json::value(window));
}

Result<std::vector<spec::Window>> read_window_list(const boost::json::value& windows) {
  const auto* list = windows.if_array();
  if (list == nullptr) return fail("windows: expected an array");
  std::vector<spec::Window> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto* element = (*list)[i].if_object();
    // The index in the message counts from zero, so a bad second window is reported as windows[1].
    if (element == nullptr) return fail(fmt::format("windows[{}]: expected an object", i));
    auto window = read_window_fields(*element);
    // The first window that does not read ends the loop, and those read before it are dropped with
    // the list.
    if (!window) return fail(fmt::format("windows[{}]: {}", i, window.error().message));
    out.push_back(std::move(*window));
  }
  return out;
}

Result<std::vector<spec::Window>> read_gate_windows(const boost::json::value& gate) {
  const auto* object = gate.if_object();
  // A gate that is not an object, null included, has no windows. A "windows" member that is
  // present but not an array is still an error, raised by read_window_list.
  if (object == nullptr) return std::vector<spec::Window>{};
  const auto* windows = object->if_contains("windows");
  if (windows == nullptr) return std::vector<spec::Window>{};
  return read_window_list(*windows);
}

bool gate_wants_approval(const boost::json::value& gate) {
  const auto* object = gate.if_object();
  if (object == nullptr) return false;
  const auto* approval = object->if_contains("approval");
  // The kind is tested before get_bool, so the string "true" and the number 1 both count as no
  // approval.
  return approval != nullptr && approval->is_bool() && approval->get_bool();
}

Result<spec::Guardrails> read_guardrails_fields(const boost::json::object& guardrails) {
  spec::Guardrails out;
  bool seen[3] = {false, false, false};
  // Entry i here must be the field for kGuardrailKeys[i], because the position found among the
  // keys picks the member to set. Changing the order of one list means changing the other.
  std::optional<double> spec::Guardrails::*members[3] = {&spec::Guardrails::min_in_sync_ratio,
                                                         &spec::Guardrails::max_health_regression,
                                                         &spec::Guardrails::max_not_reporting};
  for (const auto& member : guardrails) {
    const std::string_view key = member.key();
    auto at = std::ranges::find(kGuardrailKeys, key);
    if (at == std::end(kGuardrailKeys)) return fail(fmt::format("unknown field {}", key));
    const auto i = static_cast<std::size_t>(at - std::begin(kGuardrailKeys));
    if (seen[i]) return fail(fmt::format("duplicate field {}", key));
    seen[i] = true;
    auto value = read_threshold(key, member.value());
    // Passed on unchanged, since read_threshold has already put the key in its message.
    if (!value) return std::unexpected(value.error());
    // A null threshold assigns an empty optional, which leaves the field as it was by default.
    out.*members[i] = *value;
  }
  return out;
}

Result<spec::Guardrails> read_guardrails_sequence(const boost::json::array& guardrails) {
  // Shorter arrays are fine and leave the rest unset: [0.9] sets just the first threshold. The
  // limit also keeps the index below within the three keys and values.
  if (guardrails.size() > 3)
    return fail(fmt::format("expected at most 3 elements, found {}", guardrails.size()));
  std::optional<double> values[3];
  for (std::size_t i = 0; i < guardrails.size(); ++i) {
    auto value = read_threshold(kGuardrailKeys[i], guardrails[i]);
    if (!value) return std::unexpected(value.error());
    values[i] = *value;
  }
  // The values are placed by position, so the fields of Guardrails must be declared in the order
  // of kGuardrailKeys.
  return spec::Guardrails{values[0], values[1], values[2]};
}

// Null is accepted for a single threshold but not for the whole value; a rollout without
// guardrails has to store {} or [].
Result<spec::Guardrails> read_guardrails(const boost::json::value& guardrails) {
  if (const auto* object = guardrails.if_object()) return read_guardrails_fields(*object);
  if (const auto* array = guardrails.if_array()) return read_guardrails_sequence(*array);
  return fail(fmt::format("guardrails: expected an object or an array, found {}",
                          core::to_json_text(guardrails)));
}

store::NewAuditEvent system_audit_event(std::string action, std::string object_kind,
                                        const core::Uuid& object_id, boost::json::value details) {
  // Fields not set below keep what the default event gives them, the actor's id among them.
  auto event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = std::move(action);
  event.object_kind = std::move(object_kind);
  event.object_id = object_id.to_string();
  event.details = std::move(details);
  return event;
}

store::NewAuditEvent rollout_audit_event(std::string action, const store::RolloutRecord& rollout,
                                         boost::json::value details) {
  // The object kind is fixed here, so the events built this way differ only in action, rollout and
  // details.
  return system_audit_event(std::move(action), "rollout", rollout.id, std::move(details));
}

std::unordered_set<core::Uuid> collect_assigned_agent_ids(
    std::span<const store::RolloutAssignmentRecord> assignments) {
  // The size given to the constructor is a bucket count to cut down on rehashing, not a number of
  // elements. An agent listed under several stages ends up in the set once.
  std::unordered_set<core::Uuid> ids(assignments.size());
  for (const auto& a : assignments) ids.insert(a.agent_instance_id);
  return ids;
}

}  // namespace td::render
