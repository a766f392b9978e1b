/*
 * Checks the two functions of the header against a database, through a fixture that turns a
 * waiting case into one string of reason and message. A test enrols a runner, starts a run, moves
 * cases on by claiming them or by editing rows, and then asks again what the others wait for. The
 * order of those steps matters, since the explanation follows from the state of the rows at the
 * time of asking.
 */
#include "td-store/suite_timeouts.hpp"

#include <gtest/gtest.h>

#include "testing/store_suite_runs.hpp"

namespace td::store {
namespace {

using td::testing::ok;

class SuiteWaits : public td::testing::SuiteStoreTest {
 protected:
  // Reads the run and its cases anew on each call, so a test can claim a case and ask again
  // without refreshing anything itself.
  std::map<Uuid, SuiteRunCaseWaiting> waits(const Uuid& run) {
    auto r = run_of(run);
    auto cases = cases_of(run);
    return ok(in_tenant(
        [&](Tx& tx) { return explain_suite_run_waits(tx, tenant_, r, cases, 1, core::now()); }));
  }
  // A case missing from the map, such as one that has started, gives "(none)" instead of failing
  // the lookup. A hook is found only with its own phase, so "z" needs "teardown".
  std::string message(const Uuid& run, const std::string& test, const std::string& phase = "case") {
    auto w = waits(run);
    auto it = w.find(current(run, test, phase).id);
    if (it == w.end()) return "(none)";
    return it->second.reason + ": " + it->second.message;
  }
  std::vector<Uuid> expire(const std::vector<Uuid>& ids) {
    return ok(in_tenant([&](Tx& tx) { return expire_unclaimed_suite_cases(tx, tenant_, ids, 1); }));
  }
};

TEST_F(SuiteWaits, ExpiredMessagesNameTheTimeOutAndTheWait) {
  const Uuid r1 = add_runner("r1");
  // An empty list of ids is valid and finishes nothing.
  EXPECT_TRUE(expire({}).empty());
  struct Row {
    std::int32_t timeout;
    std::string within;
  };
  // The texts leave out parts that are zero: 90 seconds give "1m30s", but 3600 give "1h" and 300
  // give "5m". The test need not wait that long, because the time-out goes into the message while
  // the ids decide what is expired.
  for (const Row& row : {Row{90, "1m30s"}, Row{3600, "1h"}, Row{300, "5m"}}) {
    auto n = new_run();
    n.queue_timeout_s = row.timeout;
    auto run = start(n, {new_case("setup-db", {r1}, "setup"), new_case("login", {r1})});
    // Only login is passed on, so setup-db stays queued and is still there to be named as what
    // held it.
    const Uuid login = current(run.id, "login").id;
    // The caller picks the cases; a case held by its hook says so.
    EXPECT_EQ(expire({login}), (std::vector<Uuid>{run.id}));
    EXPECT_EQ(current(run.id, "login").result, SuiteResult::error);
    EXPECT_EQ(*current(run.id, "login").message, "no runner claimed the case within " + row.within +
                                                     ": waiting for the setup hook setup-db");
    // A finished case is not expired again.
    EXPECT_TRUE(expire({login}).empty());
  }
}

TEST_F(SuiteWaits, ACaseClaimedMeanwhileIsNotExpired) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1}), new_case("b", {r1})});
  const Uuid a = current(run.id, "a").id, b = current(run.id, "b").id;
  ASSERT_TRUE(claim(a, r1));
  // This second transaction stays open across the expiry. Expiring must pass over the locked row
  // and not wait for it: the commit that would free it comes later on this same thread, so a wait
  // would never end.
  Tx runner = open_tx();
  ASSERT_TRUE(claim(runner, b, r1));  // not committed: the row is locked
  EXPECT_TRUE(expire({a, b}).empty());
  ok(runner.commit());
  EXPECT_EQ(current(run.id, "a").state, SuiteCaseState::dispatched);
  EXPECT_EQ(current(run.id, "b").state, SuiteCaseState::dispatched);
}

TEST_F(SuiteWaits, HooksHoldTheirCases) {
  const Uuid r1 = add_runner("r1");
  auto run =
      start(new_run(), {new_case("a", {r1}), new_case("b", {r1}), new_case("z", {r1}, "teardown")});
  ASSERT_TRUE(claim(current(run.id, "a").id, r1));
  // Claiming alone would leave the case among the waiting ones; starting it takes it out of the
  // map.
  start_case(current(run.id, "a").id);
  EXPECT_EQ(message(run.id, "z", "teardown"),
            "hook: waiting for the other cases of the run to end (teardown hook)");
  // The started case and the teardown hook do not hold b. The runner has reported no load here, so
  // it counts as able to take another case although it already has a.
  EXPECT_EQ(message(run.id, "b"), "runners: waiting for a runner: r1 takes it at its next poll");
  EXPECT_EQ(message(run.id, "a"), "(none)");  // started
}

// A runner's held case is named by its test name, without its variant.
TEST_F(SuiteWaits, AHeldCaseIsNamedByItsTestName) {
  const Uuid r1 = add_runner("r1");
  // Makes the runner report that its one place for cases is taken. This is what turns the answer
  // from "takes it at its next poll" into the name of the case it runs.
  ok(in_tenant([&](Tx& tx) {
    return tx.execute(
        "UPDATE agent_instance SET facts = facts || "
        "'{\"load\": {\"cases\": {\"busy\": 1, \"total\": 1}}}' WHERE id = $1",
        r1);
  }));
  auto login = new_case("login", {r1});
  login.variant = "locale=de";
  auto run = start(new_run(), {login, new_case("b", {r1})});
  ASSERT_TRUE(claim(current(run.id, "login").id, r1));
  EXPECT_EQ(message(run.id, "b"), "runners: waiting for a runner: r1 runs case login of this run");
}

TEST_F(SuiteWaits, ASerialRunWaitsForTheCaseRunningNowOrTheNextCase) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  // A limit of one gives the explanations the reason "serial" in place of "max_parallel".
  n.max_parallel = 1;
  auto login = new_case("login", {r1}, "case", 1);
  login.variant = "locale=de";
  auto run = start(n, {login, new_case("b", {r1}, "case", 2), new_case("c", {r1}, "case", 3)});
  EXPECT_EQ(message(run.id, "login"),
            "runners: waiting for a runner: r1 takes it at its next poll");
  EXPECT_EQ(message(run.id, "b"),
            "serial: waiting for login [locale=de] (the next case of this serial run)");
  // The case named is the one at the head of the run, not the direct predecessor: c names login
  // although b also comes before it.
  EXPECT_EQ(message(run.id, "c"),
            "serial: waiting for login [locale=de] (the next case of this serial run)");
  // A claim is enough for login to count as running now, even though its own explanation still
  // says it has not started.
  ASSERT_TRUE(claim(current(run.id, "login").id, r1));
  EXPECT_EQ(message(run.id, "b"),
            "serial: waiting for login [locale=de] (the case running now of this serial run)");
  EXPECT_EQ(message(run.id, "login"), "claimed: claimed by r1, not started yet");
  // A note from the runner replaces the words "not started yet" in the explanation of a claimed
  // case.
  ok(in_tenant([&](Tx& tx) {
    return tx.execute(
        "UPDATE suite_run_case SET runner_note = 'waiting for the desktop' WHERE id = $1",
        current(run.id, "login").id);
  }));
  EXPECT_EQ(message(run.id, "login"), "claimed: claimed by r1: waiting for the desktop");
}

TEST_F(SuiteWaits, ALimitedRunWaitsForRoom) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.max_parallel = 3;
  std::vector<NewSuiteCase> cases;
  for (int i = 1; i <= 6; ++i) cases.push_back(new_case(fmt::format("c{}", i), {r1}, "case", i));
  auto run = start(n, cases);
  for (const char* t : {"c1", "c2"}) ASSERT_TRUE(claim(current(run.id, t).id, r1));
  // Compares just the reason, as "runners:" is eight characters long. With two of three places
  // claimed, c3 is first in the queue and gets the last one.
  EXPECT_EQ(message(run.id, "c3").substr(0, 8), "runners:");
  // Two claimed cases and the queued c3 ahead make three, the limit, so c4 has no room although a
  // place is still unclaimed.
  EXPECT_EQ(
      message(run.id, "c4"),
      "max_parallel: waiting for room in the run: max_parallel 3, 2 cases claimed and earlier "
      "cases queued first");
  ASSERT_TRUE(claim(current(run.id, "c3").id, r1));
  EXPECT_EQ(message(run.id, "c4"),
            "max_parallel: waiting for room in the run: max_parallel 3, 3 cases claimed");
  // Once the claimed cases alone fill the limit, the queued c4 and c5 ahead of c6 are no longer
  // mentioned.
  EXPECT_EQ(message(run.id, "c6"),
            "max_parallel: waiting for room in the run: max_parallel 3, 3 cases claimed");
}

TEST_F(SuiteWaits, RunnersAreDescribedByWhatTheyHold) {
  // The second id belongs to no enrolled runner, which gives the orphan case its explanation.
  const Uuid r1 = add_runner("r1"), gone = Uuid::v7();
  // Another run's case held by r1, and two open sessions on it.
  auto other = start(new_run(), {new_case("busy", {r1})});
  auto desktop = new_case("paint", {r1});
  desktop.desktop = true;
  auto run = start(new_run(), {desktop, new_case("orphan", {gone})});
  // Of the two sessions on the runner, the message names the one of Editor, created an hour before
  // the other.
  ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
    auto r = tx.execute(
        "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, start_url, "
        "app, created_at) VALUES ($1, $2, $3, 'session', $4, '', 'Editor', now() - interval '1 hour'), "
        "($5, $2, $3, 'try', $4, '', 'Paint', now())",
        Uuid::v7(), tenant_, r1, user_, Uuid::v7());
    if (!r) return store_fail(r.error());
    return {};
  }));
  EXPECT_EQ(message(run.id, "paint"),
            "runners: waiting for a runner: r1 runs an exploration session of Editor");
  EXPECT_EQ(message(run.id, "orphan"),
            "runners: waiting for a runner: none of its eligible runners is enrolled any more");
  // A desktop case another run's runner holds is named with that run.
  auto busy = new_case("busy2", {r1});
  busy.desktop = true;
  auto third = start(new_run(), {busy});
  const Uuid held = current(other.id, "busy").id;
  // The case was created without the desktop flag, so it is set in the table before the claim for
  // r1 to hold a desktop case.
  admin("UPDATE taldrin.suite_run_case SET desktop = true WHERE id = '" + held.to_string() + "'");
  ASSERT_TRUE(claim(held, r1));
  // The held case is named although both sessions are still in the table. A run other than the
  // asking one is shown by the first eight characters of its id.
  EXPECT_EQ(message(third.id, "busy2"), "runners: waiting for a runner: r1 runs case busy of run " +
                                            other.id.to_string().substr(0, 8) + "\u2026");
}

}  // namespace
}  // namespace td::store
