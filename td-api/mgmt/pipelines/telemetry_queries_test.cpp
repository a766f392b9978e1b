/*
 * Checks the query builders against exact PromQL text and the readers against small JSON answers,
 * with no store involved. The first two tests cover which kinds have a series for which measure,
 * how branches are joined and how windows are sized. The last two feed the instant and range
 * readers good and malformed entries, and pin down where they differ: instant samples must be
 * above zero, while range points may be zero or negative.
 */
#include "td-api/mgmt/pipelines/telemetry_queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/time.hpp"

namespace td::api::mgmt::pipelines {
namespace {

using core::AgentKind;
namespace json = boost::json;

// Globals in one source file are initialised in the order they are declared, so the three texts
// must stay below the ids they are made from.
const core::Uuid TENANT = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const core::Uuid AGENT = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000b2");
const core::Uuid OTHER = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000c3");
const std::string T = TENANT.to_string();
const std::string A = AGENT.to_string();
const std::string O = OTHER.to_string();

TEST(TelemetryQueries, SeriesPerKindAndMeasure) {
  const std::vector<Measure> all = {Measure::received,      Measure::sent,
                                    Measure::discarded,     Measure::errors,
                                    Measure::buffer_events, Measure::buffer_bytes,
                                    Measure::utilization};
  // Elastic agents have no series for any measure, so no query text may come out.
  for (Measure m : all) EXPECT_FALSE(component_history_query(m, AgentKind::elastic_agent, TENANT, AGENT));
  for (Measure m : all) {
    // Logstash has series for two of the seven measures and Telegraf for five; the flags restate
    // that table independently of the code.
    const bool logstash = m == Measure::received || m == Measure::sent;
    EXPECT_EQ(component_history_query(m, AgentKind::logstash, TENANT, AGENT).has_value(), logstash);
    const bool telegraf = m != Measure::buffer_bytes && m != Measure::utilization;
    EXPECT_EQ(component_history_query(m, AgentKind::telegraf, TENANT, AGENT).has_value(), telegraf);
  }
  // Alloy and the host agent speak the Vector family.
  EXPECT_EQ(measure_metric_name(AgentKind::alloy, Measure::errors)->name,
            "vector_component_errors_total");
  EXPECT_EQ(measure_metric_name(AgentKind::taldrin_agent, Measure::utilization)->name,
            "vector_utilization");
  EXPECT_EQ(measure_metric_name(AgentKind::telegraf, Measure::buffer_events)->series_class,
            SeriesClass::gauge);

  EXPECT_EQ(*component_history_query(Measure::received, AgentKind::vector, TENANT, AGENT),
            "sum by (component_id,component_type,output,intentional) "
            "(rate(vector_component_received_events_total{td_tenant_id=\"" + T +
                "\",td_agent_id=\"" + A + "\"}[1m]))");
  // Gauges go without rate, and the one-agent query never filters on
  // intentional.
  EXPECT_EQ(*component_history_query(Measure::buffer_events, AgentKind::vector, TENANT, AGENT),
            "sum by (component_id,component_type,output,intentional) "
            "(vector_buffer_size_events{td_tenant_id=\"" + T + "\",td_agent_id=\"" + A + "\"})");
  EXPECT_EQ(*component_history_query(Measure::discarded, AgentKind::telegraf, TENANT, AGENT),
            "sum by (component_id,component_type,output,intentional) "
            "(rate(telegraf_component_discarded_metrics_total{td_tenant_id=\"" + T +
                "\",td_agent_id=\"" + A + "\"}[1m]))");
}

TEST(TelemetryQueries, SetQueries) {
  const std::vector<AgentKind> three = {AgentKind::vector, AgentKind::telegraf, AgentKind::logstash};
  // Logstash has no discards series, so three kinds give two branches. Without ids the rows are
  // grouped by agent alone, and intentional discards are left out.
  EXPECT_EQ(*window_value_query(Measure::discarded, three, TENANT, std::nullopt, 60),
            "(sum by (td_agent_id) (increase(vector_component_discarded_events_total{td_tenant_id=\"" +
                T + "\",intentional!=\"true\"}[60m]))) or (sum by (td_agent_id) "
                "(increase(telegraf_component_discarded_metrics_total{td_tenant_id=\"" + T +
                "\",intentional!=\"true\"}[60m])))");
  const auto received = *window_value_query(Measure::received, three, TENANT, std::nullopt, 5);
  // Three branches, each in its parentheses.
  EXPECT_TRUE(received.starts_with("(sum by (td_agent_id) (increase(")) << received;
  // The three closing brackets end increase, sum and the branch's own parentheses.
  EXPECT_TRUE(received.ends_with("[5m])))")) << received;
  std::size_t joins = 0;
  // Counts the joins by searching again from one character past each hit; three branches need two.
  for (auto at = received.find(")) or (sum"); at != std::string::npos;
       at = received.find(")) or (sum", at + 1))
    ++joins;
  EXPECT_EQ(joins, 2u) << received;
  // Branches follow the order of the kinds passed in, which matters because "or" prefers its left
  // side.
  EXPECT_LT(received.find("vector_"), received.find("telegraf_"));
  EXPECT_LT(received.find("telegraf_"), received.find("logstash_"));
  const std::vector<AgentKind> no_utilization = {AgentKind::telegraf, AgentKind::logstash};
  EXPECT_FALSE(window_value_query(Measure::utilization, no_utilization, TENANT, std::nullopt, 60));

  const std::vector<core::Uuid> ids = {AGENT, OTHER};
  // Only Vector has a utilization series. A lone branch still gets its parentheses, and giving ids
  // adds the component labels to the grouping.
  EXPECT_EQ(*window_value_query(Measure::utilization, three, TENANT, ids, 30),
            "(max by (td_agent_id,component_id,component_type) (max_over_time(vector_utilization{"
            "td_tenant_id=\"" + T + "\",td_agent_id=~\"" + A + "|" + O + "\"}[30m])))");
  const std::vector<AgentKind> vector = {AgentKind::vector};
  // A step of 15 seconds doubles to 30, which is under the floor, so the rate window is 60.
  EXPECT_EQ(*trend_query(Measure::errors, vector, TENANT, ids, 15),
            "(sum by (td_agent_id) (rate(vector_component_errors_total{td_tenant_id=\"" + T +
                "\",td_agent_id=~\"" + A + "|" + O + "\"}[60s])))");
  // 31 seconds is the first whole step whose double, 62, exceeds the floor.
  EXPECT_NE(trend_query(Measure::errors, vector, TENANT, ids, 31)->find("[62s]"), std::string::npos);
  // A gauge's window is the step itself, with no floor of a minute.
  EXPECT_EQ(*trend_query(Measure::buffer_bytes, vector, TENANT, ids, 15),
            "(max by (td_agent_id) (max_over_time(vector_buffer_size_bytes{td_tenant_id=\"" + T +
                "\",td_agent_id=~\"" + A + "|" + O + "\"}[15s])))");
}

TEST(TelemetryQueries, InstantReaders) {
  // Both arguments are raw JSON, so a value needs its own quotes to arrive as text; a bare 3
  // arrives as a number.
  const auto entry = [](std::string metric, std::string value) {
    return json::parse(R"({"metric":)" + metric + R"(,"value":[1700000000,)" + value + "]}");
  };
  // However small, a value above zero counts.
  EXPECT_EQ(read_instant_sample(entry(R"({"td_agent_id":"x"})", R"("1e-300")"))->value, 1e-300);
  // Each value fails for its own reason: zero, negative, not finite, a leading plus that
  // from_chars refuses, a number instead of text, and empty text.
  for (const std::string value : {R"("0")", R"("-3")", R"("NaN")", R"("+Inf")", "3", R"("")"})
    EXPECT_FALSE(read_instant_sample(entry(R"({"a":"b"})", value))) << value;
  // A label that is not text rejects the entry although its value is good.
  EXPECT_FALSE(read_instant_sample(entry(R"({"a":1})", R"("2")")));
  // The value pair has one item, so there is no second one to read.
  EXPECT_FALSE(read_instant_sample(json::parse(R"({"metric":{},"value":["2"]})")));

  // Of five entries, the second has no valid UUID, the third no agent label, and the fourth a zero
  // value. The first and last name the same agent, so one row remains, with the later 7.5.
  const auto values = read_agent_values(json::parse(
      R"([{"metric":{"td_agent_id":")" + A + R"("},"value":[1,"2"]},)"
      R"({"metric":{"td_agent_id":"nope"},"value":[1,"5"]},)"
      R"({"metric":{},"value":[1,"5"]},)"
      R"({"metric":{"td_agent_id":")" + O + R"("},"value":[1,"0"]},)"
      R"({"metric":{"td_agent_id":")" + A + R"("},"value":[1,"7.5"]}])"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.at(AGENT), 7.5);
  // An object where an array is expected gives an empty map, not an error.
  EXPECT_TRUE(read_agent_values(json::parse("{}")).empty());
}

TEST(TelemetryQueries, RangePoints) {
  // The fraction .1239 is cut to 123 milliseconds, not rounded to 124.
  auto point = read_range_point(json::parse(R"([1700000000.1239,"2"])"));
  ASSERT_TRUE(point);
  EXPECT_EQ(point->value, 2);
  EXPECT_EQ(core::format_rfc3339(point->timestamp), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(read_range_point(json::parse(R"([1700000000,"-4"])"))->value, -4);
  EXPECT_EQ(read_range_point(json::parse(R"([1700000000,"0"])"))->value, 0);
  // In order: a value that is not finite, a time given as text, a missing value, a time far past
  // year 9999, an object instead of a pair, and a value given as a number.
  for (const char* pair : {R"([1700000000,"NaN"])", R"(["1700000000","1"])", R"([1700000000])",
                           R"([1e300,"1"])", R"({"a":1})", R"([1700000000,2])"})
    EXPECT_FALSE(read_range_point(json::parse(pair))) << pair;

  const core::Timestamp since = core::Timestamp(std::chrono::seconds(1700000000));
  EXPECT_TRUE(read_range_point_since(json::parse(R"([1700000000,"1"])"), since));
  // One millisecond before the start is already out, while the start itself is kept.
  EXPECT_FALSE(read_range_point_since(json::parse(R"([1699999999.999,"1"])"), since));
}

}  // namespace
}  // namespace td::api::mgmt::pipelines
