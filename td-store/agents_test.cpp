/*
 * Runs the agent store functions against a database: inserting and finding agents, recording their
 * version, facts, sync state and served artifact, quarantine, drain, deletion and the assurance
 * level. A test commits its setup where a second transaction, a listener or another thread has to
 * see it, and otherwise stays within one transaction. Several expectations rest on the schema
 * itself, such as constraint names in errors, cascades and notifications sent at commit, so a
 * schema change can break them without any change to the functions. Where a statement is expected
 * to fail, it comes last in its transaction, because PostgreSQL refuses further work after an
 * error.
 */
#include "td-store/agents.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-authz/engine.hpp"
#include "td-core/json_read.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::PayloadListener;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;
using td::testing::user_id;

using Agents = StoreAgentsTest;

// Malformed text makes the parser throw, so a mistyped literal ends the test instead of being
// compared as some other value.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

TEST_F(Agents, InsertReadsBackTheNewAgent) {
  auto t = tx();
  auto h = host(t, "node-1");
  NewAgentInstance n;
  n.host_id = h.id;
  n.kind = core::AgentKind::alloy;
  n.external_id = "alloy-1";
  n.version = "1.4.2";
  n.version_raw = "v1.4.2";
  n.pre_approved = true;
  n.last_source_ip = InetAddress::parse("192.0.2.7");
  n.facts = json(R"({"os":"linux"})");
  auto a = ok(insert_agent_instance(t, tenant_a, n));
  EXPECT_EQ(a.tenant_id, tenant_a);
  EXPECT_EQ(a.kind, core::AgentKind::alloy);
  // The input names none of these three states; they are what a new agent starts with.
  EXPECT_EQ(a.health, core::Health::pending);
  EXPECT_EQ(a.sync, core::Sync::updating);
  EXPECT_EQ(a.assurance, core::Assurance::low);
  EXPECT_TRUE(a.flags.empty());
  // Approval in advance is recorded as a time, the same one as the enrolment. Without it
  // approved_at stays empty, as the second insert shows.
  EXPECT_EQ(a.approved_at, a.enrolled_at);
  EXPECT_EQ(a.last_source_ip->to_string(), "192.0.2.7");
  EXPECT_EQ(a.facts, n.facts);

  n.external_id = "alloy-2";
  n.pre_approved = false;
  EXPECT_EQ(ok(insert_agent_instance(t, tenant_a, n)).approved_at, std::nullopt);

  auto by_external = ok(find_agent_instance_by_external_id(t, tenant_a, "alloy", "alloy-1"));
  ASSERT_TRUE(by_external);
  EXPECT_EQ(by_external->id, a.id);
  // An external id counts only together with its kind, so the same id under another kind finds
  // nothing.
  EXPECT_FALSE(ok(find_agent_instance_by_external_id(t, tenant_a, "vector", "alloy-1")));
  EXPECT_EQ(ok(count_agent_instances(t, tenant_a)), 2);
  EXPECT_EQ(ok(list_agent_instances_of_kind(t, tenant_a, "alloy")).size(), 2u);
  EXPECT_EQ(ok(find_agent_host_name(t, tenant_a, a.id)), "node-1");
  EXPECT_EQ(ok(find_agent_host_name(t, tenant_a, Uuid::v7())), std::nullopt);

  // Tenant, kind and external id now repeat the first insert. The error has to carry the
  // constraint's name, by which a duplicate can be told from other failures.
  n.external_id = "alloy-1";
  auto dup = insert_agent_instance(t, tenant_a, n);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().constraint, "agent_instance_tenant_id_kind_external_id_key");
}

TEST_F(Agents, OtherTenantsAgentsStayInvisible) {
  auto ta = tx();
  auto h = host(ta, "node-1");
  auto a = agent(ta, h.id, "vector", "v-1");
  // Committed so that only the tenant boundary, and not an open transaction, can hide the agent
  // from the next one.
  ok(ta.commit());
  auto tb = tx(tenant_b);
  EXPECT_FALSE(ok(find_agent_instance_by_id(tb, tenant_b, a.id)));
  // Naming the owning tenant in the argument does not help: what is visible depends on the tenant
  // the transaction was opened for.
  EXPECT_FALSE(ok(find_agent_instance_by_id(tb, tenant_a, a.id)));
  EXPECT_TRUE(ok(list_agent_instances(tb, tenant_a)).empty());
  EXPECT_FALSE(ok(set_agent_quarantine(tb, tenant_a, a.id, "x")));
  // A host of another tenant cannot carry the agent.
  NewAgentInstance n{h.id, core::AgentKind::vector, "v-2"};
  EXPECT_FALSE(insert_agent_instance(tb, tenant_b, n));
}

TEST_F(Agents, AgentsOfAHostComeInKindOrder) {
  auto t = tx();
  auto h = host(t, "multi");
  // The insertion order differs from the expected one, which is not alphabetical either, so
  // neither could pass for the kind order by accident.
  for (auto kind : {"alloy", "logstash", "vector", "taldrin-agent", "elastic-agent", "telegraf"})
    agent(t, h.id, kind, std::string("x-") + kind);
  std::vector<std::string> kinds;
  for (const auto& a : ok(list_agent_instances_of_host(t, tenant_a, h.id)))
    kinds.emplace_back(core::enum_text(a.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"telegraf", "elastic-agent", "taldrin-agent", "vector",
                                             "logstash", "alloy"}));
}

TEST_F(Agents, UnchangedReportsWriteNoRowVersion) {
  auto t = tx();
  auto h = host(t, "node-1");
  auto a = agent(t, h.id, "telegraf", "t-1");
  ok(t.commit());
  // In PostgreSQL xmin is the id of the transaction that wrote the current row version, so it
  // changes exactly when a later transaction writes the row again.
  auto xmin = [&](Tx& x) {
    return ok(
        x.query_value<std::string>("SELECT xmin::text FROM agent_instance WHERE id = $1", a.id));
  };
  // Each write gets a transaction of its own, since a second write within one transaction would
  // leave xmin as it was. The value is read before and after the write inside that transaction,
  // which sees its own changes.
  auto step = [&](auto&& write) {
    auto x = tx();
    std::string before = xmin(x);
    write(x);
    std::string after = xmin(x);
    ok(x.commit());
    return before != after;
  };
  EXPECT_TRUE(step([&](Tx& x) {
    EXPECT_TRUE(ok(update_agent_instance_version(x, tenant_a, a.id, "1.30.0", "1.30.0")));
  }));
  EXPECT_FALSE(step([&](Tx& x) {
    EXPECT_FALSE(ok(update_agent_instance_version(x, tenant_a, a.id, "1.30.0", "1.30.0")));
  }));
  // Only the raw text differs here, and that alone is enough for a write.
  EXPECT_TRUE(step([&](Tx& x) {
    EXPECT_TRUE(ok(update_agent_instance_version(x, tenant_a, a.id, "1.30.0", "v1.30.0")));
  }));
  auto facts = json(R"({"a":1,"b":[1,2]})");
  EXPECT_TRUE(step([&](Tx& x) { ok(update_agent_facts(x, tenant_a, a.id, facts)); }));
  // The same members in another order are equal facts, so nothing is written.
  EXPECT_FALSE(step(
      [&](Tx& x) { ok(update_agent_facts(x, tenant_a, a.id, json(R"({"b":[1,2],"a":1})"))); }));
  EXPECT_TRUE(step([&](Tx& x) {
    EXPECT_EQ(ok(set_agent_sync_state(x, tenant_a, a.id, core::Sync::in_sync, std::nullopt)),
              core::Sync::updating);
  }));
  EXPECT_FALSE(step([&](Tx& x) {
    EXPECT_EQ(ok(set_agent_sync_state(x, tenant_a, a.id, core::Sync::in_sync, std::nullopt)),
              std::nullopt);
  }));
}

TEST_F(Agents, SyncStateReturnsWhatItReplaced) {
  auto t = tx();
  auto a = agent(t, host(t, "n").id, "vector", "v-1");
  EXPECT_EQ(ok(set_agent_sync_state(t, tenant_a, a.id, core::Sync::in_sync, std::nullopt)),
            core::Sync::updating);
  EXPECT_EQ(ok(set_agent_sync_state(t, tenant_a, a.id, core::Sync::out_of_sync, "reload_failed")),
            core::Sync::in_sync);
  // Repeating both state and reason returns nothing, whereas the next call changes the reason only
  // and returns out_of_sync as the value replaced. A returned state equal to the new one therefore
  // still means a change.
  EXPECT_EQ(ok(set_agent_sync_state(t, tenant_a, a.id, core::Sync::out_of_sync, "reload_failed")),
            std::nullopt);
  EXPECT_EQ(ok(set_agent_sync_state(t, tenant_a, a.id, core::Sync::out_of_sync, "watcher_stalled")),
            core::Sync::out_of_sync);
  // An unknown agent also gives an empty result, so the caller cannot tell it from an unchanged
  // one.
  EXPECT_EQ(ok(set_agent_sync_state(t, tenant_a, Uuid::v7(), core::Sync::in_sync, std::nullopt)),
            std::nullopt);
  // A reason may not accompany in_sync; the table's check refuses the pair.
  auto bad = set_agent_sync_state(t, tenant_a, a.id, core::Sync::in_sync, "reload_failed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint, "agent_instance_check");
}

// A writer that waited for another one reports the value that writer left,
// not the one its own snapshot saw: status history is built from it.
TEST_F(Agents, SyncStateAfterAConcurrentChangeReturnsThatChange) {
  AgentInstance a;
  {
    // The agent has to be committed before the two writers start, because each works in its own
    // transaction.
    auto t = tx();
    a = agent(t, host(t, "n").id, "vector", "v-1");
    ASSERT_TRUE(t.commit());
  }
  // This transaction stays open after its update and so keeps the row locked, which is what the
  // second writer runs into.
  auto first = tx();
  EXPECT_EQ(ok(set_agent_sync_state(first, tenant_a, a.id, core::Sync::in_sync, std::nullopt)),
            core::Sync::updating);
  auto second = std::async(std::launch::async, [&] {
    auto t = tx();
    auto previous =
        set_agent_sync_state(t, tenant_a, a.id, core::Sync::out_of_sync, "reload_failed");
    // The commit happens on the worker thread, and a failed commit replaces the result, so the
    // value read later stands for a change that was really stored.
    if (previous) {
      if (auto c = t.commit(); !c)
        return StoreResult<std::optional<core::Sync>>(store_fail(c.error()));
    }
    return previous;
  });
  // The first writer may commit only once the second is waiting for the lock. Otherwise the second
  // could begin after the commit, see in_sync in its own snapshot and pass without testing the
  // wait. The callback reports whether the second writer has already finished.
  wait_for_lock_waiter(
      [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_TRUE(first.commit());
  // The second writer's snapshot held updating; in_sync is what the first one left behind.
  EXPECT_EQ(ok(second.get()), core::Sync::in_sync);
  auto t = tx();
  EXPECT_EQ(ok(find_agent_instance_by_id(t, tenant_a, a.id))->sync, core::Sync::out_of_sync);
}

TEST_F(Agents, SyncReasonsAndKindsOutsideTheirSetsFail) {
  auto t = tx();
  auto a = agent(t, host(t, "n").id, "vector", "v-1");
  auto reason = set_agent_sync_state(t, tenant_a, a.id, core::Sync::out_of_sync, "bored");
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().constraint, "agent_instance_sync_reason_check");
  auto t2 = tx();
  // A kind outside the known set is an error, unlike a known kind without a match, which gives an
  // empty result. The fresh transaction is needed because the failed update spoiled the first.
  EXPECT_FALSE(find_agent_instance_by_external_id(t2, tenant_a, "fluentd", "x"));
}

// The stored name takes over the reported spelling only if both are the same name apart from case.
// A hostname that is not a string gives way to the nested host name, and the nested hostname goes
// before the name beside it, or the third case would end as "WEB-1". A different name, or one
// under an unread key, changes nothing.
TEST_F(Agents, FactsRespellTheHostName) {
  struct Case {
    std::string facts, expected;
  } cases[] = {
      {R"({"hostname":"WEB-1"})", "WEB-1"},
      {R"({"hostname":7,"local_metadata":{"host":{"name":"Web-1"}}})", "Web-1"},
      {R"({"local_metadata":{"host":{"hostname":" web-1 ","name":"WEB-1"}}})", "web-1"},
      {R"({"hostname":"web-2"})", "web-1"},
      {R"({"host":"WEB-1"})", "web-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts);
    // A transaction per case that is not committed lets each one create the host "web-1" anew.
    auto t = tx();
    auto h = host(t, "web-1");
    auto a = agent(t, h.id, "elastic-agent", "e-1");
    ok(update_agent_facts(t, tenant_a, a.id, json(c.facts)));
    EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->name, c.expected);
    EXPECT_EQ(ok(find_agent_instance_by_id(t, tenant_a, a.id))->facts, json(c.facts));
  }
  auto t = tx();
  // Facts for an unknown agent are not an error.
  ok(update_agent_facts(t, tenant_a, Uuid::v7(), json(R"({"hostname":"x"})")));
}

TEST_F(Agents, QuarantineKeepsTheFirstTime) {
  auto t = tx();
  auto a = agent(t, host(t, "n").id, "vector", "v-1");
  ok(t.commit());
  auto t1 = tx();
  EXPECT_TRUE(ok(set_agent_quarantine(t1, tenant_a, a.id, "noisy")));
  auto first = ok(find_agent_instance_by_id(t1, tenant_a, a.id))->quarantined_at;
  ok(t1.commit());
  // A separate transaction matters because now() stands still within one in PostgreSQL, so a
  // renewed time could pass for the kept one.
  auto t2 = tx();
  EXPECT_TRUE(ok(set_agent_quarantine(t2, tenant_a, a.id, "still noisy")));
  auto q = ok(find_agent_instance_by_id(t2, tenant_a, a.id));
  EXPECT_EQ(q->quarantined_at, first);
  EXPECT_EQ(q->quarantine_reason, "still noisy");
  // An empty reason lifts the quarantine, clearing time and reason together.
  EXPECT_TRUE(ok(set_agent_quarantine(t2, tenant_a, a.id, std::nullopt)));
  q = ok(find_agent_instance_by_id(t2, tenant_a, a.id));
  EXPECT_EQ(q->quarantined_at, std::nullopt);
  EXPECT_EQ(q->quarantine_reason, std::nullopt);
  EXPECT_FALSE(ok(set_agent_quarantine(t2, tenant_a, Uuid::v7(), "x")));
}

TEST_F(Agents, DrainKeepsTheFirstTimeAndUndrainWakesWaiters) {
  auto t = tx();
  auto a = agent(t, host(t, "runner").id, "taldrin-agent", "r-1");
  ok(t.commit());
  // The listener starts after the setup has committed, so it hears only what the calls below
  // announce.
  PayloadListener listener(db_, "agent_actions");

  auto t1 = tx();
  EXPECT_TRUE(ok(set_agent_drain(t1, tenant_a, a.id, DrainRequest{"maintenance", user_id})));
  auto first = ok(find_agent_instance_by_id(t1, tenant_a, a.id));
  ok(t1.commit());
  // Draining announces nothing; only lifting the drain does.
  EXPECT_TRUE(listener.payloads().empty());

  auto t2 = tx();
  // A second drain keeps the time but replaces the reason, here with none.
  EXPECT_TRUE(ok(set_agent_drain(t2, tenant_a, a.id, DrainRequest{std::nullopt, user_id})));
  auto second = ok(find_agent_instance_by_id(t2, tenant_a, a.id));
  EXPECT_EQ(second->drained_at, first->drained_at);
  EXPECT_EQ(second->drain_reason, std::nullopt);
  EXPECT_EQ(second->drained_by, user_id);
  EXPECT_TRUE(ok(set_agent_drain(t2, tenant_a, a.id, std::nullopt)));
  auto undrained = ok(find_agent_instance_by_id(t2, tenant_a, a.id));
  EXPECT_EQ(undrained->drained_at, std::nullopt);
  EXPECT_EQ(undrained->drained_by, std::nullopt);
  Uuid nobody = Uuid::v7();
  // The call reports that no such agent exists, yet its id is announced all the same, as the
  // payloads below show.
  EXPECT_FALSE(ok(set_agent_drain(t2, tenant_a, nobody, std::nullopt)));
  EXPECT_TRUE(listener.payloads().empty());  // not before the commit
  ok(t2.commit());
  EXPECT_EQ(listener.payloads(), (std::vector<std::string>{a.id.to_string(), nobody.to_string()}));

  // A notification belongs to its transaction, so the rollback discards it.
  auto t3 = tx();
  ok(set_agent_drain(t3, tenant_a, a.id, std::nullopt));
  t3.rollback();
  EXPECT_TRUE(listener.payloads().empty());
}

TEST_F(Agents, DeleteCascadesAndAnnouncesTheCredential) {
  auto t = tx();
  auto h = host(t, "n");
  auto a = agent(t, h.id, "vector", "v-1");
  // Gives the cascade a row to remove; the count after the deletion must be zero.
  ok(
      t.execute("INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, to_value) "
                "VALUES ($1, $2, 'health', 'healthy')",
                tenant_a, a.id));
  ok(t.commit());
  PayloadListener listener(db_, "td_cache");
  auto t2 = tx();
  EXPECT_TRUE(ok(delete_agent_instance(t2, tenant_a, a.id)));
  Uuid nobody = Uuid::v7();
  // Deleting an unknown agent returns false but still announces its credential, though not an
  // agent removal.
  EXPECT_FALSE(ok(delete_agent_instance(t2, tenant_a, nobody)));
  EXPECT_EQ(ok(t2.query_value<std::int64_t>("SELECT count(*) FROM agent_status_event")), 0);
  ok(t2.commit());
  // The removal is announced to the replicas' serving views as well.
  EXPECT_EQ(listener.payloads(), (std::vector<std::string>{"agent:" + a.id.to_string(),
                                                           "credential:" + a.id.to_string(),
                                                           "credential:" + nobody.to_string()}));
}

TEST_F(Agents, ServedArtifactIsRecorded) {
  auto t = tx();
  auto a = agent(t, host(t, "n").id, "vector", "v-1");
  // The agent refers to its artifact by hash, so a row with this hash has to exist before it can
  // be recorded as served.
  Bytes hash(32, 0xab);
  ok(
      t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
                "VALUES ($1, $2, 'vector', '\\x00', 1)",
                tenant_a, hash));
  ok(set_agent_served_artifact(t, tenant_a, a.id, hash));
  auto served = ok(find_agent_instance_by_id(t, tenant_a, a.id));
  EXPECT_EQ(served->served_artifact, hash);
  EXPECT_TRUE(served->served_at);
  // An unknown agent is passed over without an error, whereas an unknown artifact is one.
  ok(set_agent_served_artifact(t, tenant_a, Uuid::v7(), hash));
  // An artifact the tenant does not have is refused by its foreign key.
  EXPECT_FALSE(set_agent_served_artifact(t, tenant_a, a.id, Bytes(32, 0x01)));
}

// Enrolling agents name their host themselves. Binding to an inventory
// host by that name, and everything the agent reports later, must leave
// it at low assurance: only a bound client certificate raises it, so a
// secret that requires high assurance is never delivered to it.
TEST_F(Agents, SelfNamedAgentsStayAtLowAssurance) {
  auto t = tx();
  auto inventory = host(t, "db-prod-1.example");
  ASSERT_TRUE(
      ok(replace_host_labels(t, tenant_a, inventory.id, "inventory", {{"tier", "restricted"}})));

  // The agent says it is "DB-PROD-1.example" and lands on the inventory host.
  auto bound = ok(upsert_host(t, tenant_a, "DB-PROD-1.example", core::HostKind::server,
                              core::HostAvailability::always_on, std::nullopt));
  // The checks below mean something only if the agent really sits on the inventory host, hence an
  // assertion that stops the test.
  ASSERT_EQ(bound.id, inventory.id);
  NewAgentInstance n{bound.id, core::AgentKind::telegraf, "spoofer"};
  // The facts carry keys named like the identity columns. They must stay plain facts and not reach
  // those columns, through the insert or through the later reports.
  n.facts =
      json(R"({"hostname":"DB-PROD-1.EXAMPLE","assurance":"high","identity_fingerprint":"00"})");
  auto a = ok(insert_agent_instance(t, tenant_a, n));
  ok(update_agent_facts(t, tenant_a, a.id, n.facts));
  ok(update_agent_instance_version(t, tenant_a, a.id, "1.30.0", "1.30.0"));
  auto after = ok(find_agent_instance_by_id(t, tenant_a, a.id));
  EXPECT_EQ(after->assurance, core::Assurance::low);
  EXPECT_EQ(after->identity_fingerprint, std::nullopt);

  // So the delivery decision refuses it a Secret that requires high
  // assurance, even with every other fact in its favour.
  auto pkg = authz::load_tenant_authz_package();
  ASSERT_TRUE(pkg) << pkg.error().message;
  authz::SecretDeliveryFacts facts{.tenant = tenant_a,
                                   .agent = a.id,
                                   .referenced = true,
                                   .secret_exists = true,
                                   .grant_matches = true,
                                   .request_assurance = after->assurance,
                                   .min_assurance = core::Assurance::high};
  EXPECT_FALSE(authz::decide_secret_delivery(*pkg, facts).allowed());
  // Only the required level changes between the two decisions, so the refusal above can come from
  // nothing but the agent's low assurance.
  facts.min_assurance = core::Assurance::low;
  EXPECT_TRUE(authz::decide_secret_delivery(*pkg, facts).allowed());

  // The assurance column is derived; it cannot be written directly.
  auto forced = t.execute("UPDATE agent_instance SET assurance = 'high' WHERE id = $1", a.id);
  ASSERT_FALSE(forced);
}

TEST_F(Agents, OnlyABoundCertificateGivesHighAssurance) {
  auto t = tx();
  auto a = agent(t, host(t, "n").id, "vector", "v-1");
  Uuid anchor = Uuid::v7();
  ok(t.execute(
      "INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'ca', 'pem')", anchor,
      tenant_a));
  // The agent and the anchor are committed so that they outlive the rollback of the refused
  // update.
  ok(t.commit());
  // A partial identity is refused.
  auto t1 = tx();
  auto partial =
      t1.execute("UPDATE agent_instance SET identity_fingerprint = '\\x01' WHERE id = $1", a.id);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().constraint, "agent_instance_check2");
  t1.rollback();
  auto t2 = tx();
  // The four identity columns are set in one statement, as the check refuses a row with only some
  // of them. The assurance is not written here; it follows from the identity and can be read in
  // the same transaction.
  ok(t2.execute(
      "UPDATE agent_instance SET identity_subject = 'CN=v', identity_fingerprint = '\\x01', "
      "identity_anchor_id = $2, identity_not_after = now() + interval '1 day' WHERE id = $1",
      a.id, anchor));
  auto bound = ok(find_agent_instance_by_id(t2, tenant_a, a.id));
  EXPECT_EQ(bound->assurance, core::Assurance::high);
}

}  // namespace
}  // namespace td::store
