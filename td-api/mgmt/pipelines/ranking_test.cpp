// The pipeline ranking through the real management application, with a
// fake Prometheus query API as the telemetry store that counts what it is
// asked.

#include "td-api/mgmt/pipelines/ranking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"

namespace td::api::mgmt::pipelines {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::HttpReply;
using testing::SeenRequest;

// Wraps a result in the envelope of the Prometheus query API. The type is vector for instant
// answers and matrix for range answers.
std::string success(std::string_view type, json::array result) {
  return json::serialize(json::object{
      {"status", "success"}, {"data", json::object{{"resultType", type}, {"result", result}}}});
}

// One entry of an instant vector. Prometheus sends a sample as a timestamp and a string, so the
// value is text here too.
json::object instant(std::map<std::string, std::string> labels, std::string value) {
  json::object metric;
  for (auto& [k, v] : labels) metric[k] = v;
  return json::object{{"metric", metric}, {"value", json::array{1700000000, value}}};
}

// The query text of a fake store request, decoded.
std::string query_of(const SeenRequest& r) {
  const auto at = r.target.find("query=");
  if (at == std::string::npos) return "";
  // Six is the length of "query=". When no & follows, find gives npos and the count stays huge
  // after the subtraction, so substr runs to the end of the target.
  std::string encoded = r.target.substr(at + 6, r.target.find('&', at) - at - 6), out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs two characters after the percent sign: %3D becomes = and the index skips
    // both digits. A cut-off escape at the end is copied as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i] == '+' ? ' ' : encoded[i];
    }
  }
  return out;
}

// Runs the application against a fake store whose three replies are plain members. The handler
// reads them at each request, so a test can change a reply between two calls. start_with must come
// first, because it starts the application and sets the caller and tenant that agent and rank use.
class PipelineRanking : public testing::ApiAppTest {
 protected:
  void start_with(bool store) {
    // The hook has to be in place before start is called. Without a store it is not set here, and
    // the route reports the history as disabled.
    if (store)
      prepare_state_ = [this](state::AppState& s) {
        auto opened = telemetry::TelemetryStore::open(fake_.url(""), std::nullopt);
        if (!opened) throw std::runtime_error(opened.error());
        s.telemetry_store = *opened;
      };
    start();
    admin_ = seed_tenant_caller("acme", "admin");
    tenant_ = *admin_.tenant;
    fake_.set_handler([this](const SeenRequest& r) -> Answer {
      // The path alone marks the trend question, so it is tested first. The two instant questions
      // differ in whether the query text names component_id.
      if (r.target.starts_with("/api/v1/query_range")) return trends_;
      if (query_of(r).find("component_id") != std::string::npos) return components_;
      return values_;
    });
  }

  // Inserts a host with one agent on it and returns the agent's id, not the host's. Each agent
  // gets a host of its own, so host names can settle ties and host labels can select single
  // agents. Without a tenant argument the rows belong to the caller's tenant.
  core::Uuid agent(std::string_view host_name, std::string_view kind = "vector",
                   std::string_view labels = "{}", std::optional<core::Uuid> tenant = {}) {
    const core::Uuid host = core::Uuid::v7(), id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)", host,
        tenant.value_or(tenant_), host_name, labels);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5)",
        id, tenant.value_or(tenant_), host, std::string(kind), std::string(host_name) + "-agent");
    return id;
  }

  HttpReply rank(std::string_view query = "") {
    return get("/api/v1/agents/pipelines" + std::string(query), {admin_.bearer()});
  }
  static json::object body_of(const HttpReply& r) { return json::parse(r.body).as_object(); }

  testing::FakeHttpServer fake_;
  // Until a test sets them, all three questions succeed with an empty result.
  Answer values_{200, success("vector", {})};
  Answer components_{200, success("vector", {})};
  Answer trends_{200, success("matrix", {})};
  testing::SeededCaller admin_;
  core::Uuid tenant_;
};

// Covers the defaults and bounds of the parameters without telemetry: bad queries get 400, good
// ones an empty ranking marked disabled.
TEST_F(PipelineRanking, WithoutAStoreOnlyTheQueryIsChecked) {
  start_with(false);
  auto plain = rank();
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body,
            R"({"measure":"errors","minutes":60,"history_status":"disabled","step_seconds":120,)"
            R"("total":0,"items":[]})");
  // Twice 5 is 10, below 16, so the step is 15; twice 8 is 16 and is used as it is.
  EXPECT_EQ(body_of(rank("?minutes=5")).at("step_seconds"), 15);
  EXPECT_EQ(body_of(rank("?minutes=8")).at("step_seconds"), 16);
  EXPECT_EQ(body_of(rank("?minutes=1440")).at("step_seconds"), 2880);
  EXPECT_EQ(body_of(rank("?measure=utilization&kind=telegraf")).at("history_status"), "disabled");
  // Two encoded spaces trim to nothing, which counts as no selector.
  EXPECT_EQ(rank("?selector=%20%20").status, 200);
  // An empty detail means that the text is not compared, just the status and the code.
  struct Case {
    std::string query, code, detail;
  };
  // The first cases sit just outside the bounds. The one with both parameters at 0 fixes the order
  // of the checks, as minutes is the one reported.
  const Case cases[] = {
      {"?minutes=4", "invalid_query", "minutes must be between 5 and 1440"},
      {"?minutes=1441", "invalid_query", "minutes must be between 5 and 1440"},
      {"?minutes=0&limit=0", "invalid_query", "minutes must be between 5 and 1440"},
      {"?limit=0", "invalid_query", "limit must be between 1 and 100"},
      {"?limit=101", "invalid_query", "limit must be between 1 and 100"},
      {"?minutes=-5", "invalid_query", ""},
      {"?kind=alloy", "invalid_query", ""},
      {"?selector=a%20in%20(", "selector.invalid", ""},
  };
  for (const auto& c : cases) {
    auto r = rank(c.query);
    ASSERT_EQ(r.status, 400) << c.query << " " << r.body;
    EXPECT_EQ(body_of(r).at("code"), json::value(c.code)) << c.query;
    if (!c.detail.empty()) {
      EXPECT_EQ(body_of(r).at("detail"), json::value(c.detail));
    }
  }
}

// The store reports six agents, three of which may appear. The test follows them through the sort,
// the cut, the joining of component and trend, the filters and at last the failures, changing the
// fake replies on the way.
TEST_F(PipelineRanking, VisibleAgentsByValueWithTheirLeadingComponentAndTrend) {
  start_with(true);
  const core::Uuid b = agent("b-host", "vector", R"({"env":"prod"})");
  const core::Uuid a = agent("a-host", "telegraf", R"({"env":"prod"})");
  const core::Uuid c = agent("c-host", "logstash");
  // Belongs to another tenant; with the value 9 it would lead the ranking if the database filter
  // let it through.
  const core::Uuid elsewhere = agent("x-host", "vector", "{}", make_tenant("globex"));
  // Known to the store but without a database row, so it must drop out as well.
  const core::Uuid unknown = core::Uuid::v7();
  // Has a row in the right tenant but the value 0, which keeps it out of the total of 3 below.
  const core::Uuid zero = agent("z-host");
  values_.body = success(
      "vector", {instant({{"td_agent_id", b.to_string()}}, "5"),
                 instant({{"td_agent_id", a.to_string()}}, "5"),
                 instant({{"td_agent_id", c.to_string()}}, "1.5"),
                 instant({{"td_agent_id", zero.to_string()}}, "0"),
                 instant({{"td_agent_id", elsewhere.to_string()}}, "9"),
                 instant({{"td_agent_id", unknown.to_string()}}, "9")});
  // The two samples of a tie at 3, so the first listed leads. The sample of b has no
  // component_type, which must come out as null.
  components_.body = success(
      "vector",
      {instant({{"td_agent_id", a.to_string()}, {"component_id", "inputs.cpu"},
                {"component_type", "cpu"}},
               "3"),
       instant({{"td_agent_id", a.to_string()}, {"component_id", "inputs.mem"}}, "3"),
       instant({{"td_agent_id", b.to_string()}, {"component_id", "parse"}}, "4")});
  // The NaN point is left out, so three pairs give a trend of two points.
  json::array trend_values{json::array{1700000000, "0.5"}, json::array{1700000120, "NaN"},
                           json::array{1700000240, "1"}};
  trends_.body = success(
      "matrix", {json::object{{"metric", json::object{{"td_agent_id", a.to_string()}}},
                              {"values", trend_values}}});

  auto r = rank("?limit=2");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = body_of(r);
  EXPECT_EQ(answer.at("history_status"), "available");
  // The limit of 2 cuts the items but not the total.
  EXPECT_EQ(answer.at("total"), 3);
  const auto& items = answer.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Equal values: the host name decides.
  EXPECT_EQ(items[0].at("agent").at("id"), json::value(a.to_string()));
  EXPECT_EQ(items[0].at("value"), 5.0);
  EXPECT_EQ(items[0].at("component_id"), "inputs.cpu");
  EXPECT_EQ(items[0].at("component_type"), "cpu");
  EXPECT_EQ(items[0].at("trend").as_array().size(), 2u);
  EXPECT_EQ(items[1].at("agent").at("id"), json::value(b.to_string()));
  EXPECT_EQ(items[1].at("component_id"), "parse");
  EXPECT_EQ(items[1].at("component_type"), nullptr);
  EXPECT_EQ(items[1].at("trend"), json::array{});

  // Three questions, whatever the number of agents; the later two name
  // only the kept agents.
  const auto asked = fake_.requests();
  ASSERT_EQ(asked.size(), 3u);
  const std::string first = query_of(asked[0]);
  EXPECT_EQ(first.find("td_agent_id=~"), std::string::npos) << first;
  // The errors question for all kinds does not name this series; c takes part because the fake
  // reply lists it anyway.
  EXPECT_EQ(first.find("logstash_component_errors"), std::string::npos) << first;
  // The two later questions run side by side and may arrive in either order, so both get the same
  // checks.
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string later = query_of(asked[i]);
    EXPECT_NE(later.find(a.to_string()), std::string::npos) << later;
    // With 1.5, c comes third and falls to the limit of 2.
    EXPECT_EQ(later.find(c.to_string()), std::string::npos) << later;
  }

  // The selector narrows the visible agents, and so the total.
  auto prod = body_of(rank("?selector=env%3Dprod"));
  // a and b carry the label env=prod; c has no labels.
  EXPECT_EQ(prod.at("total"), 2);
  // One kind.
  auto logstash = body_of(rank("?kind=logstash&measure=received"));
  // The fake sends the same values whatever the kind, so it is the kind filter of the database
  // query that leaves c alone.
  EXPECT_EQ(logstash.at("total"), 1);

  // The later questions failing leave the items without components.
  trends_ = {500, "down"};
  auto partial = body_of(rank());
  EXPECT_EQ(partial.at("history_status"), "unavailable");
  // The default limit of 20 keeps all three agents. The component reply is still good, but it is
  // dropped along with the failed trend.
  ASSERT_EQ(partial.at("items").as_array().size(), 3u);
  for (const auto& item : partial.at("items").as_array()) {
    EXPECT_EQ(item.at("component_id"), nullptr);
    EXPECT_EQ(item.at("trend"), json::array{});
  }
  values_ = {500, "down"};
  auto failed = body_of(rank());
  EXPECT_EQ(failed.at("history_status"), "unavailable");
  // When the first question fails there are no ids to look up, hence no agents.
  EXPECT_EQ(failed.at("total"), 0);
}

// A measure without a series for the kind ends before the store is asked. The last call does reach
// the store, once, and stops at the empty reply.
TEST_F(PipelineRanking, NoSeriesForTheMeasureAsksNothing) {
  start_with(true);
  auto r = body_of(rank("?measure=utilization&kind=telegraf"));
  EXPECT_EQ(r.at("history_status"), "available");
  EXPECT_EQ(r.at("total"), 0);
  EXPECT_EQ(body_of(rank("?measure=discarded&kind=logstash")).at("total"), 0);
  EXPECT_TRUE(fake_.requests().empty());
  // No agent with a value: the database is not asked either, and nothing
  // more of the store.
  auto none = body_of(rank());
  EXPECT_EQ(none.at("history_status"), "available");
  // The count covers the whole test, so the two calls at the top added nothing to it.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// A failed component question must end the wait at once, although the trend question is still
// open. The fake holds the trend reply on a condition variable; a ranking that waited for it would
// return after the time limit had run out, with held_in_vain set.
TEST_F(PipelineRanking, AFailedComponentQueryAbandonsTheTrendQuery) {
  start_with(true);
  const core::Uuid a = agent("a-host");
  values_.body = success("vector", {instant({{"td_agent_id", a.to_string()}}, "5")});
  // The trend question is held until the ranking has answered (or, when
  // the ranking waits for it, for five seconds).
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false, held_in_vain = false;
  };
  auto hold = std::make_shared<Hold>();  // the held request may end after the test
  // Replaces the handler that start_with installed.
  fake_.set_handler([this, hold](const SeenRequest& r) -> Answer {
    if (r.target.starts_with("/api/v1/query_range")) {
      std::unique_lock lock(hold->mutex);
      if (!hold->changed.wait_for(lock, std::chrono::seconds(5), [&] { return hold->answered; }))
        hold->held_in_vain = true;
      return {200, success("matrix", {})};
    }
    if (query_of(r).find("component_id") != std::string::npos) return {500, "down"};
    return values_;
  });
  auto r = body_of(rank());
  {
    // Held over the check as well, since the fake's handler writes held_in_vain under the same
    // mutex.
    std::lock_guard lock(hold->mutex);
    hold->answered = true;
    EXPECT_FALSE(hold->held_in_vain) << "the ranking waited for the trend question";
  }
  // Lets a held request finish instead of sitting out its five seconds.
  hold->changed.notify_all();
  EXPECT_EQ(r.at("history_status"), "unavailable");
  ASSERT_EQ(r.at("items").as_array().size(), 1u);
  EXPECT_EQ(r.at("items").at(0).at("component_id"), nullptr);
  EXPECT_EQ(r.at("items").at(0).at("trend"), json::array{});
}

// Doubled, 7 and 8 give 14 and 16, the two sides of the switch; 5 and 1440 are the ends of the
// range that the route accepts.
TEST(PipelineRankingStep, BelowSixteenIsFifteen) {
  EXPECT_EQ(ranking_step_seconds(5), 15u);
  EXPECT_EQ(ranking_step_seconds(7), 15u);
  EXPECT_EQ(ranking_step_seconds(8), 16u);
  EXPECT_EQ(ranking_step_seconds(1440), 2880u);
}

}  // namespace
}  // namespace td::api::mgmt::pipelines
