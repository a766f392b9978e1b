/*
 * Builds the JSON answer for one suite run from reads made in a single tenant transaction.
 * load_suite_run_view fetches the run and its cases first, because the runner names, the
 * comparison and the waiting reasons are all derived from those records. The JSON is put together
 * only after the transaction has ended, from the copied records alone. Store errors pass outward
 * unchanged and become an ApiError in that outermost function. Waiting reasons are worked out in
 * memory by testing obstacles in a fixed order: hooks, then the run's own parallel limit, then the
 * runners.
 */
#include "td-api/mgmt/suite_runs/view.hpp"

#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/time.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-store/runners.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;
using store::SuiteCasePhase;
using store::SuiteCaseState;

namespace {

// A case in one of these states takes up a place under the run's `max_parallel`. One being
// cancelled still counts, so its place is not reported as free too early.
bool held(const store::SuiteRunCaseRecord& c) {
  return c.state == SuiteCaseState::dispatched || c.state == SuiteCaseState::running ||
         c.state == SuiteCaseState::cancelling;
}

}  // namespace

store::StoreResult<std::map<Uuid, std::string>> load_runner_names(
    store::Tx& tx, const Uuid& tenant, const std::vector<store::SuiteRunCaseRecord>& cases) {
  // The set collapses repeated runners: five cases claimed by two runners cost two lookups. Cases
  // no runner has claimed add nothing.
  std::set<Uuid> ids;
  for (const auto& c : cases)
    if (c.agent_instance_id) ids.insert(*c.agent_instance_id);
  std::map<Uuid, std::string> names;
  for (const auto& id : ids) {
    auto name = store::select_runner_host_name(tx, tenant, id);
    if (!name) return std::unexpected(std::move(name.error()));
    // A runner without a stored name gets no entry, so users of the map must cope with a missing
    // id.
    if (*name) names.emplace(id, std::move(**name));
  }
  return names;
}

store::StoreResult<std::optional<SuiteRunComparison>> load_comparison(
    store::Tx& tx, const Uuid& tenant, const store::SuiteRunRecord& run,
    const std::vector<store::SuiteRunCaseRecord>& cases) {
  using Out = std::optional<SuiteRunComparison>;
  // The earlier run is looked up by Suite name, so a run without one ends here before any
  // statement is sent.
  if (!run.suite_name) return Out{};
  auto previous = store::select_previous_suite_run(tx, tenant, *run.suite_name, run.environment,
                                                   run.created_at, run.id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (!*previous) return Out{};
  auto rows = store::list_suite_run_cases(tx, tenant, (*previous)->id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Out(compare_suite_runs((*previous)->id, *rows, cases));
}

// Gathers the runner facts once for the whole run, then gives each queued case the first reason
// that applies and each dispatched case a claimed text. Cases in other states get no entry. The
// three reads cover the union of the eligible runners, so the number of statements does not grow
// with the number of cases.
store::StoreResult<std::map<Uuid, store::SuiteRunCaseWaiting>> explain_waiting_cases(
    store::Tx& tx, const Uuid& tenant, const store::SuiteRunRecord& run,
    const std::vector<store::SuiteRunCaseRecord>& cases) {
  std::map<Uuid, store::SuiteRunCaseWaiting> out;
  std::set<Uuid> runner_ids;
  bool any = false;
  for (const auto& c : cases) {
    // Dispatched cases add their eligible runners too, since the claimed texts at the end take
    // host names from the same rows.
    if (c.state != SuiteCaseState::queued && c.state != SuiteCaseState::dispatched) continue;
    any = true;
    runner_ids.insert(c.eligible.begin(), c.eligible.end());
  }
  if (!any) return out;
  const std::vector<Uuid> ids(runner_ids.begin(), runner_ids.end());
  auto rows = store::select_wait_runners(tx, tenant, ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto holding = store::select_runner_held_cases(tx, tenant, ids);
  if (!holding) return std::unexpected(std::move(holding.error()));
  auto sessions = store::select_runner_open_sessions(tx, tenant, ids);
  if (!sessions) return std::unexpected(std::move(sessions.error()));

  store::RunnerWaitInputs base;
  base.run_id = run.id;
  base.test_api = views::REQUIRED_RUNNER_TEST_API;
  base.now = core::now();
  for (auto& r : *rows) base.runners.emplace(r.agent.id, std::move(r));
  for (const auto& h : *holding)
    base.busy_cases[h.agent_instance_id].push_back(store::HeldCase{h.test_name, h.run_id, h.desktop});
  for (const auto& s : *sessions) {
    // The first session listed for a runner names the desktop's holder; later ones for that runner
    // are skipped.
    if (base.desktop_holders.contains(s.agent_instance_id)) continue;
    base.desktop_holders.emplace(s.agent_instance_id,
                                 s.kind == "try" ? fmt::format("a trial run of {}", s.app)
                                                 : fmt::format("an exploration session of {}", s.app));
  }

  std::size_t open = 0, held_count = 0;
  const store::SuiteRunCaseRecord* first_held = nullptr;
  const store::SuiteRunCaseRecord* blocking_setup = nullptr;
  for (const auto& c : cases) {
    // `open` counts unfinished setup hooks and ordinary cases. Teardown hooks are left out,
    // otherwise they would wait for each other and for themselves.
    if (c.phase != SuiteCasePhase::teardown && c.state != SuiteCaseState::finished) ++open;
    if (held(c)) {
      ++held_count;
      if (first_held == nullptr) first_held = &c;
    }
    // Finds the first setup hook that has not passed. A finished hook with any other result still
    // blocks, while a superseded try is ignored so that only the try that replaced it matters.
    if (c.phase == SuiteCasePhase::setup && !c.superseded && blocking_setup == nullptr &&
        !(c.state == SuiteCaseState::finished && c.result == store::SuiteResult::passed))
      blocking_setup = &c;
  }

  std::vector<const store::SuiteRunCaseRecord*> to_explain;
  for (const auto& c : cases) {
    if (c.state != SuiteCaseState::queued) continue;
    // Hook reasons come before limits and runners, because a free runner would not help such a
    // case. Queued setup hooks, and teardown hooks once `open` is 0, fall through to the checks
    // below.
    if (c.phase == SuiteCasePhase::case_ && blocking_setup != nullptr) {
      out[c.id] = {"hook",
                   fmt::format("waiting for the setup hook {}",
                               store::suite_case_label(*blocking_setup)),
                   {},
                   0};
    } else if (c.phase == SuiteCasePhase::teardown && open > 0) {
      out[c.id] = {"hook", "waiting for the other cases of the run to end (teardown hook)", {}, 0};
    } else {
      to_explain.push_back(&c);
    }
  }
  const bool serial = run.max_parallel && *run.max_parallel == 1;
  // The position after this sort decides which cases fit into the remaining room. A serial run
  // goes strictly by `seq`; otherwise the time of queueing comes first. The id breaks ties, so
  // equal keys still give a stable answer.
  std::sort(to_explain.begin(), to_explain.end(), [&](const auto* a, const auto* b) {
    if (serial) return std::tie(a->seq, a->id) < std::tie(b->seq, b->id);
    return std::tie(a->queued_at, a->seq, a->id) < std::tie(b->queued_at, b->seq, b->id);
  });
  // With `max_parallel` 4 and 3 cases held, room is 1: the first queued case gets a runner reason
  // and the rest get the limit. The clamp keeps room at 0 when more cases are held than the limit
  // allows. The 0 for a run without a limit is never used, since the branch below tests
  // `max_parallel` first.
  const std::int64_t room =
      run.max_parallel
          ? std::max<std::int64_t>(0, *run.max_parallel - static_cast<std::int64_t>(held_count))
          : 0;
  for (std::size_t i = 0; i < to_explain.size(); ++i) {
    const auto& c = *to_explain[i];
    // In a serial run only the first queued case, and only while nothing is held, is checked
    // against runners. All others name the case ahead of them: the held one if there is one, else
    // the head of the queue.
    if (serial && (i > 0 || held_count > 0)) {
      const bool running = held_count > 0;
      out[c.id] = {"serial",
                   fmt::format("waiting for {} ({} of this serial run)",
                               store::suite_case_label(running ? *first_held : *to_explain[0]),
                               running ? "the case running now" : "the next case"),
                   {},
                   0};
    } else if (run.max_parallel && !serial && static_cast<std::int64_t>(i) >= room) {
      out[c.id] = {"max_parallel",
                   room > 0 ? fmt::format("waiting for room in the run: max_parallel {}, {} cases "
                                          "claimed and earlier cases queued first",
                                          *run.max_parallel, held_count)
                            : fmt::format("waiting for room in the run: max_parallel {}, {} cases "
                                          "claimed",
                                          *run.max_parallel, held_count),
                   {},
                   0};
    } else {
      // Each case works on its own copy, so `base` stays whole for the next case and for the host
      // name lookup below.
      store::RunnerWaitInputs inputs = base;
      inputs.suite_case = {c.eligible, c.desktop, c.desktop_trust};
      out[c.id] = store::explain_suite_case_runner_wait(inputs);
    }
  }
  for (const auto& c : cases) {
    if (c.state != SuiteCaseState::dispatched) continue;
    std::string runner;
    if (c.agent_instance_id)
      if (auto found = base.runners.find(*c.agent_instance_id); found != base.runners.end())
        runner = found->second.host_name;
    out[c.id] = {"claimed",
                 c.runner_note ? fmt::format("claimed by {}: {}", runner, *c.runner_note)
                               : fmt::format("claimed by {}, not started yet", runner),
                 {},
                 0};
  }
  return out;
}

td::Result<json::object, ApiError> load_suite_run_view(state::AppState& state, const Uuid& tenant,
                                                       const Uuid& run_id) {
  struct Read {
    store::SuiteRunRecord run;
    std::vector<store::SuiteRunCaseRecord> cases;
    std::map<Uuid, std::string> names;
    views::ActorMap actors;
    std::optional<SuiteRunComparison> comparison;
    std::map<Uuid, store::SuiteRunCaseWaiting> waiting;
  };
  // The transaction's callback can only fail with a store error, so an ApiError from the actor
  // lookup is carried out through this variable.
  std::optional<ApiError> refusal;
  auto read = store::transact(
      state.db, store::TxScope::tenant(tenant),
      [&](store::Tx& tx) -> store::StoreResult<std::optional<Read>> {
        auto run = store::select_suite_run(tx, tenant, run_id);
        if (!run) return std::unexpected(std::move(run.error()));
        if (!*run) return std::optional<Read>{};
        Read r;
        r.run = std::move(**run);
        auto cases = store::list_suite_run_cases(tx, tenant, run_id);
        if (!cases) return std::unexpected(std::move(cases.error()));
        r.cases = std::move(*cases);
        auto names = load_runner_names(tx, tenant, r.cases);
        if (!names) return std::unexpected(std::move(names.error()));
        r.names = std::move(*names);
        auto actors = views::load_actor_map(tx, r.run.requested_by);
        if (!actors) {
          refusal = std::move(actors.error());
          // Returns the same empty value as a missing run, which is why `refusal` has to be tested
          // before the not-found answer below.
          return std::optional<Read>{};
        }
        r.actors = std::move(*actors);
        auto comparison = load_comparison(tx, tenant, r.run, r.cases);
        if (!comparison) return std::unexpected(std::move(comparison.error()));
        r.comparison = std::move(*comparison);
        auto waiting = explain_waiting_cases(tx, tenant, r.run, r.cases);
        if (!waiting) return std::unexpected(std::move(waiting.error()));
        r.waiting = std::move(*waiting);
        return std::optional<Read>(std::move(r));
      });
  if (!read) return std::unexpected(convert_db_error_to_api_error(read.error()));
  if (refusal) return std::unexpected(std::move(*refusal));
  if (!*read) return std::unexpected(make_not_found_error("suite run"));
  const Read& r = **read;

  const auto groups = group_case_tries(r.cases);
  // The summary gets the number of groups, not of rows, so a case that was tried three times
  // counts once.
  json::object out = summary_json(r.run, groups.size(), r.actors);
  json::array cases;
  for (const auto& g : groups) {
    // Waiting reasons are keyed by the id of a single try, and a group shows the one of its last
    // try. No entry means a null pointer for case_json.
    auto w = r.waiting.find(g.last->id);
    cases.push_back(case_json(g, r.names, w == r.waiting.end() ? nullptr : &w->second));
  }
  out["cases"] = std::move(cases);
  json::array excluded;
  // If the stored list cannot be read, the view still succeeds and `excluded` is an empty array.
  if (auto list = read_excluded(r.run.excluded))
    for (const auto& [test, reason] : *list) {
      json::object e;
      e["test"] = test;
      e["reason"] = reason;
      excluded.push_back(std::move(e));
    }
  out["excluded"] = std::move(excluded);
  out["compared_with"] = comparison_json(r.comparison);
  return out;
}

}  // namespace td::api::mgmt::suite_runs
