/*
 * Builds the OpenAPI operations of the tests routes and the component schemas they refer to. A
 * `describe_*` function returns one operation that points at schemas by name through `schema_ref`;
 * the matching `collect_*` or `register_*` function appends the definitions to the caller's
 * `NamedSchemas`. The name text is the only link between the two halves, so a schema is renamed in
 * its references and its definition together. Groups that several routes need, such as the summary
 * and the run, have helpers of their own, which a collector calls beside appending what only its
 * route uses.
 */
#include "td-api/mgmt/tests/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/agent/taldrin_agent/describe.hpp"
#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/mgmt/targets/descriptions.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/api/test_outcomes.hpp"
#include "td-core/api/tests.hpp"
#include "td-spec/objects/test.hpp"

namespace td::api::mgmt::tests {

using namespace openapi;

namespace {

// The name has to equal the placeholder in the route's path, as OpenAPI matches path parameters by
// name.
Parameter name_parameter() {
  return path_parameter("name", typed(Type::string),
                   "The test's `metadata.name`.");
}

// Shared by the run and the evidence route. The format is that of `id` in TestRun, so the id of a
// listed run can be passed on as it is.
Parameter run_id_parameter() {
  return path_parameter("id", typed(Type::string, "uuid"), "The run's id.");
}

// Returns a vector of its own on each call, which is why callers may move the elements out of it.
std::vector<Parameter> page_parameters() { return page_query_parameters(); }

// Refers to TestRevision, which `add_test_summary_schemas` appends, so the collector of a route
// that takes this parameter has to call that helper.
Parameter revision_parameter() {
  return query_parameter("revision", schema_ref("TestRevision"), "`release` (default) or `latest`.");
}

// Restricts a string to the given texts. They are written by hand at each call and nothing ties
// them to a C++ enum, so a new value has to be added to the list as well.
ObjectSchema enum_of(std::initializer_list<std::string_view> texts, std::string description) {
  ObjectSchema s = typed(Type::string);
  for (auto t : texts) s.enumeration.emplace_back(t);
  s.description = std::move(description);
  return s;
}

// The empty type list leaves the JSON type open. It serves values whose type is decided elsewhere:
// the default of a parameter may be `3`, `true` or a list, and a recording is taken as it comes.
ObjectSchema any_value() { return ObjectSchema{.types = {}}; }

// The members of TestSummary match, in name and order, the JSON that `make_entry` in
// list_index.cpp writes by hand. Neither is derived from the other, so a member added, dropped or
// renamed here needs the same change there. The group also brings Labels, TestTarget and
// TestRevision, which the summary and `revision_parameter` refer to.
void add_test_summary_schemas(NamedSchemas& out) {
  out.emplace_back("TestSummary",
                   object_of({{"name", typed(Type::string)},
                              {"owner", typed(Type::string)},
                              {"description", or_null(Type::string), false},
                              {"labels",
                               OneOfSchema{{schema_ref("Labels")},
                                           "The Test's `metadata.labels`, matched by a Suite's "
                                           "`testSelector`."}},
                              {"target", described_ref("TestTarget", "What the test drives.")},
                              {"app", or_null(Type::string, {}, "The app of a desktop Test."), false},
                              {"timeout", typed(Type::string)},
                              {"path", typed(Type::string)},
                              {"revision",
                               with_text(typed(Type::integer, "int64"),
                                         "The revision the Test is read from: the release "
                                         "revision, or the latest with `revision=latest`.")},
                              {"monitors", ArraySchema{typed(Type::string), "The monitors that run it."}}}));
  out.emplace_back("Labels", mgmt::spec::describe_labels_schema());
  // These are the two texts `make_entry` writes: `desktop` for a Test with a desktop part,
  // `browser` for one without.
  out.emplace_back("TestTarget", enum_of({"browser", "desktop"}, "What a test drives."));
  out.emplace_back("TestRevision", enum_of({"release", "latest"}, "The revision tests are read from."));
}

// The collectors of the Test detail, the run list and the run detail all call this, so a member
// added to TestRun shows up in all three. TestRun refers to TestResult, TestStep and SoftFailure,
// and its evidence items to EvidenceKind and MediaType; this function does not append those by
// name and relies on the runner's registration at its end for them.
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
                 {"steps", ArraySchema{schema_ref("TestStep"), std::nullopt}},
                 {"soft_failures", ArraySchema{schema_ref("SoftFailure"), "Non-aborting assertion failures."}},
                 {"output", or_null(Type::string), false},
                 {"evidence", ArraySchema{schema_ref("TestEvidenceRef"), std::nullopt}},
                 {"started_at", typed(Type::string, "date-time")},
                 {"duration_ms", typed(Type::integer, "int32")},
                 {"received_at", typed(Type::string, "date-time")},
                 {"triggered_by", OneOfSchema{{schema_ref("TriggeredBy"), typed(Type::null)}, "Who ran it by hand or requested its suite run."}, false},
                 {"suite_run", or_null(Type::string, "uuid", "The suite run it is a case of."), false},
                 {"suite_run_case", or_null(Type::string, "uuid", "Its case in that suite run."), false},
                 {"environment", or_null(Type::string, {}, "The Environment it ran with."), false}}));
  out.emplace_back("TriggeredBy", object_of({{"id", typed(Type::string, "uuid")},
                                             {"display_name", typed(Type::string)}}));
  // Describes an item without its content. Its `idx`, together with the run's id, is what the
  // evidence route takes in its path.
  out.emplace_back("TestEvidenceRef",
                   object_of({{"idx", typed(Type::integer, "int32")},
                              {"step", typed(Type::integer, "int32")},
                              {"kind", schema_ref("EvidenceKind")},
                              {"media_type", schema_ref("MediaType")},
                              {"size", typed(Type::integer, "int32")},
                              {"url", typed(Type::string)}}));
  // The run's steps, soft failures and evidence kinds are the runner's
  // forms, stored as posted.
  agent::taldrin_agent::register_run_result_schemas(out);
}

// Combines the list's TestSummary with an object of its own. A value has to satisfy both, so the
// summary's members stand at the same level as the ones below and are not nested. A member added
// to TestSummary reaches the detail without a change here.
Schema test_detail_schema() {
  // The declared aliases are split over two members. With `login` defaulting to the Secret
  // `shop-login` and `otp` without a default, `secrets` is `{"login": "shop-login"}` and
  // `required_secrets` is `["otp"]`, so a reader who wants every alias needs both.
  ObjectSchema secrets = with_text(typed(Type::object),
                                   "The script's names for `app.secret()` that have a default: "
                                   "alias to the name of the Secret it names by default.");
  // The keys are data and not fixed names, so the object is described by the type of its keys and
  // the schema of its values instead of by a member list. `params` takes the same form with
  // TestParam as the value.
  secrets.property_names = typed(Type::string);
  secrets.additional_properties = typed(Type::string);
  ObjectSchema params = with_text(typed(Type::object), "The declared parameters, by name.");
  params.property_names = typed(Type::string);
  params.additional_properties = schema_ref("TestParam");
  return AllOfSchema{
      {schema_ref("TestSummary"),
       object_of(
           {{"selector",
             OneOfSchema{{schema_ref("Selector"), typed(Type::null)},
                         "The Test's own runner selector; null when the Test sets none."},
             false},
            {"browser", or_null(Type::object, {}, "The browser part as the Test file writes it; null for a desktop Test."), false},
            {"desktop", or_null(Type::object, {}, "The desktop part as the Test file writes it; null for a browser Test."), false},
            {"secrets", std::move(secrets)},
            {"required_secrets",
             ArraySchema{typed(Type::string),
                         "The aliases declared without a default, whose Environment must name "
                         "the Secret."}},
            {"params", std::move(params)},
            {"evidence",
             OneOfSchema{{schema_ref("EvidenceMode")},
                         "What runs of the Test that do not pass keep."}},
            {"script", with_text(typed(Type::string), "The Test's script source.")},
            {"files",
             ArraySchema{schema_ref("TestFileInfo"),
                         "The file entries the Test carries for `app.upload`, by name, without "
                         "their content."}},
            {"monitor_summaries",
             ArraySchema{schema_ref("MonitorSummary"),
                         "The Monitors of the revision read that run this Test, by name."}},
            {"recent_runs", ArraySchema{schema_ref("TestRun"), "Newest first, at most 10."}}})},
      std::nullopt};
}

// An empty `values` means that nothing is restricted, not that nothing is allowed. `default` keeps
// its own JSON type, so the default of an integer parameter reads `3` and not `"3"`.
ObjectSchema test_param_schema() {
  return object_of(
      {{"type", schema_ref("TestParamType")},
       {"required", with_text(typed(Type::boolean), "As the Test declares it.")},
       {"default", with_text(any_value(), "The declared default, as the value it is; null when none is declared."), false},
       {"values",
        ArraySchema{typed(Type::string),
                    "The allowed values of a string parameter; empty when none are declared."}},
       {"description", or_null(Type::string, {}, "The declared description."), false},
       {"target",
        with_text(typed(Type::boolean),
                  "A field of the Test's browser or desktop part references it; such a "
                  "parameter is set by the Environment, a Suite or a Monitor, never by a suite "
                  "run's request.")}},
      "A parameter a Test declares.");
}

// `size` counts the bytes after decoding, so it may differ from the length of the text that the
// Test file holds for the entry.
ObjectSchema test_file_info_schema() {
  ObjectSchema size = unsigned_64("Bytes, decoded.");
  return object_of({{"name", with_text(typed(Type::string), "The entry's name in the Test file.")},
                    {"size", std::move(size)}},
                   "A file a Test carries for `app.upload`, without its content.");
}

}  // namespace

Operation describe_list_tests_operation() {
  std::vector<Parameter> params = {query_parameter("q", typed(Type::string)), query_parameter("owner", typed(Type::string)),
                                   revision_parameter()};
  // The range-for keeps the returned temporary alive until the loop ends, so moving out of its
  // elements is fine. The paging parameters follow the route's own filters.
  for (auto& p : page_parameters()) params.push_back(std::move(p));
  return {.id = "listTests",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Tests at the release revision of Taldrin Agent, or "
                                              "the latest, with the monitors that run them.",
                                              "application/json", schema_ref("TestPage"))}}};
}

// Without `revision` the release is read, so a Test that is merged but not rolled out gives 404
// there while `revision=latest` finds it. That case is why the 404 has a text of its own here
// instead of the shared not-found response.
Operation describe_get_test_operation() {
  Operation op{.id = "getTest",
               .parameters = {name_parameter(), revision_parameter()},
               .responses = {{"200", response_with("Test with its monitors and latest runs.",
                                                   "application/json", schema_ref("TestDetail"))}}};
  op.responses.emplace("404", problem_response("No test of the name in the revision read: at the "
                                               "release revision, also one merged but not rolled "
                                               "out yet."));
  return op;
}

Operation describe_list_test_runs_operation() {
  // Leaving `manual` out is a third state and not the same as false. Given one run by Run now, one
  // by schedule and one of a suite run case, true selects the first, false the second, and the
  // third shows only without the filter.
  std::vector<Parameter> params = {
      path_parameter("name", typed(Type::string)), query_parameter("runner", typed(Type::string)),
      query_parameter("result", schema_ref("TestResult")),
      query_parameter("manual", typed(Type::boolean),
                      "Only the runs started with Run now (true) or only scheduled ones\n"
                      "(false); the runs of suite run cases are neither.")};
  for (auto& p : page_parameters()) params.push_back(std::move(p));
  return {.id = "listTestRuns",
          .summary = "Kept runs of the test, by any monitor or on request, newest first (docs/tests.md §7).",
          .description = "Kept runs of the test, by any monitor or on request, newest first (docs/tests.md §7).",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Runs without evidence content.", "application/json",
                                              schema_ref("TestRunPage"))}}};
}

// The history is made from kept runs, so a name that is gone from both the release and the latest
// revision still gets an answer while a kept run of it exists; 404 needs all three to be missing.
// A `days` of 0 or 366 gives 422, and without `days` the last 30 days count.
Operation describe_get_test_history_operation() {
  Operation op{.id = "getTestHistory",
               .description = "The test's kept runs of the last days per environment: counts, "
                              "flaky cases and daily durations (docs/tests.md §7).",
               .parameters = {name_parameter(),
                              query_parameter("environment", typed(Type::string),
                                    "Runs of this environment only."),
                              query_parameter("days", typed(Type::integer, "int32"),
                                    "Days back from now, 1 to 365; default 30.")},
               .responses = {{"200", response_with("One entry per environment with runs, runs "
                                                   "without an environment first.",
                                                   "application/json",
                                                   schema_ref("Items_TestHistory"))}}};
  op.responses.emplace("404", problem_response("No test of the name in the latest or the release "
                                               "revision, and no kept run of one."));
  op.responses.emplace("422", problem_response("Validation errors.\n"
                                               "`test.history_days`: `days` is not 1 to 365."));
  return op;
}

Operation describe_get_test_run_operation() {
  Operation op{.id = "getTestRun",
               .parameters = {run_id_parameter()},
               .responses = {{"200", response_with("Run with steps, output, evidence references of "
                                                   "every kind and the script it ran.",
                                                   "application/json", schema_ref("TestRunDetail"))}}};
  // Refers to the shared not-found response by its name, so its text is not repeated in each
  // operation that uses it.
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// Describes a download that can be cached and read in ranges: 200 with the whole item, 206 with a
// part, 304 when the client's copy is still current and 416 when the range misses the item.
// `whole` and `part` are filled side by side because they offer the same media types but differ in
// headers and in the schema for JSON.
Operation describe_get_test_evidence_operation() {
  Response whole;
  whole.description = "Screenshot or accessibility snapshot.";
  Response part;
  part.description = "The requested `Range` of the content.";
  // A slice of an image is bytes just as the whole is, so both answers share Binary. A further
  // image type added to this list reaches both.
  for (std::string_view type : {"image/png", "image/jpeg"}) {
    whole.content.set(std::string(type), Content{schema_ref("Binary")});
    part.content.set(std::string(type), Content{schema_ref("Binary")});
  }
  whole.content.set("application/json", Content{schema_ref("AnyObject")});
  // A part of a snapshot is bytes, not a document of its own.
  part.content.set("application/json", Content{schema_ref("Binary")});
  // This is the value a client sends back in `If-None-Match` to get the 304 below.
  whole.headers.emplace("ETag", Header{typed(Type::string)});
  part.headers.emplace("Content-Range", Header{typed(Type::string)});
  Operation op{.id = "getTestEvidence",
               .summary = "Evidence content. One of the few binary endpoints; supports `Range`.",
               .parameters = {run_id_parameter(),
                              path_parameter("idx", typed(Type::integer, "int64"),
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

// The produced files exist only in the answer, so the caller has to save them to keep them. This
// is the one operation here that sets its own tags.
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
  op.responses.emplace("422", problem_response("Validation errors.\n"
                                               "`test.import`: the recording does not import."));
  // Extends `op` in place, so it has to run after the operation is built and before it is
  // returned.
  add_script_checks_busy_response(op);
  return op;
}

// Follows the references from the top: TestPage names TestSummary, whose group brings the rest,
// including TestRevision for the query parameter. Each collector in this file ends with the
// problem schemas.
void collect_list_tests_schemas(NamedSchemas& out) {
  out.emplace_back("TestPage", page_of("TestSummary"));
  add_test_summary_schemas(out);
  add_problem_schemas(out);
}

// TestDetail reaches the summary, parameter, file, Monitor and run schemas, so this collector
// pulls in several groups. A new reference in `test_detail_schema` needs its definition appended
// here too, or the API document points at a name it does not define. Labels arrives with the
// summary group.
void collect_get_test_schemas(NamedSchemas& out) {
  out.emplace_back("TestDetail", test_detail_schema());
  add_test_summary_schemas(out);
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
  out.emplace_back("TestParam", test_param_schema());
  // Kept by hand, unlike EvidenceMode below, which is given the C++ enum type. A new parameter
  // type has to be added to this list.
  out.emplace_back("TestParamType", enum_of({"string", "integer", "number", "boolean", "list"},
                                            "The type of a Test's parameter."));
  out.emplace_back("EvidenceMode", enum_schema<td::spec::EvidenceMode>());
  out.emplace_back("TestFileInfo", test_file_info_schema());
  targets::add_monitor_summary_schemas(out);
  add_test_run_schemas(out);
  add_problem_schemas(out);
}

// The `result` filter names TestResult just as TestRun does, so it needs nothing beyond the run
// group.
void collect_list_test_runs_schemas(NamedSchemas& out) {
  out.emplace_back("TestRunPage", page_of("TestRun"));
  add_test_run_schemas(out);
  add_problem_schemas(out);
}

// Nests three levels: the item list, one TestHistory per environment and one TestHistoryDay per
// day. Days without runs are left out of `days`, so a reader who draws a continuous time line has
// to fill the gaps.
void collect_get_test_history_schemas(NamedSchemas& out) {
  out.emplace_back("Items_TestHistory", items_of("TestHistory"));
  // The flaky rate is left to the reader: 2 flaky cases among 40 final ones give 2 / 40 = 0.05.
  // `final_cases` counts suite run cases only, so it can be 0 while `runs` is not, and has to be
  // checked before dividing.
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
                "A test's kept runs in one environment (docs/tests.md §7)."));
  // The percentiles look at passed runs alone. They may be null because a day can hold nothing but
  // failed or error runs and is still listed.
  out.emplace_back("TestHistoryDay",
                   object_of({{"day", with_text(typed(Type::string), "`YYYY-MM-DD`, UTC.")},
                              {"passed", typed(Type::integer, "int64")},
                              {"failed", typed(Type::integer, "int64")},
                              {"error", typed(Type::integer, "int64")},
                              {"p50_ms", or_null(Type::integer, {}, "Median duration of the passed runs."), false},
                              {"p95_ms", or_null(Type::integer, {}, "95th percentile duration of the passed runs."), false}}));
  add_problem_schemas(out);
}

// Extends TestRun the way TestDetail extends TestSummary, so the script and the parameter values
// appear for a single run and not in the run list. The script is found by its digest, so `script`
// may be null although the run itself is kept.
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

// Neither schema fixes a shape: Binary stands for raw bytes, and AnyObject admits a snapshot with
// whatever members it has.
void collect_get_test_evidence_schemas(NamedSchemas& out) {
  out.emplace_back("Binary", typed(Type::string, "binary"));
  out.emplace_back("AnyObject", typed(Type::object));
  add_problem_schemas(out);
}

void register_import_chrome_schemas(NamedSchemas& out) {
  // `selector` and `interval` both concern the Monitor and not the Test. That a selector needs an
  // interval is said only in the description text; the schema itself does not express it.
  ObjectSchema request =
      object_of({{"name", typed(Type::string)},
                 {"owner", typed(Type::string)},
                 {"selector", OneOfSchema{{schema_ref("Selector"), typed(Type::null)}, "The Monitor's runner selector; needs `interval`."}, false},
                 {"interval", or_null(Type::string, {}, "Set: a Monitor of the same name runs the Test at this interval."), false},
                 {"recording", any_value()}});
  // Set for the request alone; the result schemas below leave it as `object_of` gives it.
  request.closed = true;
  out.emplace_back("ChromeImportRequest", std::move(request));
  out.emplace_back("Selector", selector_schema());
  // Appended directly because this route does not use the summary group that otherwise brings it.
  // Both places call the same function, so the definitions under this name agree.
  out.emplace_back("Labels", mgmt::spec::describe_labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
  // `path` and `content` are those of the Test file, while the Monitor file is a nested
  // ChromeImportFile, or null when no interval asks for one. `integer_schema` receives a pointer
  // to the C++ member, so the schema of `dropped_passwords` follows that member's type.
  out.emplace_back(
      "ChromeImportResult",
      object_of({{"path", typed(Type::string)},
                 {"content", typed(Type::string)},
                 {"monitor", OneOfSchema{{schema_ref("ChromeImportFile"), typed(Type::null)}, std::nullopt}},
                 {"warnings", ArraySchema{schema_ref("Diagnostic"), std::nullopt}},
                 {"dropped_passwords", integer_schema(&ChromeImportResult::dropped_passwords)},
                 {"typed_values", ArraySchema{schema_ref("TypedValue"), "Non-password values that became literals in the script."}}}));
  out.emplace_back("ChromeImportFile",
                   object_of({{"path", typed(Type::string)},
                              {"content", with_text(typed(Type::string), "Canonical TOML.")}},
                             "A spec file of the import."));
  // Tells where a typed value went and how long it is, without repeating the value.
  out.emplace_back("TypedValue",
                   object_of({{"line", integer_schema(&TypedValue::line)},
                              {"selector", typed(Type::string)},
                              {"length", integer_schema(&TypedValue::length)}},
                             "A non-password typed value that became a literal in the script."));
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::tests
