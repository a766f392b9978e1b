// The shared record schemas as the document writes them.

#include "td-api/openapi/record_schemas.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"

namespace td::api::openapi {
namespace {

// Takes a Schema by value so that object and allOf schemas convert to one type. The text is
// compact and its keys keep their written order, so the exact comparisons below also fail when
// properties are merely reordered.
std::string text_of(Schema schema) { return core::to_json_text(to_json(schema)); }

TEST(RecordSchemas, SmallRecordsAndEnumerationsAreExact) {
  struct Case {
    const char* name;
    Schema schema;
    const char* json;
  };
  // Between them the cases cover references, an allOf, nullable types, maps with open keys and the
  // empty schema {} under the fields of Metric, which would carry a type of object if
  // metric_schema did not clear its types.
  const std::vector<Case> cases = {
      {"Sample", sample_schema(),
       R"({"type":"object","properties":{"name":{"type":"string"},"data_b64":{"type":"string"}},)"
       R"("required":["name","data_b64"]})"},
      {"TapEvent", tap_event_schema(),
       R"({"type":"object","properties":{"seq":{"type":"integer","format":"int32"},)"
       R"("event":{"$ref":"#/components/schemas/TapRecord"}},"required":["seq","event"]})"},
      {"ExploreObservation", explore_observation_schema(),
       R"({"allOf":[{"$ref":"#/components/schemas/Observation"},{"type":"object","properties":)"
       R"({"session":{"$ref":"#/components/schemas/ExploreSession"}},"required":["session"]}],)"
       R"("description":"The runner's answer to a fragment, with the session."})"},
      {"SampleResult", sample_result_schema(),
       R"({"type":"object","properties":{"sample":{"type":"string"},"metrics":{"type":"array",)"
       R"("items":{"$ref":"#/components/schemas/Metric"}},"line_protocol":{"type":"string"},)"
       R"("warnings":{"type":"array","items":{"type":"string"}},"error":{"type":["string",)"
       R"("null"]}},"required":["sample"]})"},
      {"Metric", metric_schema(),
       R"({"type":"object","properties":{"name":{"type":"string"},"tags":{"type":"object",)"
       R"("propertyNames":{"type":"string"},"additionalProperties":{"type":"string"}},)"
       R"("fields":{"type":"object","description":"Integers, floats, strings and booleans.",)"
       R"("propertyNames":{"type":"string"},"additionalProperties":{}},"time":{"type":"string",)"
       R"("description":"RFC 3339 with nanoseconds, UTC."}},"required":["name","time"]})"},
      {"HistoryStatus", history_status_schema(),
       R"({"type":"string","enum":["disabled","not_applied","empty","available","stale",)"
       R"("unavailable"]})"},
      {"Measure", measure_schema(),
       R"({"type":"string","enum":["received","sent","discarded","errors","buffer_events",)"
       R"("buffer_bytes","utilization"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.schema), c.json) << c.name;
}

// Returns a reference into schema, so that value must stay alive for as long as the reference is
// used. at throws on a missing key, so a renamed property fails the test instead of slipping
// through a check that something is absent.
const boost::json::object& property(const boost::json::value& schema, const char* name) {
  return schema.at("properties").at(name).as_object();
}

// Nullable and optional are separate traits, and the table holds both mixes: component_type may be
// null yet is required, while pod is not nullable yet may be missing.
TEST(RecordSchemas, OptionalAndNullableFieldsAreNeverRequired) {
  struct Case {
    const char* record;
    Schema schema;
    const char* name;
    const char* type;  // JSON of the property's "type"; none: any value
    bool required;
  };
  const std::vector<Case> cases = {
      {"ExploreSession", explore_session_schema(), "app", R"(["string","null"])", false},
      {"ExploreSession", explore_session_schema(), "expires_at", R"("string")", true},
      {"TelegrafParseRequest", telegraf_parse_request_schema(), "metric_name",
       R"(["string","null"])", false},
      {"TelegrafParseRequest", telegraf_parse_request_schema(), "default_time",
       R"(["string","null"])", false},
      {"TapParameters", tap_parameters_schema(), "points", R"("array")", false},
      {"TapParameters", tap_parameters_schema(), "redact", R"("array")", true},
      {"TapRecord", tap_record_schema(), "pod", R"("string")", false},
      {"TapRecord", tap_record_schema(), "component_type", R"(["string","null"])", true},
      // Stored as posted: an object, whose members are not listed.
      {"TapRecord", tap_record_schema(), "event", R"("object")", true},
      {"TapSummary", tap_summary_schema(), "redacted", R"("integer")", false},
      {"TapSummary", tap_summary_schema(), "notifications", R"("array")", false},
      {"ImportedFile", imported_file_schema(), "content", R"("string")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + "." + c.name);
    const auto schema = to_json(c.schema);
    if (c.type == nullptr) {
      EXPECT_FALSE(property(schema, c.name).contains("type"));
    } else {
      // One type is written as a JSON string and several as an array, so the expected text keeps
      // its JSON quotes: "string" against ["string","null"].
      EXPECT_EQ(core::to_json_text(property(schema, c.name).at("type")), c.type);
    }
    bool required = false;
    // Searches the whole list, since the position of a name does not matter here. at would throw
    // for a schema without a required list, so a record added to the table needs at least one
    // required property.
    for (const auto& r : schema.at("required").as_array()) required = required || r == c.name;
    EXPECT_EQ(required, c.required);
  }
}

TEST(RecordSchemas, OnlyTheTapCountsHaveAMinimum) {
  // The request's counts, unsigned 32-bit numbers over their whole range.
  const auto parameters = to_json(tap_parameters_schema());
  // 4294967295 is 2^32 - 1, which a double holds exactly, and to_number converts it from whichever
  // number kind the JSON value stores. The format is int64 because int32 ends at 2147483647.
  for (const char* name : {"limit", "interval_ms", "seconds", "max_events"}) {
    EXPECT_EQ(property(parameters, name).at("minimum").to_number<double>(), 0.0) << name;
    EXPECT_EQ(property(parameters, name).at("maximum").to_number<double>(), 4294967295.0)
        << name;
    EXPECT_EQ(property(parameters, name).at("format"), "int64") << name;
  }
  // seq is built with typed, which sets a format but no range. The temporary JSON value lasts
  // until contains has returned, so the reference from property is still valid.
  EXPECT_FALSE(property(to_json(tap_event_schema()), "seq").contains("minimum"));
  const auto summary = to_json(tap_summary_schema());
  for (const char* name : {"events", "redacted"}) {
    EXPECT_FALSE(property(summary, name).contains("minimum")) << name;
    EXPECT_EQ(property(summary, name).at("format"), "int64") << name;
  }
}

TEST(RecordSchemas, ArrayDescriptionsSitOnTheArrayAndTextsKeepTheirBreaks) {
  const auto parameters = to_json(tap_parameters_schema());
  const auto& points = property(parameters, "points");
  // The line break is part of the description's literal; finding it shows that the text is not
  // rewrapped or joined with a space on its way out.
  EXPECT_NE(std::string(points.at("description").as_string()).find("plugin\nids"),
            std::string::npos);
  EXPECT_FALSE(points.at("items").as_object().contains("description"));
  const auto record = to_json(tap_record_schema());
  const std::string kind(property(record, "component_kind").at("description").as_string());
  EXPECT_NE(kind.find("`otelcol`, \xE2\x80\xA6)"), std::string::npos) << kind;
  EXPECT_FALSE(property(record, "event").contains("properties"));
  EXPECT_EQ(record.at("description"),
            "A tapped event with where it came from (schema only: stored as the\nconnector or "
            "the agent posts it).");
  // These schemas have no description of their own, and the key must then be missing, not empty.
  // Descriptions on their properties, such as start_url, do not count.
  for (Schema undescribed :
       {Schema(explore_session_schema()), Schema(telegraf_parse_request_schema()),
        Schema(sample_schema()), Schema(tap_event_schema())})
    EXPECT_FALSE(to_json(undescribed).as_object().contains("description"));
}

TEST(RecordSchemas, RecordsBringTheirReferencesAlongEachOnce) {
  NamedSchemas out;
  add_telegraf_parse_request_schemas(out);
  add_telegraf_parse_result_schemas(out);
  std::vector<std::string> names;
  for (const auto& [name, schema] : out) names.push_back(name);
  // Comparing the whole list pins the order, a record before what it refers to, and would also
  // show a name added twice.
  EXPECT_EQ(names, (std::vector<std::string>{"TelegrafParseRequest", "Sample",
                                             "TelegrafParseResult", "SampleResult", "Metric"}));
}

TEST(RecordSchemas, BulkResultsAndWhySuiteCasesWait) {
  EXPECT_EQ(text_of(bulk_result_schema()),
            R"({"type":"object","description":"The result of a bulk action for one object.",)"
            R"("properties":{"id":{"type":"string"},"problem":{"oneOf":[{"$ref":)"
            R"("#/components/schemas/Problem"},{"type":"null"}],"description":"Why the action )"
            R"(failed for this object; null when it succeeded."}},"required":["id"]})");
  EXPECT_EQ(text_of(bulk_results_schema()),
            R"({"type":"object","description":"The results of a bulk action, in the order of )"
            R"(the request's `ids`.","properties":{"items":{"type":"array","items":{"$ref":)"
            R"("#/components/schemas/BulkResult"}}},"required":["items"]})");
  EXPECT_EQ(text_of(suite_case_wait_reason_schema()),
            R"({"type":"string","description":"What a case waits for (docs/tests.md §10.3).",)"
            R"("enum":["hook","serial","max_parallel","runners","claimed"]})");
  // Pins just the number of states, so a new one fails here until the count is raised.
  EXPECT_EQ(to_json(runner_wait_state_schema()).at("enum").as_array().size(), 10u);
  EXPECT_EQ(to_json(runner_wait_state_schema()).at("description"),
            "Why an eligible runner does not take a waiting case now\n(docs/tests.md §10.3).");
  EXPECT_EQ(to_json(suite_run_try_schema()).at("required"), boost::json::parse(R"(["try"])"));
  // The result of find is dereferenced without a check, so runner has to exist in the record.
  // Given no description, ref_or_null writes a bare oneOf, unlike problem above, where the
  // description stands beside it.
  EXPECT_EQ(text_of(*suite_run_try_schema().properties.find("runner")),
            R"({"oneOf":[{"$ref":"#/components/schemas/RunnerRef"},{"type":"null"}]})");
  EXPECT_EQ(to_json(suite_run_case_waiting_schema()).at("required"),
            boost::json::parse(R"(["reason","message","runners","more"])"));

  NamedSchemas out;
  add_suite_run_case_waiting_nested_schemas(out);
  add_bulk_result_schemas(out);
  std::vector<std::string> names;
  for (const auto& [name, schema] : out) names.push_back(name);
  // The first call adds four names and the second goes on with BulkResult and Problem, so six are
  // compared. Whatever add_problem_schemas adds after Problem is left open. The range needs a list
  // of at least six names.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"SuiteCaseWaitReason", "SuiteRunWaitRunner", "RunnerRef",
                                      "RunnerWaitState", "BulkResult", "Problem"}));
}

}  // namespace
}  // namespace td::api::openapi
