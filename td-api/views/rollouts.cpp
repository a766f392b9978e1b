/*
 * Builds the rollout and pin views from store rows. The loaders fetch all the rows they need
 * first, then the actors for the ids found in them, and only then assemble the views, so that
 * nothing is queried per stage or per pin. The guardrail and current-stage rules are plain
 * functions of their arguments and touch no database.
 */
#include "td-api/views/rollouts.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/duration.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/views_lists.hpp"

namespace td::api::views {

namespace json = boost::json;

namespace {

// Pairs a key of the policy's limits with the key of the stage's observations that it is compared
// with, and gives the direction of the comparison.
struct GuardrailRule {
  std::string_view limit;
  std::string_view observed;
  bool at_least;  // observed >= limit; otherwise observed <= limit
};

// The order here is the order of the guardrails in the answer, whatever the order of the JSON
// members. A limit whose key is not listed here is not shown.
constexpr std::array<GuardrailRule, 3> kGuardrailRules = {{
    {"minInSyncRatio", "inSyncRatio", true},
    {"maxHealthRegression", "healthRegression", false},
    {"maxNotReporting", "notReporting", false},
}};

// Gives none for a null pointer, a value that is not an object, a missing key or a member that is
// not a number, so callers need no checks of their own. Integers are accepted and converted to
// double.
std::optional<double> number_member(const json::value* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  const json::value* member = object->get_object().if_contains(key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->to_number<double>();
}

// Drops fractions of a second: 90.9 becomes 90 and shows as "1m30s".
std::string compact_bake_time(double seconds) {
  // Written as a negated comparison because NaN compares false with everything; `seconds <= 0`
  // would let it through to the cast, which is undefined for NaN and for negative values of -1 or
  // less.
  if (!(seconds > 0)) return core::format_duration_compact(0);  // negative or not a number
  return core::format_duration_compact(static_cast<std::uint64_t>(std::trunc(seconds)));
}

}  // namespace

std::vector<Guardrail> evaluate_guardrails(const json::value& limits,
                                           const std::optional<json::value>& observed) {
  std::vector<Guardrail> out;
  // Stays null when the stage has no observations; number_member then returns none for each rule,
  // and the guardrail shows its threshold alone.
  const json::value* observations = observed ? &*observed : nullptr;
  for (const auto& rule : kGuardrailRules) {
    auto threshold = number_member(&limits, rule.limit);
    if (!threshold) continue;
    Guardrail g{.name = std::string(rule.limit), .threshold = *threshold};
    if (auto value = number_member(observations, rule.observed)) {
      g.value = *value;
      // The limit itself passes in both directions. With minInSyncRatio 0.95 an observed 0.9 fails
      // and 0.95 passes; with maxNotReporting 5 an observed 5 passes and 6 fails.
      g.ok = rule.at_least ? *value >= *threshold : *value <= *threshold;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Returns the stage's own idx, not its position in the vector. The scans rely on the order of
// `stages`, so the caller must pass them in rollout order.
std::optional<std::int32_t> current_stage_of(core::RolloutState state,
                                             const std::vector<store::RolloutStage>& stages) {
  switch (state) {
    case core::RolloutState::halted:
      // Searches from the end, so when stages 0 and 2 are both breached the answer is 2.
      for (auto it = stages.rbegin(); it != stages.rend(); ++it)
        if (it->state == core::StageState::breached) return it->idx;
      return std::nullopt;
    case core::RolloutState::completed:
    case core::RolloutState::aborted: return std::nullopt;
    case core::RolloutState::running:
    case core::RolloutState::paused:
      // Running and pending count alike, so between two stages this gives the next one to start.
      // With stage 0 finished, 1 pending and 2 pending the answer is 1.
      for (const auto& stage : stages)
        if (stage.state == core::StageState::running || stage.state == core::StageState::pending)
          return stage.idx;
      return std::nullopt;
  }
  // Reached for a state that no case above names; without it the function could end without a
  // value.
  return std::nullopt;
}

// Reads stages, applied counts and change-set numbers, then the actors, whose ids come partly from
// the stages, so the stages must be loaded first. Any failed read ends the call with its error.
td::Result<RolloutView, ApiError> load_rollout_progress_view(store::Tx& tx,
                                                             const core::Uuid& tenant_id,
                                                             const store::RolloutRecord& rollout) {
  auto stages = store::list_rollout_stages(tx, tenant_id, rollout.id);
  if (!stages) return std::unexpected(convert_db_error_to_api_error(stages.error()));
  auto applied =
      store::count_rollout_stage_progress(tx, tenant_id, rollout.id, rollout.to_revision_id);
  if (!applied) return std::unexpected(convert_db_error_to_api_error(applied.error()));
  auto change_sets = store::select_change_set_numbers_between(
      tx, tenant_id, rollout.from_revision_id, rollout.to_revision_id);
  if (!change_sets) return std::unexpected(convert_db_error_to_api_error(change_sets.error()));
  // One person may be added several times, for example as creator and as approver of two stages.
  std::vector<core::Uuid> ids;
  if (rollout.created_by) ids.push_back(*rollout.created_by);
  for (const auto& stage : *stages) {
    if (stage.approved_by) ids.push_back(*stage.approved_by);
    if (stage.started_by) ids.push_back(*stage.started_by);
  }
  auto actors = load_actor_map(tx, ids);
  if (!actors) return std::unexpected(std::move(actors.error()));

  RolloutView view{.id = rollout.id,
                   .number = rollout.number,
                   .agent_kind = rollout.agent_kind,
                   .change_sets = std::move(*change_sets),
                   .from_revision = rollout.from_revision_id,
                   .to_revision = rollout.to_revision_id,
                   .policy = rollout.policy_name,
                   .state = rollout.state,
                   .current_stage = current_stage_of(rollout.state, *stages),
                   .halt_reason = rollout.halt_reason,
                   .created_by = resolve_actor(*actors, rollout.created_by),
                   .created_at = rollout.created_at,
                   .finished_at = rollout.finished_at};
  view.stages.reserve(stages->size());
  for (const auto& stage : *stages) {
    // Each stage is measured against the same limits, those of the rollout, but with its own
    // observations. windows starts as an empty array so that a stage without any shows [] and not
    // null.
    RolloutStageView s{.idx = stage.idx,
                       .name = stage.name,
                       .selector = stage.selector,
                       .bake_time = compact_bake_time(stage.bake_time_secs),
                       .state = stage.state,
                       .agents_total = stage.agents_total,
                       .guardrails = evaluate_guardrails(rollout.guardrails, stage.guardrails),
                       .started_at = stage.started_at,
                       .finished_at = stage.finished_at,
                       .windows = json::array(),
                       .waiting = stage.waiting,
                       .approved_by = resolve_actor(*actors, stage.approved_by),
                       .approved_at = stage.approved_at,
                       .started_by = resolve_actor(*actors, stage.started_by),
                       .start_reason = stage.start_reason};
    // A stage with no entry in the counts keeps agents_applied as none, which differs from an
    // entry with 0.
    for (const auto& [idx, count] : *applied) {
      if (idx == stage.idx) {
        s.agents_applied = count;
        break;
      }
    }
    // A gate that is not an object leaves approval false and windows empty. approval is taken only
    // from a JSON boolean, while windows is copied as stored, whatever its type.
    if (const json::object* gate = stage.gate.if_object()) {
      if (const json::value* approval = gate->if_contains("approval");
          approval && approval->is_bool())
        s.approval = approval->get_bool();
      if (const json::value* windows = gate->if_contains("windows")) s.windows = *windows;
    }
    view.stages.push_back(std::move(s));
  }
  return view;
}

td::Result<core::api::ItemList<PinView>, ApiError> list_pin_views(store::Tx& tx,
                                                                  const core::Uuid& tenant_id,
                                                                  core::Timestamp now) {
  auto pins = store::list_pins(tx, tenant_id);
  if (!pins) return std::unexpected(convert_db_error_to_api_error(pins.error()));
  // The counts are matched to the pins by index below, so the pins must not be sorted or filtered
  // after this call.
  auto counts = store::count_pin_agents(tx, tenant_id, *pins);
  if (!counts) return std::unexpected(convert_db_error_to_api_error(counts.error()));
  std::vector<core::Uuid> creators;
  for (const auto& pin : *pins)
    if (pin.created_by) creators.push_back(*pin.created_by);
  auto actors = load_actor_map(tx, creators);
  if (!actors) return std::unexpected(std::move(actors.error()));

  core::api::ItemList<PinView> list;
  list.items.reserve(pins->size());
  for (std::size_t i = 0; i < pins->size(); ++i) {
    // Not const, because the reason, selector and agent kinds are moved out of the row; the row is
    // not read again after its turn.
    auto& pin = (*pins)[i];
    // A pin is active from starts_at inclusive to expires_at exclusive: one running from 10:00 to
    // 11:00 is active at 10:00 and no longer at 11:00. Without an expiry it stays active once
    // started.
    PinView view{.revision = pin.revision_id,
                 .reason = std::move(pin.reason),
                 .starts_at = pin.starts_at,
                 .expires_at = pin.expires_at,
                 .id = pin.id,
                 .agents = (*counts)[i],
                 .active_now = pin.starts_at <= now && (!pin.expires_at || *pin.expires_at > now),
                 .created_by = resolve_actor(*actors, pin.created_by),
                 .created_at = pin.created_at};
    // Fills either the agent or the selector with its kinds. The side left absent is omitted from
    // the JSON, so a client can tell the two sorts of pin apart by the members present.
    if (pin.agent_instance_id) {
      view.agent_id = pin.agent_instance_id;
    } else {
      view.selector = std::move(pin.selector);
      view.agent_kinds = std::move(pin.agent_kinds);
    }
    list.items.push_back(std::move(view));
  }
  return list;
}

}  // namespace td::api::views
