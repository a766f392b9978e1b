// What operators do to agents through the management app: quarantine and
// release, approval with manual labels, forgetting, credential revocation,
// the drain of test runners, bulk requests and the Elastic action queue;
// who may do each, and what each leaves in the rows and the audit chain.

#include "td-api/mgmt/agents/actions.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/mgmt/agents/descriptions.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-store/artifacts.hpp"
#include "testing/fleet_app.hpp"

namespace td::api::mgmt::agents {
namespace {

using core::Uuid;
namespace json = boost::json;

// Starts the fleet app on its test database and seeds one team, one host and one approved agent.
// Tests act through HTTP with act() and then look past the API, at the agent's row with column()
// and at the tenant's events with audit(). An answer, its stored effect and its trail are thus
// checked apart from one another.
class OperatorActions : public testing::FleetAppTest {
 protected:
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
    // Built from the outside in: the host needs the team's id and the agent the host's id.
    team_ = make_team("ops");
    // The stage label is there for the approval test, which overrides it with a manual label of
    // the same key.
    host_ = host("web-1", R"({"stage":"prod"})", team_);
    // The last argument is SQL that sets columns of the new row. With approved_at set the agent is
    // not pending, so an approval of it answers 409; tests that need a pending agent create one
    // without it.
    agent_ = agent(host_, "vector", "web-1-vector", "version = '0.58.0', approved_at = now()");
  }

  // The status, and the problem as "status code: detail" when there is one.
  std::string act(std::string_view method, std::string_view target,
                  std::optional<std::string> body = std::nullopt,
                  const testing::SeededCaller* caller = nullptr) {
    // Without a caller the request is sent as the tenant's administrator.
    std::vector<std::string> headers{(caller ? *caller : admin_).bearer()};
    // The test is for a body being given, not for its length: an empty string still sends the
    // header, while std::nullopt sends neither header nor body.
    if (body) headers.emplace_back("Content-Type: application/json");
    auto reply = send(method, target, headers, body);
    boost::system::error_code ec;
    auto value = json::parse(reply.body, ec);
    // An answer that is no JSON object with a "code" is reduced to its status: the empty body of a
    // 204 fails to parse and gives "204", an agent record gives "200".
    if (ec || !value.is_object() || !value.as_object().contains("code"))
      return std::to_string(reply.status);
    return fmt::format("{} {}: {}", reply.status, std::string_view(value.at("code").as_string()),
                       std::string_view(value.at("detail").as_string()));
  }

  // `rest` is appended as it stands, so it carries its own slash, and a query string where one is
  // needed.
  std::string path(const Uuid& id, std::string_view rest = {}) const {
    return "/api/v1/agents/" + id.to_string() + std::string(rest);
  }

  // A column of the agent as text (null as "null").
  std::string column(const Uuid& id, std::string_view expression) {
    // The platform scope reads the row without acting as a caller, so what a caller may see does
    // not colour the result. The expression is pasted into the SQL and must be a constant of the
    // test; only the id is bound.
    auto value = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::string>(
          fmt::format("SELECT coalesce(({})::text, 'null') FROM agent_instance WHERE id = $1",
                      expression),
          id);
    });
    // Any failed result reads as "gone", a missing row as well as an SQL error, so a misspelled
    // column looks like a deleted agent.
    if (!value) return "gone";
    return *value;
  }

  // The audited actions of the tenant with their details (without the
// policy decision), oldest first.
  std::vector<std::string> audit() {
    auto rows = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      // The details go through jsonb, which prints keys by length and then by bytes, not in the
      // order they were written. Expected strings must follow that: "team" stands before "stage",
      // and "unenroll" before "external_id".
      return tx.query("SELECT action || ' ' || (details::jsonb - 'authz')::text FROM audit_event "
                      "WHERE tenant_id = $1 ORDER BY seq",
                      tenant_);
    });
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(*row.get<std::string>(0));
    return out;
  }

  Uuid team_, host_, agent_;
};

// Walks one agent through quarantine, a second quarantine and two releases, comparing the audit
// trail after them, then sends the requests that must be refused and shows that neither the row
// nor the trail moved.
TEST_F(OperatorActions, QuarantineMarksTheAgentAndReleaseClearsIt) {
  // In the raw string \t and \n are JSON escapes which the server decodes. Trimming takes the
  // blanks and the newline at the ends and leaves the tab between the words.
  EXPECT_EQ(act("POST", path(agent_, "/quarantine"), R"({"reason":"  suspected\tcompromise \n"})"),
            "204");
  EXPECT_EQ(column(agent_, "quarantine_reason"), "suspected\tcompromise");
  const std::string since = column(agent_, "quarantined_at");
  // Quarantining again replaces the reason but keeps the first quarantined_at, so the time tells
  // since when the agent has been held.
  EXPECT_EQ(act("POST", path(agent_, "/quarantine"), R"({"reason":"swap"})"), "204");
  EXPECT_EQ(column(agent_, "quarantined_at"), since);
  auto listed = ask("/api/v1/agents");
  EXPECT_EQ(listed.body.at("items").at(0).at("quarantined"), true);
  EXPECT_EQ(listed.body.at("items").at(0).at("quarantine_reason"), "swap");
  EXPECT_EQ(act("DELETE", path(agent_, "/quarantine")), "204");
  // Releasing an agent that is not quarantined succeeds too and is audited, with a null
  // previous_reason.
  EXPECT_EQ(act("DELETE", path(agent_, "/quarantine")), "204");
  EXPECT_EQ(column(agent_, "quarantined_at"), "null");
  // Four successful calls, four events. The tab shows as \t again because jsonb escapes it when
  // printed.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         R"(agent.quarantine {"reason": "suspected\tcompromise"})",
                         R"(agent.quarantine {"reason": "swap"})",
                         R"(agent.release {"previous_reason": "swap"})",
                         R"(agent.release {"previous_reason": null})"}));

  // Refused before anything is read or written.
  const auto viewer = owner_caller("viewer", team_);
  // A null caller means the administrator. The first three cases fail on the body and the next two
  // on the id; an id that is no UUID answers the same 404 as an unknown one. The last is a viewer
  // without the permission.
  struct Case {
    std::string target, body;
    const testing::SeededCaller* caller;
    std::string answer;
  } cases[] = {
      {path(agent_, "/quarantine"), R"({"reason":" \n\t"})", nullptr,
       "400 invalid_body: reason must not be empty"},
      {path(agent_, "/quarantine"), "{}", nullptr, "400 invalid_body: missing field `reason`"},
      {path(agent_, "/quarantine"), R"({"reason":"x","note":1})", nullptr,
       "400 invalid_body: unknown field `note`, expected `reason`"},
      {"/api/v1/agents/not-a-uuid/quarantine", R"({"reason":"x"})", nullptr,
       "404 not_found: agent not found"},
      {path(Uuid::v7(), "/quarantine"), R"({"reason":"x"})", nullptr,
       "404 not_found: agent not found"},
      {path(agent_, "/quarantine"), R"({"reason":"x"})", &viewer,
       "403 authz.denied: no role grants host.operate"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(act("POST", c.target, c.body, c.caller), c.answer) << c.target << c.body;
  EXPECT_EQ(act("DELETE", path(agent_, "/quarantine"), std::nullopt, &viewer),
            "403 authz.denied: no role grants host.operate");
  EXPECT_EQ(column(agent_, "quarantined_at"), "null");
  // Still the four events from above: a refused request leaves no trace in the trail.
  EXPECT_EQ(audit().size(), 4u);
}

// A caller who reads every host but operates only its own team's passes
// the role check and is refused on the agent by the operation's name,
// before anything is written or the agent's kind is looked at.
TEST_F(OperatorActions, AReaderWhoMayNotOperateTheAgentIsToldWhichOperation) {
  // The operator role covers only a new team that does not own the host; the tenant-wide viewer
  // role bound next is what lets this caller see the agent at all.
  const auto reader = owner_caller("operator", make_team("db"));
  bind_role(tenant_, reader.user, "viewer");
  // Shows that the agent is visible to this caller. Otherwise the refusals below could be a matter
  // of lookup, which answers 404, and not of authorization.
  ASSERT_EQ(act("GET", path(agent_), std::nullopt, &reader), "200");
  EXPECT_EQ(act("GET", path(agent_, "/actions"), std::nullopt, &reader), "200");

  // The vector agent takes no actions and would answer 422 to the administrator, so a 403 for the
  // POST to /actions shows that authorization comes before the look at the kind.
  struct Case {
    std::string method, rest;
    std::optional<std::string> body;
  } cases[] = {
      {"POST", "/quarantine", R"({"reason":"x"})"},
      {"DELETE", "/quarantine", std::nullopt},
      {"POST", "/actions", R"({"type":"SETTINGS","data":{"log_level":"info"}})"},
      {"POST", "/revoke-credential", std::nullopt},
  };
  // The wording differs from "no role grants host.operate": this caller holds the permission, only
  // not for this host.
  for (const auto& c : cases)
    EXPECT_EQ(act(c.method, path(agent_, c.rest), c.body, &reader),
              "403 authz.denied: host.operate denied")
        << c.method << " " << c.rest;
  EXPECT_EQ(column(agent_, "quarantined_at"), "null");
  EXPECT_TRUE(audit().empty());
}

TEST_F(OperatorActions, ApprovalNeedsTheAdministratorAndWritesManualLabels) {
  // Created without approved_at, which is what makes it pending.
  const Uuid pending = agent(host_, "alloy", "web-1-alloy");
  const auto operator_ = tenant_caller("operator");
  EXPECT_EQ(act("POST", path(pending, "/approve"), "{}", &operator_),
            "403 authz.denied: needs role admin on the tenant");
  // The labels are judged first, for any agent.
  auto bad = send("POST", "/api/v1/agents/not-a-uuid/approve",
                  {admin_.bearer(), "Content-Type: application/json"},
                  R"({"labels":{"Team":"x","owner":"y","ok":"a\tb"}})");
  // An id that is no UUID would answer 404 if it were looked up; 422 shows that the labels are
  // checked before that.
  EXPECT_EQ(bad.status, 422);
  const auto problem = json::parse(bad.body);
  EXPECT_EQ(problem.at("code"), "label.invalid");
  std::vector<std::string> findings;
  for (const auto& d : problem.at("diagnostics").as_array())
    findings.push_back(fmt::format("{} {} {}", std::string_view(d.at("code").as_string()),
                                   std::string_view(d.at("path").as_string()),
                                   std::string_view(d.at("message").as_string())));
  // Each bad label has its own finding, in the byte order of the keys and not that of the body:
  // "Team" first since capitals sort before small letters, then "ok" before "owner".
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "label.invalid_key labels.Team invalid label key Team",
                          "label.invalid_value labels.ok invalid value of label ok",
                          "label.builtin labels.owner label owner is built in"}));

  // The host already carries stage "prod", so this approval both adds a label and overrides one.
  EXPECT_EQ(act("POST", path(pending, "/approve"), R"({"labels":{"team":"web","stage":"dev"}})"),
            "204");
  EXPECT_NE(column(pending, "approved_at"), "null");
  auto detail = ask(path(pending));
  EXPECT_EQ(detail.body.at("labels").at("team"), "web");
  EXPECT_EQ(detail.body.at("labels").at("stage"), "dev");  // manual wins
  // The second approval is refused as a whole: its label team "db" must not reach the host, which
  // the next check confirms.
  EXPECT_EQ(act("POST", path(pending, "/approve"), R"({"labels":{"team":"db"}})"),
            "409 agent.not_pending: the agent is not awaiting approval");
  EXPECT_EQ(ask(path(pending)).body.at("labels").at("team"), "web");
  // One event only, for the approval that succeeded; the refusals for role, labels and repetition
  // wrote none.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         R"(agent.approve {"host": "web-1", "labels": {"team": "web", "stage": "dev"}})"}));
}

TEST_F(OperatorActions, ApprovalTakesAnEmptyBodyOrAnObjectOfStringLabels) {
  const Uuid first = agent(host_, "alloy", "web-1-alloy");
  const Uuid second = agent(host_, "telegraf", "web-1-telegraf");
  // Three bodies that are valid JSON but have the wrong shape: labels that are null, a label value
  // that is a number, and an unknown field.
  for (std::string_view body :
       {R"({"labels":null})", R"({"labels":{"team":1}})", R"({"labels":{},"note":1})"}) {
    const std::string answer = act("POST", path(first, "/approve"), std::string(body));
    // The details differ from case to case, so only the prefix is compared: 4 characters for "400
    // ", 12 for "invalid_body" and 1 for the colon make 17.
    EXPECT_EQ(answer.substr(0, 17), "400 invalid_body:") << body << " " << answer;
  }
  EXPECT_EQ(column(first, "approved_at"), "null");
  // A body of length zero, sent with the JSON content type, counts as an approval without labels.
  EXPECT_EQ(act("POST", path(first, "/approve"), ""), "204");
  EXPECT_EQ(act("POST", path(second, "/approve"), R"({"labels":{}})"), "204");
  EXPECT_NE(column(first, "approved_at"), "null");
  // The two events read alike because both agents sit on the same host and an event's details name
  // the host, not the agent.
  EXPECT_EQ(audit(), (std::vector<std::string>{R"(agent.approve {"host": "web-1", "labels": {}})",
                                               R"(agent.approve {"host": "web-1", "labels": {}})"}));
}

TEST_F(OperatorActions, ForgettingRemovesTheAgentOrUnenrollsAnOnlineElasticAgent) {
  // The two Elastic agents differ only in age, 599 against 600 seconds, one on each side of the
  // limit in is_online_elastic_agent, which asks for less than 600.
  const Uuid elastic = agent(host_, "elastic-agent", "web-1-elastic",
                             "approved_at = now(), health = 'healthy', "
                             "last_seen_at = now() - interval '599 seconds'");
  // Time passing during the test only makes this agent older, so it stays on the offline side.
  const Uuid silent = agent(host_, "elastic-agent", "web-1-silent",
                            "approved_at = now(), health = 'healthy', "
                            "last_seen_at = now() - interval '600 seconds'");
  const auto operator_ = tenant_caller("operator");
  // Refused at the door: no role of an operator grants host.delete.
  EXPECT_EQ(act("DELETE", path(agent_), std::nullopt, &operator_),
            "403 authz.denied: no role grants host.delete");

  EXPECT_EQ(act("DELETE", path(elastic)), "204");
  // Forgetting an online Elastic agent twice succeeds twice but queues a single UNENROLL, as the
  // list of actions shows.
  EXPECT_EQ(act("DELETE", path(elastic)), "204");
  auto actions = ask(path(elastic, "/actions"));
  ASSERT_EQ(actions.body.at("items").as_array().size(), 1u) << json::serialize(actions.body);
  EXPECT_EQ(actions.body.at("items").at(0).at("type"), "UNENROLL");
  // The row has to stay, or the queued UNENROLL would have no agent left to fetch it.
  EXPECT_NE(column(elastic, "id"), "gone");

  // One agent is Elastic but offline, the other online or not is no Elastic agent; both lose their
  // row at once, so a second forget finds nothing.
  for (const Uuid& id : {silent, agent_}) {
    EXPECT_EQ(act("DELETE", path(id)), "204");
    EXPECT_EQ(column(id, "id"), "gone");
    EXPECT_EQ(act("DELETE", path(id)), "404 not_found: agent not found");
  }
  // Of three agents only the online Elastic one is left.
  EXPECT_EQ(ask("/api/v1/agents").body.at("total"), 1);
  const auto trail = audit();
  // Two events for the Elastic agent, whose repeated forget is audited although it queued nothing
  // new, then one each for the silent and the vector agent. The last entry, trail[3], is therefore
  // the vector agent's.
  ASSERT_EQ(trail.size(), 4u);
  EXPECT_EQ(trail[0],
            R"(agent.forget {"host": "web-1", "kind": "elastic-agent", "unenroll": true, )"
            R"("external_id": "web-1-elastic"})");
  EXPECT_NE(trail[3].find(R"("unenroll": false)"), std::string::npos) << trail[3];
  EXPECT_NE(trail[3].find(R"("kind": "vector")"), std::string::npos) << trail[3];
}

TEST_F(OperatorActions, RevocationClearsTheCredentialExceptForConnectorPods) {
  // Two arbitrary bytes written straight to the column are enough, since the test only asks
  // whether the column is null afterwards.
  sql("UPDATE agent_instance SET credential_hash = '\\x0102' WHERE id = $1", agent_);
  EXPECT_EQ(act("POST", path(agent_, "/revoke-credential")), "204");
  EXPECT_EQ(column(agent_, "credential_hash"), "null");
  // Revoking where there is no credential is no error; the event tells the two cases apart by its
  // "revoked" flag.
  EXPECT_EQ(act("POST", path(agent_, "/revoke-credential")), "204");
  EXPECT_EQ(audit(), (std::vector<std::string>{R"(agent.revoke_credential {"revoked": true})",
                                               R"(agent.revoke_credential {"revoked": false})"}));
  const auto viewer = owner_caller("viewer", team_);
  // Refused at the door: no role of a viewer grants host.operate.
  EXPECT_EQ(act("POST", path(agent_, "/revoke-credential"), std::nullopt, &viewer),
            "403 authz.denied: no role grants host.operate");
  // The agent is tied to a connector by hand, through the two rows, without going through an
  // enrollment.
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'k8s', 'td')",
      Uuid::v7(), tenant_);
  sql("UPDATE agent_instance SET connector_id = (SELECT id FROM connector LIMIT 1) WHERE id = $1",
      agent_);
  // The column is already null here and the same call answered 204 before, so the refusal comes
  // from the connector link alone.
  EXPECT_EQ(act("POST", path(agent_, "/revoke-credential")),
            "409 agent.connector_pod: a pod enrolled through a Kubernetes connector holds no "
            "credential");
}

TEST_F(OperatorActions, OnlyTestRunnersDrainAndResume) {
  // The agent is approved and visible, so only its kind stands in the way, for draining as for
  // resuming.
  EXPECT_EQ(act("POST", path(agent_, "/drain"), "{}"),
            "409 agent.not_a_runner: only a Taldrin Agent instance (a test runner) is drained");
  EXPECT_EQ(act("DELETE", path(agent_, "/drain")),
            "409 agent.not_a_runner: only a Taldrin Agent instance (a test runner) is drained");
  const Uuid runner = agent(host_, "taldrin-agent", "web-1-runner", "approved_at = now()");
  EXPECT_EQ(act("DELETE", path(runner, "/drain")), "204");  // not drained: nothing written
  // One character over the limit of 256.
  EXPECT_EQ(act("POST", path(runner, "/drain"), R"({"reason":")" + std::string(257, 'x') + "\"}"),
            "400 invalid_body: reason has at most 256 characters");
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so the reason has 256 characters in 512 bytes. It is
  // accepted, which shows that the limit counts characters.
  for (int i = 0; i < 256; ++i) wide += "é";
  // The blank on either side makes 258 characters as sent; the reason passes because it is
  // measured after trimming.
  auto drained = send("POST", path(runner, "/drain"),
                      {admin_.bearer(), "Content-Type: application/json"},
                      R"({"reason":" )" + wide + " \"}");
  ASSERT_EQ(drained.status, 200) << drained.body;
  const auto state = json::parse(drained.body);
  EXPECT_EQ(state.at("state"), "drained");
  // Nothing holds the runner, so the drain is complete in the very answer that starts it.
  EXPECT_EQ(state.at("holds"), 0);
  EXPECT_EQ(state.at("reason").as_string(), wide);
  // Draining again, now without a body, keeps the time of the first drain and replaces the reason
  // by null.
  auto again = send("POST", path(runner, "/drain"), {admin_.bearer()});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).at("since"), state.at("since"));
  EXPECT_TRUE(json::parse(again.body).at("reason").is_null());
  EXPECT_EQ(act("DELETE", path(runner, "/drain")), "204");
  EXPECT_EQ(column(runner, "drained_at"), "null");
  const auto trail = audit();
  // Two drains and one resume. The resume at the start found nothing to undo and wrote no event,
  // and neither did the refused requests.
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[1], R"(agent.drain {"holds": 0, "reason": null})");
  // The previous reason is null because the second drain had already cleared the long one.
  EXPECT_EQ(trail[2], R"(agent.resume {"previous_reason": null})");
}

TEST_F(OperatorActions, BulkRunsEachAgentAsItsOwnOperation) {
  const Uuid second = agent(host("web-2"), "alloy", "web-2-alloy", "approved_at = now()");
  const Uuid unknown = Uuid::v7();
  // Builds the request text. Doubled braces are literal ones for fmt, and `extra` is pasted after
  // the ids, so it must start with its own comma.
  auto body = [](std::string_view action, const std::vector<std::string>& ids,
                 std::string_view extra = {}) {
    json::array list;
    for (const auto& id : ids) list.emplace_back(id);
    return fmt::format(R"({{"action":"{}","ids":{}{}}})", action, json::serialize(list), extra);
  };
  // The third id is sent in capitals to show that ids are parsed, not compared as text; its result
  // below carries the id in its usual small letters.
  std::string upper = second.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values of char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = send("POST", "/api/v1/agents/bulk",
                    {admin_.bearer(), "Content-Type: application/json"},
                    body("quarantine", {agent_.to_string(), unknown.to_string(), upper},
                         R"(,"reason":" leak ")"));
  // The request as a whole succeeds although the second id is unknown; that failure appears only
  // in its own item, and the third agent is still quarantined.
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto items = json::parse(reply.body).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("id").as_string(), agent_.to_string());
  EXPECT_TRUE(items[0].at("problem").is_null());
  EXPECT_EQ(items[1].at("problem").at("status"), 404);
  EXPECT_EQ(items[1].at("problem").at("code"), "not_found");
  // The problem inside an item carries no request_id of its own.
  EXPECT_FALSE(items[1].at("problem").as_object().contains("request_id"));
  EXPECT_EQ(items[2].at("id").as_string(), second.to_string());
  EXPECT_EQ(column(second, "quarantine_reason"), "leak");

  // One id more than a request may name. The ids are all the same, so it is their number that is
  // judged and not how many agents they stand for.
  std::vector<std::string> many(1001, agent_.to_string());
  EXPECT_EQ(act("POST", "/api/v1/agents/bulk", body("release", many)),
            "400 invalid_body: ids must name 1 to 1000 objects");
  EXPECT_EQ(act("POST", "/api/v1/agents/bulk", body("release", {})),
            "400 invalid_body: ids must name 1 to 1000 objects");
  // A reason that is absent, null or blank is refused in the same words, for the request as a
  // whole and not per id.
  for (std::string_view reason : {"", R"(,"reason":null)", R"(,"reason":"  ")"})
    EXPECT_EQ(act("POST", "/api/v1/agents/bulk", body("quarantine", {agent_.to_string()}, reason)),
              "400 invalid_body: reason must not be empty")
        << reason;
  // agent_ was approved by SetUp, so both entries are refused, each on its own. The reason sent
  // along with an approval does no harm.
  auto twice = send("POST", "/api/v1/agents/bulk",
                    {admin_.bearer(), "Content-Type: application/json"},
                    body("approve", {agent_.to_string(), agent_.to_string()}, R"(,"reason":"x")"));
  ASSERT_EQ(twice.status, 200);
  EXPECT_EQ(json::parse(twice.body).at("items").at(1).at("problem").at("code"),
            "agent.not_pending");
  EXPECT_EQ(audit().size(), 2u);  // one quarantine per agent that took it

  // A thousand ids are taken, each its own release.
  many.pop_back();
  // The same agent a thousand times: repeated ids are not merged, each gets its item and its
  // event.
  auto thousand = send("POST", "/api/v1/agents/bulk",
                       {admin_.bearer(), "Content-Type: application/json"},
                       body("release", many));
  ASSERT_EQ(thousand.status, 200);
  const auto released = json::parse(thousand.body).at("items").as_array();
  ASSERT_EQ(released.size(), 1000u);
  EXPECT_TRUE(released.back().at("problem").is_null());
  // The 2 quarantines from before and 1000 releases.
  EXPECT_EQ(audit().size(), 1002u);
  // The first release of the batch still finds the quarantine reason, which shows that the ids are
  // handled one after the other from the saved state.
  EXPECT_EQ(audit()[2], R"(agent.release {"previous_reason": "leak"})");
}

TEST_F(OperatorActions, ElasticAgentsTakeCheckedActions) {
  const Uuid elastic = agent(host_, "elastic-agent", "web-1-elastic", "approved_at = now()");
  EXPECT_EQ(act("POST", path(agent_, "/actions"), R"({"type":"SETTINGS","data":{"log_level":"info"}})"),
            "422 action.unsupported: vector agents take no actions");
  // Only queuing is limited to Elastic agents; listing works for the vector agent as well.
  EXPECT_EQ(ask(path(agent_, "/actions")).status, 200);
  const std::string settings =
      "422 action.unsupported: SETTINGS takes exactly log_level, one of error, warning, info, "
      "debug";
  const std::string diagnostics =
      "422 action.unsupported: REQUEST_DIAGNOSTICS takes additional_metrics ([\"CPU\"]) and "
      "exclude_events_log (a boolean)";
  // The level is matched with its case and as a string, and extra keys are refused. UPGRADE
  // accepts no version from the caller, and fails here because the agent has no desired config.
  // UNENROLL already fails as a body, so this route cannot queue it; forgetting does.
  struct Case {
    std::string body, answer;
  } cases[] = {
      {R"({"type":"SETTINGS","data":{"log_level":"INFO"}})", settings},
      {R"({"type":"SETTINGS","data":{"log_level":"trace"}})", settings},
      {R"({"type":"SETTINGS","data":{"log_level":3}})", settings},
      {R"({"type":"SETTINGS","data":{}})", settings},
      {R"({"type":"SETTINGS","data":{"log_level":"info","x":1}})", settings},
      {R"({"type":"REQUEST_DIAGNOSTICS","data":{"additional_metrics":["cpu"]}})", diagnostics},
      {R"({"type":"REQUEST_DIAGNOSTICS","data":{"additional_metrics":"CPU"}})", diagnostics},
      {R"({"type":"REQUEST_DIAGNOSTICS","data":{"exclude_events_log":"yes"}})", diagnostics},
      {R"({"type":"UPGRADE","data":{"version":"8.15.0"}})",
       "422 action.unsupported: UPGRADE takes no data: the agent upgrades to the upgradeTo of "
       "its layers"},
      {R"({"type":"UPGRADE"})", "422 action.unsupported: the agent's desired config sets no upgradeTo"},
      {R"({"type":"UNENROLL"})",
       "400 invalid_body: type: unknown variant `UNENROLL`, expected one of `SETTINGS`, "
       "`UPGRADE`, `REQUEST_DIAGNOSTICS`"},
  };
  for (const auto& c : cases) EXPECT_EQ(act("POST", path(elastic, "/actions"), c.body), c.answer) << c.body;
  const auto viewer = owner_caller("viewer", team_);
  EXPECT_EQ(act("POST", path(elastic, "/actions"), R"({"type":"SETTINGS","data":{"log_level":"info"}})",
                &viewer),
            "403 authz.denied: no role grants host.operate");

  // Accepted forms at the edge: "CPU" named twice, and diagnostics with no data at all. Three
  // actions are queued, SETTINGS last.
  for (const char* body : {R"({"type":"REQUEST_DIAGNOSTICS","data":{"additional_metrics":["CPU","CPU"],"exclude_events_log":false}})",
                           R"({"type":"REQUEST_DIAGNOSTICS"})",
                           R"({"type":"SETTINGS","data":{"log_level":"debug"}})"}) {
    auto created = send("POST", path(elastic, "/actions"),
                        {admin_.bearer(), "Content-Type: application/json"}, std::string(body));
    ASSERT_EQ(created.status, 201) << created.body;
  }
  // Three actions with a limit of two: the newest come first, and the cursor leads to the one that
  // remains.
  auto page = ask(path(elastic, "/actions?limit=2"));
  ASSERT_EQ(page.status, 200);
  const auto& first = page.body.at("items").at(0);
  EXPECT_EQ(first.at("type"), "SETTINGS");
  EXPECT_EQ(json::serialize(first.at("data")), R"({"log_level":"debug"})");
  EXPECT_TRUE(first.at("delivered_at").is_null());
  EXPECT_TRUE(first.at("ack_error").is_null());
  ASSERT_TRUE(page.body.at("next_cursor").is_string());
  auto rest = ask(path(elastic, "/actions?cursor=") +
                  std::string(page.body.at("next_cursor").as_string()));
  EXPECT_EQ(rest.body.at("items").as_array().size(), 1u);
  EXPECT_TRUE(rest.body.at("next_cursor").is_null());
  // Text that no earlier page handed out is refused with its own code.
  EXPECT_EQ(ask(path(elastic, "/actions?cursor=eA")).body.at("code"), "invalid_cursor");
  // Queuing alone moves the agent to "updating"; nothing has been delivered yet.
  EXPECT_EQ(column(elastic, "sync"), "updating");
  const auto trail = audit();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_NE(trail[2].find(R"("type": "SETTINGS")"), std::string::npos) << trail[2];
}

TEST_F(OperatorActions, UpgradeQueuesTheVersionTheDesiredPolicyNames) {
  // Used twice: as part of the stored artifact and as the data the queued action must carry.
  const std::string upgrade = R"({"version":"8.15.0","source_uri":"https://artifacts.example/"})";
  auto hash = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::insert_artifact(tx, tenant_, core::AgentKind::elastic_agent,
                                  R"({"inputs":[],"upgrade":)" + upgrade + "}", {});
  });
  ASSERT_TRUE(hash) << hash.error().message;
  // The hash is copied into a byte vector so that it can be bound as the value of the
  // desired_artifact column.
  const core::Bytes artifact(hash->begin(), hash->end());
  // Shared by both updates. It refers to $2, the artifact, while $1 stays the agent's id, so the
  // arguments must keep that order.
  const std::string set = "approved_at = now(), sync = 'in_sync', desired_artifact = $2";
  const Uuid elastic = agent(host_, "elastic-agent", "web-1-elastic");
  const Uuid current = agent(host_, "elastic-agent", "web-1-current");
  // One agent runs 8.14.0, below the 8.15.0 its policy asks for; the other, updated next, already
  // runs that version.
  sql(fmt::format("UPDATE agent_instance SET {}, version = '8.14.0' WHERE id = $1", set), elastic,
      artifact);
  sql(fmt::format("UPDATE agent_instance SET {}, version = '8.15.0' WHERE id = $1", set), current,
      artifact);
  const std::string body = R"({"type":"UPGRADE","data":{}})";
  auto queue = [&](const Uuid& id) {
    return send("POST", path(id, "/actions"), {admin_.bearer(), "Content-Type: application/json"},
                body);
  };
  // The recorded changes of the sync field as "from to", oldest first.
  auto sync_events = [&](const Uuid& id) {
    auto rows = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query("SELECT from_value || ' ' || to_value FROM agent_status_event "
                      "WHERE agent_instance_id = $1 AND field = 'sync' ORDER BY ts",
                      id);
    });
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(*row.get<std::string>(0));
    return out;
  };

  auto first = queue(elastic);
  ASSERT_EQ(first.status, 201) << first.body;
  const auto action = json::parse(first.body);
  EXPECT_EQ(action.at("type"), "UPGRADE");
  // The request had empty data, so version and source can only have come from the desired
  // artifact.
  EXPECT_EQ(action.at("data"), json::parse(upgrade));
  EXPECT_TRUE(action.at("delivered_at").is_null());
  EXPECT_EQ(column(elastic, "sync"), "updating");
  EXPECT_EQ(sync_events(elastic), std::vector<std::string>{"in_sync updating"});
  // While the first action is open, a second one for the same version is a conflict.
  EXPECT_EQ(act("POST", path(elastic, "/actions"), body),
            "409 action.pending: an upgrade to 8.15.0 is pending or done");
  EXPECT_EQ(act("POST", path(current, "/actions"), body),
            "422 action.unsupported: the agent already runs 8.15.0");

  // Delivered and failed: the same version may be queued again, and the
  // delivered action keeps its state. The next one fails before delivery
  // and the one after supersedes it.
  sql("UPDATE agent_action SET delivered_at = now(), acked_at = now(), ack_error = 'no space' "
      "WHERE id = $1",
      *Uuid::parse(action.at("id").as_string()));
  auto second = queue(elastic);
  ASSERT_EQ(second.status, 201) << second.body;
  const Uuid second_id = *Uuid::parse(json::parse(second.body).at("id").as_string());
  // This action fails with delivered_at still null, unlike the first, which is what lets the third
  // supersede it.
  sql("UPDATE agent_action SET ack_error = 'download failed' WHERE id = $1", second_id);
  auto third = queue(elastic);
  ASSERT_EQ(third.status, 201) << third.body;
  const std::string third_id(json::parse(third.body).at("id").as_string());
  auto superseded = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query("SELECT coalesce(superseded_by::text, 'null') FROM agent_action "
                    "WHERE agent_instance_id = $1 ORDER BY id",
                    elastic);
  });
  ASSERT_TRUE(superseded);
  std::vector<std::string> marks;
  for (const auto& row : *superseded) marks.push_back(*row.get<std::string>(0));
  // In order of creation: the first was delivered and stays unmarked, the second points at the
  // third, and the third is current.
  EXPECT_EQ(marks, (std::vector<std::string>{"null", third_id, "null"}));
  // Already updating: no further transition.
  EXPECT_EQ(sync_events(elastic).size(), 1u);
  const auto trail = audit();
  ASSERT_EQ(trail.size(), 3u);
  // The audited data is the resolved upgrade, not the empty object of the request, next to the id
  // of the action that was queued.
  EXPECT_EQ(trail[0], fmt::format(R"(agent.action {{"data": {{"version": "8.15.0", )"
                                  R"("source_uri": "https://artifacts.example/"}}, "type": )"
                                  R"("UPGRADE", "action_id": "{}"}})",
                                  std::string_view(action.at("id").as_string())));
}

TEST_F(OperatorActions, EveryActionRouteIsDocumentedOnce) {
  std::map<std::string, int> operations;
  // Kept in a variable so that the app outlives the loop over its routes.
  const auto management = management_app();
  for (const auto& route : management.routes())
    if (route.path.starts_with("/api/v1/agents") && route.operation.id)
      ++operations[*route.operation.id];
  // Looking up a missing id in the map yields 0, so the comparison with 1 catches an undocumented
  // route as well as one registered twice.
  for (const char* id : {"forgetAgent", "listAgentActions", "createAgentAction", "quarantineAgent",
                         "releaseAgentQuarantine", "drainAgent", "resumeAgent", "approveAgent",
                         "bulkAgents", "revokeAgentCredential"})
    EXPECT_EQ(operations[id], 1) << id;
  // The bulk answer is the bulk record the hosts share.
  openapi::NamedSchemas schemas;
  collect_bulk_agents_schemas(schemas);
  std::map<std::string, json::value> documented;
  // The schemas are turned into JSON so that they can be compared by value with the shared ones.
  for (const auto& [name, schema] : schemas) documented.emplace(name, openapi::to_json(schema));
  EXPECT_EQ(documented.at("BulkResults"), openapi::to_json(openapi::bulk_results_schema()));
  EXPECT_EQ(documented.at("BulkResult"), openapi::to_json(openapi::bulk_result_schema()));
  EXPECT_TRUE(documented.contains("Problem"));
  // The fixed segment wins over an agent id.
  EXPECT_EQ(act("POST", "/api/v1/agents/bulk", R"({"action":"release","ids":[]})"),
            "400 invalid_body: ids must name 1 to 1000 objects");
}

}  // namespace
}  // namespace td::api::mgmt::agents
