/*
 * Turns the records stored with a held run into a fresh inventory plan, shows the caller the
 * plan's effect and, once the caller agrees, applies the plan. The label keys are read once and
 * passed to planning, to the effect and to applying, so the three steps work from one list. A
 * failure ends the call at the step that met it: a store error is converted to an API error, a
 * refusal is returned with the caller's own error.
 */
#include "td-api/connections/inventory/held.hpp"

#include <utility>

#include "td-api/connections/inventory/apply.hpp"
#include "td-api/connections/inventory/plan.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/rendering.hpp"
#include "td-api/error_map.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::connections {

namespace {

// What is logged when a held run's records cannot be had; the run's id
// and the reader's message go in fields of the event.
constexpr std::string_view HELD_WITHOUT_PAYLOAD = "held run without payload";

}  // namespace

ApiResult<Effect> apply_held_inventory_run(state::AppState& state, store::Tx& tx,
                                           const core::Uuid& tenant_id,
                                           const store::ConnectionRecord& connection,
                                           const store::ConnectionRunRecord& held,
                                           const RunAcceptance& accept) {
  // Stays null when there is no payload, when the payload is not a JSON object or when it lacks
  // the list; the three cases share one error below.
  const boost::json::value* listed = nullptr;
  if (held.payload)
    if (const auto* payload = held.payload->if_object()) listed = payload->if_contains("records");
  if (listed == nullptr)
    return std::unexpected(
        make_internal_error(HELD_WITHOUT_PAYLOAD, {{"run_id", held.id.to_string()}}));
  auto records = read_input_records(*listed);
  if (!records)
    return std::unexpected(make_internal_error(
        HELD_WITHOUT_PAYLOAD,
        {{"run_id", held.id.to_string()}, {"detail", records.error().detail()}}));

  auto keys = store::list_connection_label_keys(tx, tenant_id, connection.id);
  if (!keys) return std::unexpected(convert_db_error_to_api_error(keys.error()));
  auto plan = plan_inventory_records(tx, tenant_id, connection, *keys, *records);
  if (!plan) return std::unexpected(convert_db_error_to_api_error(plan.error()));
  auto effect = compute_connection_run_effect(tx, render::process_spec_tree_cache(),
                                              run_rendering(state), tenant_id, *keys, *plan);
  if (!effect) return std::unexpected(convert_db_error_to_api_error(effect.error()));
  if (auto accepted = accept(*effect); !accepted)
    return std::unexpected(std::move(accepted.error()));
  // The plan is given up here, so the effect has to be computed before this step.
  if (auto applied = apply_inventory_run(std::move(*plan), tx, connection, *keys, tenant_id);
      !applied)
    return std::unexpected(convert_db_error_to_api_error(applied.error()));
  return std::move(*effect);
}

}  // namespace td::api::connections
