// Target sets, monitors and environments on the real `taldrin serve`: the
// access rule at the door, a pushed set's versions and diff, a released
// monitor run now on two runners of which one answers through the agent
// API and one never does, the monitor's kept runs, and an environment's
// online runners.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/test_runs.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
namespace json = boost::json;

// Writes specs straight into the store, then calls the served API as an administrator, a viewer
// and two runners. Enrollment gives a runner the id and bearer token that its later posts need, so
// it comes before a check-in or an answer. Monitors need one more step: a written revision shows
// none until it is released for the runners' agent kind. The run-now test uses a second thread,
// because its request waits for the runners.
struct Runner {
  Uuid id;
  std::string credential;
};

class TargetsApiServed : public ServedFleetTest {
 protected:
  // Stores the files as one revision inside a single tenant transaction and returns its number.
  // Writing does not release it; the monitor test does that itself with the returned number.
  std::int64_t write_spec(const std::map<std::string, std::string>& files) {
    return in_tenant([&](store::Tx& tx) {
      return testing::write_spec_files(tx, tenant_, {files.begin(), files.end()}, "targets");
    });
  }

  Runner enroll(const std::string& token, std::string_view hostname) {
    auto reply = enroll_agent(
        "taldrin-agent", token,
        fmt::format(R"({{"hostname":"{}","os":"Linux","arch":"x86_64","version":"1.3.2"}})",
                    hostname));
    // EXPECT and not ASSERT: gtest's fatal macros return void and cannot stand in a function that
    // returns a Runner.
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto answer = json::parse(reply.body);
    return {*Uuid::parse(answer.at("instance_id").as_string()),
            std::string(answer.at("token").as_string())};
  }

  HttpReply runner_post(const Runner& runner, std::string_view path, std::string body) {
    return agent_post("/agent/v1/taldrin-agent/" + std::string(path), std::move(body),
                      {"Authorization: Bearer " + runner.credential,
                       "Content-Type: application/json"});
  }
};

TEST_F(TargetsApiServed, TheDoorRefusesAViewerTheRunsOfASet) {
  std::string viewer;
  ASSERT_NO_FATAL_FAILURE(appoint_viewer(viewer));
  // This test writes no set named web, so a 403 instead of a 404 shows that the role is judged
  // before the set is looked up.
  auto refused = http_fetch(admin_->url("/api/v1/targets/web/runs"), {.headers = {viewer}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto problem = json::parse(refused.body);
  EXPECT_EQ(problem.at("code"), "authz.denied");
  EXPECT_EQ(problem.at("detail"), "no role grants connection.run");
  // What the viewer's role grants passes the door.
  EXPECT_EQ(http_fetch(admin_->url("/api/v1/targets"), {.headers = {viewer}}).status, 200);
}

TEST_F(TargetsApiServed, APushedSetHasVersionsAndADiff) {
  ASSERT_EQ(ask("POST", "/api/v1/connections", R"({"name":"cmdb","kind":"inventory"})").status, 201);
  // The set takes its targets from the connection made above. No release is set here, yet the list
  // below already holds the set, unlike a monitor.
  write_spec({{"targets/web.toml",
               spec_file("Targets", "web", "source = { connection = \"cmdb\" }\n")}});
  auto listed = read("/api/v1/targets");
  ASSERT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("items").as_array()[0].at("source"), "push");

  auto pushed = ask("POST", "/api/v1/targets/web/push",
                    R"({"records":[{"address":"10.0.0.1","name":"one"},{"address":"10.0.0.2"}]})");
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  auto versions = read("/api/v1/targets/web/versions").at("items").as_array();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].at("version"), 1);
  EXPECT_EQ(versions[0].at("run_id"), json::parse(pushed.body).at("id"));
  auto version = read("/api/v1/targets/web/versions/1");
  EXPECT_EQ(version.at("targets").as_array().size(), 2u);
  // No version precedes the first, so the diff is taken against 0 and both pushed records count as
  // added.
  auto diff = read("/api/v1/targets/web/versions/1/diff");
  EXPECT_EQ(diff.at("against"), 0);
  EXPECT_EQ(diff.at("added").as_array().size(), 2u);
  EXPECT_EQ(read("/api/v1/targets/web").at("version").at("version"), 1);
}

TEST_F(TargetsApiServed, AMonitorRunsNowOnItsRunners) {
  const std::string token =
      issue_enrollment_token(*admin_, R"({"name":"runners","agent_kind":"taldrin-agent"})");
  const Runner first = enroll(token, "runner-1");
  const Runner second = enroll(token, "runner-2");
  // Only the first runner checks in. The second is merely enrolled, yet the monitor still counts
  // it, which gives the total of 2 below.
  ASSERT_EQ(runner_post(first, "checkin", R"({"version":"1.3.2","health":"healthy"})").status, 200);
  // One revision holds all three files, and the monitor finds its test by the name web. Its empty
  // selector matches both runners.
  const std::int64_t revision = write_spec({
      {"tests/web.toml", spec_file("Test", "web",
                                   "timeout = \"1s\"\nscript = \"console.log(1);\"\n"
                                   "[spec.browser]\nstartUrl = \"https://shop.example/\"\n")},
      {"monitors/home.toml",
       spec_file("Monitor", "home", "test = \"web\"\ninterval = \"1m\"\nselector = {}\n")},
      {"environments/prod.toml", spec_file("Environment", "prod", "values = { user = \"a\" }\n")},
  });
  EXPECT_TRUE(read("/api/v1/monitors").at("items").as_array().empty());
  ASSERT_EQ(in_tenant([&](store::Tx& tx) {
              return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision,
                                        std::nullopt, std::nullopt);
            }),
            1);
  auto monitors = read("/api/v1/monitors").at("items").as_array();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].at("runners").at("total"), 2);
  auto detail = read("/api/v1/monitors/home");
  ASSERT_EQ(detail.at("runner_states").as_array().size(), 2u);
  EXPECT_EQ(detail.at("runner_states").as_array()[0].at("host"), "runner-1");

  // The first runner answers its request through the agent API; the
  // second never picks its request up.
  auto answered = std::async(std::launch::async, [&]() -> long {
    // This runs on its own thread because the POST below does not return until both runners are
    // settled, while the request to answer exists only after that POST has started.
    std::string request;
    const bool seen = eventually([&] {
      // Each poll opens a new transaction, so it can see a row the server has committed since the
      // last one. The coalesce turns a missing row into an empty string, which means not yet.
      request = in_tenant([&](store::Tx& tx) {
        return tx.query_value<std::string>(
            "SELECT coalesce((SELECT id::text FROM explore_request WHERE agent_instance_id = "
            "$1::uuid AND op = 'run'), '')",
            first.id.to_string());
      });
      return !request.empty();
    });
    // Zero is no HTTP status, so a request that did not appear fails the comparison with 204
    // instead of posting an answer with an empty id.
    if (!seen) return 0;
    return runner_post(first, "explore/answers",
                       R"({"id":")" + request +
                           R"(","answer":{"result":"failed","message":"no cart","duration_ms":812}})")
        .status;
  });
  auto ran = ask("POST", "/api/v1/monitors/home/runs", "{}");
  EXPECT_EQ(answered.get(), 204);
  // The call itself succeeds although one runner failed and the other was unreachable; each
  // outcome is carried by its own item.
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto items = json::parse(ran.body).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("runner").at("name"), "runner-1");
  EXPECT_EQ(items[0].at("result"), "failed");
  EXPECT_EQ(items[0].at("message"), "no cart");
  EXPECT_EQ(items[0].at("duration_ms"), 812);
  EXPECT_EQ(items[1].at("runner").at("name"), "runner-2");
  EXPECT_EQ(items[1].at("result"), "unreachable");
  EXPECT_EQ(items[1].at("message"), "the exploration runner did not pick up the request within 15 s");

  // The kept runs of the monitor, a page at a time.
  for (int i = 0; i < 3; ++i) {
    // Three rows go straight into the store. The pages below add up to 2 + 1 = 3, so the two
    // outcomes of the run-now request above are not among the kept runs.
    store::NewTestRun run;
    run.id = Uuid::v7();
    run.test_name = "web";
    run.monitor_name = "home";
    run.agent_instance_id = first.id;
    run.revision_id = revision;
    auto digest = core::sha256("console.log(1);");
    run.script_hash = store::Bytes(digest.begin(), digest.end());
    run.result = "passed";
    run.started_at = core::now() - std::chrono::seconds(10 * i);
    in_tenant([&](store::Tx& tx) { return store::insert_test_run(tx, tenant_, run); });
  }
  auto page = read("/api/v1/monitors/home/runs?limit=2");
  EXPECT_EQ(page.at("items").as_array().size(), 2u);
  auto rest = read("/api/v1/monitors/home/runs?limit=2&cursor=" +
                   std::string(page.at("next_cursor").as_string()));
  EXPECT_EQ(rest.at("items").as_array().size(), 1u);
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  // Only the runner that checked in lately is online.
  auto environment = read("/api/v1/environments/prod");
  auto runners = environment.at("runners").as_array();
  ASSERT_GE(runners.size(), 1u);
  bool found = false;
  // Looks through the whole list, so the check does not depend on the runners' order.
  for (const auto& r : runners) found = found || r.at("host") == "runner-1";
  EXPECT_TRUE(found) << environment;
}

}  // namespace
}  // namespace td::taldrin
