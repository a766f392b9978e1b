/*
 * Covers the life of a tap: reading tap points from an artifact, choosing them by pattern,
 * inserting the branch, and turning posted OTLP JSON into events. Listing and insertion run on
 * stored artifacts, and the inserted branch is compared with a stored file as a whole. The decoder
 * tests use inline JSON and compare events as serialized text, which also fixes the order of their
 * members. The tests share only the file reader and can run in any order.
 */
#include "td-alloy/tap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;
using td::testing::IsErrWith;
using td::testing::IsOk;
using td::testing::IsOkAnd;

// Opened in binary mode so line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string, which then shows up as a failed expectation.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(TD_ALLOY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AlloyTap, ListsTheTapPointsOfARenderedArtifact) {
  auto points = list_alloy_tap_points(read_testdata("render_taps.alloy"));
  ASSERT_THAT(points, IsOk());
  EXPECT_EQ(
      *points,
      (std::vector<AlloyTapPoint>{
          {"otelcol.processor.filter.taldrin_tap_0", "otelcol.receiver.otlp.o",
           "otelcol.receiver.otlp", "traces"},
          {"prometheus.relabel.taldrin_tap_1", "prometheus.scrape.both", "prometheus.scrape",
           "metrics"},
          {"loki.relabel.taldrin_tap_2", "prometheus.scrape.both", "prometheus.scrape", "logs"}}));
  // The unrelated comment is passed over, and gone.x has no block, so the point is listed without
  // a type. The block labelled taldrin_tap_8 has no tap point comment and must not appear.
  auto orphan = list_alloy_tap_points(
      "logging { }\n// other\n// tap point gone.x metrics\nprometheus.relabel \"taldrin_tap_7\" { }\n"
      "prometheus.relabel \"taldrin_tap_8\" { }\n");
  ASSERT_THAT(orphan, IsOk());
  EXPECT_EQ(*orphan, (std::vector<AlloyTapPoint>{
                         {"prometheus.relabel.taldrin_tap_7", "gone.x", std::nullopt, "metrics"}}));
  EXPECT_FALSE(list_alloy_tap_points("x {").has_value());
}

TEST(AlloyTap, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* id;
    bool match;
  };
  // The later rows test that pieces do not overlap. In "a*b*bc" on "abc" the ends take up the
  // whole id, leaving no text for the middle "b". In "a*bb*c" on "abbbc" the middle is "bbb",
  // which does hold "bb".
  const Case cases[] = {
      {"prometheus.scrape.a", "prometheus.scrape.a", true},
      {"prometheus.scrape.a", "prometheus.scrape.ab", false},
      {"prometheus.*", "prometheus.scrape.a", true},
      {"prometheus.*", "loki.write.prometheus.x", false},
      {"*", "", true},
      {"*.a", "loki.write.a", true},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a*b*c", "abc", true},
      {"a*b*b*c", "abc", false},
      {"a*bb*c", "abbbc", true},
      {"a*b*bc", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_tap_pattern(c.pattern, c.id), c.match) << c.pattern << " on " << c.id;
  }
}

TEST(AlloyTap, SelectsByComponentIds) {
  // Given out of sorted order on purpose, so the expected result shows that the ids were sorted.
  const std::vector<AlloyTapPoint> points = {
      {"prometheus.relabel.taldrin_tap_1", "prometheus.scrape.both", {}, "metrics"},
      {"loki.relabel.taldrin_tap_2", "prometheus.scrape.both", {}, "logs"},
      {"otelcol.processor.filter.taldrin_tap_0", "otelcol.receiver.otlp.o", {}, "traces"},
  };
  // The first two patterns both match prometheus.scrape.both, which has two points; each of its
  // ids must still appear once.
  EXPECT_THAT(
      select_alloy_tap_points(points, {"prometheus.*", "*.both", "otelcol.receiver.otlp.o"}),
      IsOkAnd(std::vector<std::string>{"loki.relabel.taldrin_tap_2",
                                       "otelcol.processor.filter.taldrin_tap_0",
                                       "prometheus.relabel.taldrin_tap_1"}));
  // Patterns see component ids, never tap point ids.
  EXPECT_THAT(select_alloy_tap_points(points, {"prometheus.*", "prometheus.relabel.*"}),
              IsErrWith(std::string("prometheus.relabel.* names no component with a tap point "
                                    "(one that sends to a receiver or consumer)")));
}

TEST(AlloyTap, AddsTheBranchForASession) {
  AlloyTapSession session;
  session.session_id = "s-1";
  // The second id exists nowhere in the artifact. It must be skipped while the remaining three
  // keep their positions 0, 2 and 3 as index.
  session.selected = {"loki.relabel.taldrin_tap_2", "gone.taldrin_tap_9",
                      "otelcol.processor.filter.taldrin_tap_0", "prometheus.relabel.taldrin_tap_1"};
  session.agent_base_url = "https://td.example/";
  session.cert_file = "/etc/alloy/taldrin/cert.pem";
  session.key_file = "/etc/alloy/taldrin/key.pem";
  auto got = insert_alloy_tap_branch(read_testdata("render_taps.alloy"), session);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, read_testdata("tap_branch.alloy"));

  // An artifact that parses but has no declare block of the module is an error, not an unchanged
  // copy.
  EXPECT_THAT(insert_alloy_tap_branch("loki.write \"w\" { }\n", session),
              IsErrWith(std::string("no module-owned declare")));
  EXPECT_FALSE(insert_alloy_tap_branch("declare \"taldrin\" {", session).has_value());
}

TEST(AlloyTap, OtlpLogsAndTraces) {
  // The first record's own "+7" beats the 2 on its resource, and its numeric key and empty value
  // are dropped. The second record inherits the 2. The third and fourth carry unusable markers, -1
  // and "2 ", so they vanish instead of inheriting. The last resource has no marker at all.
  auto logs = json::parse(R"({"resourceLogs":[
    {"resource":{"attributes":[{"key":"taldrin_tap","value":{"intValue":2}},
                               {"key":"host","value":{"stringValue":"h"}}]},
     "scopeLogs":[{"logRecords":[
       {"body":{"stringValue":"one"},"timeUnixNano":"1","severityText":"INFO",
        "attributes":[{"key":"taldrin_tap","value":{"stringValue":"+7"}},
                      {"key":"loki.attribute.labels","value":{"stringValue":"x"}},
                      {"key":"a","value":{"boolValue":true}},
                      {"key":3,"value":{"stringValue":"bad key"}},
                      {"key":"empty","value":{}}]},
       {"body":{"stringValue":"two"}},
       {"attributes":[{"key":"taldrin_tap","value":{"intValue":-1}}]},
       {"attributes":[{"key":"taldrin_tap","value":{"stringValue":"2 "}}]}]}]},
    {"resource":{"attributes":[{"key":"taldrin_tap","value":{"stringValue":"2"}}]},
     "scopeLogs":[{"logRecords":[{"body":{}}]}]},
    {"scopeLogs":[{"logRecords":[{"body":{"stringValue":"no index"}}]}]}]})");
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& e : parse_alloy_tap_otlp("logs", logs))
    got.emplace_back(e.index, core::to_json_text(e.event));
  // Three of the six records survive. The last one has no "resource" member because the marker was
  // the only attribute there, and its empty body object reads as null.
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::uint64_t, std::string>>{
          {7,
           R"({"body":"one","timeUnixNano":"1","severityText":"INFO","attributes":{"a":true},"resource":{"host":"h"}})"},
          {2,
           R"({"body":"two","timeUnixNano":null,"severityText":null,"attributes":{},"resource":{"host":"h"}})"},
          {2, R"({"body":null,"timeUnixNano":null,"severityText":null,"attributes":{}})"}}));

  // The marker is "0", an integer sent as a string, on a span whose resource is absent. Zero is a
  // valid index and must not be taken for a missing one.
  auto traces = json::parse(R"({"resourceSpans":[{"scopeSpans":[{"spans":[
    {"name":"GET","kind":2,"traceId":"t","spanId":"s","startTimeUnixNano":"5",
     "attributes":[{"key":"taldrin_tap","value":{"intValue":"0"}}]}]}]}]})");
  auto spans = parse_alloy_tap_otlp("traces", traces);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].index, 0u);
  EXPECT_EQ(
      core::to_json_text(spans[0].event),
      R"({"name":"GET","kind":2,"traceId":"t","spanId":"s","startTimeUnixNano":"5","endTimeUnixNano":null,"attributes":{}})");

  // Unknown signals and bodies of the wrong shape give an empty list, not an exception: here an
  // object where a list belongs, and an array as the whole body.
  EXPECT_TRUE(parse_alloy_tap_otlp("profiles", traces).empty());
  EXPECT_TRUE(parse_alloy_tap_otlp("logs", json::parse(R"({"resourceLogs":{}})")).empty());
  EXPECT_TRUE(parse_alloy_tap_otlp("logs", json::parse("[1]")).empty());
}

TEST(AlloyTap, OtlpMetricsGiveOneEventPerPoint) {
  // The metric "up" lists "sum" first in the text, yet its gauge must win. The gauge point of "g"
  // is empty, so its value is null and is not taken from the sum beside it. "none" has no known
  // type and yields nothing.
  auto metrics = json::parse(R"({"resourceMetrics":[{
    "resource":{"attributes":[{"key":"taldrin_tap","value":{"stringValue":"1"}}]},
    "scopeMetrics":[{"metrics":[
      {"name":"up","sum":{"dataPoints":[{"asInt":"1","timeUnixNano":"9"},{"asDouble":0.5},
                                        {"sum":3,"attributes":[{"key":"k","value":{"stringValue":"v"}}]}]},
       "gauge":{"dataPoints":[{"asDouble":1}]}},
      {"name":"g","gauge":{"dataPoints":[{}]},"sum":{"dataPoints":[{"asInt":"1"}]}},
      {"name":"none","unknown":{"dataPoints":[{}]}}]}]}]})");
  std::vector<std::string> got;
  for (const auto& e : parse_alloy_tap_otlp("metrics", metrics)) {
    EXPECT_EQ(e.index, 1u);
    got.push_back(core::to_json_text(e.event));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{
               R"({"name":"up","type":"gauge","value":1,"timeUnixNano":null,"attributes":{}})",
               R"({"name":"g","type":"gauge","value":null,"timeUnixNano":null,"attributes":{}})"}));
  // Only the first present member counts, in the order gauge, sum, …
  auto sums = json::parse(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"up","sum":{"dataPoints":[
        {"asInt":"1","timeUnixNano":"9","attributes":[{"key":"taldrin_tap","value":{"intValue":4}}]},
        {"asDouble":0.5,"attributes":[{"key":"taldrin_tap","value":{"intValue":4}}]},
        {"sum":3,"attributes":[{"key":"taldrin_tap","value":{"intValue":4}},
                               {"key":"k","value":{"stringValue":"v"}}]}]}}]}]}]})");
  // The list is reused, so the events of the first half must be cleared before the new ones are
  // added.
  got.clear();
  for (const auto& e : parse_alloy_tap_otlp("metrics", sums))
    got.push_back(core::to_json_text(e.event));
  // Here the marker sits on the points, as there is no resource. The three points show the order
  // of value sources: asInt keeps its string form, asDouble stays a number, and the point's own
  // "sum" is used when both are absent.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"name":"up","type":"sum","value":"1","timeUnixNano":"9","attributes":{}})",
          R"({"name":"up","type":"sum","value":0.5,"timeUnixNano":null,"attributes":{}})",
          R"({"name":"up","type":"sum","value":3,"timeUnixNano":null,"attributes":{"k":"v"}})"}));
}

TEST(AlloyTap, AppendsForwardTargets) {
  // Starting from an empty body, the first call has to create forward_to and the second has to
  // extend that same list, which is why one statement is expected.
  std::vector<AlloyStatement> body;
  append_forward_target(body, "a.b.c.receiver");
  append_forward_target(body, "d.e.f.receiver");
  // An assertion that stops the test, because body[0] is read next and must exist.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].as_attribute()->value,
            AlloyValue::array({AlloyValue::reference("a.b.c.receiver"),
                               AlloyValue::reference("d.e.f.receiver")}));
}

}  // namespace
}  // namespace td::alloy
