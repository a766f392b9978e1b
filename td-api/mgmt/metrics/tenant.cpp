/*
 * Answers a tenant's scrape by running a series of store queries in one transaction and writing
 * each result as Prometheus text into a single string. Rollouts are loaded first and their stages
 * next, because several families draw on both; the monitor and usage families are added by
 * collect_monitor_metrics on the same transaction and string. The first failure returns an error
 * and drops the text built so far, so a scraper gets a full answer or none. The transaction is
 * committed before the response is made.
 */
#include "td-api/mgmt/metrics/tenant.hpp"

#include <array>
#include <map>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/metrics.hpp"
#include "td-api/mgmt/metrics/monitors.hpp"
#include "td-authz/plan.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/metrics.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::metrics {

namespace {

// Threshold key of a rollout's guardrails, observed key of a stage's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> GUARDRAILS = {{
    {"minInSyncRatio", "inSyncRatio"},
    {"maxHealthRegression", "healthRegression"},
    {"maxNotReporting", "notReporting"},
}};

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

}  // namespace

common::HandlerAnswer collect_tenant_metrics(auth::TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant = auth.tenant_id();
  std::string out;

  // The offset is set before the filter is built, and the same args then go to the query along
  // with the filter text. Of the store calls made in this function, this count alone gets a filter
  // from the caller's access rights.
  core::SqlArgs args;
  args.offset = 1;
  const std::string filter =
      authz::authz_list_filter_sql(auth.access, auth::Action::host_read, "h", args);
  auto agents = store::count_agent_instances_by_state(*tx, tenant, filter, args);
  if (!agents) return std::unexpected(db_error(agents.error()));
  write_metric_header(out, "taldrin_agents", "gauge",
                      "Agent instances by kind, availability, health, sync state and version.");
  for (const auto& r : *agents)
    write_prometheus_sample_line(out, "taldrin_agents",
                                 {{"kind", r.kind},
                                  {"availability", r.availability},
                                  {"health", r.health},
                                  {"sync", r.sync},
                                  {"version", r.version}},
                                 static_cast<double>(r.count));

  auto change_sets = store::count_change_sets_by_state(*tx, tenant);
  if (!change_sets) return std::unexpected(db_error(change_sets.error()));
  write_metric_header(out, "taldrin_change_sets", "gauge", "Change sets by state.");
  for (const auto& r : *change_sets)
    write_prometheus_sample_line(out, "taldrin_change_sets", {{"state", r.state}},
                                 static_cast<double>(r.count));

  auto rollouts = store::list_rollouts_for_summary(*tx, tenant);
  if (!rollouts) return std::unexpected(db_error(rollouts.error()));
  // names[i] and kinds[i] belong to rollout i, and the families below rely on that shared index.
  // Rollout number 12 is labelled `RO-12`.
  std::vector<std::string> names;  // "RO-" and the number
  std::vector<std::string> kinds;
  for (const auto& r : *rollouts) {
    names.push_back("RO-" + std::to_string(r.number));
    kinds.emplace_back(core::enum_text(r.agent_kind));
  }
  // The state is a label and the value is a constant 1. A rollout gets one line, for its current
  // state, so after a change the old series ends instead of falling to 0.
  write_metric_header(out, "taldrin_rollout_state", "gauge",
                      "State of the latest and the active rollouts (1 for the current state).");
  for (std::size_t i = 0; i < rollouts->size(); ++i) {
    const std::string state(core::enum_text((*rollouts)[i].state));
    write_prometheus_sample_line(
        out, "taldrin_rollout_state",
        {{"rollout", names[i]}, {"agent_kind", kinds[i]}, {"state", state}}, 1);
  }
  // (rollout index, stage) in rollout order, then stage order.
  std::vector<std::pair<std::size_t, store::RolloutStage>> stages;
  // One query per rollout. The stages are gathered before any are written because two families use
  // them and the lines of a family must stay together. Each keeps the index of its rollout to find
  // names, kinds and thresholds again.
  for (std::size_t i = 0; i < rollouts->size(); ++i) {
    auto listed = store::list_rollout_stages(*tx, tenant, (*rollouts)[i].id);
    if (!listed) return std::unexpected(db_error(listed.error()));
    for (auto& stage : *listed) stages.emplace_back(i, std::move(stage));
  }
  write_metric_header(out, "taldrin_rollout_stage_state", "gauge",
                      "Stage states of those rollouts (1 for the current state).");
  for (const auto& [i, stage] : stages) {
    const std::string state(core::enum_text(stage.state));
    write_prometheus_sample_line(
        out, "taldrin_rollout_stage_state",
        {{"rollout", names[i]}, {"agent_kind", kinds[i]}, {"stage", stage.name}, {"state", state}},
        1);
  }
  write_metric_header(out, "taldrin_rollout_guardrail_value", "gauge",
                      "Last evaluated guardrail values per stage.");
  // A value is written when the rollout has the threshold key and the stage has a number under the
  // observed key. With `minInSyncRatio` on the rollout and `inSyncRatio` 0.97 on the stage, the
  // line has guardrail `minInSyncRatio` and value 0.97.
  for (const auto& [i, stage] : stages) {
    if (!stage.guardrails) continue;
    for (const auto& [threshold, observed] : GUARDRAILS) {
      if (json_member((*rollouts)[i].guardrails, threshold) == nullptr) continue;
      // A missing or non-numeric observation gives no line, since a 0 would read as a measured
      // value.
      const auto value = json_number(json_member(*stage.guardrails, observed));
      if (!value) continue;
      write_prometheus_sample_line(out, "taldrin_rollout_guardrail_value",
                                   {{"rollout", names[i]},
                                    {"agent_kind", kinds[i]},
                                    {"stage", stage.name},
                                    {"guardrail", threshold}},
                                   *value);
    }
  }
  write_metric_header(out, "taldrin_rollout_guardrail_threshold", "gauge",
                      "Guardrail thresholds of those rollouts.");
  // Uses the same `guardrail` label as the value family, so a query can match the two. There is no
  // `stage` label because thresholds are read from the rollout.
  for (std::size_t i = 0; i < rollouts->size(); ++i)
    for (const auto& [threshold, observed] : GUARDRAILS) {
      const auto value = json_number(json_member((*rollouts)[i].guardrails, threshold));
      if (!value) continue;
      write_prometheus_sample_line(
          out, "taldrin_rollout_guardrail_threshold",
          {{"rollout", names[i]}, {"agent_kind", kinds[i]}, {"guardrail", threshold}}, *value);
    }

  auto deliveries = store::count_secret_deliveries(*tx, tenant);
  if (!deliveries) return std::unexpected(db_error(deliveries.error()));
  write_metric_header(out, "taldrin_secret_deliveries_total", "counter",
                      "Secret deliveries within the retention window.");
  for (const auto& r : *deliveries)
    write_prometheus_sample_line(out, "taldrin_secret_deliveries_total",
                                 {{"secret", r.secret_name},
                                  {"channel", r.channel},
                                  {"assurance", core::enum_text(r.assurance)}},
                                 static_cast<double>(r.count));

  // Appends to the same string, so these families stand between the secret deliveries and the
  // suite runs.
  if (auto monitors = collect_monitor_metrics(*tx, tenant, out); !monitors)
    return std::unexpected(std::move(monitors.error()));

  auto runs = store::count_finished_suite_runs(*tx, tenant);
  if (!runs) return std::unexpected(db_error(runs.error()));
  write_metric_header(out, "taldrin_suite_runs_total", "counter",
                      "Finished suite runs kept, by suite (empty for runs that name their tests), "
                      "environment (empty for none) and result.");
  for (const auto& r : *runs)
    write_prometheus_sample_line(
        out, "taldrin_suite_runs_total",
        {{"suite", r.suite}, {"environment", r.environment}, {"result", r.result}},
        static_cast<double>(r.count));

  auto cases = store::count_open_suite_run_cases(*tx, tenant);
  if (!cases) return std::unexpected(db_error(cases.error()));
  // The transparent comparator lets the string_view states below be looked up without making a
  // std::string.
  std::map<std::string, std::int64_t, std::less<>> open;
  // This is an assignment, not a sum, so it relies on one row per state; with two, the later would
  // win.
  for (const auto& r : *cases) open[r.state] = r.count;
  write_metric_header(out, "taldrin_suite_run_cases", "gauge",
                      "Suite run cases queued, dispatched to a runner, or running now.");
  // These three states are always written, in this order. If the store returns just `queued` with
  // 4, the lines are 4, 0 and 0, so a series does not vanish when its queue empties. Other states
  // in the map are not written.
  for (std::string_view state : {"queued", "dispatched", "running"}) {
    const auto it = open.find(state);
    write_prometheus_sample_line(out, "taldrin_suite_run_cases", {{"state", state}},
                                 it != open.end() ? static_cast<double>(it->second) : 0);
  }

  // A failed commit turns the finished text into an error answer.
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return http::text_response(200, std::move(out), TENANT_METRICS_CONTENT_TYPE);
}

}  // namespace td::api::mgmt::metrics
