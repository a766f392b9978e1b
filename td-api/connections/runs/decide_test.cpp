/*
 * Checks the run decisions in two layers: the details and event kind as plain functions on a
 * hand-made row, then storing and reporting against a real database. The fixture creates a tenant,
 * a user and connections, runs a decision in its own transaction and records the details passed to
 * the audit builder. What was committed is then read back through fresh transactions and a
 * notification listener. A listener has to exist before the run commits, since PostgreSQL delivers
 * a NOTIFY only to sessions already listening.
 */
#include "td-api/connections/runs/decide.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"

namespace td::api::connections {
namespace {

using core::Uuid;
using td::testing::ok;
using Names = std::vector<std::string>;

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// The error and target set stay unset, so that the details test sees them written as null. The ids
// are fixed because the expected JSON is compared as text, member order included.
store::ConnectionRunRecord run_row(store::RunState state) {
  store::ConnectionRunRecord run;
  run.id = *Uuid::parse("0190c0de-0000-7000-8000-000000000001");
  run.connection_id = *Uuid::parse("0190c0de-0000-7000-8000-000000000002");
  run.trigger = store::RunTrigger::push;
  run.state = state;
  run.exceeded = {"agents_changed", "hosts_losing_labels"};
  run.approver = "operator";
  return run;
}

TEST(ConnectionRunDetails, RunMembersThenTheSummary) {
  const auto run = run_row(store::RunState::held);
  EXPECT_EQ(core::to_json_text(connection_run_details(run, json(R"({"records":3,"problems":1})"))),
            R"({"run":"0190c0de-0000-7000-8000-000000000001","state":"held","trigger":"push",)"
            R"("exceeded":["agents_changed","hosts_losing_labels"],"approver":"operator",)"
            R"("error":null,"target_set":null,"records":3,"problems":1})");
  // A summary that is no object is dropped; a member of a run name
  // replaces that member where it stands.
  EXPECT_EQ(connection_run_details(run, json("[1, 2]")).size(), 7u);
  EXPECT_EQ(core::to_json_text(connection_run_details(run, json(R"({"error":"x","n":1})"))),
            R"({"run":"0190c0de-0000-7000-8000-000000000001","state":"held","trigger":"push",)"
            R"("exceeded":["agents_changed","hosts_losing_labels"],"approver":"operator",)"
            R"("error":"x","target_set":null,"n":1})");
}

TEST(ConnectionRunEventKind, FollowsTheStoredState) {
  EXPECT_EQ(connection_run_event_kind(store::RunState::failed), "connection.run_failed");
  EXPECT_EQ(connection_run_event_kind(store::RunState::held), "connection.run_held");
  // These three states share the fallback kind, so a new state added to the enum gets it too
  // unless the switch names it.
  for (auto state : {store::RunState::applied, store::RunState::discarded,
                     store::RunState::replaced})
    EXPECT_EQ(connection_run_event_kind(state), "connection.run_applied");
}

// Holds one user who starts the decided runs and the details of every report made through
// builder(). Each helper opens its own transaction, so a later helper sees only what an earlier
// one committed.
class DecideTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    user_ = create_user("ann");
  }

  // Writes the row and commits it, so that later transactions can see the connection. The returned
  // record is built by hand and has only the id, name and limits filled in. The default "{}" names
  // no limit, which leaves the guards at their defaults.
  store::ConnectionRecord connection(std::string_view name, std::string_view limits = "{}") {
    store::ConnectionRecord c;
    c.id = Uuid::v7();
    c.name = std::string(name);
    c.limits = json(limits);
    auto t = tx();
    ok(t.execute("INSERT INTO connection (id, tenant_id, name, kind, limits) "
                 "VALUES ($1, $2, $3, 'inventory', $4)",
                 c.id, tenant_, c.name, c.limits));
    ok(t.commit());
    return c;
  }

  // Records the details it is given.
  RunAuditBuilder builder(const Uuid& connection_id) {
    return [this, connection_id](boost::json::value details) {
      // The copy has to be taken before the details are moved into the event below.
      details_.push_back(details);
      auto event = store::default_audit_event();
      event.actor_kind = "system";
      event.action = "connection.run";
      event.object_kind = "connection";
      event.object_id = connection_id.to_string();
      event.details = std::move(details);
      return event;
    };
  }

  // Always a push run with a one-element payload, started by user_. With commit set to false the
  // transaction simply goes out of scope after a successful decision, and a failed decision is
  // never committed either.
  store::StoreResult<store::ConnectionRunRecord> decide(const store::ConnectionRecord& c,
                                                        const Effect& effect,
                                                        bool commit = true) {
    auto t = tx();
    auto run = decide_connection_run(t, tenant_, c, store::RunTrigger::push, effect,
                                     json(R"([{"key":"a"}])"), user_, builder(c.id));
    if (run && commit) ok(t.commit());
    return run;
  }

  // Ordered by the chain's sequence, one "action object_id" text for each event. It reads in a new
  // transaction, so events of an abandoned run do not show up.
  std::vector<std::string> audit_actions() {
    auto t = tx();
    auto rows = ok(t.query("SELECT action || ' ' || object_id FROM audit_event "
                           "WHERE tenant_id = $1 ORDER BY seq",
                           tenant_));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ok(r.get<std::string>(0)));
    return out;
  }

  // The change events as objects without their time.
  static std::vector<std::string> events(std::vector<std::string> payloads) {
    std::vector<std::string> out;
    for (const auto& payload : payloads) {
      auto event = json(payload).as_object();
      // The time differs on every run, so its presence is checked and the member is then removed
      // to let the rest be compared as exact text.
      EXPECT_TRUE(event.contains("ts")) << payload;
      event.erase("ts");
      out.push_back(core::to_json_text(event));
    }
    return out;
  }
  // The members stand in the order in which the change event writes them, because the comparison
  // with events() is textual. Doubled braces are fmt's escape for a literal brace.
  std::string event(std::string_view kind, const Uuid& connection_id) const {
    return fmt::format(R"({{"tenant":"{}","topic":"connections","kind":"{}","id":"{}"}})",
                       tenant_.to_string(), kind, connection_id.to_string());
  }

  Uuid user_;
  // One entry per report, in order; the latest is at the back.
  std::vector<boost::json::value> details_;
};

TEST_F(DecideTest, TheGuardsDecideAppliedOrHeldAndWhoApproves) {
  struct Case {
    const char* what;
    Effect effect;
    const char* state;
    Names exceeded;
    std::optional<std::string> approver;
  };
  // Changes all 10 of 10 agents, three owners and a sensitive key, and is still expected to apply:
  // a full share of so few agents trips nothing, and owners or sensitive keys alone do not hold a
  // run.
  Effect quiet;
  quiet.agents_changed = 10;
  quiet.agents_total = 10;
  quiet.owners_changed = 3;
  quiet.sensitive_keys = {"env"};
  // One agent more than the quiet case but only 55 percent of the total, 11 of 20, and the guard
  // trips.
  Effect agents;
  agents.agents_changed = 11;
  agents.agents_total = 20;
  // The losing labels trip the guard; the single owner change adds no guard name, and the expected
  // approver is admin.
  Effect losing_owners;
  losing_owners.hosts_losing_labels = 51;
  losing_owners.owners_changed = 1;
  // The same counts as the agents case, so the sensitive key is the only difference, and it raises
  // the approver from operator to admin.
  Effect sensitive = agents;
  sensitive.sensitive_keys = {"env"};
  Effect members;
  members.members_removed = 11;
  const std::vector<Case> cases = {
      {"nothing tripped", quiet, "applied", {}, std::nullopt},
      {"only agents", agents, "held", {"agents_changed"}, "operator"},
      {"owners change", losing_owners, "held", {"hosts_losing_labels"}, "admin"},
      {"a sensitive key", sensitive, "held", {"agents_changed"}, "admin"},
      {"members removed", members, "held", {"members_removed"}, "admin"},
  };
  // Shared by all cases. Each case expects exactly one event, which holds only if payloads() hands
  // over what arrived since the last call.
  td::testing::PayloadListener listener(db_, "td_events");
  int n = 0;
  for (const auto& c : cases) {
    // A connection of its own for each case keeps a held run from replacing that of an earlier
    // case and gives each event a distinct id.
    const auto conn = connection(fmt::format("c{}", ++n));
    auto run = decide(conn, c.effect);
    ASSERT_TRUE(run) << c.what << ": " << run.error().message;
    EXPECT_EQ(core::enum_text(run->state), c.state) << c.what;
    EXPECT_EQ(run->exceeded, c.exceeded) << c.what;
    EXPECT_EQ(run->approver, c.approver) << c.what;
    // Ties the payload to the held state in both directions: a held run must have one and an
    // applied run must not.
    EXPECT_EQ(run->payload.has_value(), run->state == store::RunState::held) << c.what;
    EXPECT_EQ(run->trigger, store::RunTrigger::push);
    EXPECT_EQ(run->created_by, user_);
    EXPECT_EQ(run->connection_id, conn.id);
    EXPECT_EQ(run->target_set, std::nullopt);
    // The stored effect reads back as the one decided on.
    auto stored = read_effect(run->effect);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(*stored, c.effect) << c.what;
    // The state is a const char*, so "held" is made a std::string to compare the text and not the
    // pointers.
    EXPECT_EQ(events(listener.payloads()),
              std::vector<std::string>{event(c.state == std::string("held")
                                                 ? "connection.run_held"
                                                 : "connection.run_applied",
                                             conn.id)})
        << c.what;
  }
}

TEST_F(DecideTest, TheAuditEventCarriesTheRunAndTheSummary) {
  // A minimum of 0 takes away the allowance for small counts, so one changed agent out of one is
  // enough to hold the run.
  const auto conn = connection("ipam", R"({"agents_changed_min": 0})");
  Effect effect;
  effect.records = 4;
  effect.hosts_created = 1;
  effect.agents_changed = 1;
  effect.agents_total = 1;
  effect.keys_changed = {"rack"};
  effect.problem_count = 2;
  auto run = decide(conn, effect);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(details_.size(), 1u);
  // Pins the whole text: the seven run members first, then the summary of the effect. The problem
  // count appears under "problems", and agents_total is not part of the summary.
  EXPECT_EQ(core::to_json_text(details_[0]),
            fmt::format(R"({{"run":"{}","state":"held","trigger":"push",)"
                        R"("exceeded":["agents_changed"],"approver":"operator","error":null,)"
                        R"("target_set":null,"records":4,"hosts_created":1,"hosts_changed":0,)"
                        R"("owners_changed":0,"hosts_losing_labels":0,"agents_changed":1,)"
                        R"("keys_changed":["rack"],"problems":2,"members_added":0,)"
                        R"("members_removed":0,"members_pending":0}})",
                        run->id.to_string()));
  EXPECT_EQ(audit_actions(), Names{"connection.run " + conn.id.to_string()});
}

TEST_F(DecideTest, ANewHeldRunReplacesTheHeldRunOfTheConnection) {
  // With the limit at 0 a single host losing labels trips the guard, so both decisions below are
  // held.
  const auto conn = connection("cmdb", R"({"hosts_losing_labels": 0})");
  {
    // A held target-set run of the same connection is another queue.
    auto t = tx();
    // Inserted straight through the store, so it gets no report and the audit count at the end
    // leaves it out.
    store::NewConnectionRun other;
    other.connection_id = conn.id;
    other.trigger = "schedule";
    other.state = "held";
    other.payload = json("{}");
    other.target_set = "web";
    ok(store::insert_connection_run(t, tenant_, other));
    ok(t.commit());
  }
  Effect losing;
  losing.hosts_losing_labels = 1;
  auto first = decide(conn, losing);
  ASSERT_TRUE(first) << first.error().message;
  auto second = decide(conn, losing);
  ASSERT_TRUE(second) << second.error().message;

  auto t = tx();
  // Sorting by id gives the order of insertion only because later runs get larger ids; the row
  // numbers below depend on that.
  auto rows = ok(t.query(
      "SELECT id, state::text, payload IS NULL, decided_at IS NOT NULL, decided_by IS NULL, "
      "coalesce(target_set, '-') FROM connection_run WHERE tenant_id = $1 ORDER BY id",
      tenant_));
  ASSERT_EQ(rows.size(), 3u);
  // Reads as state, payload is null, decided_at is set, decided_by is null, target set. The
  // replaced run is thus "replaced true true true -": its payload is gone and it has a decision
  // time, but no user is named as having decided.
  auto state_of = [&](std::size_t i) {
    return fmt::format("{} {} {} {} {}", ok(rows[i].get<std::string>(1)),
                       ok(rows[i].get<bool>(2)), ok(rows[i].get<bool>(3)),
                       ok(rows[i].get<bool>(4)), ok(rows[i].get<std::string>(5)));
  };
  EXPECT_EQ(state_of(0), "held false false true web");
  EXPECT_EQ(ok(rows[1].get<Uuid>(0)), first->id);
  EXPECT_EQ(state_of(1), "replaced true true true -");
  EXPECT_EQ(ok(rows[2].get<Uuid>(0)), second->id);
  EXPECT_EQ(state_of(2), "held false false true -");
  // Only the two decided runs were reported.
  EXPECT_EQ(audit_actions().size(), 2u);
}

TEST_F(DecideTest, FinishedRunsAreAppliedOrFailedWithoutGuards) {
  // These limits and the 100 of 100 agents below would hold a run in decide_connection_run, so an
  // applied result shows that no guard is consulted here.
  const auto conn = connection("vault", R"({"agents_changed_min": 0})");
  Effect busy;
  busy.agents_changed = 100;
  busy.agents_total = 100;
  td::testing::PayloadListener listener(db_, "td_events");
  struct Case {
    std::optional<std::string> error;
    store::RunState state;
    const char* kind;
  };
  for (const auto& c : {Case{std::nullopt, store::RunState::applied, "connection.run_applied"},
                        Case{"vault answered 503", store::RunState::failed,
                             "connection.run_failed"}}) {
    auto t = tx();
    auto run = finish_connection_run(t, tenant_, conn.id, store::RunTrigger::schedule, busy,
                                     c.error, std::nullopt, std::nullopt,
                                     json(R"({"secrets_written":2})"), builder(conn.id));
    ASSERT_TRUE(run) << run.error().message;
    // The commit comes before the listener is read, because the change event is delivered only
    // then.
    ok(t.commit());
    EXPECT_EQ(run->state, c.state);
    EXPECT_EQ(run->error, c.error);
    EXPECT_TRUE(run->exceeded.empty());
    EXPECT_EQ(run->approver, std::nullopt);
    EXPECT_EQ(run->payload, std::nullopt);
    EXPECT_EQ(events(listener.payloads()), std::vector<std::string>{event(c.kind, conn.id)});
    // The caller's own summary reaches the audit details, and the record of this pass is the last
    // one in the list.
    EXPECT_EQ(details_.back().at("secrets_written"), 2);
  }
}

TEST_F(DecideTest, NothingRemainsOfARunWhoseTransactionIsAbandoned) {
  const auto conn = connection("cmdb");
  td::testing::PayloadListener listener(db_, "td_events");
  // The decision itself succeeds here; only the missing commit has to make the row, audit event
  // and notification vanish.
  ASSERT_TRUE(decide(conn, Effect{}, false));

  // An audit event the chain refuses fails the report.
  {
    auto t = tx();
    // Returns the default event without an actor, action or object, which the append is expected
    // to refuse. By then the run row is already inserted on the transaction, so this covers a
    // failure halfway through.
    RunAuditBuilder refused = [](boost::json::value) { return store::default_audit_event(); };
    auto run = decide_connection_run(t, tenant_, conn, store::RunTrigger::push, Effect{},
                                     json("[]"), std::nullopt, refused);
    EXPECT_FALSE(run);
  }

  auto t = tx();
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM connection_run")), 0);
  EXPECT_TRUE(audit_actions().empty());
  EXPECT_TRUE(listener.payloads().empty());
}

}  // namespace
}  // namespace td::api::connections
