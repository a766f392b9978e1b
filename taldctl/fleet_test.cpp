// The fleet read with taldctl against the real `taldrin serve`: an agent
// enrolled with a token made by taldctl shows in the agents listing and
// its summary; the views that find an agent through its host end with the
// server's answer for the host; no test runner and no usage collection is
// reported; a Vector agent's pipelines rank without history, and acting
// on it waits for its host's record; and a pushed target set takes its
// targets from a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/spec_revision.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class FleetRoad : public ClientProgramTest {
 protected:
  boost::json::value json_of(const RunResult& run) {
    boost::system::error_code ec;
    auto value = boost::json::parse(run.out, ec);
    EXPECT_FALSE(ec) << run.out << run.err;
    return value;
  }

  void SetUp() override {
    ClientProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
    ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  }

  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait(), 0) << server_->output();
    }
    ClientProgramTest::TearDown();
  }
};

TEST_F(FleetRoad, AgentsRunnersAndUsage) {
  auto made = taldctl({"enrollment-token", "create", "web", "--kind", "telegraf"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.size() - 1);
  auto enrolled = taldctl({"agent", "enroll", "telegraf", "--token", token, "--agent-url",
                           agent_url_, "--hostname", "web-1", "--out", "telegraf.env"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  auto agents = taldctl({"agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  EXPECT_THAT(agents.out,
              MatchesRegex("HOST +KIND +VERSION +HEALTH +SYNC +DESIRED +APPLIED +FLAGS\n"
                           "web-1 +telegraf .*\n"));
  const auto listed = json_of(taldctl({"-o", "json", "agents", "--kind", "telegraf"}));
  ASSERT_EQ(listed.at("items").as_array().size(), 1u) << listed;
  const std::string id(listed.at("items").at(0).at("id").as_string());
  EXPECT_EQ(json_of(taldctl({"-o", "json", "agents", "--kind", "vector"})).at("items"),
            boost::json::array());
  auto bad = taldctl({"agents", "--selector", "env in (prod"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid selector: "));

  auto summary = taldctl({"agents", "summary", "--by", "kind"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_THAT(summary.out, MatchesRegex("KIND +AGENTS\ntelegraf +1\ntotal: 1\n"));

  // These find the agent through its host's record, which the server does
  // not serve yet: its refusal ends them before anything is printed.
  for (std::vector<std::string> view : {std::vector<std::string>{"agent", "show", "web-1"},
                                        {"agent", "config", "web-1", "--served"},
                                        {"agent", "logs", "web-1"},
                                        {"agent", "events", "web-1"},
                                        {"runner", "show", "web-1"}}) {
    auto run = taldctl(view);
    EXPECT_EQ(run.status, 1) << view[1];
    EXPECT_EQ(run.out, "") << view[1];
    EXPECT_EQ(run.err, "error: 404 endpoint not found (not_found)\n") << view[1];
  }

  // A Telegraf agent is no test runner and collects no usage.
  auto runners = taldctl({"runner", "list"});
  ASSERT_EQ(runners.status, 0) << runners.err;
  EXPECT_THAT(runners.out,
              MatchesRegex("HOST +ONLINE +VERSION +API +CASES +DESKTOP +TRUST +DRAIN\n"));
  auto usage = taldctl({"usage", "list"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_THAT(usage.out, HasSubstr("hosts collecting: 0\n"));
  EXPECT_EQ(json_of(taldctl({"-o", "json", "usage", "list"})), boost::json::array());
  auto shown = taldctl({"-o", "json", "usage", "show", id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(json_of(shown).at("host"), "web-1");
  EXPECT_EQ(json_of(shown).at("collects"), nullptr);
}

TEST_F(FleetRoad, ActionsPipelineAndTapOnAnEnrolledVectorAgent) {
  auto made = taldctl({"enrollment-token", "create", "edge", "--kind", "vector"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.size() - 1);
  auto enrolled = taldctl({"agent", "enroll", "vector", "--token", token, "--agent-url",
                           agent_url_, "--hostname", "edge-1", "--root", "root"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const auto vector_agents = [this] {
    return json_of(taldctl({"-o", "json", "agents", "--kind", "vector"})).at("items");
  };
  ASSERT_EQ(vector_agents().as_array().size(), 1u);
  EXPECT_EQ(vector_agents().at(0).at("quarantined"), false);

  // The ranking needs no host: without a telemetry store it has no history.
  auto ranked = taldctl({"agents", "pipelines", "--kind", "vector"});
  ASSERT_EQ(ranked.status, 0) << ranked.err;
  EXPECT_EQ(ranked.out, "HOST  KIND  HEALTH  VALUE  COMPONENT\nhistory: disabled, agents: 0\n");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "agents", "pipelines"})).at("measure"), "errors");
  auto out_of_range = taldctl({"agents", "pipelines", "--limit", "0"});
  EXPECT_EQ(out_of_range.status, 2);
  EXPECT_EQ(out_of_range.out, "");

  // Each of these finds the agent through its host's record, which the
  // server does not serve yet: its refusal ends them before any request on
  // the agent, and the agent stays as it was.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"agent", "quarantine", "edge-1", "--reason", "leaked key"},
        {"agent", "release", "edge-1"},
        {"agent", "pipeline", "edge-1", "--which", "served"},
        {"agent", "tap", "edge-1", "--seconds", "1"},
        {"agent", "approve", "edge-1", "env=prod"},
        {"agent", "action", "edge-1", "settings", "log_level=debug"},
        {"agent", "diagnostics", "request", "edge-1"},
        {"agent", "revoke-credential", "edge-1"},
        {"agent", "forget", "edge-1"},
        {"runner", "drain", "edge-1", "--reason", "patching"},
        {"runner", "resume", "edge-1"}}) {
    SCOPED_TRACE(step[1]);
    auto run = taldctl(step);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: 404 endpoint not found (not_found)\n");
  }
  ASSERT_EQ(vector_agents().as_array().size(), 1u);
  EXPECT_EQ(vector_agents().at(0).at("quarantined"), false);
}

TEST_F(FleetRoad, TargetsPushedFromAFile) {
  spit(dir_ / "cmdb.json", R"({"name":"cmdb","kind":"inventory"})");
  ASSERT_EQ(taldctl({"connection", "create", "cmdb.json"}).status, 0);
  {
    auto pool = open_store_pool(*db_);
    auto tenant = store::transact(pool, store::TxScope::platform(), [](store::Tx& tx) {
      return tx.query_value<core::Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    ASSERT_TRUE(tenant) << tenant.error().message;
    write_spec_files(
        pool, *tenant,
        {{"targets/web.toml",
          spec_file_text("Targets", "web", "max = 2\nsource = { connection = \"cmdb\" }\n")}});
  }

  spit(dir_ / "web.Csv", "address,name\n10.0.0.1,web1\n10.0.0.2,web2\n");
  auto preview = taldctl({"-o", "json", "targets", "push", "web", "web.Csv", "--dry-run"});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(json_of(preview).at("exceeded"), boost::json::array());
  auto pushed = taldctl({"-o", "json", "targets", "push", "web", "web.Csv"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(json_of(pushed).at("state"), "applied");
  EXPECT_EQ(json_of(pushed).at("trigger"), "push");
  auto text = taldctl({"targets", "push", "web", "web.Csv"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("applied"));

  // More than the set's max is the server's refusal; so is a set that
  // does not exist; an unreadable file sends nothing.
  spit(dir_ / "many.json",
       R"({"records":[{"address":"10.0.0.1"},{"address":"10.0.0.2"},{"address":"10.0.0.3"}]})");
  auto many = taldctl({"targets", "push", "web", "many.json"});
  EXPECT_EQ(many.status, 3) << many.out << many.err;
  EXPECT_THAT(many.err, HasSubstr("422"));
  auto none = taldctl({"targets", "push", "nope", "web.Csv"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("404"));
  auto gone = taldctl({"targets", "push", "web", "gone.csv"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("gone.csv: "));

  // The other target-set commands wait for their routes.
  auto list = taldctl({"targets", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "error: 'taldctl targets list' is not available yet\n");
}

}  // namespace
}  // namespace td::taldctl
