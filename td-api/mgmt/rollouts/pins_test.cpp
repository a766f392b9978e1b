// Pins and releases through the management application.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/audit.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
using testing::SeededCaller;
namespace json = boost::json;

// Joins status, code and detail into one string, so a single comparison checks all three, as in
// "404 not_found pin not found". A body that is not JSON, or lacks either member, throws and fails
// the test, so this suits problem replies only, not an empty 204.
std::string problem(const testing::HttpReply& reply) {
  auto body = json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// The fraction of a second is cut off, so at(0s) names a moment up to a second before the call.
// The tests keep clear of that rounding by using offsets of hours, or by sending the same text
// twice.
std::string at(std::chrono::seconds offset) {
  return core::format_rfc3339_seconds(
      std::chrono::time_point_cast<std::chrono::seconds>(core::now() + offset));
}

// Three hosts carry four agents: web-1 (prod, zone a) has a vector and an alloy agent, web-2
// (prod, zone b) and db-1 (dev, zone b) a vector agent each. The counts expected in the tests
// follow from this: env=prod matches two hosts, zone=b two, and an empty selector all three.
class PinRoutes : public testing::TenantAppTest {
 protected:
  // The two spec writes come on top of the tenant's revision 1 and make revisions 2 and 3. Tests
  // pin to 1, 2 or 3, and the next write in a test makes 4, so another write here would shift the
  // numbers they rely on.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({{"secrets/tok.toml", testing::secret_toml("tok")}});
    write_spec({{"secrets/other.toml", testing::secret_toml("other")}});
    web1_ = agent("web-1", R"({"env":"prod","zone":"a"})", "vector");
    // Goes on the host the call before created, so its labels argument is not used: the alloy
    // agent lives under web-1's prod labels.
    agent("web-1", R"({})", "alloy", web1_host_);
    agent("web-2", R"({"env":"prod","zone":"b"})", "vector");
    agent("db-1", R"({"env":"dev","zone":"b"})", "vector");
    operator_ = tenant_caller("operator", "Olga");
  }

  // Inserts one agent straight into the tables and returns its id. Without on_host it first
  // inserts a host with the given name and labels; with it, host and labels are ignored.
  Uuid agent(std::string_view host, std::string_view labels, std::string_view kind,
             std::optional<Uuid> on_host = {}) {
    Uuid host_id = on_host.value_or(Uuid::v7());
    if (!on_host) {
      sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)", host_id,
          tenant_, host, labels);
      // Only the first host created is kept, a default Uuid meaning none yet. SetUp must therefore
      // create web-1 before any other host.
      web1_host_ = web1_host_ == Uuid{} ? host_id : web1_host_;
    }
    const Uuid id = Uuid::v7();
    // The agent's own id doubles as its external_id, which keeps that value distinct for every
    // agent.
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5, '1.0.0')",
        id, tenant_, host_id, kind, id.to_string());
    return id;
  }

  // Returns the reply unchecked, so the same helper serves accepted pins and refusals.
  testing::HttpReply pin(std::string_view body, const SeededCaller& caller) {
    return send("POST", "/api/v1/pins", {caller.bearer()}, std::string(body));
  }

  // Reads the list through the route rather than the table, so it also shows what a refused
  // request left behind.
  json::value pins() {
    auto reply = get("/api/v1/pins", {operator_.bearer()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }

  // Gives up to 100 events of one action. A failed read is recorded as a test failure before the
  // empty vector is returned, so a check for no events cannot pass because the read broke.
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

  // The revision the reconciliation gives the agent now.
  std::int64_t resolved(const Uuid& agent, core::AgentKind kind, const core::Labels& labels) {
    // Stays -1 when loading fails, which matches no revision a test expects.
    std::int64_t out = -1;
    auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      // Loaded anew on each call, so a pin created or deleted just before already counts. The
      // labels come from the caller, not from the host row, and must equal the ones SetUp stored.
      auto lookup = render::load_release_pins_and_assignments(tx, tenant_);
      if (!lookup) return store::StoreResult<void>(std::unexpected(lookup.error()));
      out = render::resolve_agent_revision(*lookup, agent, kind, labels).revision_id;
      return store::StoreResult<void>{};
    });
    EXPECT_TRUE(done.has_value());
    return out;
  }

  // The vector agent on web-1, the target of the agent pins.
  Uuid web1_;
  // Set by the first call of agent() that creates a host.
  Uuid web1_host_;
  SeededCaller operator_;
};

TEST_F(PinRoutes, ReleasesInTheKindsOwnOrder) {
  // Only vector moves, so the other kinds still show revision 1 and the time is known exactly.
  sql("UPDATE release SET revision_id = 3, set_at = '2026-01-02T03:04:05Z' WHERE tenant_id = $1 "
      "AND agent_kind = 'vector'",
      tenant_);
  // Reading releases takes no more than the viewer role.
  auto viewer = tenant_caller("viewer");
  auto reply = get("/api/v1/releases", {viewer.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  std::vector<std::string> kinds;
  for (const auto& item : body.at("items").as_array()) {
    kinds.emplace_back(item.at("agent_kind").as_string());
    std::vector<std::string> keys;
    for (const auto& member : item.as_object()) keys.emplace_back(member.key());
    // Compares the members in the order they were sent, since a parsed JSON object keeps it; a
    // reordered field fails here as much as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_kind", "revision", "rollout_id", "set_at"}));
    EXPECT_TRUE(item.at("rollout_id").is_null());
  }
  // The position of vector in this list, index 3, is what the checks below use to reach its item.
  EXPECT_EQ(kinds, (std::vector<std::string>{"telegraf", "elastic-agent", "taldrin-agent", "vector",
                                             "logstash", "alloy"}));
  EXPECT_EQ(body.at("items").at(3).at("revision").as_int64(), 3);
  EXPECT_EQ(body.at("items").at(3).at("set_at").as_string(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(body.at("items").at(0).at("revision").as_int64(), 1);
}

TEST_F(PinRoutes, CreateListAndDeleteBothShapes) {
  // Both listeners start before the first pin, so they hear the notifications of every change in
  // this test.
  testing::PayloadListener cache(db_, "td_cache");
  testing::PayloadListener events(db_, "td_events");
  EXPECT_EQ(core::to_json_text(pins()), R"({"items":[]})");

  // The kinds are sent out of order and with vector twice. The answer holds each once, alloy
  // before vector, which is not the order of the releases list, where vector comes first.
  auto by_selector =
      pin(R"({"revision":2,"reason":" freeze ","selector":)"
          R"({"matchLabels":{"env":"prod"}},"agent_kinds":["vector","alloy","vector"]})",
          operator_);
  ASSERT_EQ(by_selector.status, 201) << by_selector.body;
  auto selector_pin = json::parse(by_selector.body);
  std::vector<std::string> keys;
  for (const auto& member : selector_pin.as_object()) keys.emplace_back(member.key());
  // A selector pin carries selector and agent_kinds and has no agent_id member at all; the agent
  // pin further down has it the other way round.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "reason", "starts_at", "expires_at",
                                            "selector", "agent_kinds", "id", "agents", "active_now",
                                            "created_by", "created_at"}));
  EXPECT_EQ(selector_pin.at("reason").as_string(), " freeze ");  // as sent
  EXPECT_EQ(core::to_json_text(selector_pin.at("agent_kinds")), R"(["alloy","vector"])");
  // Left out of the request, expires_at is still a member of the answer, as null.
  EXPECT_TRUE(selector_pin.at("expires_at").is_null());
  // The two prod vector agents and the alloy agent beside one of them.
  EXPECT_EQ(selector_pin.at("agents").as_int64(), 3);
  // Without starts_at the pin holds at once.
  EXPECT_TRUE(selector_pin.at("active_now").as_bool());
  EXPECT_EQ(selector_pin.at("created_by").at("display_name").as_string(), "Olga");

  auto by_agent =
      pin(fmt::format(R"({{"revision":3,"reason":"debug","agent_id":"{}"}})", web1_.to_string()),
          operator_);
  ASSERT_EQ(by_agent.status, 201) << by_agent.body;
  auto agent_pin = json::parse(by_agent.body);
  keys.clear();
  for (const auto& member : agent_pin.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"revision", "reason", "starts_at", "expires_at", "agent_id",
                                      "id", "agents", "active_now", "created_by", "created_at"}));
  EXPECT_EQ(agent_pin.at("agents").as_int64(), 1);

  // Newest first, as answered.
  auto listed = pins();
  // Stops the test when the count is off, since the next lines index both items.
  ASSERT_EQ(listed.at("items").as_array().size(), 2u);
  EXPECT_EQ(listed.at("items").at(0).at("id"), agent_pin.at("id"));
  EXPECT_EQ(listed.at("items").at(1).at("id"), selector_pin.at("id"));

  auto created = audit_rows("pin.create");
  ASSERT_EQ(created.size(), 2u);
  // The order of the audit rows is not assumed: the row is picked by the id of the pin it is
  // about. The size check above makes both indexes valid.
  const auto& selector_details =
      created[1].object_id == std::string(selector_pin.at("id").as_string()) ? created[1].details
                                                                             : created[0].details;
  EXPECT_EQ(selector_details.at("revision").as_int64(), 2);
  EXPECT_EQ(selector_details.at("reason").as_string(), " freeze ");
  EXPECT_EQ(core::to_json_text(selector_details.at("agent_kinds")), R"(["alloy","vector"])");
  // The audit details name agent_id even for a selector pin, as null, where the answer leaves it
  // out.
  EXPECT_TRUE(selector_details.at("agent_id").is_null());
  EXPECT_TRUE(selector_details.at("expires_at").is_null());
  // The request gave no start, so the recorded one was filled in on creation.
  EXPECT_FALSE(selector_details.at("starts_at").is_null());
  const std::string reconcile = "reconcile:" + tenant_.to_string();
  // Each create sends one reconcile message for the tenant, the same text both times. payloads()
  // hands over what arrived since its last call, which is why the check after the delete expects
  // one message, not three.
  EXPECT_EQ(cache.payloads(), (std::vector<std::string>{reconcile, reconcile}));
  EXPECT_EQ(events.payloads().size(), 2u);

  const std::string id(agent_pin.at("id").as_string());
  auto removed = send("DELETE", "/api/v1/pins/" + id, {operator_.bearer()});
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_TRUE(removed.body.empty());
  // Deleting twice is not silent: the second call finds no pin and answers 404. An id that is no
  // UUID is a 400 instead.
  EXPECT_EQ(problem(send("DELETE", "/api/v1/pins/" + id, {operator_.bearer()})),
            "404 not_found pin not found");
  EXPECT_EQ(send("DELETE", "/api/v1/pins/not-a-uuid", {operator_.bearer()}).status, 400);
  auto deleted = audit_rows("pin.delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].object_id, id);
  // The event repeats the pin's revision and reason, which can no longer be read from the pin
  // itself.
  EXPECT_EQ(deleted[0].details.at("revision").as_int64(), 3);
  EXPECT_EQ(deleted[0].details.at("reason").as_string(), "debug");
  EXPECT_EQ(cache.payloads(), std::vector<std::string>{reconcile});
  auto published = events.payloads();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(json::parse(published[0]).at("kind").as_string(), "pin.deleted");
  // The selector pin is untouched by deleting the other one.
  EXPECT_EQ(pins().at("items").as_array().size(), 1u);
}

TEST_F(PinRoutes, PinsOverrideReleasesAndEachOtherInOrder) {
  // The labels SetUp gave web-1; both selectors used below, env=prod and zone=a, match them.
  const core::Labels prod{{"env", "prod"}, {"zone", "a"}};
  // The release starts at 3, so the first pin to 1 shows as a change.
  sql("UPDATE release SET revision_id = 3 WHERE tenant_id = $1", tenant_);
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 3);
  ASSERT_EQ(pin(R"({"revision":1,"reason":"old","selector":{"matchLabels":{"env":"prod"}},)"
                R"("agent_kinds":["vector"]})",
                operator_)
                .status,
            201);
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 1);
  // A newer selector pin wins over an older one.
  ASSERT_EQ(pin(R"({"revision":2,"reason":"newer","selector":{"matchLabels":{"zone":"a"}},)"
                R"("agent_kinds":["vector"]})",
                operator_)
                .status,
            201);
  // Both pins match web-1, by env and by zone. The answer goes from 1 to 2 because the later one
  // counts.
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 2);
  // An agent's own pin wins over every selector pin, even an older one;
  // a scheduled one waits.
  ASSERT_EQ(pin(fmt::format(R"({{"revision":3,"reason":"later","agent_id":"{}","starts_at":"{}"}})",
                            web1_.to_string(), at(std::chrono::hours(1))),
                operator_)
                .status,
            201);
  // Were the scheduled pin already in force, this would be 3.
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 2);
  auto own =
      pin(fmt::format(R"({{"revision":1,"reason":"own","agent_id":"{}"}})", web1_.to_string()),
          operator_);
  ASSERT_EQ(own.status, 201);
  ASSERT_EQ(pin(R"({"revision":3,"reason":"newest","selector":{"matchLabels":{"env":"prod"}},)"
                R"("agent_kinds":["vector"]})",
                operator_)
                .status,
            201);
  // The own pin gives 1 although a selector pin to 3 was created after it, so the agent's own pin
  // goes before age.
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 1);
  // Deleting it hands the agent back to the newest selector pin.
  ASSERT_EQ(
      send("DELETE", "/api/v1/pins/" + std::string(json::parse(own.body).at("id").as_string()),
           {operator_.bearer()})
          .status,
      204);
  // With the own pin gone, three selector pins match, to 1, 2 and 3 from oldest to newest, and the
  // last decides. The own pin due in an hour still plays no part.
  EXPECT_EQ(resolved(web1_, core::AgentKind::vector, prod), 3);
}

TEST_F(PinRoutes, ScheduledAndExpiredPins) {
  // The empty selector matches all three hosts. With one vector agent on each that makes 3; the
  // alloy agent on web-1 is not of the kind.
  auto scheduled =
      pin(fmt::format(R"({{"revision":2,"reason":"later","selector":{{}},"agent_kinds":["vector"],)"
                      R"("starts_at":"{}"}})",
                      at(std::chrono::hours(2))),
          operator_);
  ASSERT_EQ(scheduled.status, 201) << scheduled.body;
  auto body = json::parse(scheduled.body);
  EXPECT_FALSE(body.at("active_now").as_bool());
  EXPECT_EQ(body.at("agents").as_int64(), 3);  // the agents it will hold

  // A window wholly in the past, from three to two hours ago, is accepted: the end only has to
  // come after the start.
  auto past =
      pin(fmt::format(R"({{"revision":2,"reason":"gone","agent_id":"{}","starts_at":"{}",)"
                      R"("expires_at":"{}"}})",
                      web1_.to_string(), at(-std::chrono::hours(3)), at(-std::chrono::hours(2))),
          operator_);
  ASSERT_EQ(past.status, 201) << past.body;
  EXPECT_FALSE(json::parse(past.body).at("active_now").as_bool());
  // Expiry removes nothing.
  EXPECT_EQ(pins().at("items").as_array().size(), 2u);
}

TEST_F(PinRoutes, RefusalsWriteNothing) {
  auto viewer = tenant_caller("viewer");
  const std::string web1 = web1_.to_string();
  // Used as both start and end in one case below, to show that an end equal to the start is
  // refused.
  const std::string now = at(std::chrono::seconds(0));
  // The caller is borrowed and must outlive the table. An answer ending in "selector: " is
  // compared as a prefix, any other in full.
  struct Case {
    std::string body;
    const SeededCaller* caller;
    std::string answer;
  };
  // Revisions 1 to 3 exist here, so 9 and 0 lie on either side of them. An expires_at five seconds
  // ago is refused even without starts_at, because the start then counts as now.
  const std::vector<Case> cases = {
      // The permission comes before the body's rules, the body's reading before both.
      {R"({"revision":2,"reason":"  "})", &viewer, "403 authz.denied needs role operator"},
      {R"({"revision":"2","reason":"x"})", &viewer,
       R"(400 invalid_body revision: invalid type: string "2", expected i64)"},
      {R"({"revision":2,"reason":"x","agent":"a"})", &operator_,
       "400 invalid_body unknown field `agent`, expected one of `revision`, `reason`, "
       "`starts_at`, `expires_at`, `selector`, `agent_kinds`, `agent_id`"},
      // The reason is checked before the target.
      {R"({"revision":2,"reason":" \t "})", &operator_, "422 pin.invalid reason must not be empty"},
      {R"({"revision":2,"reason":"x"})", &operator_,
       "422 pin.invalid give either selector with agent_kinds, or agent_id"},
      {R"({"revision":2,"reason":"x","selector":{},"agent_id":")" + web1 + R"("})", &operator_,
       "422 pin.invalid give either selector with agent_kinds, or agent_id"},
      {R"({"revision":2,"reason":"x","agent_kinds":[],"agent_id":")" + web1 + R"("})", &operator_,
       "422 pin.invalid an agent pin takes no agent_kinds"},
      {R"({"revision":2,"reason":"x","selector":{},"agent_kinds":[]})", &operator_,
       "422 pin.invalid a selector pin needs agent_kinds"},
      {R"({"revision":2,"reason":"x","selector":{}})", &operator_,
       "422 pin.invalid a selector pin needs agent_kinds"},
      {R"({"revision":2,"reason":"x","selector":5,"agent_kinds":["vector"]})", &operator_,
       "422 pin.invalid selector: "},
      {R"({"revision":2,"reason":"x","selector":{"matchLabels":{},"extra":1},)"
       R"("agent_kinds":["vector"]})",
       &operator_, "422 pin.invalid selector: "},
      {R"({"revision":2,"reason":"x","agent_id":")" + web1 + R"(","starts_at":")" + now +
           R"(","expires_at":")" + now + R"("})",
       &operator_, "422 pin.invalid expires_at must be after starts_at"},
      {R"({"revision":2,"reason":"x","agent_id":")" + web1 + R"(","expires_at":")" +
           at(-std::chrono::seconds(5)) + R"("})",
       &operator_, "422 pin.invalid expires_at must be after starts_at"},
      {R"({"revision":9,"reason":"x","agent_id":")" + web1 + R"("})", &operator_,
       "422 pin.unknown_revision revision 9 does not exist"},
      {R"({"revision":0,"reason":"x","agent_id":")" + web1 + R"("})", &operator_,
       "422 pin.unknown_revision revision 0 does not exist"},
      // The agent is looked up after the revision.
      {R"({"revision":2,"reason":"x","agent_id":")" + Uuid::v7().to_string() + R"("})", &operator_,
       "422 pin.unknown_agent the agent does not exist"},
  };
  // EXPECT rather than ASSERT lets every case run after a failure, and the printed body tells
  // which one it was.
  for (const auto& c : cases) {
    auto answer = problem(pin(c.body, *c.caller));
    // Selector messages are the selector reader's; only their start is ours.
    if (c.answer.ends_with("selector: "))
      EXPECT_TRUE(answer.starts_with(c.answer)) << c.body << " -> " << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.body;
  }
  // Checked once after all the cases, so a pin or an audit event left by any of them shows here.
  EXPECT_EQ(pins().at("items").as_array().size(), 0u);
  EXPECT_TRUE(audit_rows("pin.create").empty());
}

TEST_F(PinRoutes, RevisionsWhoseSecretsAreGoneAndHostsNotOperated) {
  // Revision 4 references "tok" through a layer; revision 5 deletes it.
  write_spec({{"layers/l.toml",
               "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"l\"\nowner = "
               "\"ops\"\n\n[spec]\nagentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
               "[spec.instances.\"sinks.http.out\".options]\n"
               "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }\n"}});
  // A file given as nullopt is removed from the spec, which makes revision 5 while revision 4
  // keeps its reference.
  write_spec({{"secrets/tok.toml", std::nullopt}});
  EXPECT_EQ(problem(pin(R"({"revision":4,"reason":"x","selector":{},"agent_kinds":["vector"]})",
                        operator_)),
            "422 pin.unknown_secret revision r4 references Secrets absent at the latest revision "
            "r5: tok");

  // An operator of zone b only.
  SeededCaller zone_b;
  zone_b.tenant = tenant_;
  zone_b.user = make_user("zone-b");
  add_member(tenant_, zone_b.user);
  // The role is bound to a selector, not to the whole tenant, so this user operates web-2 and db-1
  // but not web-1.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'operator', 'selector', '{\"matchLabels\":{\"zone\":\"b\"}}')",
      Uuid::v7(), tenant_, zone_b.user);
  zone_b.token = issue_token(tenant_, zone_b.user);
  // env=prod reaches web-1 and web-2, and only web-2 is in zone b: one host of two is denied, and
  // the whole pin with it.
  EXPECT_EQ(problem(pin(R"({"revision":2,"reason":"x","selector":{"matchLabels":{"env":"prod"}},)"
                        R"("agent_kinds":["vector"]})",
                        zone_b)),
            "403 authz.denied rollout.operate denied on 1 of 2 hosts (e.g. web-1)");
  // An agent pin is judged by the one host its agent runs on, here web-1.
  EXPECT_EQ(problem(pin(
                fmt::format(R"({{"revision":2,"reason":"x","agent_id":"{}"}})", web1_.to_string()),
                zone_b)),
            "403 authz.denied rollout.operate denied on 1 of 1 hosts (e.g. web-1)");
  // A selector that matches no host needs no host permission.
  auto none = pin(R"({"revision":2,"reason":"x","selector":{"matchLabels":{"env":"none"}},)"
                  R"("agent_kinds":["vector"]})",
                  zone_b);
  ASSERT_EQ(none.status, 201) << none.body;
  EXPECT_EQ(json::parse(none.body).at("agents").as_int64(), 0);
  // Reaches web-2 and db-1, both in zone b, so the zone operator may delete it below although
  // someone else created it.
  auto zone_pin = pin(R"({"revision":2,"reason":"x","selector":{"matchLabels":{"zone":"b"}},)"
                      R"("agent_kinds":["vector"]})",
                      operator_);
  ASSERT_EQ(zone_pin.status, 201);
  // Reaches web-1 as well, which puts deleting it beyond the zone operator.
  auto prod_pin = pin(R"({"revision":2,"reason":"x","selector":{"matchLabels":{"env":"prod"}},)"
                      R"("agent_kinds":["vector"]})",
                      operator_);
  ASSERT_EQ(prod_pin.status, 201);
  // Deleting asks the same of the hosts the pin reaches.
  EXPECT_EQ(
      send("DELETE", "/api/v1/pins/" + std::string(json::parse(zone_pin.body).at("id").as_string()),
           {zone_b.bearer()})
          .status,
      204);
  EXPECT_EQ(
      problem(send("DELETE",
                   "/api/v1/pins/" + std::string(json::parse(prod_pin.body).at("id").as_string()),
                   {zone_b.bearer()})),
      "403 authz.denied rollout.operate denied on 1 of 2 hosts (e.g. web-1)");
  // The viewer lacks the role altogether, so the refusal names the role and counts no hosts.
  auto viewer = tenant_caller("viewer");
  EXPECT_EQ(
      problem(send("DELETE",
                   "/api/v1/pins/" + std::string(json::parse(prod_pin.body).at("id").as_string()),
                   {viewer.bearer()})),
      "403 authz.denied needs role operator");
  // The pin that matches no host and the prod pin remain; the refused deletes removed nothing.
  EXPECT_EQ(pins().at("items").as_array().size(), 2u);
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
