// Records of the Alloy tap branch's OTLP exports turned into stored
// samples: the point they passed describes them, the tap's keys redact them.

#include "td-api/agent/alloy/tap.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"

namespace td::api::agent::alloy {
namespace {

namespace json = boost::json;

// One log record per tap point index, in order.
json::value logs_export(std::initializer_list<const char*> indexes) {
  // An index is written as the string value of the record's "taldrin_tap" attribute, the way a
  // branch tells which tap point the record passed. The second attribute, "user", is there to show
  // what stays: the expected samples keep it and no longer carry "taldrin_tap".
  json::array records;
  for (const char* index : indexes)
    records.push_back(json::parse(std::string(R"({"body":{"stringValue":"hello"},"attributes":[)") +
                                  R"({"key":"taldrin_tap","value":{"stringValue":")" + index +
                                  R"("}},)" +
                                  R"({"key":"user","value":{"kvlistValue":{"values":[]}}}]})"));
  // One scope in one resource holds the whole list, so the order of the indexes is the order in
  // which the records are read.
  json::object scope{{"logRecords", std::move(records)}};
  json::object resource{{"scopeLogs", json::array{std::move(scope)}}};
  return json::object{{"resourceLogs", json::array{std::move(resource)}}};
}

// Samples are compared as JSON text, so the order of the members counts as well as their values.
std::vector<std::string> texts(const std::vector<json::value>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(core::to_json_text(s));
  return out;
}

// Five points meet six records. The index 0 comes last, so its sample must come last too: samples
// follow the records, not the points. The kind is the id up to its first dot,
// "otelcol.receiver.otlp.in" giving "otelcol", while "plain" has no dot and is its own kind. A
// point without a component gives empty strings, one without a type gives null, and a type is
// copied as whatever JSON it is.
TEST(AlloyTapSamples, ThePointDescribesTheRecord) {
  const auto session = json::parse(R"({"point_components":[
      {"component":"loki.process.default","type":"loki.process","signal":"logs"},
      {"component":"otelcol.receiver.otlp.in","type":{"any":"value"},"signal":"logs"},
      {"component":"plain"},
      {"type":"x"},
      "not an object"]})");
  EXPECT_EQ(
      texts(build_alloy_tap_samples("logs", logs_export({"1", "2", "3", "4", "5", "0"}), session)),
      (std::vector<std::string>{
          R"({"component_id":"otelcol.receiver.otlp.in","component_kind":"otelcol",)"
          R"("component_type":{"any":"value"},"event":{"signal":"logs","log":{"body":"hello",)"
          R"("timeUnixNano":null,"severityText":null,"attributes":{"user":{"values":[]}}}}})",
          R"({"component_id":"plain","component_kind":"plain","component_type":null,)"
          R"("event":{"signal":"logs","log":{"body":"hello","timeUnixNano":null,)"
          R"("severityText":null,"attributes":{"user":{"values":[]}}}}})",
          R"({"component_id":"","component_kind":"","component_type":"x",)"
          R"("event":{"signal":"logs","log":{"body":"hello","timeUnixNano":null,)"
          R"("severityText":null,"attributes":{"user":{"values":[]}}}}})",
          R"({"component_id":"","component_kind":"","component_type":null,)"
          R"("event":{"signal":"logs","log":{"body":"hello","timeUnixNano":null,)"
          R"("severityText":null,"attributes":{"user":{"values":[]}}}}})",
          // Index 5 names no point and is dropped.
          R"({"component_id":"loki.process.default","component_kind":"loki",)"
          R"("component_type":"loki.process","event":{"signal":"logs","log":{"body":"hello",)"
          R"("timeUnixNano":null,"severityText":null,"attributes":{"user":{"values":[]}}}}})",
      }));
}

TEST(AlloyTapSamples, NothingWithoutPointsOrForAnUnknownSignal) {
  const auto body = logs_export({"0"});
  // The points are missing, not an array, an empty array, or the session body is no object at all.
  // Each case returns before the export is parsed.
  for (const char* session :
       {R"({})", R"({"point_components":{}})", R"({"point_components":[]})", "[]"})
    EXPECT_TRUE(build_alloy_tap_samples("logs", body, json::parse(session)).empty()) << session;
  const auto points = json::parse(R"({"point_components":[{"component":"a.b"}]})");
  EXPECT_TRUE(build_alloy_tap_samples("profiles", body, points).empty());
  // The signal chooses which part of the export is read, so a body that holds only "resourceLogs"
  // yields nothing as metrics.
  EXPECT_TRUE(build_alloy_tap_samples("metrics", body, points).empty());
  // The same body and points do give a sample as logs, which shows that the two empty results
  // above come from the signal alone.
  EXPECT_EQ(build_alloy_tap_samples("logs", body, points).size(), 1u);
}

// The tap point index is an "intValue" here, where the log records above carry a "stringValue";
// both forms must be understood.
TEST(AlloyTapSamples, RecordsAreRedactedWithTheTapsKeys) {
  const auto body = json::parse(R"({"resourceSpans":[{"scopeSpans":[{"spans":[
      {"name":"login","attributes":[{"key":"taldrin_tap","value":{"intValue":"0"}},
        {"key":"Password","value":{"stringValue":"hunter2"}},
        {"key":"nested","value":{"kvlistValue":{"password":"x"}}}]}]}]}]})");
  // The single key "password" has to match "Password" in spite of its case, and also the member
  // one level down inside "nested".
  auto redacted = build_alloy_tap_samples(
      "traces", body,
      json::parse(R"({"point_components":[{"component":"c.d"}],"redact":["password"]})"));
  // The lines below index the first sample, so the test must stop here if there is none.
  ASSERT_EQ(redacted.size(), 1u);
  // The record sits under "trace" because the trailing "s" of the signal is cut for the member's
  // name; "signal" itself keeps the full "traces".
  const auto& attributes = redacted[0].at("event").at("trace").at("attributes");
  EXPECT_EQ(attributes.at("Password"), "<redacted>");
  EXPECT_EQ(attributes.at("nested").at("password"), "<redacted>");
  EXPECT_EQ(redacted[0].at("event").at("signal"), "traces");

  // Keys that are not all strings redact nothing.
  auto kept = build_alloy_tap_samples(
      "traces", body,
      json::parse(R"({"point_components":[{"component":"c.d"}],"redact":["password",1]})"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("event").at("trace").at("attributes").at("Password"), "hunter2");
}

}  // namespace
}  // namespace td::api::agent::alloy
