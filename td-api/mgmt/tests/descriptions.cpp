#include "td-api/mgmt/tests/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::mgmt::tests {

using namespace openapi;

namespace {

Parameter name_parameter() {
  return path_parameter("name", typed(Type::string),
                   "The test's `metadata.name`.");
}

Parameter run_id_parameter() {
  return path_parameter("id", typed(Type::string, "uuid"), "The run's id.");
}

std::vector<Parameter> page_parameters() {
  return {query_parameter("limit", typed(Type::integer, "int64"),
                "Rows per page: default 100, at most 1000, unless the operation names other "
                "bounds."),
          query_parameter("cursor", typed(Type::string), "The `next_cursor` of the previous page.")};
}

Parameter revision_parameter() {
  return query_parameter("revision", schema_ref("TestRevision"), "`release` (default) or `latest`.");
}

ObjectSchema enum_of(std::initializer_list<std::string_view> texts, std::string description) {
  ObjectSchema s = typed(Type::string);
  for (auto t : texts) s.enumeration.emplace_back(t);
  s.description = std::move(description);
  return s;
}

ObjectSchema free_object() {
  ObjectSchema s;
  s.additional_properties = Schema(ObjectSchema{.types = {}});
  return s;
}

ObjectSchema any_value() { return ObjectSchema{.types = {}}; }

void add_test_summary_schemas(NamedSchemas& out) {
  out.emplace_back("TestSummary",
                   object_of({{"name", typed(Type::string)},
                              {"owner", typed(Type::string)},
                              {"description", or_null(Type::string), false},
                              {"labels", schema_ref("Labels")},
                              {"target", schema_ref("TestTarget")},
                              {"app", or_null(Type::string, {}, "The app of a desktop Test."), false},
                              {"timeout", typed(Type::string)},
                              {"path", typed(Type::string)},
                              {"revision", typed(Type::integer, "int64")},
                              {"monitors", ArraySchema{typed(Type::string), "The monitors that run it."}}}));
  out.emplace_back("Labels", mgmt::spec::describe_labels_schema());
  out.emplace_back("TestTarget", enum_of({"browser", "desktop"}, "What a test drives."));
  out.emplace_back("TestRevision", enum_of({"release", "latest"}, "The revision tests are read from."));
}

void add_test_run_schemas(NamedSchemas& out) {
  out.emplace_back(
      "TestRun",
      object_of({{"id", typed(Type::string, "uuid")},
                 {"test", typed(Type::string)},
                 {"monitor", or_null(Type::string, {}, "The monitor that scheduled or started it."), false},
                 {"runner", with_text(typed(Type::string), "Host name of the runner; empty without a host.")},
                 {"agent_id", typed(Type::string, "uuid")},
                 {"revision", typed(Type::integer, "int64")},
                 {"script_hash", typed(Type::string)},
                 {"result", schema_ref("TestResult")},
                 {"message", or_null(Type::string), false},
                 {"steps", ArraySchema{any_value(), std::nullopt}},
                 {"soft_failures", ArraySchema{any_value(), "Non-aborting assertion failures."}},
                 {"output", or_null(Type::string), false},
                 {"evidence", ArraySchema{schema_ref("TestEvidenceRef"), std::nullopt}},
                 {"started_at", typed(Type::string, "date-time")},
                 {"duration_ms", typed(Type::integer, "int32")},
                 {"received_at", typed(Type::string, "date-time")},
                 {"triggered_by", OneOfSchema{{typed(Type::null), schema_ref("TriggeredBy")}, "Who ran it by hand or requested its suite run."}, false},
                 {"suite_run", or_null(Type::string, "uuid", "The suite run it is a case of."), false},
                 {"suite_run_case", or_null(Type::string, "uuid", "Its case in that suite run."), false},
                 {"environment", or_null(Type::string, {}, "The Environment it ran with."), false}}));
  out.emplace_back("TriggeredBy", object_of({{"id", typed(Type::string, "uuid")},
                                             {"display_name", typed(Type::string)}}));
  out.emplace_back("TestEvidenceRef",
                   object_of({{"idx", typed(Type::integer, "int32")},
                              {"step", typed(Type::integer, "int32")},
                              {"kind", typed(Type::string)},
                              {"media_type", typed(Type::string)},
                              {"size", typed(Type::integer, "int32")},
                              {"url", typed(Type::string)}}));
  out.emplace_back("TestResult", enum_of({"passed", "failed", "error"}, "How a run ended."));
}

}  // namespace

Operation describe_list_tests_operation() {
  std::vector<Parameter> params = {query_parameter("q", typed(Type::string)), query_parameter("owner", typed(Type::string)),
                                   revision_parameter()};
  for (auto& p : page_parameters()) params.push_back(std::move(p));
  return {.id = "listTests",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Tests at the release revision of Taldrin Agent, or "
                                              "the latest, with the monitors that run them.",
                                              "application/json", schema_ref("TestPage"))}}};
}

Operation describe_get_test_operation() {
  Operation op{.id = "getTest",
               .parameters = {name_parameter(), revision_parameter()},
               .responses = {{"200", response_with("Test with its monitors and latest runs.",
                                                   "application/json", schema_ref("TestDetail"))}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

Operation describe_list_test_runs_operation() {
  std::vector<Parameter> params = {
      name_parameter(), query_parameter("runner", typed(Type::string), "Runs of this runner host only."),
      query_parameter("result", schema_ref("TestResult")),
      query_parameter("manual", typed(Type::boolean),
            "`true`: runs of a monitor started by a person; `false`: its scheduled runs.")};
  for (auto& p : page_parameters()) params.push_back(std::move(p));
  return {.id = "listTestRuns",
          .description = "Kept runs of the test, by any monitor or on request, newest first.",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Runs without evidence content.", "application/json",
                                              schema_ref("TestRunPage"))}}};
}

Operation describe_get_test_history_operation() {
  Operation op{.id = "getTestHistory",
               .description = "The test's kept runs of the last days per environment: counts, "
                              "flaky cases and daily durations.",
               .parameters = {name_parameter(),
                              query_parameter("environment", typed(Type::string),
                                    "Runs of this environment only."),
                              query_parameter("days", typed(Type::integer, "int32"),
                                    "Days back from now, 1 to 365; default 30.")},
               .responses = {{"200", response_with("One entry per environment with runs, runs "
                                                   "without an environment first.",
                                                   "application/json",
                                                   schema_ref("Items_TestHistory"))}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  op.responses.emplace("422", response_ref(validation_failed_response().first));
  return op;
}

Operation describe_get_test_run_operation() {
  Operation op{.id = "getTestRun",
               .parameters = {run_id_parameter()},
               .responses = {{"200", response_with("Run with steps, output, evidence references of "
                                                   "every kind and the script it ran.",
                                                   "application/json", schema_ref("TestRunDetail"))}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

Operation describe_get_test_evidence_operation() {
  Response whole;
  whole.description = "Screenshot or accessibility snapshot.";
  Response part;
  part.description = "The requested `Range` of the content.";
  for (std::string_view type : {"image/png", "image/jpeg"}) {
    whole.content.set(std::string(type), Content{typed(Type::string, "binary")});
    part.content.set(std::string(type), Content{typed(Type::string, "binary")});
  }
  whole.content.set("application/json", Content{free_object()});
  part.content.set("application/json", Content{typed(Type::string, "binary")});
  whole.headers.emplace("ETag", Header{typed(Type::string)});
  part.headers.emplace("Content-Range", Header{typed(Type::string)});
  Operation op{.id = "getTestEvidence",
               .description = "Evidence content. One of the few binary endpoints; supports `Range`.",
               .parameters = {run_id_parameter(),
                              path_parameter("idx", typed(Type::integer, "int32"),
                                        "The item's index within the run.")},
               .responses = {{"200", whole}, {"206", part}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  Response unchanged = bare_response("`If-None-Match` names the item's ETag.");
  unchanged.headers.emplace("ETag", Header{typed(Type::string)});
  op.responses.emplace("304", std::move(unchanged));
  Response outside = bare_response(
      "The `Range` lies outside the item; `Content-Range` gives its "
      "length.");
  outside.headers.emplace("Content-Range", Header{typed(Type::string)});
  op.responses.emplace("416", std::move(outside));
  return op;
}

Operation describe_import_chrome_operation() {
  Operation op{.id = "importChromeRecording",
               .description = "Convert a Chrome DevTools Recorder export into a Test file, and "
                              "with an interval a Monitor file. Stores nothing.",
               .tags = {"tools"},
               .request_body = json_body("ChromeImportRequest"),
               .responses = {{"200", response_with("The Test file, the Monitor file and the import "
                                                   "summary.",
                                                   "application/json",
                                                   schema_ref("ChromeImportResult"))}}};
  op.responses.emplace("422", response_ref(validation_failed_response().first));
  return op;
}

void collect_list_tests_schemas(NamedSchemas& out) {
  out.emplace_back("TestPage",
                   object_of({{"items", ArraySchema{schema_ref("TestSummary"), std::nullopt}},
                              {"next_cursor", or_null(Type::string), false}}));
  add_test_summary_schemas(out);
  add_problem_schemas(out);
}

void collect_get_test_schemas(NamedSchemas& out) {
  out.emplace_back(
      "TestDetail",
      AllOfSchema{{schema_ref("TestSummary"),
                   object_of({{"selector", OneOfSchema{{typed(Type::null), free_object()}, "The Test's runner selector."}, false},
                              {"browser", or_null(Type::object, {}, "The browser part as the Test file writes it."), false},
                              {"desktop", or_null(Type::object, {}, "The desktop part as the Test file writes it."), false},
                              {"secrets", free_object()},
                              {"required_secrets", ArraySchema{typed(Type::string), std::nullopt}},
                              {"params", free_object()},
                              {"evidence", typed(Type::string)},
                              {"script", typed(Type::string)},
                              {"files", ArraySchema{free_object(), std::nullopt}},
                              {"monitor_summaries", ArraySchema{free_object(), "The Monitors that run it."}},
                              {"recent_runs", ArraySchema{schema_ref("TestRun"), "Newest first, at most 10."}}})},
                  std::nullopt});
  add_test_summary_schemas(out);
  add_test_run_schemas(out);
  add_problem_schemas(out);
}

void collect_list_test_runs_schemas(NamedSchemas& out) {
  out.emplace_back("TestRunPage",
                   object_of({{"items", ArraySchema{schema_ref("TestRun"), std::nullopt}},
                              {"next_cursor", or_null(Type::string), false}}));
  add_test_run_schemas(out);
  add_problem_schemas(out);
}

void collect_get_test_history_schemas(NamedSchemas& out) {
  out.emplace_back("Items_TestHistory", items_of("TestHistory"));
  out.emplace_back(
      "TestHistory",
      object_of({{"environment", or_null(Type::string, {}, "Null for runs without an environment."), false},
                 {"runs", typed(Type::integer, "int64")},
                 {"passed", typed(Type::integer, "int64")},
                 {"failed", typed(Type::integer, "int64")},
                 {"error", typed(Type::integer, "int64")},
                 {"flaky_cases", with_text(typed(Type::integer, "int64"), "Final suite run cases that passed on a later try.")},
                 {"final_cases", with_text(typed(Type::integer, "int64"), "Final suite run cases that passed or failed.\nThe flaky rate is `flaky_cases / final_cases`.")},
                 {"days", ArraySchema{schema_ref("TestHistoryDay"), "Days with runs, oldest first."}}},
                "A test's kept runs in one environment."));
  out.emplace_back("TestHistoryDay",
                   object_of({{"day", with_text(typed(Type::string), "`YYYY-MM-DD`, UTC.")},
                              {"passed", typed(Type::integer, "int64")},
                              {"failed", typed(Type::integer, "int64")},
                              {"error", typed(Type::integer, "int64")},
                              {"p50_ms", or_null(Type::integer, {}, "Median duration of the passed runs."), false},
                              {"p95_ms", or_null(Type::integer, {}, "95th percentile duration of the passed runs."), false}}));
  add_problem_schemas(out);
}

void collect_get_test_run_schemas(NamedSchemas& out) {
  out.emplace_back(
      "TestRunDetail",
      AllOfSchema{{schema_ref("TestRun"),
                   object_of({{"script", or_null(Type::string, {}, "The script it ran; null when no source has a script of its digest."), false},
                              {"params", or_null(Type::object, {}, "The parameter values it ran with."), false}})},
                  "A run with the script it ran."});
  add_test_run_schemas(out);
  add_problem_schemas(out);
}

void collect_get_test_evidence_schemas(NamedSchemas& out) { add_problem_schemas(out); }

void register_import_chrome_schemas(NamedSchemas& out) {
  out.emplace_back(
      "ChromeImportRequest",
      object_of({{"name", typed(Type::string)},
                 {"owner", typed(Type::string)},
                 {"selector", OneOfSchema{{typed(Type::null), schema_ref("Selector")}, "The Monitor's runner selector; needs `interval`."}, false},
                 {"interval", or_null(Type::string, {}, "Set: a Monitor of the same name runs the Test at this interval."), false},
                 {"recording", any_value()}}));
  out.emplace_back("Selector", selector_schema());
  add_selector_requirement_dependencies(out);
  out.emplace_back(
      "ChromeImportResult",
      object_of({{"path", typed(Type::string)},
                 {"content", typed(Type::string)},
                 {"monitor", OneOfSchema{{typed(Type::null), schema_ref("ChromeImportFile")}, std::nullopt}},
                 {"warnings", ArraySchema{schema_ref("Diagnostic"), std::nullopt}},
                 {"dropped_passwords", [] { auto s = typed(Type::integer); s.minimum = 0; return s; }()},
                 {"typed_values", ArraySchema{schema_ref("TypedValue"), "Non-password values that became literals in the script."}}}));
  out.emplace_back("ChromeImportFile",
                   object_of({{"path", typed(Type::string)},
                              {"content", with_text(typed(Type::string), "Canonical TOML.")}},
                             "A spec file of the import."));
  auto non_negative = [](std::string format) {
    auto s = typed(Type::integer, std::move(format));
    s.minimum = 0;
    return s;
  };
  out.emplace_back("TypedValue",
                   object_of({{"line", non_negative("int32")},
                              {"selector", typed(Type::string)},
                              {"length", non_negative("int64")}},
                             "A non-password typed value that became a literal in the script."));
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::tests
