// Starting rollouts through the management application, against a tenant
// with vector agents whose configuration the revisions change.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/audit.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
using testing::SeededCaller;
namespace json = boost::json;

// The selector is pasted in as an inline TOML table, so "{}" matches all hosts. The instances text
// comes last and has to open its own [spec.instances...] tables; a bare key there would land in
// [spec].
std::string layer_toml(std::string_view name, int precedence, std::string_view selector,
                       std::string_view instances) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"{}\"\nowner = \"ops\"\n\n"
      "[spec]\nagentKind = \"vector\"\nprecedence = {}\nselector = {}\n{}",
      name, precedence, selector, instances);
}

// The http sink reads from the stdin source "in", so the base layer alone forms a complete
// pipeline.
constexpr std::string_view BASE_INSTANCES =
    "[spec.instances.\"sources.stdin.in\"]\noptions = {}\n"
    "[spec.instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\nuri = \"https://a\"\n";
// Uses the sink name "extra", not "out", so that the prod layer adds a sink beside the base one
// instead of changing it.
constexpr std::string_view PROD_INSTANCES =
    "[spec.instances.\"sinks.http.extra\".options]\ninputs = [\"in\"]\nuri = \"https://b\"\n";

// The body starts inside [spec], so plain keys belong to the spec and nested tables need their
// full path, such as [spec.guardrails].
std::string policy_toml(std::string_view name, std::string_view body) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"RolloutPolicy\"\n\n[metadata]\nname = \"{}\"\nowner = "
      "\"ops\"\n\n[spec]\n{}",
      name, body);
}

// Folds status, code and detail into one string, such as "422 rollout.not_newer r2 is not newer
// than the release r2", so one comparison checks all three. A reply without those fields makes
// at() throw, which fails the test.
std::string problem(const testing::HttpReply& reply) {
  auto body = json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Revision 2 gives every vector agent the base layer; revision 3 adds a
// sink for the prod hosts only. The vector release is at revision 2, so a
// rollout to 3 changes the two prod agents and not the dev one.
class CreateRollout : public testing::TenantAppTest {
 protected:
  // The order matters: the two spec writes become revisions 2 and 3, and the release can point at
  // 2 once that revision exists. Kinds other than vector keep the release that tenant creation
  // gave them.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({{"layers/base.toml", layer_toml("base", 1, "{}", BASE_INSTANCES)}});
    write_spec({{"layers/prod.toml",
                 layer_toml("prod", 2, "{ matchLabels = { env = \"prod\" } }", PROD_INSTANCES)}});
    sql("UPDATE release SET revision_id = 2 WHERE tenant_id = $1 AND agent_kind = 'vector'",
        tenant_);
    agent("prod-1", R"({"env":"prod","zone":"a"})");
    agent("prod-2", R"({"env":"prod","zone":"b"})");
    agent("dev-1", R"({"env":"dev","zone":"b"})");
    agent("alloy-1", R"({"env":"prod","zone":"a"})", "alloy");
    operator_ = tenant_caller("operator", "Olga");
  }

  // Creates a host with one agent on it, so in these tests agents and hosts count the same. The
  // agent's own uuid doubles as its external id, which keeps that unique without a further
  // argument.
  void agent(std::string_view host, std::string_view labels, std::string_view kind = "vector") {
    const Uuid host_id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)", host_id,
        tenant_, host, labels);
    const Uuid id = Uuid::v7();
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5, '0.40.0')",
        id, tenant_, host_id, kind, id.to_string());
  }

  // Sends no Idempotency-Key, so two calls with the same body are two separate requests.
  testing::HttpReply create(std::string_view body, const SeededCaller& caller) {
    return send("POST", "/api/v1/rollouts", {caller.bearer()}, std::string(body));
  }

  // Matches the action by its exact name. A failed read is recorded as a test failure and gives an
  // empty list, so callers assert the size before they index into it.
  std::vector<store::AuditRow> audit_rows(std::string_view action) {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::AuditRow>{};
  }

  // Starts from -1, so a query that fails cannot pass for the 0 that the refusal tests expect. The
  // table name is formatted into the statement because SQL takes no bound parameter in that place;
  // the tenant is bound and limits the count.
  std::int64_t count(std::string_view table) {
    std::int64_t n = -1;
    auto done = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      auto v = tx.query_value<std::int64_t>(
          fmt::format("SELECT count(*) FROM {} WHERE tenant_id = $1", table), tenant_);
      if (v) n = *v;
      return store::StoreResult<void>{};
    });
    EXPECT_TRUE(done.has_value());
    return n;
  }

  // The caller of most tests; its role covers the whole tenant, so the check on hosts lets it
  // through.
  SeededCaller operator_;
};

// Both listeners are set up before the request, because PostgreSQL delivers a notification just to
// sessions that already listen when it is sent.
TEST_F(CreateRollout, StartsWithItsStagesAuditsAndAnnounces) {
  testing::PayloadListener cache(db_, "td_cache");
  testing::PayloadListener events(db_, "td_events");
  // Keys beside the three are ignored.
  auto reply = create(R"({"agent_kind":"vector","to_revision":3,"dry_run":true})", operator_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto body = json::parse(reply.body);
  EXPECT_EQ(body.at("number").as_int64(), 1);
  EXPECT_EQ(body.at("agent_kind").as_string(), "vector");
  EXPECT_EQ(body.at("from_revision").as_int64(), 2);
  EXPECT_EQ(body.at("to_revision").as_int64(), 3);
  // The spec has no RolloutPolicy yet, so the rollout has no policy name and gets the single stage
  // "all" checked below.
  EXPECT_TRUE(body.at("policy").is_null());
  EXPECT_EQ(body.at("state").as_string(), "running");
  EXPECT_EQ(body.at("current_stage").as_int64(), 0);
  EXPECT_TRUE(body.at("finished_at").is_null());
  EXPECT_EQ(body.at("created_by").at("display_name").as_string(), "Olga");
  ASSERT_EQ(body.at("stages").as_array().size(), 1u);
  const auto& stage = body.at("stages").at(0);
  EXPECT_EQ(stage.at("name").as_string(), "all");
  EXPECT_EQ(stage.at("state").as_string(), "pending");
  // Null rather than 0: the stage is still pending and has no agents assigned that could be
  // counted.
  EXPECT_TRUE(stage.at("agents_total").is_null());
  EXPECT_EQ(core::to_json_text(stage.at("guardrails")), "[]");
  // Stages are written, agents are not assigned: the controller does that.
  EXPECT_EQ(count("rollout_stage"), 1);
  EXPECT_EQ(count("rollout_assignment"), 0);

  auto audited = audit_rows("rollout.create");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].object_kind, "rollout");
  EXPECT_EQ(audited[0].object_id, std::string(body.at("id").as_string()));
  const auto& details = audited[0].details;
  EXPECT_EQ(details.at("number").as_int64(), 1);
  EXPECT_EQ(details.at("agent_kind").as_string(), "vector");
  EXPECT_EQ(details.at("from_revision").as_int64(), 2);
  EXPECT_EQ(details.at("to_revision").as_int64(), 3);
  EXPECT_TRUE(details.at("policy").is_null());
  // prod-1 and prod-2 gain the extra sink. dev-1 does not match the prod layer, and alloy-1 does
  // but is of another kind.
  EXPECT_EQ(details.at("impacted_agents").as_int64(), 2);
  EXPECT_EQ(core::to_json_text(details.at("external_refs")), "[]");
  // Compares the whole list, so a second reconcile notification would fail as well as a missing
  // one.
  EXPECT_EQ(cache.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});
  auto published = events.payloads();
  ASSERT_EQ(published.size(), 1u);
  auto event = json::parse(published[0]);
  EXPECT_EQ(event.at("topic").as_string(), "rollouts");
  EXPECT_EQ(event.at("kind").as_string(), "rollout.created");
  EXPECT_EQ(event.at("id").as_string(), body.at("id").as_string());

  // The rollout reads back as it was answered.
  auto read = get("/api/v1/rollouts/RO-1", {operator_.bearer()});
  ASSERT_EQ(read.status, 200);
  // Compares the raw text, so key order and number format have to agree too, not just the values.
  EXPECT_EQ(read.body, reply.body);
}

// Without the shared key the second request would get 409 rollout.active, since the first rollout
// is still running. A 201 with the identical body shows that the first answer was replayed.
TEST_F(CreateRollout, ARepeatedRequestWithItsIdempotencyKeyStartsNothingNew) {
  const std::vector<std::string> headers = {operator_.bearer(), "Idempotency-Key: night-run"};
  const std::string body = R"({"agent_kind":"vector","to_revision":3})";
  auto first = send("POST", "/api/v1/rollouts", headers, body);
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = send("POST", "/api/v1/rollouts", headers, body);
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(count("rollout"), 1);
  EXPECT_EQ(audit_rows("rollout.create").size(), 1u);
}

TEST_F(CreateRollout, OneActiveRolloutPerKind) {
  ASSERT_EQ(create(R"({"agent_kind":"vector","to_revision":3})", operator_).status, 201);
  // Each state counts as active and is named in the refusal. The update needs no filter on the
  // kind, because the tenant has a single rollout at this point and the refused requests add none.
  for (const char* state : {"running", "paused", "halted"}) {
    sql("UPDATE rollout SET state = $2::rollout_state WHERE tenant_id = $1", tenant_,
        std::string(state));
    EXPECT_EQ(problem(create(R"({"agent_kind":"vector","to_revision":3})", operator_)),
              std::string("409 rollout.active RO-1 is still ") + state + " for vector");
  }
  // Another kind is free, and a finished rollout frees its kind.
  ASSERT_EQ(create(R"({"agent_kind":"alloy","to_revision":3})", operator_).status, 201);
  // Limited to vector, so the alloy rollout stays active and shows that kinds do not block each
  // other.
  sql("UPDATE rollout SET state = 'aborted', finished_at = now() WHERE tenant_id = $1 AND "
      "agent_kind = 'vector'",
      tenant_);
  auto again = create(R"({"agent_kind":"vector","to_revision":3})", operator_);
  ASSERT_EQ(again.status, 201) << again.body;
  // Numbers run across kinds within the tenant: vector took 1, alloy 2, and this one gets 3. The
  // three refused requests used up none, as create_rollout draws the number after its check for an
  // active rollout.
  EXPECT_EQ(json::parse(again.body).at("number").as_int64(), 3);
}

TEST_F(CreateRollout, ACreationThatLosesTheRaceForItsKindIsAConflict) {
  // Another creation for the kind has inserted its rollout and not yet
  // committed: this one finds no active rollout to name, then waits on the
  // uniqueness of the active rollout per kind until the other commits.
  auto other = store::begin_platform_tx(*pool_);
  ASSERT_TRUE(other.has_value());
  // Number 99 stays clear of the 1 that the competing request will draw, so the two inserts
  // collide on the kind and not on the number.
  ASSERT_TRUE(other
                  ->execute("INSERT INTO rollout (id, tenant_id, number, agent_kind, "
                            "from_revision_id, to_revision_id) VALUES ($1, $2, 99, 'vector', 2, 3)",
                            Uuid::v7(), tenant_)
                  .has_value());
  // Written by the thread and read after join(), so it needs no lock.
  std::optional<testing::HttpReply> reply;
  std::thread creator(
      [&] { reply = create(R"({"agent_kind":"vector","to_revision":3})", operator_); });
  // Commits too early would let the request see the finished insert and answer with RO-99 by name,
  // which is the other path. The loop therefore waits until some session in this database is
  // blocked on a lock.
  for (;;) {
    std::int64_t waiting = 0;
    // Opens a new transaction for each look, because PostgreSQL can keep showing the same activity
    // snapshot for as long as one transaction lasts.
    auto read = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      auto n = tx.query_value<std::int64_t>(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
          "AND wait_event_type = 'Lock'");
      if (n) waiting = *n;
      return store::StoreResult<void>{};
    });
    ASSERT_TRUE(read.has_value());
    if (waiting > 0) break;
    std::this_thread::yield();
  }
  // The commit releases the waiting insert, which now fails on the uniqueness.
  ASSERT_TRUE(other->commit().has_value());
  creator.join();
  ASSERT_TRUE(reply.has_value());
  // This wording has no RO number: it comes from the failed insert, not from the lookup that would
  // have found the other rollout.
  EXPECT_EQ(problem(*reply), "409 rollout.active a rollout of this agent kind is active");
  // The one row is the competitor's; the losing request left neither a rollout nor an audit
  // record.
  EXPECT_EQ(count("rollout"), 1);
  EXPECT_TRUE(audit_rows("rollout.create").empty());
}

TEST_F(CreateRollout, RefusalsWriteNothing) {
  auto viewer = tenant_caller("viewer");
  // Holds the caller by pointer, so cases share the seeded callers, which have to outlive the
  // list.
  struct Case {
    std::string body;
    const SeededCaller* caller;
    std::string answer;
  };
  // Each case stops at a different check. Revision 9 is newer than the alloy release, so it passes
  // that comparison and fails as unknown. An empty policy counts as a name that is not found, not
  // as a policy left out. A missing agent_kind already fails when the body is read, hence 400.
  const std::vector<Case> cases = {
      // The permission is asked before the body's values are looked at.
      {R"({"agent_kind":"vector","to_revision":0})", &viewer,
       "403 authz.denied needs role operator"},
      {R"({"agent_kind":"vector","to_revision":2})", &operator_,
       "422 rollout.not_newer r2 is not newer than the release r2"},
      {R"({"agent_kind":"vector","to_revision":1})", &operator_,
       "422 rollout.not_newer r1 is not newer than the release r2"},
      {R"({"agent_kind":"alloy","to_revision":9})", &operator_,
       "422 rollout.unknown_revision revision 9 does not exist"},
      {R"({"agent_kind":"vector","to_revision":3,"policy":"nope"})", &operator_,
       "422 rollout.policy RolloutPolicy nope does not exist"},
      {R"({"agent_kind":"vector","to_revision":3,"policy":""})", &operator_,
       "422 rollout.policy RolloutPolicy  does not exist"},
      {R"({"to_revision":3})", &operator_, "400 invalid_body missing field `agent_kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(create(c.body, *c.caller)), c.answer) << c.body;
  EXPECT_EQ(count("rollout"), 0);
  EXPECT_EQ(count("rollout_stage"), 0);
  EXPECT_TRUE(audit_rows("rollout.create").empty());
  // A default caller holds no issued token and is turned away as unauthenticated, before roles
  // matter.
  EXPECT_EQ(create(R"({"agent_kind":"vector","to_revision":3})", {}).status, 401);

  // Every tenant has a release per kind from its creation: a missing one
  // is a fault of the database, not of the request.
  sql("DELETE FROM release WHERE tenant_id = $1 AND agent_kind = 'logstash'", tenant_);
  // The reply keeps to a general text; the message about the missing release row does not reach
  // the client.
  EXPECT_EQ(problem(create(R"({"agent_kind":"logstash","to_revision":3})", operator_)),
            "500 internal internal error");
  EXPECT_EQ(count("rollout"), 0);
}

TEST_F(CreateRollout, NeedsOperateOnEveryHostItChanges) {
  // An operator of the hosts in zone b may write rollouts, but the rollout
  // also changes prod-1 in zone a.
  SeededCaller zone_b;
  // Assembled by hand because the role binding has to be scoped to a label selector.
  zone_b.tenant = tenant_;
  zone_b.user = make_user("zone-b");
  add_member(tenant_, zone_b.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'operator', 'selector', '{\"matchLabels\":{\"zone\":\"b\"}}')",
      Uuid::v7(), tenant_, zone_b.user);
  zone_b.token = issue_token(tenant_, zone_b.user);
  // From 2 to 3 the plan reaches prod-1 in zone a and prod-2 in zone b. The binding covers zone b,
  // so one of two is denied and prod-1 is the example.
  EXPECT_EQ(problem(create(R"({"agent_kind":"vector","to_revision":3})", zone_b)),
            "403 authz.denied rollout.operate denied on 1 of 2 hosts (e.g. prod-1)");
  EXPECT_EQ(count("rollout"), 0);

  // A rollout that changes no agent offers no host at all.
  write_spec({{"layers/unused.toml",
               layer_toml("unused", 3, "{ matchLabels = { env = \"none\" } }", PROD_INSTANCES)}});
  // Moves the release to 3 so that the step to 4 consists of the unused layer alone. From 2, the
  // step would still include the prod sink and its two hosts.
  sql("UPDATE release SET revision_id = 3 WHERE tenant_id = $1 AND agent_kind = 'vector'", tenant_);
  auto reply = create(R"({"agent_kind":"vector","to_revision":4})", zone_b);
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto audited = audit_rows("rollout.create");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].details.at("impacted_agents").as_int64(), 0);
}

TEST_F(CreateRollout, TakesThePolicyFromTheLatestSpec) {
  write_spec({{"policies/rollout/rings.toml",
               policy_toml("rings",
                           "[spec.appliesTo]\nagentKinds = [\"vector\"]\n"
                           "[[spec.stages]]\nname = \"canary\"\n"
                           "selector = { matchLabels = { zone = \"a\" } }\nbakeTime = \"90s\"\n"
                           "approval = true\n"
                           "[[spec.stages]]\nname = \"rest\"\nselector = {}\n"
                           "[[spec.stages.windows]]\ndays = [\"mon\"]\nfrom = \"09:00\"\n"
                           "to = \"17:00\"\ntimeZone = \"UTC\"\n"
                           "[spec.guardrails]\nmaxNotReporting = 0.25\n")}});
  // Revision 4 holds the policy, but the rollout goes to 3.
  auto reply = create(R"({"agent_kind":"vector","to_revision":3})", operator_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto body = json::parse(reply.body);
  // The request names no policy; "rings" is picked because its appliesTo lists vector.
  EXPECT_EQ(body.at("policy").as_string(), "rings");
  const auto& stages = body.at("stages").as_array();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].at("name").as_string(), "canary");
  // The duration is written back in normal form: 90s becomes 1m30s.
  EXPECT_EQ(stages[0].at("bake_time").as_string(), "1m30s");
  EXPECT_TRUE(stages[0].at("approval").as_bool());
  EXPECT_EQ(stages[0].at("selector"), json::parse(R"({"matchLabels":{"zone":"a"}})"));
  // The guardrail is set for the policy as a whole and shows up on the stage. value and ok are
  // null because nothing has been measured yet.
  EXPECT_EQ(core::to_json_text(stages[0].at("guardrails")),
            R"([{"name":"maxNotReporting","threshold":0.25,"value":null,"ok":null}])");
  // The second stage leaves out bakeTime and approval, which gives 0s and false.
  EXPECT_EQ(stages[1].at("bake_time").as_string(), "0s");
  EXPECT_FALSE(stages[1].at("approval").as_bool());
  EXPECT_EQ(stages[1].at("windows"),
            json::parse(R"([{"days":["mon"],"from":"09:00","to":"17:00","timeZone":"UTC"}])"));
  auto audited = audit_rows("rollout.create");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].details.at("policy").as_string(), "rings");

  // A policy that exists only at the target revision is not taken.
  write_spec({{"policies/rollout/rings.toml", std::nullopt}});
  // Frees the kind, so the refusal below can come from nothing but the policy.
  sql("UPDATE rollout SET state = 'aborted', finished_at = now() WHERE tenant_id = $1", tenant_);
  // Revision 4 still contains "rings", but the write above made 5 the head without it, and the
  // lookup uses the head.
  EXPECT_EQ(
      problem(create(R"({"agent_kind":"vector","to_revision":4,"policy":"rings"})", operator_)),
      "422 rollout.policy RolloutPolicy rings does not exist");
}

TEST_F(CreateRollout, NamesTheChangeSetsItDelivers) {
  // These two writes become revisions 4 and 5, which leaves one revision beyond the target 4.
  write_spec({{"layers/later.toml", layer_toml("later", 5, "{}", PROD_INSTANCES)}});
  write_spec({{"layers/last.toml", layer_toml("last", 6, "{}", PROD_INSTANCES)}});
  // Merged at the release (2), within the rollout (3 and 4) and beyond it (5).
  struct Merged {
    std::int64_t number;
    // The revision the change set was merged as; this, not the number, decides whether the rollout
    // delivers it.
    std::int64_t revision;
    std::optional<std::string> external_ref;
  };
  for (const auto& m :
       std::vector<Merged>{{1, 2, "OPS-1"}, {2, 3, "OPS-2"}, {3, 4, std::nullopt}, {4, 5, "OPS-5"}})
    sql("INSERT INTO change_set (id, tenant_id, number, title, author_id, base_revision_id, "
        "state, digest, validated_digest, merged_revision_id, merged_at, external_ref) VALUES ($1, "
        "$2, $3, 't', $4, 1, 'merged', '\\x00', '\\x00', $5, now(), $6)",
        Uuid::v7(), tenant_, m.number, operator_.user, m.revision, m.external_ref);
  auto reply = create(R"({"agent_kind":"vector","to_revision":4})", operator_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The range leaves out 2 and includes 4, so the merges at 3 and 4 remain, which are change sets
  // 2 and 3.
  EXPECT_EQ(core::to_json_text(json::parse(reply.body).at("change_sets")), "[2,3]");
  auto audited = audit_rows("rollout.create");
  ASSERT_EQ(audited.size(), 1u);
  // Change set 3 is delivered too but has no external reference, so it adds no entry, not even a
  // null.
  EXPECT_EQ(core::to_json_text(audited[0].details.at("external_refs")), R"(["OPS-2"])");
}

TEST_F(CreateRollout, RefusesARevisionWhoseSecretsAreGone) {
  // Revision 4 references two Secrets that revision 5 deletes, one twice.
  write_spec({{"secrets/tok.toml", testing::secret_toml("tok")},
              {"secrets/db.toml", testing::secret_toml("db")},
              {"layers/auth.toml",
               layer_toml("auth", 3, "{}",
                          "[spec.instances.\"sinks.http.out\".options]\n"
                          "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }\n"
                          "[spec.instances.\"sinks.http.two\".options]\n"
                          "inputs = [\"in\"]\nuri = \"https://c\"\n"
                          "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }\n"
                          "[spec.instances.\"sinks.http.db\".options]\n"
                          "inputs = [\"in\"]\nuri = \"https://d\"\n"
                          "auth = { strategy = \"bearer\", token = { secretRef = \"db\" } }\n")}});
  // A file without content is a deletion. Revision 5 becomes the head with both Secrets gone,
  // while the layer that uses them stays.
  write_spec({{"secrets/tok.toml", std::nullopt}, {"secrets/db.toml", std::nullopt}});
  // "tok" is referenced by two sinks and listed once, and the names come sorted: db before tok.
  EXPECT_EQ(problem(create(R"({"agent_kind":"vector","to_revision":4})", operator_)),
            "422 rollout.unknown_secret revision r4 references Secrets absent at the latest "
            "revision r5: db, tok");
  // Revision 3 references none of them.
  EXPECT_EQ(create(R"({"agent_kind":"vector","to_revision":3})", operator_).status, 201);
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
