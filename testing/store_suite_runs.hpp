/*
 * Sets up suite runs in a test database and plays the runner's part: claims and starts are plain
 * SQL, while runs, results and advances go through the store's own functions. SetUp fills tenant_,
 * user_ and blob_, which the other helpers read. A case goes from new_run and new_case through
 * start, then claim, start_case and post, in that order because the SQL steps match only the state
 * before them. Call listen before the action whose notifications wakes should return.
 */
#pragma once
// A migrated test database with a tenant, a user, a spec blob and runner
// agents, plus the host-agent side of suite cases (claims and reports as a
// runner's poll makes them) and a listener on "agent_actions", for the
// suite-run store tests.

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/suite_dispatch.hpp"
#include "td-store/suite_runs.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::testing {

class SuiteStoreTest : public StoreTest {
 protected:
  // Runs body in one transaction scoped to the given tenant and hands back its StoreResult, which
  // callers unwrap with ok.
  template <class F>
  auto as(const Uuid& tenant, F&& body) {
    return store::transact(*pool_, store::TxScope::tenant(tenant), std::forward<F>(body));
  }
  template <class F>
  auto in_tenant(F&& body) {
    return as(tenant_, std::forward<F>(body));
  }
  void SetUp() override {
    open_store(20);
    tenant_ = make_tenant("acme");
    user_ = Uuid::v7();
    // app_user is written in the platform scope, not the tenant's. The fresh id doubles as the
    // subject, so the subject is new for each test too.
    ok(store::transact(
        *pool_, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
          auto r = tx.execute(
              "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', $2, 'Ann')",
              user_, user_.to_string());
          if (!r) return store::store_fail(r.error());
          return {};
        }));
    // Needs tenant_ set above; new_case gives this hash to each case as its test_blob.
    blob_ = add_blob(tenant_, "[test]\nname = \"t\"\n");
  }

  // Returns the SHA-256 of the content, computed here and not read back. Adding the same content
  // again inserts nothing and returns the same hash.
  store::Bytes add_blob(const Uuid& tenant, const std::string& content) {
    auto digest = core::sha256(content);
    store::Bytes hash(digest.begin(), digest.end());
    store::Bytes bytes(content.begin(), content.end());
    ok(as(tenant, [&](store::Tx& tx) -> store::StoreResult<void> {
      auto r = tx.execute(
          "INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
          tenant, hash, bytes);
      if (!r) return store::store_fail(r.error());
      return {};
    }));
    return hash;
  }

  // A runner agent on its own host, approved and seen now.
  Uuid add_runner(const std::string& host_name, const Uuid* tenant = nullptr) {
    // A null tenant means the fixture's own. The agent belongs to the host inserted just before
    // it, so the two inserts share a transaction and keep this order.
    const Uuid t = tenant ? *tenant : tenant_;
    const Uuid host = Uuid::v7(), agent = Uuid::v7();
    ok(as(t, [&](store::Tx& tx) -> store::StoreResult<void> {
      auto h = tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host, t,
                          host_name);
      if (!h) return store::store_fail(h.error());
      auto a = tx.execute(
          "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at, "
          "last_seen_at, version, facts) VALUES ($1, $2, $3, 'taldrin-agent', $4, now(), now(), "
          "'1.0.0', '{\"test_api\": 1, \"browser\": {\"available\": true, \"concurrency\": 2}}')",
          agent, t, host, agent.to_string());
      if (!a) return store::store_fail(a.error());
      return {};
    }));
    return agent;
  }

  // Gives the test a transaction it holds open itself, for example to pass to claim(tx, ...) and
  // overlap it with other work before committing.
  store::Tx open_tx() { return ok(store::begin_tenant_tx(*pool_, tenant_)); }

  // Each call makes a new id but the same request_hash, so two runs from here differ only by id
  // unless the test changes a field.
  store::NewSuiteRun new_run() {
    store::NewSuiteRun n;
    n.id = Uuid::v7();
    n.tenant_id = tenant_;
    n.suite_name = "smoke";
    n.revision_id = 1;
    n.requested_by = user_;
    n.request_hash = store::Bytes(32, 7);
    n.queue_timeout_s = 300;
    return n;
  }

  // The name "login" gives the path "tests/login.toml". The path is built from c.test_name because
  // name has already been moved from.
  store::NewSuiteCase new_case(std::string name, std::vector<Uuid> eligible,
                               std::string phase = "case", std::int32_t seq = 0) {
    store::NewSuiteCase c;
    c.test_name = std::move(name);
    c.test_path = "tests/" + c.test_name + ".toml";
    c.test_blob = blob_;
    c.script_hash = store::Bytes(32, 1);
    c.eligible = std::move(eligible);
    c.phase = std::move(phase);
    c.seq = seq;
    return c;
  }

  // An insert can succeed as a call and still yield no record; that case throws here, so the
  // returned record is always a real one.
  store::SuiteRunRecord start(const store::NewSuiteRun& run,
                              const std::vector<store::NewSuiteCase>& cases) {
    auto r = ok(
        in_tenant([&](store::Tx& tx) { return store::insert_suite_run(tx, tenant_, run, cases); }));
    if (!r) throw std::runtime_error("run not inserted");
    return *r;
  }

  store::SuiteRunRecord run_of(const Uuid& id) {
    auto r = ok(in_tenant([&](store::Tx& tx) { return store::select_suite_run(tx, tenant_, id); }));
    if (!r) throw std::runtime_error("no run");
    return *r;
  }

  std::vector<store::SuiteRunCaseRecord> cases_of(const Uuid& run) {
    return ok(
        in_tenant([&](store::Tx& tx) { return store::list_suite_run_cases(tx, tenant_, run); }));
  }

  // The current try of a test of the run.
  store::SuiteRunCaseRecord current(const Uuid& run, const std::string& test,
                                    const std::string& phase = "case") {
    // A test can have several rows in a run, so superseded ones are skipped and the phase must
    // match too. The record is returned by value, as the list lives only as long as the loop.
    for (const auto& c : cases_of(run)) {
      if (c.test_name == test && core::enum_text(c.phase) == phase && !c.superseded) return c;
    }
    throw std::runtime_error("no current case " + test);
  }

  // A runner's claim of a queued case as the host-agent API makes it.
  bool claim(store::Tx& tx, const Uuid& case_id, const Uuid& runner) {
    // The state check makes the claim exclusive: a second claim of the same case updates no row
    // and returns false, leaving the run alone. A successful one raises attempt by one and clears
    // started_at, so that start_case records a new start for a case claimed again.
    auto n = ok(tx.execute(
        "UPDATE suite_run_case SET state = 'dispatched', agent_instance_id = $3, "
        "attempt = attempt + 1, claimed_at = now(), last_seen_at = now(), started_at = NULL, "
        "runner_note = NULL WHERE tenant_id = $1 AND id = $2 AND state = 'queued'",
        tenant_, case_id, runner));
    if (n == 0) return false;
    // Only a queued run changes here, so claims of its later cases leave it as it is. The coalesce
    // keeps a start time the run already has.
    ok(tx.execute(
        "UPDATE suite_run SET state = 'running', started_at = coalesce(started_at, now()) "
        "WHERE tenant_id = $1 AND state = 'queued' AND id = (SELECT run_id FROM suite_run_case "
        "WHERE tenant_id = $1 AND id = $2)",
        tenant_, case_id));
    return true;
  }
  bool claim(const Uuid& case_id, const Uuid& runner) {
    return ok(in_tenant(
        [&](store::Tx& tx) -> store::StoreResult<bool> { return claim(tx, case_id, runner); }));
  }

  // The holder's report that the case started.
  void start_case(const Uuid& case_id) {
    // Only a dispatched case moves to running. For a case in another state the update matches no
    // row, and that is not reported as an error.
    ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto r = tx.execute(
          "UPDATE suite_run_case SET state = 'running', started_at = coalesce(started_at, now()), "
          "last_seen_at = now() WHERE tenant_id = $1 AND id = $2 AND state = 'dispatched'",
          tenant_, case_id);
      if (!r) return store::store_fail(r.error());
      return {};
    }));
  }

  // Moves a timestamp column of a case `seconds` into the past from now.
  void age_case(const Uuid& case_id, const std::string& column, int seconds) {
    // A column name cannot be a bind parameter, so the statement is built as text. With claimed_at
    // and 90 it sets claimed_at to now() - interval '90 seconds'; a negative number would give a
    // future time.
    admin(
        fmt::format("UPDATE taldrin.suite_run_case SET {} = now() - interval '{} seconds' "
                    "WHERE id = '{}'",
                    column, seconds, case_id.to_string()));
  }

  // Returns the store's answer to the report. An attempt or runner left out stays unset in the
  // record, so a test can report with or without them.
  bool post(const Uuid& case_id, store::SuiteResult result,
            std::optional<std::string> message = std::nullopt,
            std::optional<std::int32_t> attempt = std::nullopt,
            std::optional<Uuid> runner = std::nullopt) {
    store::SuiteCaseResult r;
    r.case_id = case_id;
    r.result = result;
    r.message = std::move(message);
    r.attempt = attempt;
    r.runner = runner;
    r.duration_ms = 1200;
    return ok(
        in_tenant([&](store::Tx& tx) { return store::record_suite_case_result(tx, tenant_, r); }));
  }

  // Claim, start and post in one go.
  void run_case(const Uuid& case_id, const Uuid& runner, store::SuiteResult result) {
    // A failed assertion leaves only this function; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(claim(case_id, runner));
    start_case(case_id);
    ASSERT_TRUE(post(case_id, result, std::nullopt, std::nullopt, runner));
  }

  store::SuiteAdvance advance() {
    return ok(
        in_tenant([&](store::Tx& tx) { return store::advance_suite_run_cases(tx, tenant_, 1); }));
  }

  // Starts listening; wakes() then returns what was published since.
  void listen() {
    // PostgreSQL delivers a notification only to sessions already listening when it is committed,
    // so earlier ones are not seen.
    listener_ = std::make_unique<NotifyListener>(
        db_.app_conninfo, std::initializer_list<std::string_view>{"agent_actions"});
  }
  std::vector<std::string> wakes() {
    // PostgreSQL delivers notifications in commit order, so once the marker arrives, those
    // committed before it have arrived too, and no timeout is needed to show that none came. A new
    // id each time keeps an earlier call's marker from matching.
    const std::string marker = "marker-" + Uuid::v7().to_string();
    ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto r = tx.execute("SELECT pg_notify('agent_actions', $1)", marker);
      if (!r) return store::store_fail(r.error());
      return {};
    }));
    return listener_->until(marker);
  }

  Uuid user_;
  store::Bytes blob_;
  // Null until listen() is called, so wakes() must not run before it.
  std::unique_ptr<NotifyListener> listener_;
};

// Keeps the order and any duplicates of the ids.
inline std::vector<std::string> texts(std::vector<core::Uuid> ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

}  // namespace td::testing
