// Running a connection now through the management application, and the
// queued operation's handler that performs the run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/connections/queued_run.hpp"
#include "td-core/json_write.hpp"
#include "testing/connection_app.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using core::Uuid;

// Sends run requests through the application and reads the outcome back from the reply and the
// database. Connections come from the API where it accepts them, otherwise from `row`.
class ConnectionRunNow : public testing::ConnectionAppTest {
 protected:
  // `target` goes into the path as it stands, so a test may pass a connection's name or the text
  // of its id. Without a caller the request carries the operator's bearer token.
  testing::HttpReply run(std::string_view target, const testing::SeededCaller* caller = nullptr) {
    return send("POST", "/api/v1/connections/" + std::string(target) + "/run",
                {(caller ? *caller : operator_).bearer()});
  }
  // A connection of a kind the API cannot set up, written as a row.
  Uuid row(std::string_view name, std::string_view kind, std::string_view config = "{}",
           bool enabled = true) {
    // Writing the row directly passes by the API's checks, which lets a test store settings such
    // as a `management` that is text, or a connection that starts out disabled. The tenant is the
    // fixture's own, so the operator can find the row by name.
    const auto id = Uuid::v7();
    sql("INSERT INTO connection (id, tenant_id, name, kind, config, enabled) "
        "VALUES ($1, $2, $3, $4::connection_kind, $5::jsonb, $6)",
        id, tenant_, name, kind, config, enabled);
    return id;
  }
};

// The first request addresses the connection by name and the second by id; both must answer 202
// with one operation id and one Location, which shows that the two forms lead to the same
// connection.
TEST_F(ConnectionRunNow, QueuesOneOperationPerConnection) {
  const auto id = create_connection(
      R"({"name":"repo","kind":"git","config":{"url":"https://git.example/spec.git"},"credential":"tok"})");
  auto first = run("repo");
  ASSERT_EQ(first.status, 202) << first.body;
  auto operation = json::parse(first.body);
  const std::string op = std::string(operation.at("id").as_string());
  EXPECT_EQ(first.header("location"), "/api/v1/operations/" + op);
  EXPECT_EQ(operation.at("kind"), "connection.run");
  // By id, while the first is still queued: the same operation.
  auto second = run(id);
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_EQ(json::parse(second.body).at("id").as_string(), op);
  EXPECT_EQ(second.header("location"), "/api/v1/operations/" + op);
  // Three facts are joined into one text: the operation's object is the connection's id and not
  // its name, its params hold the manual trigger, and its creator is the calling user. The space
  // after the colon in the expected value is how PostgreSQL prints jsonb.
  EXPECT_EQ(value<std::string>("SELECT object_id || ' ' || params::text || ' ' || "
                               "(created_by = $1)::text FROM operation",
                               operator_.user),
            id + R"( {"trigger": "manual"} true)");
  // Equal ids in the replies would not rule out a stray second row, so the table is counted too.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM operation"), 1);
  // The run leaves its own records; queueing writes no audit event.
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action LIKE 'connection.run%'"),
      0);
}

// The `cloud` rows walk through what `management` can be: absent, null, text and a list are
// refused, while an empty object is accepted.
TEST_F(ConnectionRunNow, KindsThatDoNotRunOnDemandAndDisabledConnections) {
  create_connection(R"({"name":"cmdb","kind":"inventory"})");
  row("off-inventory", "inventory", "{}", false);
  row("off-git", "git", R"({"url":"https://git.example/x.git"})", false);
  row("cloud", "grafana-cloud");
  row("cloud-null", "grafana-cloud", R"({"management":null})");
  row("cloud-text", "grafana-cloud", R"({"management":"x"})");
  row("cloud-list", "grafana-cloud", R"({"management":[]})");
  row("cloud-managed", "grafana-cloud", R"({"management":{}})");
  const std::string kind_refusal =
      "422 connection.kind inventories run on each push, and Grafana Cloud only with management";
  // `answer` is either the bare status 202 or the whole refusal as one text: status, code and
  // detail, separated by spaces.
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"cmdb", kind_refusal},
      // The kind is tested before enabled.
      {"off-inventory", kind_refusal},
      {"off-git", "409 connection.disabled the connection is disabled"},
      {"cloud", kind_refusal},
      {"cloud-null", kind_refusal},
      {"cloud-text", kind_refusal},
      {"cloud-list", kind_refusal},
      {"cloud-managed", "202"},
      {"nope", "404 not_found connection not found"},
  };
  // `problem` reads an error body, so the accepted case compares the status alone.
  for (const auto& c : cases) {
    auto reply = run(c.name);
    const std::string got = c.answer == "202" ? std::to_string(reply.status) : problem(reply);
    EXPECT_EQ(got, c.answer) << c.name << ": " << reply.body;
  }
  // A viewer is refused before any lookup, also for a name that is none.
  auto viewer = tenant_caller("viewer");
  // The operator gets 404 for this same name above, so a 403 here shows that the role is tested
  // before the connection is looked up.
  EXPECT_EQ(run("nope", &viewer).status, 403);
}

// Calls the handler directly with a claimed operation built by hand, so no worker is needed and no
// operation has to be queued first.
class QueuedConnectionRun : public ConnectionRunNow {
 protected:
  store::ClaimedOperation operation(std::string object_id, json::value params = json::object(),
                                    std::optional<Uuid> tenant = std::nullopt) {
    store::ClaimedOperation op;
    op.id = Uuid::v7();
    // An absent `tenant` means the fixture's tenant, not an operation without one; a test that
    // wants none must reset `tenant_id` afterwards.
    op.tenant_id = tenant ? tenant : std::optional<Uuid>(tenant_);
    op.kind = "connection.run";
    op.object_id = std::move(object_id);
    op.created_by = operator_.user;
    op.params = std::move(params);
    return op;
  }
  // Folds the success flag and the JSON value into one text, so that a single comparison covers
  // both.
  std::string outcome(const store::ClaimedOperation& op) {
    auto done = api::connections::run_queued_connection(*state_, op);
    return std::string(done.succeeded ? "ok " : "failed ") + core::to_json_text(done.value);
  }
};

// The cases go one step further each time: no tenant, an object id that does not parse, an id that
// names no connection, a kind that refuses to run, and last a run that starts and fails.
TEST_F(QueuedConnectionRun, EndsWithTheDriversAnswerAsItsValue) {
  const auto inventory = create_connection(R"({"name":"cmdb","kind":"inventory"})");
  const auto infoblox = create_connection(
      R"({"name":"ipam","kind":"infoblox","credential":"pw",)"
      R"("config":{"url":"https://127.0.0.1:1/wapi/v2","username":"api"}})");
  auto no_tenant = operation(inventory);
  no_tenant.tenant_id.reset();
  EXPECT_EQ(outcome(no_tenant), R"(failed {"title":"no tenant","status":500})");
  // `cmdb` is the name of an existing connection, yet it fails: the handler takes ids only, unlike
  // the run route.
  EXPECT_EQ(outcome(operation("cmdb")), R"(failed {"title":"bad object id","status":500})");
  EXPECT_EQ(outcome(operation(Uuid::v7().to_string())),
            R"(failed {"title":"connection gone","status":404})");
  EXPECT_EQ(outcome(operation(inventory)),
            R"(failed {"type":"about:blank","title":"Conflict","status":409,)"
            R"("code":"connection.kind","detail":"inventories run on each push"})");
  // A run whose grid may not be reached fails with the run's error.
  EXPECT_EQ(outcome(operation(infoblox)),
            R"(failed {"type":"about:blank","title":"Run failed","status":502,)"
            R"("code":"connection.unavailable",)"
            R"("detail":"127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"})");
}

// Only a text under `trigger` is passed on. Params that are no object, a number as trigger and a
// missing member all fall back to `schedule`.
TEST(QueuedConnectionRunTrigger, TheParamsTextElseSchedule) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"trigger":"manual"})", "manual"},
      {R"({"trigger":"push"})", "push"},
      {"null", "schedule"},
      {"[]", "schedule"},
      {R"({"trigger":1})", "schedule"},
      {"{}", "schedule"},
  };
  for (const auto& [params, trigger] : cases)
    EXPECT_EQ(api::connections::queued_run_trigger(json::parse(params)), trigger) << params;
}

}  // namespace
}  // namespace td::api::mgmt::connections
