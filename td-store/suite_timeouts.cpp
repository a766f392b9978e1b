/*
 * Works out why cases of a suite run have not started, and ends queued cases with that reason as
 * their error message. The explaining half loads runner state once, then tests each queued case in
 * a fixed order: setup and teardown hooks, the run's own parallel limit, and last the runners. The
 * expiring half locks those given cases that are still queued, asks the explaining half for each
 * run's reasons, and finishes them in one update. Both work inside the caller's transaction, and
 * the first failed query ends the call with its error.
 */
#include "td-store/suite_timeouts.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

SuiteRunCaseWaiting waiting(std::string reason, std::string message) {
  SuiteRunCaseWaiting w;
  w.reason = std::move(reason);
  w.message = std::move(message);
  return w;
}

// A cancelling case still counts as claimed, so it keeps taking up room under the run's parallel
// limit until its state changes.
bool is_claimed(const SuiteRunCaseRecord& c) {
  return c.state == SuiteCaseState::dispatched || c.state == SuiteCaseState::running ||
         c.state == SuiteCaseState::cancelling;
}

}  // namespace

// The result is keyed by case id and covers just queued cases and dispatched ones without a start
// time; a case in another state has no entry, so callers must handle a missing key.
StoreResult<std::map<Uuid, SuiteRunCaseWaiting>> explain_suite_run_waits(
    Tx& tx, const Uuid& tenant, const SuiteRunRecord& run,
    const std::vector<SuiteRunCaseRecord>& cases, std::uint32_t test_api_version, Timestamp now) {
  std::map<Uuid, SuiteRunCaseWaiting> out;
  // The lists point into the caller's cases vector, which must stay unchanged while they are in
  // use. A case can be in several: a dispatched, unstarted one is in both unstarted and claimed.
  std::vector<const SuiteRunCaseRecord*> queued, unstarted, claimed, blocking_setup;
  std::size_t open_main = 0;
  for (const auto& c : cases) {
    if (c.state == SuiteCaseState::queued) queued.push_back(&c);
    if (c.state == SuiteCaseState::dispatched && !c.started_at) unstarted.push_back(&c);
    if (is_claimed(c)) claimed.push_back(&c);
    // A setup case blocks until it has finished and passed, so a failed one goes on blocking
    // unless it is superseded.
    if (c.phase == SuiteCasePhase::setup && !c.superseded &&
        !(c.state == SuiteCaseState::finished && c.result == SuiteResult::passed))
      blocking_setup.push_back(&c);
    // Setup cases count here too, so teardown waits for both setup and main cases to finish,
    // whatever their result.
    if (c.phase != SuiteCasePhase::teardown && c.state != SuiteCaseState::finished) ++open_main;
  }
  if (queued.empty() && unstarted.empty()) return out;

  // The set removes duplicates, since many queued cases can share the same eligible runners.
  std::set<Uuid> ids;
  for (const auto* c : queued) ids.insert(c->eligible.begin(), c->eligible.end());
  for (const auto* c : unstarted) {
    if (c->agent_instance_id) ids.insert(*c->agent_instance_id);
  }
  const std::vector<Uuid> runner_ids(ids.begin(), ids.end());

  RunnerWaitInputs inputs;
  inputs.run_id = run.id;
  inputs.test_api = test_api_version;
  inputs.now = now;

  auto runners =
      query_rows<WaitRunner>(tx,
                             "FROM agent_instance a "
                             "JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
                             "WHERE a.tenant_id = $1 AND a.id = ANY($2)",
                             tenant, runner_ids);
  if (!runners) return store_fail(std::move(runners.error()));
  for (auto& runner : *runners) {
    // The id is copied out before the runner is moved into the map, so the key does not depend on
    // a moved-from object.
    const Uuid id = runner.agent.id;
    inputs.runners.emplace(id, std::move(runner));
  }

  auto held = select_runner_held_cases(tx, tenant, runner_ids);
  if (!held) return std::unexpected(std::move(held.error()));
  for (auto& h : *held)
    inputs.busy_cases[h.agent_instance_id].push_back(
        HeldCase{std::move(h.test_name), h.run_id, h.desktop});

  // DISTINCT ON with this ordering keeps one row per agent: its oldest open session that has an
  // app, with id breaking ties.
  auto sessions = tx.query(
      "SELECT DISTINCT ON (agent_instance_id) agent_instance_id, kind, app FROM explore_session "
      "WHERE tenant_id = $1 AND agent_instance_id = ANY($2) AND closed_at IS NULL "
      "AND app IS NOT NULL ORDER BY agent_instance_id, created_at, id",
      tenant, runner_ids);
  if (!sessions) return store_fail(std::move(sessions.error()));
  for (const Row& row : *sessions) {
    RowReader r(row);
    auto runner = r.get<Uuid>("agent_instance_id");
    auto kind = r.get<std::string>("kind");
    auto app = r.get<std::string>("app");
    if (auto s = r.status(); !s) return store_fail(s.error());
    inputs.desktop_holders[runner] = kind == "try"
                                         ? fmt::format("a trial run of {}", app)
                                         : fmt::format("an exploration session of {}", app);
  }

  // The hooks hold their cases first.
  std::vector<const SuiteRunCaseRecord*> remaining;
  for (const auto* c : queued) {
    // Cases held by a hook never enter remaining, so they take none of the run's room and do not
    // push later cases back.
    if (c->phase == SuiteCasePhase::case_ && !blocking_setup.empty()) {
      out[c->id] =
          waiting("hook", "waiting for the setup hook " + suite_case_label(*blocking_setup[0]));
    } else if (c->phase == SuiteCasePhase::teardown && open_main > 0) {
      out[c->id] = waiting("hook", "waiting for the other cases of the run to end (teardown hook)");
    } else {
      remaining.push_back(c);
    }
  }

  // Then the run's own limits, in the order the next-cases selection takes.
  const bool serial = run.max_parallel && *run.max_parallel == 1;
  // A serial run goes strictly by seq, while others put the earliest queued_at first. The position
  // after sorting decides which cases fit in the room left, so this must come before the loop
  // below.
  std::stable_sort(remaining.begin(), remaining.end(), [&](const auto* a, const auto* b) {
    if (serial) return std::tie(a->seq, a->id) < std::tie(b->seq, b->id);
    return std::tie(a->queued_at, a->seq, a->id) < std::tie(b->queued_at, b->seq, b->id);
  });
  const std::int64_t n_claimed = static_cast<std::int64_t>(claimed.size());
  // Clamped at zero because more cases can be claimed than the limit allows. The 0 used when there
  // is no limit is never compared, as the check below tests max_parallel first.
  const std::int64_t room =
      run.max_parallel ? std::max<std::int64_t>(0, *run.max_parallel - n_claimed) : 0;
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    const auto* c = remaining[i];
    // With nothing claimed, the first case of a serial run falls through to the runner check, and
    // the rest wait for it. With a case claimed, all of them wait for that one.
    if (serial && (i > 0 || !claimed.empty())) {
      const bool running = !claimed.empty();
      out[c->id] =
          waiting("serial", fmt::format("waiting for {} ({} of this serial run)",
                                        suite_case_label(running ? *claimed[0] : *remaining[0]),
                                        running ? "the case running now" : "the next case"));
    } else if (run.max_parallel && static_cast<std::int64_t>(i) >= room) {
      out[c->id] = waiting(
          "max_parallel",
          room > 0 ? fmt::format("waiting for room in the run: max_parallel {}, {} cases claimed "
                                 "and earlier cases queued first",
                                 *run.max_parallel, n_claimed)
                   : fmt::format("waiting for room in the run: max_parallel {}, {} cases claimed",
                                 *run.max_parallel, n_claimed));
    } else {
      // The same inputs object serves every case; just these three fields change, so the runner
      // data loaded above is reused without further queries.
      inputs.suite_case.eligible = c->eligible;
      inputs.suite_case.desktop = c->desktop;
      inputs.suite_case.desktop_trust = c->desktop_trust;
      out[c->id] = explain_suite_case_runner_wait(inputs);
    }
  }

  for (const auto* c : unstarted) {
    // Stays empty when the case has no agent or its agent was not found, and the message is then
    // built without a host name.
    std::string host;
    if (c->agent_instance_id) {
      if (auto it = inputs.runners.find(*c->agent_instance_id); it != inputs.runners.end())
        host = it->second.host_name;
    }
    out[c->id] =
        waiting("claimed", c->runner_note ? fmt::format("claimed by {}: {}", host, *c->runner_note)
                                          : fmt::format("claimed by {}, not started yet", host));
  }
  return out;
}

StoreResult<std::vector<Uuid>> expire_unclaimed_suite_cases(Tx& tx, const Uuid& tenant,
                                                            const std::vector<Uuid>& case_ids,
                                                            std::uint32_t test_api_version) {
  if (case_ids.empty()) return std::vector<Uuid>();
  // A case a runner claimed meanwhile, or holds locked, drops out here.
  auto locked = tx.query(
      "SELECT id, run_id FROM suite_run_case WHERE tenant_id = $1 AND id = ANY($2) "
      "AND state = 'queued' ORDER BY id FOR UPDATE SKIP LOCKED",
      tenant, case_ids);
  if (!locked) return store_fail(std::move(locked.error()));
  std::map<Uuid, std::vector<Uuid>> by_run;
  for (const Row& row : *locked) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    auto run = r.get<Uuid>("run_id");
    if (auto s = r.status(); !s) return store_fail(s.error());
    // Grouping by run lets each run and its case list be loaded and explained once, however many
    // of its cases expire.
    by_run[run].push_back(id);
  }

  // Parallel arrays: entry i of messages belongs to entry i of ids, and unnest pairs them again in
  // the update, so always push to both.
  std::vector<Uuid> ids;
  std::vector<std::string> messages;
  const Timestamp now = core::now();
  for (auto& [run_id, run_cases] : by_run) {
    auto run = select_suite_run(tx, tenant, run_id);
    if (!run) return store_fail(std::move(run.error()));
    // If the run cannot be found, its cases are skipped and stay queued.
    if (!*run) continue;
    auto cases = list_suite_run_cases(tx, tenant, run_id);
    if (!cases) return store_fail(std::move(cases.error()));
    // The whole case list is passed, not just the expiring cases, because hooks and limits depend
    // on the others. No case is finished until the loop ends, so the reasons describe the state
    // before expiry.
    auto waits = explain_suite_run_waits(tx, tenant, **run, *cases, test_api_version, now);
    if (!waits) return store_fail(std::move(waits.error()));
    // A negative timeout is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const std::string within = core::format_duration_compact(
        static_cast<std::uint64_t>(std::max<std::int32_t>(0, (*run)->queue_timeout_s)));
    std::sort(run_cases.begin(), run_cases.end());
    for (const auto& id : run_cases) {
      auto it = waits->find(id);
      ids.push_back(id);
      messages.push_back(fmt::format("{} {}: {}", SUITE_MSG_QUEUE_TIMEOUT, within,
                                     it != waits->end() ? std::string_view(it->second.message)
                                                        : SUITE_MSG_WAITING_FOR_RUNNER));
    }
  }
  if (ids.empty()) return std::vector<Uuid>();

  // RETURNING gives one row per finished case, so a run with three expired cases yields its id
  // three times here.
  auto finished = tx.query(
      "UPDATE suite_run_case c SET state = 'finished', finished_at = now(), result = 'error', "
      "message = p.message FROM unnest($2::uuid[], $3::text[]) AS p(id, message) "
      "WHERE c.tenant_id = $1 AND c.id = p.id AND c.state = 'queued' RETURNING c.run_id",
      tenant, ids, messages);
  return decode_column<Uuid>(finished);
}

}  // namespace td::store
