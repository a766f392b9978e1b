/*
 * Records a runner's check-in and answers it from the agent row that authentication read. A plan
 * is first worked out from the report and that row without touching the database. The agent is
 * then marked as seen, and a report that repeats the stored values ends there. Otherwise one
 * tenant transaction writes version, health, applied artifact, browser label, facts and source
 * zone, and notifies the reconciler when a change calls for it. The answer does not reflect what
 * the same check-in has just written.
 */
#include "td-api/agent/taldrin_agent/checkin.hpp"

#include "td-api/agent/body.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/runner_cases.hpp"
#include "td-store/runners.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Null stands both for facts that are not an object and for a missing key. The pointer leads into
// `facts` and is valid only as long as that value is neither changed nor destroyed.
const json::value* member(const json::value& facts, std::string_view key) {
  const auto* object = facts.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Only the JSON boolean true counts; the number 1 or the text "true" does not.
bool is_true(const json::value* value) { return value != nullptr && value->is_bool() && value->get_bool(); }

core::Health as_health(TaldrinAgentHealth health) {
  switch (health) {
    case TaldrinAgentHealth::healthy:
      return core::Health::healthy;
    case TaldrinAgentHealth::degraded:
      return core::Health::degraded;
    case TaldrinAgentHealth::failed:
      return core::Health::failed;
  }
  // Reached only by a value outside the enumerators, which then reads as the worst state.
  return core::Health::failed;
}

// A stored text that matches none of the three candidates reads the same as no browser at all, so
// a report that names a product then plans a label change.
std::optional<BrowserProduct> stored_product(const json::value& facts) {
  const auto* browser = member(facts, "browser");
  const auto* product = browser && browser->is_object() ? browser->get_object().if_contains("product")
                                                        : nullptr;
  if (product == nullptr || !product->is_string()) return std::nullopt;
  for (auto candidate : {BrowserProduct::chromium, BrowserProduct::chrome, BrowserProduct::edge})
    if (product->get_string() == core::enum_text(candidate)) return candidate;
  return std::nullopt;
}

// The holder's case as the stored desktop names it, with its suite run.
std::optional<std::string> stored_holder_run(const json::value& facts, const core::Uuid& case_id) {
  const auto* desktop = member(facts, "desktop");
  if (desktop == nullptr || !desktop->is_object()) return std::nullopt;
  const auto* holder = desktop->get_object().if_contains("holder");
  if (holder == nullptr || !holder->is_object()) return std::nullopt;
  const auto* stored_case = holder->get_object().if_contains("case");
  const auto* run = holder->get_object().if_contains("suite_run");
  if (stored_case == nullptr || run == nullptr || !stored_case->is_string() || !run->is_string())
    return std::nullopt;
  // The stored run is reused only for the same case. When the desktop has passed to another case,
  // the old run would be the wrong one.
  if (stored_case->get_string() != case_id.to_string()) return std::nullopt;
  return std::string(run->get_string());
}

// Edits the planned facts in place and does nothing when they carry no desktop or no holder, so
// callers need not check first.
void set_holder_run(json::object& members, const std::string& run) {
  auto* desktop = members.if_contains("desktop");
  if (desktop == nullptr || !desktop->is_object()) return;
  auto* holder = desktop->get_object().if_contains("holder");
  if (holder == nullptr || !holder->is_object()) return;
  holder->get_object()["suite_run"] = run;
}

// What one check-in is going to write, settled before any transaction opens. An empty `product`
// together with `label_changes` means that the browser label is removed.
struct Plan {
  json::object members;
  bool admin = false;      // asks for the administrator mark
  bool untrusted = false;  // asks for the untrusted mark
  std::optional<core::Uuid> holder_case;  // still to be looked up
  std::optional<core::Bytes> applied;     // 32 bytes
  std::optional<BrowserProduct> product;
  bool label_changes = false;
};

Plan plan_checkin(const store::AgentInstance& agent, const CheckinRequest& report) {
  Plan plan;
  plan.members = checkin_fact_members(report);
  // Asked for only while the stored mark is missing. Either this report or the facts already
  // stored may give the reason, so a mark that was not set earlier can still be made up for.
  plan.admin = !is_true(member(agent.facts, "admin_desktop")) &&
               ((report.desktop && report.desktop->admin) ||
                store::agent_reports_admin_desktop(agent.facts));
  plan.untrusted =
      report.explore && report.explore->desktop && !facts_mark_untrusted_desktop(agent.facts);
  if (report.desktop && report.desktop->holder && report.desktop->holder->case_id) {
    const auto& case_id = *report.desktop->holder->case_id;
    // The stored facts are tried first, so a case that holds the desktop over many check-ins needs
    // no lookup. Only a holder they do not name, or name without a run, is left for the
    // transaction.
    if (auto run = stored_holder_run(agent.facts, case_id))
      set_holder_run(plan.members, *run);
    else
      plan.holder_case = case_id;
  }
  // A value that is not hex or has the wrong length is ignored and does not fail the check-in. 64
  // hex digits give 32 bytes and are kept; 62 give 31 and are dropped.
  if (report.applied_artifact)
    if (auto bytes = core::hex_decode(*report.applied_artifact); bytes && bytes->size() == 32)
      plan.applied = std::move(*bytes);
  if (report.browser) plan.product = report.browser->product;
  // Two empty values are equal, so a runner without a browser plans nothing. A browser that
  // appears, disappears or turns from chrome to edge is a change.
  plan.label_changes = plan.product != stored_product(agent.facts);
  return plan;
}

bool facts_unchanged(const store::AgentInstance& agent, const Plan& plan) {
  // A holder still to be looked up counts as a change, because its run is not yet among the
  // members and comparing them would prove nothing.
  if (plan.admin || plan.untrusted || plan.holder_case) return false;
  for (const auto& [key, value] : plan.members) {
    const auto* stored = member(agent.facts, key);
    // A key missing from the row differs from a reported null. A row without "load" is therefore
    // written once, even when the runner reports no load.
    if (stored == nullptr || *stored != value) return false;
  }
  return true;
}

td::Result<void, ApiError> record_checkin(state::AppState& state, const store::AgentInstance& agent,
                                          const CheckinRequest& report, Plan plan,
                                          const std::optional<IpAddress>& source) {
  const auto address = as_inet(source);
  const core::Health health = as_health(report.health);
  // A report that repeats what the row holds writes nothing.
  const bool quiet = !agent_version_differs(agent, report.version) && health == agent.health &&
                     report.message == agent.health_message &&
                     !(plan.applied && applied_artifact_differs(agent, *plan.applied)) &&
                     !plan.label_changes && facts_unchanged(agent, plan) &&
                     !agent_source_differs(agent, address);
  // Done before the early return, so a runner that repeats itself is still seen as alive although
  // its row is not written.
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  if (quiet) return {};

  auto db = [](const store::StoreError& e) { return std::unexpected(convert_db_error_to_api_error(e)); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return db(tx.error());
  // Collects whether version, browser label, marks or source zone changed. New health or a new
  // applied artifact alone does not notify the reconciler.
  bool reconcile = false;
  auto version = record_agent_version(*tx, agent, report.version);
  if (!version) return std::unexpected(std::move(version.error()));
  reconcile = *version;
  if (auto healthy = set_agent_health(*tx, agent, health, report.message); !healthy)
    return std::unexpected(std::move(healthy.error()));
  if (plan.applied)
    if (auto applied = record_applied_artifact(*tx, agent, *plan.applied); !applied)
      return std::unexpected(std::move(applied.error()));
  if (plan.label_changes) {
    store::LabelMap set;
    std::vector<std::string> remove;
    if (plan.product)
      set.emplace("browser", std::string(core::enum_text(*plan.product)));
    else
      remove.emplace_back("browser");
    auto changed = store::patch_host_labels(*tx, agent.tenant_id, agent.host_id, "agent", set, remove);
    if (!changed) return db(changed.error());
    reconcile = reconcile || *changed;
  }
  // If the case is not found, the holder is stored without a run. The next check-in with the same
  // holder then plans the lookup again and is not treated as a repeat.
  if (plan.holder_case) {
    auto found = store::select_suite_run_case(*tx, agent.tenant_id, *plan.holder_case);
    if (!found) return db(found.error());
    if (*found) set_holder_run(plan.members, (*found)->run_id.to_string());
  }
  store::RunnerFactsMerge merge;
  merge.members = std::move(plan.members);
  merge.admin_desktop = plan.admin;
  merge.untrusted_desktop = plan.untrusted;
  merge.since = core::format_rfc3339_micros(core::now());
  auto merged = store::merge_runner_checkin_facts(*tx, agent.tenant_id, agent.id, merge);
  if (!merged) return db(merged.error());
  // What counts is the marks the merge reports as set, not the ones the plan asked for.
  reconcile = reconcile || merged->admin_marked || merged->untrusted_marked;
  auto zone = record_agent_source_zone(*tx, agent, address);
  if (!zone) return std::unexpected(std::move(zone.error()));
  reconcile = reconcile || *zone;
  // Sent at most once however many changes asked for it, and on the same transaction as the
  // changes it is about.
  if (reconcile)
    if (auto notified = store::notify_reconcile(*tx, agent.tenant_id); !notified)
      return db(notified.error());
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  return {};
}

// The plan is made inside the blocking call as well. References to the agent and the report hold
// because the awaiting frames stay suspended until it returns.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> record_checkin_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const CheckinRequest& report, std::optional<IpAddress> source) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return record_checkin(*state, agent, report, plan_checkin(agent, report), source);
  });
}

}  // namespace

// Each key is written on every call, with null for a part the report leaves out. A merge thus
// replaces the old value: a runner that stops reporting a browser does not keep its last one. The
// comparison with the stored facts relies on this fixed set of keys too.
json::object checkin_fact_members(const CheckinRequest& report) {
  json::object m;
  auto or_null = [](const auto& value) -> json::value {
    if (!value) return nullptr;
    return core::to_json_value(*value);
  };
  m["browser"] = or_null(report.browser);
  json::value desktop = or_null(report.desktop);
  if (auto* d = desktop.if_object()) {
    // The server alone says which suite run holds the desktop.
    if (auto* holder = d->if_contains("holder"); holder && holder->is_object())
      core::remove_member(holder->get_object(), "suite_run");
  }
  m["desktop"] = std::move(desktop);
  m["results_dropped"] = report.results_dropped;
  m["explore"] = or_null(report.explore);
  m["usage"] = or_null(report.usage);
  m["test_api"] = report.test_api;
  m["load"] = or_null(report.load);
  m["live"] = report.live ? json::value(*report.live) : json::value();
  return m;
}

bool facts_mark_untrusted_desktop(const json::value& facts) {
  return is_true(member(facts, "untrusted_desktop"));
}

TaldrinAgentCheckinResponse build_checkin_response(const store::AgentInstance& agent) {
  TaldrinAgentCheckinResponse answer;
  if (runner_approved_and_active(agent) && !runner_is_paired(agent.facts) && agent.desired_artifact)
    answer.desired_artifact = core::hex_encode(*agent.desired_artifact);
  if (agent.drained_at) {
    TaldrinAgentDrained drained;
    drained.since = agent.drained_at;
    drained.reason = agent.drain_reason;
    answer.drained = std::move(drained);
  }
  return answer;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_checkin_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<CheckinRequest>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is parsed before authentication, so a malformed report gets its parse error whoever
    // sent it.
    auto body = parse_agent_json_body<CheckinRequest>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    const auto source = request_source_address(*state, request);
    auto recorded = co_await record_checkin_async(state, *agent, *body, source);
    if (!recorded) co_return server::api_error_response(recorded.error(), request);
    co_return http::json_response(200, core::to_json(build_checkin_response(*agent)));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
