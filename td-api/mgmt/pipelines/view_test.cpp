// The pipeline view through the real management application, with a fake
// Prometheus query API as the telemetry store.

#include "td-api/mgmt/pipelines/view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"

namespace td::api::mgmt::pipelines {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::HttpReply;
using testing::SeenRequest;

// Builds a small Vector configuration as a chain: host_logs feeds parse, parse feeds archive. The
// component count is 3 plus extra_sources, plus 1 when an interval is given, so (15, 496) makes
// 500. Tests rely on this sum to land on the view's component limit.
std::string vector_artifact(std::optional<int> telemetry_interval, int extra_sources = 0) {
  std::string text =
      "[sources.host_logs]\ntype = \"journald\"\n\n"
      "[transforms.parse]\ntype = \"remap\"\ninputs = [\"host_logs\"]\nsource = \".\"\n\n"
      "[sinks.archive]\ntype = \"console\"\ninputs = [\"parse\"]\n";
  // The extra sources stand alone: no component names them as input, so they raise the component
  // count without adding edges. The index in the name keeps the TOML tables distinct, since a
  // repeated table would make the text invalid.
  for (int i = 0; i < extra_sources; ++i)
    text += fmt::format("\n[sources.s{}]\ntype = \"stdin\"\n", i);
  // Without an interval the telemetry source is left out altogether, which also makes the text,
  // and so the artifact, differ from one built with an interval.
  if (telemetry_interval)
    text += fmt::format(
        "\n[sources.taldrin_telemetry]\ntype = \"internal_metrics\"\nscrape_interval_secs = {}\n",
        *telemetry_interval);
  return text;
}

// A series of the range answer with `points` pairs at 15-second steps.
json::object series(std::map<std::string, std::string> labels, std::int64_t first, int points) {
  json::object metric;
  for (auto& [k, v] : labels) metric[k] = v;
  json::array values;
  // Values are texts and timestamps are numbers, as Prometheus sends them. With first = 1000 and
  // points = 3 the pairs are [1000,"0"], [1015,"1"] and [1030,"2"], so the last lies 15 × (points
  // − 1) seconds after the first.
  for (int i = 0; i < points; ++i)
    values.push_back(json::array{first + 15 * i, std::to_string(i)});
  return json::object{{"metric", metric}, {"values", values}};
}

std::string range_answer(const json::array& result) {
  return json::serialize(json::object{
      {"status", "success"}, {"data", json::object{{"resultType", "matrix"}, {"result", result}}}});
}

// The newest sample's time as an instant query gives it. The same number stands as the pair's
// timestamp and, as text, as its value, so both fields agree on the time. Without seconds the
// answer is still a success, with an empty result: the store works but has no sample.
std::string latest_answer(std::optional<std::int64_t> seconds) {
  json::array result;
  if (seconds)
    result.push_back(json::object{{"metric", json::object{}},
                                  {"value", json::array{*seconds, std::to_string(*seconds)}}});
  return json::serialize(json::object{
      {"status", "success"}, {"data", json::object{{"resultType", "vector"}, {"result", result}}}});
}

// Whole seconds, cut off and not rounded, so the result can lie almost a second behind the clock
// the database uses for now(). Tests that compare against applied_at must leave room for that.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture for views of one tenant's agents. A test calls start_with first, since it sets the
// tenant and the admin that artifact(), agent() and view() use, then stores an artifact, adds an
// agent that points to it and asks for the view. What the fake store answers is held in range_ and
// latest_, which a test may change between two views.
class PipelineView : public testing::ApiAppTest {
 protected:
  void SetUp() override { ApiAppTest::SetUp(); }

  // Starts the application, with the fake as telemetry store when asked.
  void start_with(bool store) {
    // The hook is set before start(), so that the store is in the state the application runs with.
    // It holds the fake's address, which the fixture keeps alive as a member.
    if (store)
      prepare_state_ = [this](state::AppState& s) {
        auto opened = telemetry::TelemetryStore::open(fake_.url(""), std::nullopt);
        // A store that does not open stops the test here; going on would read the value of a
        // failed result.
        if (!opened) throw std::runtime_error(opened.error());
        s.telemetry_store = *opened;
      };
    start();
    admin_ = seed_tenant_caller("acme", "admin");
    tenant_ = *admin_.tenant;
    // The handler reads range_ and latest_ when a request comes in and returns a copy, so an
    // answer assigned after start_with still takes effect. Any target other than a range query
    // gets latest_.
    fake_.set_handler([this](const SeenRequest& r) -> Answer {
      if (r.target.starts_with("/api/v1/query_range")) return range_;
      return latest_;
    });
  }

  // Stores the content in a transaction scoped to the tenant and returns its hash as bytes, the
  // form in which agent() binds it to the artifact columns and tests compare it, hex-encoded, with
  // artifact_hash.
  core::Bytes artifact(std::string_view content, core::AgentKind kind = core::AgentKind::vector) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, kind, content, {});
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }

  // An agent of the tenant; `applied_ago` in seconds (none: no applied_at).
  std::string agent(core::AgentKind kind, std::optional<core::Bytes> applied,
                    std::optional<core::Bytes> desired = {}, std::optional<int> applied_ago = 600) {
    // A fresh host for each agent, named after the agent's id so that names do not collide. The
    // id's text is also the external_id, which lets a test find the row again by the string this
    // function returns.
    const core::Uuid host = core::Uuid::v7(), id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host, tenant_,
        "h-" + id.to_string());
    // applied_at is reckoned from the database's own now(), not from the test's clock. The
    // parameter is cast at both uses because a bare parameter in IS NULL gives PostgreSQL no type
    // to infer; a null stays null, meaning no applied time is known.
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, desired_artifact, "
        "applied_artifact, applied_at) VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7, "
        "CASE WHEN $8::int IS NULL THEN NULL ELSE now() - make_interval(secs => $8::int) END)",
        id, tenant_, host, std::string(core::enum_text(kind)), id.to_string(), desired, applied,
        applied_ago);
    return id.to_string();
  }

  HttpReply view(const std::string& id, std::string_view query = "") {
    return get("/api/v1/agents/" + id + "/pipeline" + std::string(query), {admin_.bearer()});
  }
  static json::object body_of(const HttpReply& r) { return json::parse(r.body).as_object(); }

  testing::FakeHttpServer fake_;
  // By default both queries succeed and find nothing, so a test sets just the answer it is about.
  Answer range_{200, range_answer({})};
  Answer latest_{200, latest_answer(std::nullopt)};
  testing::SeededCaller admin_;
  core::Uuid tenant_;
};

TEST_F(PipelineView, WithoutAStoreTheGraphComesWithoutHistory) {
  start_with(false);
  const auto hash = artifact(vector_artifact(15));
  const std::string id = agent(core::AgentKind::vector, hash);
  // A query parameter the view does not know is ignored, unlike a known one with a bad value,
  // which is refused with 400.
  auto r = view(id, "?unknown=1");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = body_of(r);
  EXPECT_EQ(answer.at("artifact_hash"), json::value(core::hex_encode(hash)));
  EXPECT_EQ(answer.at("which"), "applied");
  EXPECT_EQ(answer.at("measure"), "received");
  EXPECT_EQ(answer.at("minutes"), 15);
  EXPECT_EQ(answer.at("history_status"), "disabled");
  EXPECT_EQ(answer.at("latest_sample_at"), nullptr);
  // The start of the history follows from the applied time alone, so it is given even though no
  // store is there to ask.
  EXPECT_TRUE(answer.at("history_since").is_string());
  EXPECT_EQ(answer.at("series"), json::array{});
  const auto& topology = answer.at("topology").as_object();
  EXPECT_EQ(topology.at("telemetry_interval_seconds"), 15);
  std::vector<std::string> ids;
  for (const auto& c : topology.at("components").as_array()) {
    ids.emplace_back(c.at("id").as_string());
    EXPECT_FALSE(c.as_object().contains("filters"));
    EXPECT_TRUE(c.as_object().contains("instance_key"));
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), "parse"), ids.end());
  for (const auto& e : topology.at("edges").as_array()) EXPECT_TRUE(e.as_object().contains("output"));
  // Nothing of the configuration's values shows.
  EXPECT_EQ(r.body.find("journald\"]"), std::string::npos);
  EXPECT_EQ(r.body.find("source = "), std::string::npos);
}

TEST_F(PipelineView, RefusalsAndTheArtifactChosen) {
  start_with(true);
  const auto applied = artifact(vector_artifact(15));
  // Leaving out the telemetry source gives the served artifact other content than the applied one,
  // so the two hashes differ and the answer shows which was chosen.
  const auto served = artifact(vector_artifact(std::nullopt));
  const std::string id = agent(core::AgentKind::vector, applied);
  sql("UPDATE agent_instance SET served_artifact = $1 WHERE external_id = $2", served, id);
  struct Case {
    std::string query;
    long status;
    std::string code, detail;
  };
  // The bounds are tried one step outside on either side. The remaining rows show that a negative
  // number, a value in the wrong case, a repeated parameter and an unknown measure are refused
  // too; an empty detail means that only the status and code are checked.
  const Case cases[] = {
      {"?minutes=4", 400, "invalid_query", "minutes must be between 5 and 60"},
      {"?minutes=61", 400, "invalid_query", "minutes must be between 5 and 60"},
      {"?minutes=-5", 400, "invalid_query", ""},
      {"?which=Applied", 400, "invalid_query", ""},
      {"?which=applied&which=served", 400, "invalid_query", ""},
      {"?measure=latency", 400, "invalid_query", ""},
  };
  for (const auto& c : cases) {
    auto r = view(id, c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_EQ(body_of(r).at("code"), json::value(c.code)) << c.query;
    if (!c.detail.empty()) {
      EXPECT_EQ(body_of(r).at("detail"), json::value(c.detail));
    }
  }

  // The agent has no desired artifact. That is no error: the answer is 200 with a null hash and an
  // empty graph.
  auto desired = body_of(view(id, "?which=desired"));
  EXPECT_EQ(desired.at("artifact_hash"), nullptr);
  EXPECT_EQ(desired.at("history_status"), "not_applied");
  EXPECT_EQ(desired.at("topology"),
            json::parse(R"({"components":[],"edges":[],"telemetry_interval_seconds":null})"));
  auto other = body_of(view(id, "?which=served"));
  EXPECT_EQ(other.at("artifact_hash"), json::value(core::hex_encode(served)));
  EXPECT_EQ(other.at("history_status"), "not_applied");
  EXPECT_FALSE(other.at("topology").at("components").as_array().empty());
  // Neither asked the store, nor did the refusals.
  EXPECT_TRUE(fake_.requests().empty());
  // Both bounds belong to the range. These views come after the check for no requests, because
  // they are of the applied artifact and so may query the store.
  EXPECT_EQ(view(id, "?minutes=5").status, 200);
  EXPECT_EQ(view(id, "?minutes=60").status, 200);

  // The refusal hangs on the agent's kind: the artifact it points to is the same Vector
  // configuration that is shown for the other agent.
  const std::string host_agent = agent(core::AgentKind::taldrin_agent, applied);
  auto refused = view(host_agent);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused).at("code"), "pipeline.kind");
  EXPECT_EQ(view(core::Uuid::v7().to_string()).status, 404);
  // An id that is no UUID is answered like an unknown agent, not as a malformed query.
  EXPECT_EQ(body_of(view("not-a-uuid")).at("detail"), "agent not found");
}

TEST_F(PipelineView, ComponentsBeyondTheLimitAreRefused) {
  start_with(false);
  // With the telemetry source and the three named ones: 500 and 501.
  const std::string fits = agent(core::AgentKind::vector, artifact(vector_artifact(15, 496)));
  const std::string over = agent(core::AgentKind::vector, artifact(vector_artifact(15, 497)));
  EXPECT_EQ(view(fits).status, 200);
  auto r = view(over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r).at("code"), "pipeline.size");
  EXPECT_EQ(body_of(r).at("detail"), "graph exceeds 500 components; inspect the native configuration");
}

TEST_F(PipelineView, HistoryOfTheAppliedArtifact) {
  start_with(true);
  const auto hash = artifact(vector_artifact(30));
  const std::string id = agent(core::AgentKind::vector, hash, hash, 600);
  const std::int64_t now = unix_now();
  // Before the applied transition; a second later than whole steps from
  // it, as the database's clock runs ahead of the whole seconds here.
  const std::int64_t first = now - 899;
  // Of the four series two are kept. The third is dropped because its component_type, lua, differs
  // from the remap that parse has in the artifact, the fourth because no component is called gone.
  // A label that is not exactly in the expected lower case, such as "True", leaves intentional
  // null.
  range_.body = range_answer(
      {series({{"component_id", "parse"}, {"component_type", "remap"}, {"intentional", "True"}},
              first, 300),
       series({{"component_id", "host_logs"}, {"output", "errors"}, {"intentional", "false"}},
              first, 10),
       series({{"component_id", "parse"}, {"component_type", "lua"}}, first, 5),
       series({{"component_id", "gone"}}, first, 5)});
  latest_.body = latest_answer(now - 20);

  // Desired equals applied: history as for applied.
  auto r = view(id, "?which=desired&measure=errors&minutes=30");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = body_of(r);
  EXPECT_EQ(answer.at("history_status"), "available");
  EXPECT_TRUE(answer.at("latest_sample_at").is_string());
  const auto& found = answer.at("series").as_array();
  ASSERT_EQ(found.size(), 2u) << r.body;
  EXPECT_EQ(found[0].at("component_id"), "parse");
  EXPECT_EQ(found[0].at("output"), nullptr);
  EXPECT_EQ(found[0].at("intentional"), nullptr);
  // 241 values read, those before history_since (10 minutes ago plus a
  // minute) left out: 899 - 540 seconds, 24 steps.
  const auto& points = found[0].at("points").as_array();
  EXPECT_EQ(points.size(), 241u - 24u) << points.size();
  // The ten points end at now − 764, before the history starts at about now − 540. The series is
  // still listed, with no points, so a component known to the store does not vanish from the
  // answer.
  EXPECT_EQ(found[1].at("component_id"), "host_logs");
  EXPECT_EQ(found[1].at("output"), "errors");
  EXPECT_EQ(found[1].at("intentional"), false);
  EXPECT_EQ(found[1].at("points"), json::array{});

  // Without this flag the checks in the loop would pass even if no range query had been sent.
  bool range_asked = false;
  for (const auto& seen : fake_.requests()) {
    if (!seen.target.starts_with("/api/v1/query_range")) continue;
    range_asked = true;
    EXPECT_NE(seen.target.find("step=15"), std::string::npos) << seen.target;
    EXPECT_NE(seen.target.find("vector_component_errors_total"), std::string::npos) << seen.target;
  }
  EXPECT_TRUE(range_asked);

  // 30 s interval: stale past 90 seconds (the clock read again, as the
  // requests above take their time).
  latest_.body = latest_answer(unix_now() - 85);
  EXPECT_EQ(body_of(view(id)).at("history_status"), "available");
  // The earlier clock reading is good enough here: time passing only makes the sample older than
  // 95 seconds. The case above needs a fresh reading, having just 5 seconds to spare before 90.
  latest_.body = latest_answer(now - 95);
  EXPECT_EQ(body_of(view(id)).at("history_status"), "stale");
  // Older than the applied transition: nothing of this artifact yet.
  latest_.body = latest_answer(now - 700);
  // A sample 700 seconds old is past the 90-second threshold as well, but it predates the
  // transition 600 seconds ago. That is decided first, so the status is empty and not stale, and
  // no sample time is given.
  auto empty = body_of(view(id));
  EXPECT_EQ(empty.at("history_status"), "empty");
  EXPECT_EQ(empty.at("latest_sample_at"), nullptr);
}

TEST_F(PipelineView, TheStoreFailingOrAnsweringTooMuchLeavesOutTheSeries) {
  start_with(true);
  const auto hash = artifact(vector_artifact(15));
  const std::string id = agent(core::AgentKind::vector, hash);
  const std::int64_t now = unix_now();
  latest_.body = latest_answer(now - 5);

  json::array many;
  // 1025 series are one too many, and then none is returned rather than the first 1024. The sample
  // time is still given, as it comes from a query of its own. The series share the same labels,
  // and the 1024 accepted below show that equal ones are not merged.
  for (int i = 0; i < 1025; ++i) many.push_back(series({{"component_id", "parse"}}, now - 60, 2));
  range_.body = range_answer(many);
  auto over = body_of(view(id));
  EXPECT_EQ(over.at("history_status"), "unavailable");
  EXPECT_EQ(over.at("series"), json::array{});
  EXPECT_TRUE(over.at("latest_sample_at").is_string());
  many.pop_back();
  range_.body = range_answer(many);
  EXPECT_EQ(body_of(view(id)).at("series").as_array().size(), 1024u);

  // First the range query fails while the other works, then the reverse, with an error inside a
  // 200 answer. Either failure alone makes the history unavailable.
  range_ = {500, "oops"};
  auto failed = view(id);
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(body_of(failed).at("history_status"), "unavailable");
  range_ = {200, range_answer({})};
  latest_ = {200, R"({"status":"error"})"};
  EXPECT_EQ(body_of(view(id)).at("history_status"), "unavailable");

}

TEST_F(PipelineView, WithoutAnAppliedTimeNoPointIsKept) {
  start_with(true);
  const auto hash = artifact(vector_artifact(15));
  // With no applied time nothing ties a sample to this artifact. So the sample from 5 seconds ago
  // and the four recent points are all left out, though the series itself stays listed.
  const std::string id = agent(core::AgentKind::vector, hash, std::nullopt, std::nullopt);
  const std::int64_t now = unix_now();
  latest_.body = latest_answer(now - 5);
  range_.body = range_answer({series({{"component_id", "parse"}}, now - 60, 4)});
  auto answer = body_of(view(id));
  EXPECT_EQ(answer.at("history_since"), nullptr);
  EXPECT_EQ(answer.at("latest_sample_at"), nullptr);
  EXPECT_EQ(answer.at("history_status"), "empty");
  ASSERT_EQ(answer.at("series").as_array().size(), 1u);
  EXPECT_EQ(answer.at("series").at(0).at("points"), json::array{});
}

TEST(PipelineHistory, StalenessThresholds) {
  // 10 is raised to 15, giving 2 × 15 + 30 = 60; 60 is within the range and gives 150; 1000 is
  // lowered to 300, giving 630.
  EXPECT_EQ(staleness_threshold(10).count(), 60);
  EXPECT_EQ(staleness_threshold(60).count(), 150);
  EXPECT_EQ(staleness_threshold(1000).count(), 630);
}

}  // namespace
}  // namespace td::api::mgmt::pipelines
