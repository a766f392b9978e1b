// Applying and discarding held runs through the management application.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "testing/connection_app.hpp"
#include "testing/log_capture.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using core::Uuid;
using testing::SeededCaller;

class HeldRunDecision : public testing::ConnectionAppTest {
 protected:
  void SetUp() override {
    ConnectionAppTest::SetUp();
    // Any host losing a label holds the run.
    cmdb_ = create_connection(
        R"({"name":"cmdb","kind":"inventory","label_keys":["env"],"config":{"owners":true},)"
        R"("limits":{"hosts_losing_labels":0}})");
    EXPECT_EQ(
        push_records("cmdb", R"({"records":[{"key":"web1","labels":{"env":"prod"}}]})").status,
        201);
  }

  // A push that takes web1's label away: held, for an operator to decide.
  std::string held_push(std::string body = R"({"records":[{"key":"web1"}]})") {
    auto reply = push_records("cmdb", std::move(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto run = json::parse(reply.body);
    EXPECT_EQ(run.at("state"), "held") << reply.body;
    return std::string(run.at("id").as_string());
  }

  testing::HttpReply decide(std::string_view verb, std::string_view run,
                            const SeededCaller* caller = nullptr,
                            std::string_view connection = "cmdb") {
    return send("POST",
                "/api/v1/connections/" + std::string(connection) + "/runs/" + std::string(run) +
                    "/" + std::string(verb),
                {(caller ? *caller : operator_).bearer()});
  }

  std::string state_of(std::string_view run) {
    return value<std::string>("SELECT state::text FROM connection_run WHERE id = $1::uuid",
                              std::string(run));
  }

  std::string cmdb_;
};

TEST_F(HeldRunDecision, AnOperatorAppliesWhatItMayDecideAgainstThePresentState) {
  const auto run = held_push();
  auto applied = decide("apply", run);
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto answer = json::parse(applied.body);
  EXPECT_EQ(answer.at("state"), "applied");
  EXPECT_EQ(answer.at("decided_by").at("id"), json::value(operator_.user.to_string()));
  EXPECT_EQ(answer.at("effect").at("hosts_losing_labels"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host_label WHERE source = 'inventory'"), 0);
  EXPECT_EQ(value<bool>("SELECT payload IS NULL FROM connection_run WHERE id = $1::uuid", run),
            true);
  const auto details = audit_details("connection.run_apply");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].at("run"), json::value(run));
  EXPECT_EQ(details[0].at("state"), "applied");
  EXPECT_EQ(details[0].at("approver"), "operator");

  // A decided run is decided once.
  EXPECT_EQ(problem(decide("apply", run)), "409 connection.run_not_held the run is applied");
  EXPECT_EQ(problem(decide("discard", run)), "409 connection.run_not_held the run is applied");
}

TEST_F(HeldRunDecision, DiscardWritesOnlyTheDecision) {
  const auto run = held_push();
  auto discarded = decide("discard", run);
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  auto answer = json::parse(discarded.body);
  EXPECT_EQ(answer.at("state"), "discarded");
  // The effect shown is the one stored when the run was held.
  EXPECT_EQ(answer.at("effect").at("hosts_losing_labels"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host_label WHERE source = 'inventory'"), 1);
  const auto details = audit_details("connection.run_discard");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0], json::parse(R"({"run":")" + run + R"("})"));
  EXPECT_EQ(problem(decide("discard", run)), "409 connection.run_not_held the run is discarded");
}

TEST_F(HeldRunDecision, RunsThatAreNotThereOrNoLongerHeld) {
  const auto first = held_push();
  const auto second = held_push();  // replaces the first
  create_connection(R"({"name":"other","kind":"inventory"})");
  EXPECT_EQ(problem(decide("apply", first)), "409 connection.run_not_held the run is replaced");
  // A run of another connection is not found through this one.
  EXPECT_EQ(problem(decide("apply", second, nullptr, "other")),
            "404 not_found connection run not found");
  EXPECT_EQ(problem(decide("discard", Uuid::v7().to_string())),
            "404 not_found connection run not found");
  EXPECT_EQ(problem(decide("apply", second, nullptr, "nope")),
            "404 not_found connection not found");
  // A run id that is no UUID is refused by the path itself.
  EXPECT_EQ(decide("apply", "latest").status, 400);
  auto viewer = tenant_caller("viewer");
  EXPECT_EQ(problem(decide("apply", second, &viewer)), "403 authz.denied connection.run denied");
  EXPECT_EQ(state_of(second), "held");
}

TEST_F(HeldRunDecision, WhoMayDiscardFollowsTheApprover) {
  const std::string admin_detail =
      "403 authz.denied this run changes keys that decide access or approval: an admin decides it";
  struct Case {
    std::optional<std::string> approver;
    bool operator_may;
  };
  for (const Case& c : {Case{"operator", true}, Case{"admin", false}, Case{std::nullopt, false}}) {
    const auto run = held_push();
    sql("UPDATE connection_run SET approver = $2 WHERE id = $1::uuid", run, c.approver);
    auto reply = decide("discard", run);
    if (c.operator_may) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      EXPECT_EQ(problem(reply), admin_detail) << c.approver.value_or("none");
      EXPECT_EQ(state_of(run), "held");
      EXPECT_EQ(decide("discard", run, &admin_).status, 200);
    }
  }
}

// The held run needed no admin; the state it is applied to does: the team
// its record names exists now, so applying it sets an owner.
TEST_F(HeldRunDecision, AnEffectThatNowChangesOwnersNeedsAnAdmin) {
  const auto run = held_push(R"({"records":[{"key":"web1","owner":"ops"}]})");
  EXPECT_EQ(value<std::string>("SELECT approver FROM connection_run WHERE id = $1::uuid", run),
            "operator");
  make_team("ops");
  EXPECT_EQ(problem(decide("apply", run)),
            "403 authz.denied this run changes keys that decide access or approval: an admin "
            "decides it");
  EXPECT_EQ(state_of(run), "held");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE owner_team_id IS NOT NULL"), 0);

  // A disabled connection's held runs can still be decided.
  sql("UPDATE connection SET enabled = false");
  auto applied = decide("apply", run, &admin_);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body).at("effect").at("owners_changed"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE owner_team_id IS NOT NULL"), 1);
}

TEST_F(HeldRunDecision, RunsThatCannotBeAppliedStayHeld) {
  const auto run = held_push();
  // A payload without records, and records that do not read: the same
  // text is logged, the run's id in a field of its own.
  for (const char* payload : {R"({"rows":[]})", R"({"records":[{"name":"x"}]})"}) {
    SCOPED_TRACE(payload);
    td::testing::LogCapture log;
    sql("UPDATE connection_run SET payload = $2::jsonb WHERE id = $1::uuid", run,
        std::string(payload));
    EXPECT_EQ(problem(decide("apply", run)), "500 internal internal error");
    EXPECT_EQ(state_of(run), "held");
    const auto events = log.lines_starting("error internal error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(
        "error internal error error=held run without payload run_id=" + run))
        << events[0];
  }

  // A kind that holds no runs (a state normal use does not produce).
  const auto git = create_connection(
      R"({"name":"repo","kind":"git","config":{"url":"https://git.example/spec.git"},"credential":"tok"})");
  const auto held = Uuid::v7();
  sql("INSERT INTO connection_run (id, tenant_id, connection_id, trigger, state, approver, payload) "
      "VALUES ($1, $2, $3::uuid, 'schedule', 'held', 'operator', '{}')",
      held, tenant_, git);
  EXPECT_EQ(problem(decide("apply", held.to_string(), nullptr, "repo")),
            "500 internal internal error");
  EXPECT_EQ(state_of(held.to_string()), "held");
  EXPECT_TRUE(audit_details("connection.run_apply").empty());
}

}  // namespace
}  // namespace td::api::mgmt::connections
