/*
 * Checks the storage of test runs and what is derived from it, such as listings, retention,
 * monitor state, evidence, receipts, history and flaky counts, plus the filtering of monitor
 * summaries done in memory. The store tests share one flow: new_test_run builds a row, record or
 * monitor_result saves it through in_tenant, and a second in_tenant call reads it back for
 * comparison. Suite cases are tied to a run by posting a case result that carries the run's id.
 * Where a window depends on the current time, rows are saved first and then moved with admin SQL.
 * The last test needs no database and works on hand-built summaries.
 */
#include "td-store/test_runs.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/retention.hpp"
#include "testing/store_suite_runs.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using td::testing::ok;

// The parse result is dereferenced unchecked, so pass only literals that are valid RFC 3339 times.
Timestamp at(const char* text) { return *core::parse_rfc3339(text); }

class TestRuns : public td::testing::SuiteStoreTest {
 protected:
  // The case claimed by the runner and passed with the test run.
  void pass_case(const Uuid& case_id, const Uuid& runner, const Uuid& test_run) {
    // A failing ASSERT leaves only this helper: the result is then not posted, but the calling
    // test carries on.
    ASSERT_TRUE(claim(case_id, runner));
    SuiteCaseResult res;
    res.case_id = case_id;
    res.result = SuiteResult::passed;
    // This id is the only link between the case and the run; reads by run id later find the suite
    // run and case through it.
    res.test_run_id = test_run;
    ASSERT_TRUE(ok(in_tenant([&](Tx& tx) { return record_suite_case_result(tx, tenant_, res); })));
  }
  // Builds a run that is not yet saved. Only runner, start and result vary, so a test changes the
  // other fields on the returned value before passing it to record.
  NewTestRun new_test_run(const Uuid& runner, const char* started, std::string result = "passed") {
    NewTestRun r;
    r.id = Uuid::v7();
    r.test_name = "login";
    r.agent_instance_id = runner;
    r.revision_id = 1;
    r.script_hash = Bytes(32, 3);
    r.result = std::move(result);
    r.started_at = at(started);
    r.duration_ms = 100;
    return r;
  }
  Uuid record(const NewTestRun& r) {
    ok(in_tenant([&](Tx& tx) { return insert_test_run(tx, tenant_, r); }));
    return r.id;
  }
  // Keeps the ids in the order the store returned them, so comparing with a vector checks the
  // order as well as the selection.
  std::vector<Uuid> list(TestRunListFilter f) {
    std::vector<Uuid> out;
    for (const auto& row :
         ok(in_tenant([&](Tx& tx) { return list_test_runs_with_agents(tx, tenant_, f); })))
      out.push_back(row.run.id);
    return out;
  }
  MonitorStateRow monitor_state() {
    auto rows =
        ok(in_tenant([&](Tx& tx) { return fetch_monitor_state_rows(tx, tenant_, "home"); }));
    // Throws because gtest's ASSERT macros work only in functions returning void. Insisting on one
    // row also shows that repeated results update the monitor's state instead of adding rows.
    if (rows.size() != 1) throw std::runtime_error("expected one monitor state");
    return rows[0];
  }
  // Saves the run and folds it into the monitor's state within one transaction; if the insert
  // fails, the state is not touched. The run is taken by value, so the caller's copy keeps its own
  // monitor_name.
  void monitor_result(NewTestRun r, std::int64_t skipped = 0) {
    r.monitor_name = "home";
    ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
      if (auto i = insert_test_run(tx, tenant_, r); !i) return i;
      return upsert_monitor_state(tx, tenant_, r, skipped);
    }));
  }
};

// Five runs cover the order, the paging and each filter. Only d and e belong to a monitor, and
// only e was triggered by a user.
TEST_F(TestRuns, ListNewestFirstWithFiltersAndCursor) {
  const Uuid web = add_runner("web-1"), db = add_runner("DB-2");
  auto a = new_test_run(web, "2030-01-01T10:00:00Z");
  auto b = new_test_run(web, "2030-01-01T11:00:00Z", "failed");
  auto c = new_test_run(db, "2030-01-01T11:00:00Z");  // same start as b
  auto d = new_test_run(db, "2030-01-01T12:00:00Z");
  d.monitor_name = "home";  // scheduled monitor run
  auto e = new_test_run(web, "2030-01-01T13:00:00Z");
  e.monitor_name = "home";
  e.triggered_by = user_;
  e.params = boost::json::parse(R"({"region":"eu"})");
  for (const auto* r : {&a, &b, &c, &d, &e}) record(*r);
  // b and c start at the same moment, so the larger id is listed first. Which one that is gets
  // worked out from the values, not assumed from the order of creation.
  const Uuid bc_first = std::max(b.id, c.id), bc_second = std::min(b.id, c.id);

  EXPECT_EQ(list({}), (std::vector<Uuid>{e.id, d.id, bc_first, bc_second, a.id}));
  TestRunListFilter page;
  // A page of three ends between b and c, the two with equal starts. This is the hard place for a
  // cursor: with the time alone, the next page would either repeat the first of them or lose the
  // second.
  page.limit = 3;
  auto first = list(page);
  ASSERT_EQ(first.size(), 3u);
  auto third = ok(in_tenant([&](Tx& tx) { return fetch_test_run_rows(tx, tenant_, first[2]); }));
  // The cursor is the start and id of the last row shown, read back from the store. The next page
  // begins strictly after that pair, giving the second of the tied runs and then a.
  page.cursor = std::pair{third->started_at, third->id};
  EXPECT_EQ(list(page), (std::vector<Uuid>{bc_second, a.id}));

  TestRunListFilter f;
  // Host names match without regard to case: the runner was added as DB-2 here, and web-1 is found
  // by WEB-1 below.
  f.host_name = "db-2";
  EXPECT_EQ(list(f), (std::vector<Uuid>{d.id, c.id}));
  f.host_name = "WEB-1";
  EXPECT_EQ(list(f), (std::vector<Uuid>{e.id, b.id, a.id}));
  f = {};
  f.result = "failed";
  EXPECT_EQ(list(f), (std::vector<Uuid>{b.id}));
  f = {};
  f.triggered = true;
  EXPECT_EQ(list(f), (std::vector<Uuid>{e.id}));
  // False does not mean every run without a triggering user: a, b and c have none either, yet only
  // the monitor run d is listed.
  f.triggered = false;
  EXPECT_EQ(list(f), (std::vector<Uuid>{d.id}));
  f = {};
  f.monitor_name = "home";
  EXPECT_EQ(list(f), (std::vector<Uuid>{e.id, d.id}));

  // The single read adds what the run itself lacks: the runner's host name and the triggering
  // user's name in place of the id.
  auto row = ok(in_tenant([&](Tx& tx) { return select_test_run_with_agent(tx, tenant_, e.id); }));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->host_name, "web-1");
  EXPECT_EQ(row->triggered_by_name, "Ann");
  EXPECT_EQ(row->params, e.params);
  EXPECT_FALSE(row->suite_run);
  EXPECT_EQ(row->run.result, "passed");
  // An unknown id is not an error: the call succeeds with an empty optional.
  EXPECT_FALSE(
      ok(in_tenant([&](Tx& tx) { return select_test_run_with_agent(tx, tenant_, Uuid::v7()); })));
}

// When a suite case names a run, the run is shown with the suite run, the case and the case's
// params.
TEST_F(TestRuns, ARunRecordedByASuiteCaseListsTheCaseAndItsParameters) {
  const Uuid web = add_runner("web-1");
  auto c = new_case("login", {web});
  c.params = boost::json::parse(R"({"user":"ann"})");
  auto run = start(new_run(), {c});
  auto t = new_test_run(web, "2030-01-01T10:00:00Z");
  // The run gets different params of its own, so the check below proves that the case's params
  // take precedence.
  t.params = boost::json::parse(R"({"ignored":true})");
  record(t);
  const Uuid case_id = current(run.id, "login").id;
  pass_case(case_id, web, t.id);
  auto row = ok(in_tenant([&](Tx& tx) { return select_test_run_with_agent(tx, tenant_, t.id); }));
  EXPECT_EQ(row->suite_run, run.id);
  EXPECT_EQ(row->suite_run_case, case_id);
  EXPECT_EQ(row->params, c.params);

  EXPECT_EQ(ok(in_tenant([&](Tx& tx) { return list_tested_names(tx, tenant_); })),
            (std::vector<std::string>{"login"}));
}

// Each text is parsed, stored, read and written again, and must come out character for character
// the same. The texts must therefore already be in the form that to_json_text writes.
TEST_F(TestRuns, StepsSoftFailuresAndParamsAreServedAsWritten) {
  const Uuid web = add_runner("web-1");
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    // Steps and soft failures are lists, so the text becomes the single element of an array.
    const std::string listed = "[" + std::string(text) + "]";
    // A monitor's run, with params of its own.
    auto own = new_test_run(web, "2030-01-01T10:00:00Z");
    own.steps = boost::json::parse(listed);
    own.soft_failures = boost::json::parse(listed);
    own.params = boost::json::parse(text);
    record(own);
    auto row =
        ok(in_tenant([&](Tx& tx) { return select_test_run_with_agent(tx, tenant_, own.id); }));
    // Both the row and its params are optional, and both are dereferenced below.
    ASSERT_TRUE(row && row->params);
    EXPECT_EQ(core::to_json_text(row->run.steps), listed);
    EXPECT_EQ(core::to_json_text(row->run.soft_failures), listed);
    EXPECT_EQ(core::to_json_text(*row->params), text);

    // A suite case's run shows its case's params.
    auto c = new_case("login", {web});
    c.params = boost::json::parse(text);
    auto run = start(new_run(), {c});
    // This run has no params of its own, so whatever is shown can only have come from the case.
    auto t = new_test_run(web, "2030-01-01T11:00:00Z");
    record(t);
    const Uuid case_id = current(run.id, "login").id;
    pass_case(case_id, web, t.id);
    auto cased =
        ok(in_tenant([&](Tx& tx) { return select_test_run_with_agent(tx, tenant_, t.id); }));
    ASSERT_TRUE(cased && cased->params);
    EXPECT_EQ(core::to_json_text(*cased->params), text);
  }
}

// Trims "login" with both limits at 1. Of the passed runs, 12:00 is exempt because a case names
// it, 11:00 is kept and 09:00 goes. Of the others, 10:00 is kept and 08:00 goes, so failed and
// error runs share one allowance.
TEST_F(TestRuns, RetentionNeitherDeletesNorCountsRunsASuiteCaseNames) {
  const Uuid web = add_runner("web-1");
  auto c = new_case("login", {web});
  auto run = start(new_run(), {c});
  // The newest passed run is a suite case's: it does not use up the kept one.
  const Uuid named = record(new_test_run(web, "2030-01-01T12:00:00Z"));
  const Uuid case_id = current(run.id, "login").id;
  pass_case(case_id, web, named);
  const Uuid passed_new = record(new_test_run(web, "2030-01-01T11:00:00Z"));
  const Uuid passed_old = record(new_test_run(web, "2030-01-01T09:00:00Z"));
  const Uuid error_old = record(new_test_run(web, "2030-01-01T08:00:00Z", "error"));
  const Uuid failed_new = record(new_test_run(web, "2030-01-01T10:00:00Z", "failed"));

  auto deleted = ok(in_tenant([&](Tx& tx) { return trim_test_runs(tx, tenant_, "login", 1, 1); }));
  // Both sides are sorted because the order of the deleted ids is of no interest here.
  std::sort(deleted.begin(), deleted.end());
  std::vector<Uuid> expected_gone = {passed_old, error_old};
  std::sort(expected_gone.begin(), expected_gone.end());
  EXPECT_EQ(deleted, expected_gone);
  std::vector<Uuid> remaining = list({});
  EXPECT_EQ(remaining, (std::vector<Uuid>{named, passed_new, failed_new}));
}

// Results arrive with starts 10:00, 11:00, 09:00 and 12:00. The counters take in all four, while
// the displayed fields follow the newest start seen so far.
TEST_F(TestRuns, MonitorStateFollowsTheLatestStartWhateverTheArrivalOrder) {
  const Uuid web = add_runner("web-1");
  auto fail1 = new_test_run(web, "2030-01-01T10:00:00Z", "failed");
  fail1.message = "first failure";
  monitor_result(fail1, 2);
  auto s = monitor_state();
  EXPECT_EQ(s.result, "failed");
  EXPECT_EQ(s.failing_since, fail1.started_at);
  EXPECT_EQ(s.last_failed_run_id, fail1.id);
  EXPECT_EQ(s.runs_failed, 1);
  EXPECT_EQ(s.runs_skipped, 2);

  // An error continues the streak begun by a failure: failing_since stays at 10:00, while
  // last_failed_run_id moves on to this run.
  auto fail2 = new_test_run(web, "2030-01-01T11:00:00Z", "error");
  monitor_result(fail2);
  s = monitor_state();
  EXPECT_EQ(s.failing_since, fail1.started_at);  // still failing since the first
  EXPECT_EQ(s.last_failed_run_id, fail2.id);

  // A late result: counted, but changes nothing shown.
  auto late = new_test_run(web, "2030-01-01T09:00:00Z", "passed");
  // The other test name makes an overwrite visible. This run also passed, so if it were applied it
  // would wrongly end the streak.
  late.test_name = "old-login";
  monitor_result(late, 1);
  s = monitor_state();
  EXPECT_EQ(s.result, "error");
  EXPECT_EQ(s.test_name, "login");
  EXPECT_EQ(s.failing_since, fail1.started_at);
  EXPECT_EQ(s.started_at, fail2.started_at);
  EXPECT_EQ(s.runs_passed, 1);
  // Skipped runs add up even from a late result: 2 from the first call, 0 from the second and 1
  // from this one.
  EXPECT_EQ(s.runs_skipped, 3);

  auto pass = new_test_run(web, "2030-01-01T12:00:00Z", "passed");
  pass.message = "ok";
  monitor_result(pass);
  s = monitor_state();
  EXPECT_EQ(s.result, "passed");
  EXPECT_EQ(s.message, "ok");
  // A pass with the newest start ends the streak, but the last failed run remains on record.
  EXPECT_FALSE(s.failing_since);
  EXPECT_EQ(s.last_failed_run_id, fail2.id);
  // The late pass and this one make two. Failed and error have separate counters, although both
  // count as failing for the streak.
  EXPECT_EQ(s.runs_passed, 2);
  EXPECT_EQ(s.runs_failed, 1);
  EXPECT_EQ(s.runs_error, 1);
}

// Follows evidence through its per-run lists, byte totals and keys, then checks that a receipt is
// stored once and later removed by age.
TEST_F(TestRuns, EvidenceReceiptsAndSweeperKeys) {
  const Uuid web = add_runner("web-1");
  const Uuid a = record(new_test_run(web, "2030-01-01T10:00:00Z", "failed"));
  const Uuid b = record(new_test_run(web, "2030-01-01T11:00:00Z", "failed"));
  const Uuid none = record(new_test_run(web, "2030-01-01T12:00:00Z"));
  auto add = [&](const Uuid& run, std::int32_t idx, std::int32_t size) {
    ok(in_tenant([&](Tx& tx) {
      return insert_test_evidence(
          tx, tenant_, run, TestEvidence{idx, 1, "screenshot", "image/png", size, Bytes(32, 9)});
    }));
  };
  // Index 1 is added before index 0, so the order checked below must come from idx and not from
  // insertion.
  add(a, 1, 10);
  add(a, 0, 20);
  add(b, 0, 5);
  auto map = ok(in_tenant([&](Tx& tx) {
    return select_test_evidence_for_runs(tx, tenant_, {a, b, none});
  }));
  ASSERT_EQ(map.size(), 2u);
  // A run without evidence has no entry in the map, not an empty list. Callers have to look it up
  // with that in mind.
  EXPECT_FALSE(map.contains(none));
  ASSERT_EQ(map[a].size(), 2u);
  EXPECT_EQ(map[a][0].idx, 0);
  EXPECT_EQ(map[a][1].idx, 1);
  auto one = ok(in_tenant([&](Tx& tx) { return select_test_evidence_by_run_id(tx, tenant_, a); }));
  EXPECT_EQ(one.size(), 2u);
  // The total covers the tenant's runs together: 10 + 20 + 5. The second tenant, which has no
  // evidence, gets 0 instead of an error.
  EXPECT_EQ(ok(in_tenant([&](Tx& tx) { return sum_test_evidence_bytes(tx, tenant_); })), 35);
  const Uuid other = make_tenant("other");
  EXPECT_EQ(ok(as(other, [&](Tx& tx) { return sum_test_evidence_bytes(tx, other); })), 0);

  auto keys = ok(in_tenant([&](Tx& tx) { return list_test_evidence_keys(tx, tenant_); }));
  EXPECT_EQ(keys.size(), 3u);
  // The keys span two tenants, hence the platform scope. Two of the four are dropped: a has no
  // index 7, and b belongs to tenant_, not to other.
  auto existing = ok(transact(*pool_, TxScope::platform(), [&](Tx& tx) {
    return existing_test_evidence(
        tx, {{tenant_, a, 0}, {tenant_, a, 7}, {other, b, 0}, {tenant_, b, 0}});
  }));
  std::vector<EvidenceKey> want = {{tenant_, a, 0}, {tenant_, b, 0}};
  // Only the expected keys are sorted, so the function itself has to return its result in
  // ascending key order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(existing, want);
  // The blob key is computed from the ids alone: index 3 was never stored.
  EXPECT_EQ(test_evidence_blob_key(tenant_, a, 3),
            "tenants/" + tenant_.to_string() + "/evidence/" + a.to_string() + "/3");

  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return test_run_receipt_exists(tx, tenant_, a); })));
  EXPECT_EQ(ok(in_tenant([&](Tx& tx) { return insert_test_run_receipt(tx, tenant_, a, web); })), 1);
  // The returned number is the count of rows added, so a repeated receipt gives 0 and no error. A
  // caller can tell a first delivery from a repeat by it.
  EXPECT_EQ(ok(in_tenant([&](Tx& tx) { return insert_test_run_receipt(tx, tenant_, a, web); })), 0);
  EXPECT_TRUE(ok(in_tenant([&](Tx& tx) { return test_run_receipt_exists(tx, tenant_, a); })));
  // Ages the receipt so that the cleanup, which goes by received_at, picks it up.
  admin("UPDATE taldrin.test_run_receipt SET received_at = now() - interval '25 hours'");
  EXPECT_EQ(ok(transact(*pool_, TxScope::platform(),
                        [](Tx& tx) { return delete_old_test_run_receipts(tx); })),
            1);
}

TEST_F(TestRuns, HistoryAndFlakyCounts) {
  const Uuid web = add_runner("web-1");
  // Saves a run and then moves its start to 01:00 on the day lying `ago` before the database's
  // today. A fixed date would drift out of the window, and the shared hour keeps runs of one day
  // in one group.
  auto add = [&](const char* env, const char* result, int ms, const char* ago) {
    auto r = new_test_run(web, "2030-01-01T00:00:00Z", result);
    if (env) r.environment = env;
    r.duration_ms = ms;
    record(r);
    admin(
        fmt::format("UPDATE taldrin.test_run SET started_at = date_trunc('day', now()) - "
                    "interval '{}' + interval '1 hour' WHERE id = '{}'",
                    ago, r.id.to_string()));
  };
  add(nullptr, "passed", 100, "0 days");
  add(nullptr, "passed", 300, "0 days");
  add(nullptr, "failed", 900, "0 days");
  add("prod", "error", 50, "1 day");
  add("prod", "passed", 10, "40 days");  // outside a 7-day window
  auto days = ok(in_tenant(
      [&](Tx& tx) { return select_test_run_history(tx, tenant_, "login", 7, std::nullopt); }));
  // Rows are grouped by day and environment, newest day first: today without an environment, then
  // yesterday's prod. The run from 40 days ago adds no row.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_FALSE(days[0].environment);
  EXPECT_EQ(days[0].passed, 2);
  EXPECT_EQ(days[0].failed, 1);
  // Only passed runs count towards the durations, so the failed 900 ms is left out. Between 100
  // and 300 the median is 200, and the 95th percentile is interpolated as 100 + 0.95 * 200 = 290.
  EXPECT_EQ(days[0].p50_ms, 200);
  EXPECT_EQ(days[0].p95_ms, 290);
  EXPECT_EQ(days[1].environment, "prod");
  EXPECT_EQ(days[1].error, 1);
  // Yesterday has only an error, so there is no passed duration to take a percentile of.
  EXPECT_FALSE(days[1].p50_ms);
  auto prod = ok(
      in_tenant([&](Tx& tx) { return select_test_run_history(tx, tenant_, "login", 7, "prod"); }));
  EXPECT_EQ(prod.size(), 1u);

}

// A case is flaky when a retry passes after a failure. It is counted under the environment and
// start of the test run it names, not those of the suite run.
TEST_F(TestRuns, FlakyCountsPlaceEachCaseByItsOwnTestRun) {
  const Uuid web = add_runner("web-1");
  // Runs the current try of `test` and records its test run, started now.
  auto try_case = [&](const Uuid& run, const std::string& test, SuiteResult result,
                      const char* environment = nullptr) {
    // Looks up the case afresh on each call, so a second call for the same test works on the retry
    // instead of the finished first try.
    const Uuid case_id = current(run, test).id;
    ASSERT_TRUE(claim(case_id, web));
    start_case(case_id);
    auto r = new_test_run(web, "2030-01-01T00:00:00Z", result == SuiteResult::passed ? "passed"
                                                                                        : "failed");
    r.test_name = test;
    if (environment) r.environment = environment;
    record(r);
    // Moves the start from the fixed date to the present, so the run lies inside the seven-day
    // window used by counts.
    admin(fmt::format("UPDATE taldrin.test_run SET started_at = now() WHERE id = '{}'",
                      r.id.to_string()));
    SuiteCaseResult posted;
    posted.case_id = case_id;
    posted.result = result;
    posted.runner = web;
    posted.test_run_id = r.id;
    ASSERT_TRUE(ok(in_tenant([&](Tx& tx) { return record_suite_case_result(tx, tenant_, posted); })));
  };
  // Renders each row as environment, flaky and judged, for example "prod 1/2", with "-" where
  // there is no environment.
  auto counts = [&](const char* test) {
    std::vector<std::string> out;
    for (const auto& c : ok(in_tenant([&](Tx& tx) {
           return select_test_flaky_counts(tx, tenant_, test, 7, std::nullopt);
         })))
      out.push_back(fmt::format("{} {}/{}", c.environment.value_or("-"), c.flaky, c.judged));
    return out;
  };

  // A second try that passed, and another final case: the flaky one
  // counts while its test run is kept, and nowhere once that run is gone.
  auto retried = new_run();
  // One retry is what makes a second try available after the failure; without it there would be no
  // current case left to claim.
  retried.retries = 1;
  auto a = start(retried, {new_case("login", {web})});
  try_case(a.id, "login", SuiteResult::failed);
  try_case(a.id, "login", SuiteResult::passed, "prod");
  auto b = start(new_run(), {new_case("login", {web})});
  try_case(b.id, "login", SuiteResult::passed, "prod");
  // Two final cases are judged and one is flaky. The failed first try had no environment and makes
  // no row of its own; the flaky case sits under prod, where its passing run was.
  EXPECT_EQ(counts("login"), (std::vector<std::string>{"prod 1/2"}));
  // Deletes the run of the passing try. Its case then has nothing to place it, which removes it
  // from both numbers and leaves only the case of b.
  admin(fmt::format("DELETE FROM taldrin.test_run WHERE id = '{}'",
                    current(a.id, "login").test_run_id->to_string()));
  EXPECT_EQ(counts("login"), (std::vector<std::string>{"prod 0/1"}));

  // A suite run without a start time: its case's test run is in the window.
  auto unstarted = new_run();
  unstarted.retries = 1;
  auto c = start(unstarted, {new_case("signup", {web})});
  try_case(c.id, "signup", SuiteResult::failed);
  try_case(c.id, "signup", SuiteResult::passed);
  // With the suite run's start cleared, the case can be placed in the window only by its test
  // run's start.
  admin(fmt::format("UPDATE taldrin.suite_run SET started_at = NULL WHERE id = '{}'",
                    c.id.to_string()));
  EXPECT_EQ(counts("signup"), (std::vector<std::string>{"- 1/1"}));
}

TEST_F(TestRuns, MonitorRunnersLeaveOutPairedQuarantinedAndUnapprovedAgents) {
  const Uuid b = add_runner("b"), a = add_runner("a"), paired = add_runner("c"),
             quarantined = add_runner("d");
  ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
    // Marks one agent as paired through a key merged into its facts, and the other as quarantined.
    // Either mark alone must be enough to leave an agent out.
    for (
        auto [sql, id] :
        {std::pair{
             "UPDATE agent_instance SET facts = facts || '{\"paired_by\":\"ann\"}' WHERE id = $1",
             paired},
         std::pair{
             "UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'x' WHERE id = $1",
             quarantined}}) {
      if (auto r = tx.execute(sql, id); !r) return store_fail(r.error());
    }
    return {};
  }));
  auto runners = ok(in_tenant([&](Tx& tx) { return select_monitor_runners(tx, tenant_); }));
  ASSERT_EQ(runners.size(), 2u);
  // b was added before a, so the result is ordered by host name and not by age.
  EXPECT_EQ(runners[0].agent_id, a);
  EXPECT_EQ(runners[0].host_name, "a");
  EXPECT_EQ(runners[0].concurrency, 2);
  EXPECT_EQ(runners[1].agent_id, b);
  EXPECT_TRUE(runners[0].host_labels.is_object());
}

// Owner and test are the same in every summary, so filters on them keep either all or nothing.
MonitorSummary summary(std::string name, std::vector<MonitorPlacement> placements = {},
                       std::optional<std::string> description = std::nullopt) {
  MonitorSummary s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.owner = "web";
  s.test = "login";
  s.placements = std::move(placements);
  return s;
}

// Without a result the state stays empty, which stands for a placement that has not reported yet.
MonitorPlacement placed(std::optional<std::string> result, bool stale = false) {
  MonitorPlacement p;
  p.runner = Uuid::v7();
  p.stale = stale;
  if (result) {
    p.state.emplace();
    p.state->result = *result;
  }
  return p;
}

std::vector<std::string> names(const std::vector<MonitorSummary>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

TEST(MonitorListFilter, StatusesQueriesCursorAndLimits) {
  // The summaries are listed by name, the order in which the cursor steps through them.
  const std::vector<MonitorSummary> all = {
      summary("alpha", {placed("passed")}, "Checks the HOME page"),
      summary("beta", {placed("failed", true)}),
      summary("gamma"),
      summary("home-eu", {placed("failed"), placed(std::nullopt)}),
  };
  struct Row {
    MonitorListQuery query;
    std::vector<std::string> kept;
  };
  // Turns a lambda that sets a few fields into a finished query, so that each table row can be
  // written as one expression.
  auto q = [](auto set) {
    MonitorListQuery query;
    set(query);
    return query;
  };
  // Stale outranks the stored result: beta failed but is found only as stale. Text search ignores
  // case and covers the description, which is how HOME finds alpha, and blank text filters
  // nothing. The cursor keeps names strictly after it and need not be an existing name: "bet"
  // still gives beta. One row beyond the limit is returned, so a limit of 2 gives three names, and
  // 0 is raised to 1 and gives two.
  const std::vector<Row> rows = {
      {q([](auto&) {}), {"alpha", "beta", "gamma", "home-eu"}},
      {q([](auto& x) { x.status = "unplaced"; }), {"gamma"}},
      {q([](auto& x) { x.status = "stale"; }), {"beta"}},
      {q([](auto& x) { x.status = "failed"; }), {"home-eu"}},
      {q([](auto& x) { x.status = "passed"; }), {"alpha"}},
      {q([](auto& x) { x.q = "  \t "; }), {"alpha", "beta", "gamma", "home-eu"}},
      {q([](auto& x) { x.q = "HOME"; }), {"alpha", "home-eu"}},
      {q([](auto& x) {
         // Filters are combined: the owner matches every summary, but no summary has this test, so
         // nothing is kept.
         x.owner = "web";
         x.test = "other";
       }),
       {}},
      {q([](auto& x) { x.cursor = "beta"; }), {"gamma", "home-eu"}},
      {q([](auto& x) { x.cursor = "bet"; }), {"beta", "gamma", "home-eu"}},
      {q([](auto& x) { x.limit = 0; }), {"alpha", "beta"}},
      {q([](auto& x) { x.limit = 2; }), {"alpha", "beta", "gamma"}},
  };
  for (const auto& row : rows) EXPECT_EQ(names(filter_monitor_summaries(all, row.query)), row.kept);
  // A summary without placements has none of these statuses; it can be found only as unplaced.
  for (const char* status : {"passed", "failed", "error", "stale"})
    EXPECT_FALSE(monitor_summary_has_status(summary("x"), status)) << status;
  // No limit means 100, and given limits are held between 1 and 1000.
  EXPECT_EQ(monitor_list_limit(std::nullopt), 100);
  EXPECT_EQ(monitor_list_limit(0), 1);
  EXPECT_EQ(monitor_list_limit(5000), 1000);
  std::vector<MonitorSummary> many(150, summary("m"));
  // The default limit of 100 plus the extra row that tells the caller there is more.
  EXPECT_EQ(filter_monitor_summaries(many, {}).size(), 101u);
}

}  // namespace
}  // namespace td::store
