/*
 * Checks the metrics text that a tenant scrapes from GET /api/v1/metrics, and the functions that
 * make its monitor labels and step samples. The TenantMetrics tests insert rows for one seeded
 * viewer, scrape with a credential and compare the sample lines of one family at a time. Those
 * lines are cut from the reply by family and samples and are compared as exact text, so label
 * order and number format count. The MonitorMetrics tests need no application: they build records
 * in memory and call the functions directly.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>

#include "td-api/mgmt/metrics/monitors.hpp"
#include "td-api/mgmt/metrics/tenant.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::metrics {
namespace {

using core::Uuid;

// The lines of one family: header lines and samples.
std::vector<std::string> family(const std::string& text, std::string_view name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  const std::string n(name);
  while (at < text.size()) {
    // The last line may lack its newline. find then gives npos, substr takes the rest of the text,
    // and at moves to the end so that the loop stops.
    const auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // The name must be followed by a space or a brace, so a longer name that starts the same way
    // is not taken: asking for taldrin_usage_up would pass over a taldrin_usage_up_total.
    if (line.starts_with("# HELP " + n + " ") || line.starts_with("# TYPE " + n + " ") ||
        line.starts_with(n + "{") || line.starts_with(n + " "))
      out.push_back(std::move(line));
  }
  return out;
}

// Drops the HELP and TYPE lines and keeps the samples in the order of the reply, so tests can
// compare that order too.
std::vector<std::string> samples(const std::string& text, std::string_view name) {
  auto lines = family(text, name);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("#"); });
  return lines;
}

// Starts the application for each test and seeds a viewer of the whole tenant; the helpers below
// insert their rows into that viewer's tenant.
class TenantMetrics : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    caller_ = seed_tenant_caller("acme", "viewer");
  }

  // Takes a complete header line, not a bare token, so a test can pass another user's bearer or a
  // wrong one.
  testing::HttpReply scrape(const std::string& credential) {
    return get("/api/v1/metrics", {credential});
  }

  // Gives each agent a host of its own, whose labels decide who may read it. Health, sync and
  // availability are not set, so the samples show what a new row has. A missing version is stored
  // as NULL.
  Uuid agent(std::string_view kind, std::optional<std::string> version,
             std::string_view host_labels = "{}") {
    const Uuid host = Uuid::v7(), id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)", host,
        *caller_.tenant, host.to_string(), std::string(host_labels));
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5, $6)",
        id, *caller_.tenant, host, kind, id.to_string(), version);
    return id;
  }

  // Must be called for 1 and 2 before rollout, whose rows go from revision 1 to revision 2.
  void revision(std::int64_t id) {
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, $2, '\\x00', "
        "'r')",
        *caller_.tenant, id);
  }

  Uuid rollout(std::int64_t number, std::string_view kind, std::string_view state,
               std::string_view guardrails = "{}") {
    const Uuid id = Uuid::v7();
    // The two end states get a finish time and the others NULL. now() is an SQL expression, so it
    // is joined into the statement text and not bound as a parameter.
    const bool finished = state == "completed" || state == "aborted";
    sql(std::string("INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
                    "to_revision_id, guardrails, state, finished_at) VALUES ($1, $2, $3, "
                    "$4::agent_kind, 1, 2, $5::jsonb, $6::rollout_state, ") +
            (finished ? "now()" : "NULL") + ")",
        id, *caller_.tenant, number, kind, std::string(guardrails), state);
    return id;
  }

  testing::SeededCaller caller_;
};

// With no rows at all, each family must still write its HELP and TYPE lines, in a fixed order. The
// open suite cases are the exception in that they also write a zero for each state.
TEST_F(TenantMetrics, AnEmptyTenantWritesEveryHeaderAndZeroOpenCases) {
  auto reply = scrape(caller_.bearer());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Holds where the previous family began in the reply; it is empty for the first family, which
  // has nothing to come after.
  std::optional<std::size_t> last;
  for (const char* name :
       {"taldrin_agents", "taldrin_change_sets", "taldrin_rollout_state",
        "taldrin_rollout_stage_state", "taldrin_rollout_guardrail_value",
        "taldrin_rollout_guardrail_threshold", "taldrin_secret_deliveries_total",
        "taldrin_monitor_up", "taldrin_monitor_runs_total", "taldrin_monitor_duration_seconds",
        "taldrin_monitor_step_duration_seconds", "taldrin_monitor_last_run_timestamp_seconds",
        "taldrin_monitor_runner_load", "taldrin_usage_up",
        "taldrin_usage_last_collection_timestamp_seconds", "taldrin_suite_runs_total"}) {
    const auto lines = family(reply.body, name);
    // Two lines are the HELP and the TYPE line, so this also says that the family has no sample.
    EXPECT_EQ(lines.size(), 2u) << name << "\n" << reply.body;
    const auto at = reply.body.find("# HELP " + std::string(name) + " ");
    if (last) {
      EXPECT_GT(at, *last) << name << " out of order";
    }
    last = at;
  }
  EXPECT_EQ(samples(reply.body, "taldrin_suite_run_cases"),
            (std::vector<std::string>{"taldrin_suite_run_cases{state=\"queued\"} 0",
                                      "taldrin_suite_run_cases{state=\"dispatched\"} 0",
                                      "taldrin_suite_run_cases{state=\"running\"} 0"}));
  // The installation's recorder does not show here.
  EXPECT_EQ(reply.body.find("taldrin_http_request_duration_seconds"), std::string::npos);
  EXPECT_EQ(scrape("Authorization: Bearer nope").status, 401);
}

TEST_F(TenantMetrics, AgentsAreCountedOnlyOnHostsTheCallerMayRead) {
  // The two telegraf agents differ in version alone and so make two samples of 1, not one of 2.
  // The NULL version is written as an empty label and comes first although it was inserted second.
  agent("telegraf", "1.30.0", R"({"env": "prod"})");
  agent("telegraf", std::nullopt, R"({"env": "prod"})");
  agent("vector", "0.40.0", R"({"env": "dev"})");
  EXPECT_EQ(samples(scrape(caller_.bearer()).body, "taldrin_agents"),
            (std::vector<std::string>{
                "taldrin_agents{kind=\"telegraf\",availability=\"always_on\",health=\"pending\","
                "sync=\"updating\",version=\"\"} 1",
                "taldrin_agents{kind=\"telegraf\",availability=\"always_on\",health=\"pending\","
                "sync=\"updating\",version=\"1.30.0\"} 1",
                "taldrin_agents{kind=\"vector\",availability=\"always_on\",health=\"pending\","
                "sync=\"updating\",version=\"0.40.0\"} 1"}));

  // A viewer of the production hosts only.
  const Uuid user = make_user("prod-viewer");
  add_member(*caller_.tenant, user);
  // The role covers hosts labelled env=prod. The vector agent runs on a dev host, so its line must
  // disappear for this user and not turn into a zero.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'viewer', 'selector', '{\"matchLabels\": {\"env\": \"prod\"}}')",
      Uuid::v7(), *caller_.tenant, user);
  const std::string token = issue_token(caller_.tenant, user);
  const auto lines = samples(scrape("Authorization: Bearer " + token).body, "taldrin_agents");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("kind=\"telegraf\""), std::string::npos);
}

// Of the finished rollouts just the newest of a kind is listed: 5 hides 3 for vector. The paused
// one counts as active, and the list goes by number.
TEST_F(TenantMetrics, RolloutsListedAreTheActiveAndTheNewestOfEachKind) {
  revision(1);
  revision(2);
  rollout(3, "vector", "completed");
  rollout(5, "vector", "aborted");
  const Uuid paused =
      rollout(7, "telegraf", "paused", R"({"minInSyncRatio": 0.9, "maxNotReporting": "three"})");
  // The stage stores observed values under names without min or max, so inSyncRatio answers the
  // threshold minInSyncRatio and notReporting answers maxNotReporting. The second stage has NULL
  // there and must give a state sample but no guardrail values.
  sql("INSERT INTO rollout_stage (tenant_id, rollout_id, idx, name, selector, state, guardrails) "
      "VALUES ($1, $2, 0, 'canary', '{}', 'passed', "
      "'{\"inSyncRatio\": 0.95, \"notReporting\": 3}'), "
      "($1, $2, 1, 'rest', '{}', 'pending', NULL)",
      *caller_.tenant, paused);
  auto text = scrape(caller_.bearer()).body;
  EXPECT_EQ(samples(text, "taldrin_rollout_state"),
            (std::vector<std::string>{
                "taldrin_rollout_state{rollout=\"RO-5\",agent_kind=\"vector\",state=\"aborted\"} 1",
                "taldrin_rollout_state{rollout=\"RO-7\",agent_kind=\"telegraf\",state=\"paused\"} "
                "1"}));
  EXPECT_EQ(samples(text, "taldrin_rollout_stage_state"),
            (std::vector<std::string>{"taldrin_rollout_stage_state{rollout=\"RO-7\",agent_kind="
                                      "\"telegraf\",stage=\"canary\",state=\"passed\"} 1",
                                      "taldrin_rollout_stage_state{rollout=\"RO-7\",agent_kind="
                                      "\"telegraf\",stage=\"rest\",state=\"pending\"} 1"}));
  // Only thresholds the rollout sets are reported for a stage; a threshold
  // written as text still lets its observed value through, but has no
  // threshold sample itself.
  EXPECT_EQ(samples(text, "taldrin_rollout_guardrail_value"),
            (std::vector<std::string>{
                "taldrin_rollout_guardrail_value{rollout=\"RO-7\",agent_kind=\"telegraf\",stage="
                "\"canary\",guardrail=\"minInSyncRatio\"} 0.95",
                "taldrin_rollout_guardrail_value{rollout=\"RO-7\",agent_kind=\"telegraf\",stage="
                "\"canary\",guardrail=\"maxNotReporting\"} 3"}));
  // maxNotReporting was set to the text "three", which is no number, so 0.9 is the one threshold
  // left.
  EXPECT_EQ(
      samples(text, "taldrin_rollout_guardrail_threshold"),
      (std::vector<std::string>{"taldrin_rollout_guardrail_threshold{rollout=\"RO-7\","
                                "agent_kind=\"telegraf\",guardrail=\"minInSyncRatio\"} 0.9"}));

  // A running rollout of the same kind is listed, and the aborted one is
  // no longer the newest.
  rollout(6, "vector", "running");
  text = scrape(caller_.bearer()).body;
  const auto states = samples(text, "taldrin_rollout_state");
  // Still two lines: 6 takes the place of 5 as the vector rollout. It also comes before 7 although
  // it was inserted later.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0].find("RO-6"), std::string::npos);
  EXPECT_NE(states[1].find("RO-7"), std::string::npos);
}

TEST_F(TenantMetrics, RunnersReportTheirEngineLoadAndUsageCollection) {
  // Browser monitors of load 2 in total (30 s runs every 15 s).
  const std::string artifact = R"({"monitors":[{"timeout":"30s","interval":"15s","test":{}}]})";
  // The artifact is stored once, and its hash then links both runners to it.
  auto hash = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::insert_artifact(tx, *caller_.tenant, core::AgentKind::taldrin_agent, artifact,
                                  {});
  });
  // The runners below are tied to this hash, so the test stops here if the insert failed.
  ASSERT_TRUE(hash) << hash.error().message;
  const store::Bytes digest(hash->begin(), hash->end());
  // Unlike the agent helper, this sets a readable host name, which becomes the runner label, and
  // the facts the runner reports. desired_artifact stays unset unless asked for.
  const auto runner = [&](std::string_view host, std::string_view facts, bool with_artifact) {
    const Uuid host_id = Uuid::v7(), id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host_id, *caller_.tenant,
        host);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts) "
        "VALUES ($1, $2, $3, 'taldrin-agent', $4, $5::jsonb)",
        id, *caller_.tenant, host_id, id.to_string(), std::string(facts));
    if (with_artifact)
      sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", id, digest);
  };
  // Load is demand over concurrency: 30 s runs each 15 s keep 2 busy, and 2 over 4 is 0.5. The
  // error makes usage count as down, yet the time of the last collection is still reported.
  runner("a",
         R"({"browser": {"concurrency": 4}, "usage": {"error": "boom", "last_collection": 1600}})",
         true);
  // No browser concurrency is reported here, and the expected load of 1 means that 2 is assumed.
  // Desktop is enabled but the artifact has no desktop monitor, hence 0. Usage has no error and is
  // up, but 1600.5 is not a whole number and gives no timestamp sample.
  runner("b", R"({"desktop": {"enabled": true}, "usage": {"last_collection": 1600.5}})", true);
  // With no artifact and a null usage fact, this runner must appear in none of the three families.
  runner("c", R"({"usage": null})", false);

  const auto text = scrape(caller_.bearer()).body;
  auto load = samples(text, "taldrin_monitor_runner_load");
  // The order of the runners is left open here, so the lines are sorted before they are compared.
  std::sort(load.begin(), load.end());
  EXPECT_EQ(load, (std::vector<std::string>{
                      R"(taldrin_monitor_runner_load{runner="a",engine="browser"} 0.5)",
                      R"(taldrin_monitor_runner_load{runner="b",engine="browser"} 1)",
                      R"(taldrin_monitor_runner_load{runner="b",engine="desktop"} 0)"}));
  auto up = samples(text, "taldrin_usage_up");
  std::sort(up.begin(), up.end());
  EXPECT_EQ(up, (std::vector<std::string>{R"(taldrin_usage_up{runner="a"} 0)",
                                          R"(taldrin_usage_up{runner="b"} 1)"}));
  EXPECT_EQ(samples(text, "taldrin_usage_last_collection_timestamp_seconds"),
            (std::vector<std::string>{
                R"(taldrin_usage_last_collection_timestamp_seconds{runner="a"} 1600)"}));
}

TEST(MonitorMetrics, LabelNamesFromHostLabelKeys) {
  // Characters that a label name may not hold become an underscore, one for each character and not
  // for each byte: the two bytes of the accented letter give one, and so do the three of the euro
  // sign. A leading digit gets an underscore in front, and an empty key becomes one. The euro
  // literal is split because the hex escape would otherwise take the 9 as a further digit.
  const std::pair<const char*, const char*> cases[] = {
      {"site", "site"},
      {"team.name", "team_name"},
      {"1st-floor", "_1st_floor"},
      {"", "_"},
      {"caf\xc3\xa9", "caf_"},
      {"\xe2\x82\xac"
       "9",
       "_9"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(sanitize_metric_label_name(key), name) << key;
}

TEST(MonitorMetrics, SampleLabelsTakeTheHostAndTheChosenHostLabels) {
  store::HostRecord host;
  host.id = Uuid::v7();
  host.name = "web-1";
  host.labels = boost::json::parse(R"({"site": "ams", "team.name": "ops"})");
  store::AgentInstance runner;
  runner.id = Uuid::v7();
  runner.host_id = host.id;
  store::MonitorStateRow row;
  row.monitor_name = "m1";
  row.test_name = "login";
  row.agent_instance_id = runner.id;
  // The maps hold pointers to the local records, so these must outlive the calls. The row names
  // its runner by id, and the runner names its host by id.
  const RunnersById runners{{runner.id, &runner}};
  const HostsById hosts{{host.id, &host}};
  const MonitorDirectory monitors{{"m1", {"ops", "prod"}}};

  // Two of these keys add nothing. "runner" is already a fixed label, and "team-name" turns into
  // team_name, which "team.name" has taken before it. "missing" is not on the host but still gives
  // an empty label, so samples keep the same set of labels.
  const std::vector<std::string> keys = {"site", "runner", "team.name", "team-name", "missing"};
  const Labels want = {{"monitor", "m1"},       {"test", "login"},   {"owner", "ops"},
                       {"environment", "prod"}, {"runner", "web-1"}, {"site", "ams"},
                       {"team_name", "ops"},    {"missing", ""}};
  EXPECT_EQ(monitor_sample_labels(row, runners, hosts, monitors, keys), want);

  // Unknown monitor, runner without a host: fallbacks, empty host labels.
  row.monitor_name = "gone";
  const HostsById none;
  // Without a host the runner label falls back to the runner's id, and an unknown monitor leaves
  // owner and environment empty.
  EXPECT_EQ(monitor_sample_labels(row, runners, none, monitors, std::vector<std::string>{"site"}),
            (Labels{{"monitor", "gone"},
                    {"test", "login"},
                    {"owner", ""},
                    {"environment", ""},
                    {"runner", runner.id.to_string()},
                    {"site", ""}}));
  EXPECT_EQ(usage_sample_labels(runner, hosts, std::vector<std::string>{"team.name"}),
            (Labels{{"runner", "web-1"}, {"team_name", "ops"}}));
}

TEST(MonitorMetrics, AChosenHostLabelNamedLikeAnAppendedLabelIsLeftOut) {
  const Labels labels = {{"monitor", "m1"}, {"runner", "web-1"}, {"result", "x"}, {"step", "y"}};
  // with_label puts the new label at the end and removes an earlier one of the same name, since a
  // sample may not carry one name twice. The host label "step" stays here because "result" is the
  // one being added.
  EXPECT_EQ(with_label(labels, "result", "passed"),
            (Labels{{"monitor", "m1"}, {"runner", "web-1"}, {"step", "y"}, {"result", "passed"}}));
  EXPECT_EQ(with_label(labels, "step", "login"),
            (Labels{{"monitor", "m1"}, {"runner", "web-1"}, {"result", "x"}, {"step", "login"}}));
}

TEST(MonitorMetrics, StepSamplesKeepThirtyTwoStepsAndSumTheRestAsOther) {
  boost::json::array steps;
  // 35 steps of 1000 ms are three more than the limit of 32, so the last entry must be "other"
  // with their sum of 3 seconds.
  for (int i = 0; i < 35; ++i) steps.push_back(boost::json::object{{"duration_ms", 1000}});
  auto got = step_samples(steps);
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got[0], (std::pair<std::string, double>{"step 1", 1}));
  EXPECT_EQ(got[31], (std::pair<std::string, double>{"step 32", 1}));
  EXPECT_EQ(got[32], (std::pair<std::string, double>{"other", 3}));

  // At exactly 32 steps nothing is left over, and no "other" entry may be added.
  steps.resize(32);
  EXPECT_EQ(step_samples(steps).size(), 32u);

  // A repeated name keeps its first duration, so load is 1500 ms or 1.5 s and the 9 ms are
  // dropped. A duration that is no number counts as 0. A step without a name is called after its
  // place in the array, and the dropped one still counts, which makes it "step 4".
  const auto named = boost::json::parse(
      R"([{"name": "load", "duration_ms": 1500}, {"name": "load", "duration_ms": 9},
          {"name": "click", "duration_ms": "fast"}, {"duration_ms": 250}])");
  EXPECT_EQ(step_samples(named), (std::vector<std::pair<std::string, double>>{
                                     {"load", 1.5}, {"click", 0}, {"step 4", 0.25}}));
  // A value that is no array gives no samples and no error.
  EXPECT_TRUE(step_samples(boost::json::parse(R"({"not": "an array"})")).empty());
}

}  // namespace
}  // namespace td::api::mgmt::metrics
