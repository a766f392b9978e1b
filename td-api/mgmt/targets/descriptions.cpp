/*
 * Builds, in code, the API description of the target-set, monitor and environment routes. For each
 * route one function returns an Operation with its parameters and responses, and a second one
 * appends the component schemas that the operation refers to. The two meet only through schema
 * names given as strings, so a renamed or added schema must be changed on both sides. Small
 * helpers add schemas that several routes share; they append without looking for a name already in
 * the list, so a collecting function calls each of them once. Nothing here reads a request or the
 * store.
 */
#include "td-api/mgmt/targets/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/connections/descriptions.hpp"
#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/mgmt/tests/descriptions.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/queries.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-api/openapi/runner_schemas.hpp"

namespace td::api::mgmt::targets {

using namespace openapi;

namespace {

// The text `name` has to equal the placeholder in the route's path, since OpenAPI ties a path
// parameter to its template by name.
Parameter name_parameter() {
  return path_parameter("name", typed(Type::string));
}

// Uses the same int32 format as the `version` field of TargetSetVersion and TargetDiff, so a
// number read from an answer fits back into the path.
Parameter version_parameter() {
  return path_parameter("version", typed(Type::integer, "int32"));
}

// Appends to the list, so the order of calls decides the order in the description: the routes put
// their own filters in first and the paging parameters follow.
void page_parameters(std::vector<Parameter>& out) { add_page_query_parameters(out); }


// Yields a string schema limited to the given texts, in the order given. Without a description the
// field stays empty, which suits enums whose values are explained where they are referred to.
ObjectSchema enum_of(std::initializer_list<std::string_view> texts,
                     std::optional<std::string> description = std::nullopt) {
  ObjectSchema s = typed(Type::string);
  for (auto t : texts) s.enumeration.emplace_back(t);
  s.description = std::move(description);
  return s;
}

// Declares no property names and only types the values, because the keys of a target's `attrs` are
// data and not known here.
ObjectSchema string_map() {
  ObjectSchema s;
  s.additional_properties = Schema(typed(Type::string));
  return s;
}

// Takes the operation by value and hands it back, so a route can wrap its whole initializer in
// this call. The 404 is a reference to the shared response component, which keeps its body in one
// place.
Operation with_not_found(Operation op) {
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// ------------------------------------------------------------ target sets

void add_target_set_version_schema(NamedSchemas& out) {
  // TargetSet, TargetSetVersionDetail and Items_TargetSetVersion all refer to this schema, so a
  // field added here shows up in the answers of the set, the version and the version list.
  out.emplace_back(
      "TargetSetVersion",
      object_of({{"version", typed(Type::integer, "int32")},
                 {"count", typed(Type::integer, "int32")},
                 {"digest", with_text(typed(Type::string), "SHA-256 of the targets, hex.")},
                 {"run_id", or_null(Type::string, "uuid", "The connection run that wrote it."), false},
                 {"created_at", typed(Type::string, "date-time")}}));
}

// One shape serves the targets of a set, those of a kept version and both sides of a diff.
// TargetSet itself does not refer to it, so routes that return targets must call this as well.
void add_target_schema(NamedSchemas& out) {
  out.emplace_back("Target",
                   object_of({{"key", typed(Type::string)},
                              {"address", with_text(typed(Type::string), "An IP address or a DNS name.")},
                              {"name", typed(Type::string)},
                              {"attrs", string_map()}},
                             "One target of a set."));
}

// Appends TargetSet together with what its fields refer to: TargetSource, TargetSetVersion and the
// connection run schemas. A caller needs no further call for those, and must not add
// TargetSetVersion a second time.
void add_target_set_schemas(NamedSchemas& out) {
  // Derived from the spec struct's own member, so the described integer follows the field that a
  // Targets object is read into instead of a copy kept here.
  ObjectSchema max = integer_schema(&td::spec::Targets::max);
  Reference source = schema_ref("TargetSource");
  // Nullable fields carry a trailing `false`, here and in the other schemas below; keep the two
  // together when adding one. `source` is wrapped in a oneOf with a single branch, which gives the
  // reference a place for its description.
  out.emplace_back(
      "TargetSet",
      object_of({{"name", typed(Type::string)},
                 {"owner", typed(Type::string)},
                 {"path", typed(Type::string)},
                 {"source", OneOfSchema{{source}, "Where the targets come from."}},
                 {"connection", or_null(Type::string, {}, "The connection of a query or of pushes."), false},
                 {"usable_by", ArraySchema{typed(Type::string),
                                           "Teams whose layers may read the set; empty is the owner only."}},
                 {"max", max},
                 {"version", ref_or_null("TargetSetVersion", "The current version; absent before the first run."), false},
                 {"uses", ArraySchema{typed(Type::string), "The uses that read the set, as `<layer>/<use>`."}},
                 {"last_run", ref_or_null("ConnectionRun"), false},
                 {"held_run", ref_or_null("ConnectionRun", "The run waiting for a decision, if any."), false}}));
  out.emplace_back("TargetSource", enum_of({"query", "push", "hosts"}));
  add_target_set_version_schema(out);
  // Needed by `last_run` and `held_run`, which both refer to ConnectionRun.
  connections::add_connection_run_schemas(out);
}

// ------------------------------------------------------------ monitors

void add_selector_schemas(NamedSchemas& out) {
  // Labels is referred to by MonitorRunnerState and EnvironmentRunner too. Neither of their
  // collecting functions adds it directly; they rely on this helper, so dropping Labels here would
  // leave those references without a target.
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", mgmt::spec::describe_labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
}

// ------------------------------------------------------------ environments

void add_environment_summary_schemas(NamedSchemas& out) {
  // Has to list the same keys that `environment_summary_json` writes in environments.cpp.
  // `description` and `selector` are nullable because that function writes null for a missing one
  // and keeps the key.
  out.emplace_back(
      "EnvironmentSummary",
      object_of({{"name", typed(Type::string)},
                 {"owner", typed(Type::string)},
                 {"description", or_null(Type::string), false},
                 {"path", typed(Type::string)},
                 {"revision", with_text(typed(Type::integer, "int64"), "The latest revision it is read from.")},
                 {"selector", ref_or_null("Selector", "Runs with it go to runners this matches too; null: any."), false},
                 {"value_names", ArraySchema{typed(Type::string), "The names its `values` give a value: parameters and secrets."}},
                 {"suites", ArraySchema{typed(Type::string), "The Suites whose runs take it by default."}},
                 {"monitors", ArraySchema{typed(Type::string), "The Monitors whose runs take it."}}}));
  // Belongs to the summary because of its `selector` field, so the environment routes get Selector
  // and Labels through this function alone.
  add_selector_schemas(out);
}

}  // namespace

// Stands outside the unnamed namespace because the header offers it to other code. It does not add
// the problem schemas; the two collecting functions that use it here do so themselves.
void add_monitor_summary_schemas(NamedSchemas& out) {
  out.emplace_back(
      "MonitorSummary",
      object_of({{"name", typed(Type::string)},
                 {"owner", typed(Type::string)},
                 {"description", or_null(Type::string), false},
                 {"test", with_text(typed(Type::string), "The Test it runs.")},
                 {"environment", or_null(Type::string, {}, "The Environment its runs take their values from (docs/tests.md §8)."), false},
                 {"interval", typed(Type::string)},
                 {"timeout", or_null(Type::string, {}, "The timeout of its runs: the Monitor's, else the Test's."), false},
                 {"target", ref_or_null("TestTarget", "What the Test drives; null when the Test is missing."), false},
                 {"app", or_null(Type::string, {}, "The app of a desktop test."), false},
                 {"path", typed(Type::string)},
                 {"revision", with_text(typed(Type::integer, "int64"), "The release revision the monitor is read from.")},
                 {"runners", described_ref("RunnerCounts", "Matching runners by latest result; `stale` have no result within three intervals.")},
                 {"last_run_at", or_null(Type::string, "date-time"), false}}));
  out.emplace_back("TestTarget", enum_of({"browser", "desktop"}, "What a test drives."));
  out.emplace_back("RunnerCounts",
                   object_of({{"total", unsigned_64()},
                              {"passed", unsigned_64()},
                              {"failed", unsigned_64()},
                              {"error", unsigned_64()},
                              {"stale", unsigned_64()}},
                             "Runners by the result of their last run; stale ones apart."));
}

// Has no parameters at all: the list comes whole, which is why the answer is an Items_ wrapper and
// not a page with a cursor.
Operation describe_list_target_sets_operation() {
  return {.id = "listTargetSets",
          .responses = {{"200", response_with("The Targets objects at the latest revision, with their "
                                              "current version and the uses that read them.",
                                              "application/json", schema_ref("Items_TargetSet"))}}};
}

// `offset` and `limit` take their type from the members of TargetSetQuery, but the defaults and
// the maximum in the texts are written by hand and must be kept in step with them. As described,
// `offset` 500 with `limit` 500 asks for the 501st to the 1000th matching target.
Operation describe_get_target_set_operation() {
  return with_not_found(
      {.id = "getTargetSet",
       .parameters = {name_parameter(),
                      query_parameter("q", typed(Type::string),
                            "Targets whose key, address, name or an attribute value contains "
                            "this, case-insensitive."),
                      query_parameter("offset", integer_schema(&TargetSetQuery::offset), "Default 0."),
                      query_parameter("limit", integer_schema(&TargetSetQuery::limit), "Default 500, at most 5000.")},
       .responses = {{"200", response_with("The set with its current targets; runs need connection.run.",
                                           "application/json", schema_ref("TargetSetDetail"))}}});
}

Operation describe_list_target_set_versions_operation() {
  return with_not_found({.id = "listTargetSetVersions",
                         .parameters = {name_parameter()},
                         .responses = {{"200", response_with("The kept versions, newest first.",
                                                             "application/json",
                                                             schema_ref("Items_TargetSetVersion"))}}});
}

// Name and version both sit in the path, and the one shared 404 is the only failure described for
// the pair.
Operation describe_get_target_set_version_operation() {
  return with_not_found({.id = "getTargetSetVersion",
                         .parameters = {name_parameter(), version_parameter()},
                         .responses = {{"200", response_with("A kept version with its targets.",
                                                             "application/json",
                                                             schema_ref("TargetSetVersionDetail"))}}});
}

// The direction matters: `against` is the old side and `version` the new one. For version 7
// against 4, a key found only in 7 is added, a key found only in 4 is removed, and a key in both
// with other contents is changed.
Operation describe_diff_target_set_versions_operation() {
  return with_not_found(
      {.id = "diffTargetSetVersions",
       .parameters = {name_parameter(), version_parameter(),
                      query_parameter("against", typed(Type::integer, "int32"),
                            "The earlier version; default the one before `version`.")},
       .responses = {{"200", response_with("Targets added, removed and changed from `against` to "
                                           "`version`, by key.",
                                           "application/json", schema_ref("TargetDiff"))}}});
}

Operation describe_list_target_set_runs_operation() {
  return {.id = "listTargetSetRuns",
          .parameters = {name_parameter()},
          .responses = {{"200", response_with("The set's connection runs, newest first; kept 90 "
                                              "days, held runs until decided.",
                                              "application/json", schema_ref("Items_ConnectionRun"))}}};
}

// Supplies Items_TargetSet, the name used by `describe_list_target_sets_operation`, after the
// schemas that its items are made of.
void collect_list_target_sets_schemas(NamedSchemas& out) {
  add_target_set_schemas(out);
  out.emplace_back("Items_TargetSet", items_of("TargetSet", "An unpaginated list (bounded by configuration)."));
  add_problem_schemas(out);
}

// The detail is an allOf of TargetSet and two more fields, so each change to TargetSet reaches the
// list and the detail alike. `total` counts the matches before paging: with 1200 matches, `offset`
// 1000 and `limit` 500 the answer holds 200 targets and a `total` of 1200.
void collect_get_target_set_schemas(NamedSchemas& out) {
  out.emplace_back(
      "TargetSetDetail",
      AllOfSchema{{schema_ref("TargetSet"),
                   object_of({{"targets", ArraySchema{schema_ref("Target"),
                                                      "The current version's targets matching `q`, in key order, from `offset`."}},
                              {"total", unsigned_64("Targets matching `q`.")}})},
                  std::nullopt});
  add_target_set_schemas(out);
  // Not covered by the call before it, since TargetSet describes a set without its targets.
  add_target_schema(out);
  add_problem_schemas(out);
}

// Adds no connection run schemas, because a version names its run only by uuid in `run_id`.
void collect_list_target_set_versions_schemas(NamedSchemas& out) {
  add_target_set_version_schema(out);
  out.emplace_back("Items_TargetSetVersion",
                   items_of("TargetSetVersion", "An unpaginated list (bounded by configuration)."));
  add_problem_schemas(out);
}

// Extends TargetSetVersion with the targets through allOf. There is no `total` as in
// TargetSetDetail: the route takes neither a filter nor an offset, so the array's own length says
// it.
void collect_get_target_set_version_schemas(NamedSchemas& out) {
  out.emplace_back("TargetSetVersionDetail",
                   AllOfSchema{{schema_ref("TargetSetVersion"),
                                object_of({{"targets", ArraySchema{schema_ref("Target"), std::nullopt}}})},
                               std::nullopt});
  add_target_set_version_schema(out);
  add_target_schema(out);
  add_problem_schemas(out);
}

// Added and removed targets are given once, while a changed one needs both states and so gets its
// own schema, TargetChangeDetail. Targets are matched by key, which makes `before` and `after` two
// states of the same key.
void collect_diff_target_set_versions_schemas(NamedSchemas& out) {
  out.emplace_back("TargetDiff",
                   object_of({{"version", typed(Type::integer, "int32")},
                              {"against", typed(Type::integer, "int32")},
                              {"added", ArraySchema{schema_ref("Target"), std::nullopt}},
                              {"removed", ArraySchema{schema_ref("Target"), std::nullopt}},
                              {"changed", ArraySchema{schema_ref("TargetChangeDetail"), std::nullopt}}}));
  add_target_schema(out);
  out.emplace_back("TargetChangeDetail",
                   object_of({{"before", schema_ref("Target")}, {"after", schema_ref("Target")}}));
  add_problem_schemas(out);
}

// The list wrapper comes from the `published` namespace and not from `items_of`, so its shape is
// changed there. The operation refers to it by the name given here.
void collect_list_target_set_runs_schemas(NamedSchemas& out) {
  connections::add_connection_run_schemas(out);
  out.emplace_back("Items_ConnectionRun", published::describe_connection_run_items_schema());
  add_problem_schemas(out);
}

// ------------------------------------------------------------ monitors

Operation describe_list_monitors_operation() {
  // `status` refers to a component schema from a parameter and not from a body. MonitorStatus must
  // therefore be collected for this route although no answer field uses it.
  std::vector<Parameter> params = {
      query_parameter("q", typed(Type::string)), query_parameter("owner", typed(Type::string)),
      query_parameter("test", typed(Type::string), "Monitors of this test."),
      query_parameter("status", schema_ref("MonitorStatus"), "Monitors with at least one runner in this state.")};
  page_parameters(params);
  return {.id = "listMonitors",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Monitors at the release revision of Taldrin Agent, "
                                              "with runner summaries.",
                                              "application/json", schema_ref("MonitorPage"))}}};
}

Operation describe_get_monitor_operation() {
  return with_not_found({.id = "getMonitor",
                         .parameters = {name_parameter()},
                         .responses = {{"200", response_with("Monitor with its latest result per runner.",
                                                             "application/json",
                                                             schema_ref("MonitorDetail"))}}});
}

// `manual` has three settings, since runs of suite run cases are neither manual nor scheduled.
// With 3 manual, 5 scheduled and 2 suite runs, true selects 3, false selects 5, and leaving it out
// keeps all 10.
Operation describe_list_monitor_runs_operation() {
  std::vector<Parameter> params = {
      name_parameter(), query_parameter("runner", typed(Type::string)), query_parameter("result", schema_ref("TestResult")),
      query_parameter("manual", typed(Type::boolean),
            "Only the runs started with Run now (true) or only scheduled ones\n(false); the runs "
            "of suite run cases are neither.")};
  page_parameters(params);
  return {.id = "listMonitorRuns",
          .summary = "Kept runs of the monitor, newest first (docs/tests.md §7).",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Runs without evidence content.", "application/json",
                                              schema_ref("TestRunPage"))}}};
}

// Built in a named variable because the body and two responses are adjusted after the initializer.
// The call is described as waiting for results, so a client's own time limit has to allow for it:
// a monitor with a `timeout` of 30 s can take up to 90 s to answer.
Operation describe_run_monitor_operation() {
  Operation op{
      .id = "runMonitor",
      .summary = "Run the monitor now on its runners, or one (docs/tests.md §8).",
      .description = "Needs `host.explore` on each runner; runners the caller may not use\n"
                     "are left out (403 when none remain). Waits for every runner's result,\n"
                     "at most the monitor's `timeout` plus 60 s. The runs are kept with the\n"
                     "caller as `triggered_by` and do not change the monitor's state or\n"
                     "metrics.",
      .parameters = {name_parameter()},
      .request_body = json_body("RunNowBody"),
      .responses = {{"200", response_with("The result per runner.", "application/json",
                                          schema_ref("Items_ManualRunResult"))},
                    {"409", problem_response("`monitor.no_runner`: the monitor has no runner, or "
                                             "none of that name.")}}};
  // Lets a caller send no body at all, which means the same as a body without `runner`: run on all
  // runners of the monitor. The dereference relies on `request_body` being set in the initializer
  // above.
  op.request_body->required = false;
  // 403 and 404 point to shared response components, while the 409 above is written inline because
  // its text and its `monitor.no_runner` code belong to this route.
  op.responses.emplace("403", response_ref(forbidden_response().first));
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

void collect_list_monitors_schemas(NamedSchemas& out) {
  out.emplace_back("MonitorPage", page_of("MonitorSummary"));
  add_monitor_summary_schemas(out);
  // Wider than TestResult: `stale` and `unplaced` are states a monitor can be in, not ways a run
  // can end. It serves the `status` filter of the list route.
  out.emplace_back("MonitorStatus", enum_of({"passed", "failed", "error", "stale", "unplaced"}));
  add_problem_schemas(out);
}

// Adds the per-runner states and the placement details to MonitorSummary through allOf. `params`
// is an object schema without any constraint, because its keys are the parameters a test declares.
void collect_get_monitor_schemas(NamedSchemas& out) {
  out.emplace_back(
      "MonitorDetail",
      AllOfSchema{
          {schema_ref("MonitorSummary"),
           object_of({{"selector", schema_ref("Selector")},
                      {"runner_states", ArraySchema{schema_ref("MonitorRunnerState"), std::nullopt}},
                      {"params", with_text(ObjectSchema{}, "The monitor's `params`: plain values over the Environment's.")},
                      {"environment_selector", ref_or_null("Selector", "The Environment's selector, which its runners match too."), false},
                      {"unplaced_reason", or_null(Type::string, {}, "Set when no runner matches the selector (and the Environment's)."), false}})},
          std::nullopt});
  add_monitor_summary_schemas(out);
  // Unlike EnvironmentSummary, MonitorSummary has no selector, so this must be added separately
  // here. It also brings the Labels that MonitorRunnerState refers to.
  add_selector_schemas(out);
  // `stale` is a flag beside `result` and not one of its values, so the last result can still be
  // shown for a runner that has gone quiet. `load` is the larger part of `engine_load`: 0.4 for
  // browser and 0.7 for desktop give 0.7.
  out.emplace_back(
      "MonitorRunnerState",
      object_of({{"load", or_null(Type::number, "double", "Worst-case load of the runner's busier engine: the larger of\n`engine_load`'s two."), false},
                 {"engine_load", ref_or_null("MonitorRunnerLoad", "Worst-case load per engine (docs/tests.md §4)."), false},
                 {"agent_id", typed(Type::string, "uuid")},
                 {"host", typed(Type::string)},
                 {"labels", schema_ref("Labels")},
                 {"result", ref_or_null("TestResult"), false},
                 {"message", or_null(Type::string), false},
                 {"started_at", or_null(Type::string, "date-time"), false},
                 {"duration_ms", or_null(Type::integer, "int32"), false},
                 {"failing_since", or_null(Type::string, "date-time"), false},
                 {"last_failed_run_id", or_null(Type::string, "uuid"), false},
                 {"stale", typed(Type::boolean)},
                 {"runs", schema_ref("RunCounts")}}));
  // The two engines are rated apart because their capacity differs. Browser work of 3 on a
  // `concurrency` of 4 gives 0.75 and fits; desktop work of 1.2 on the one desktop gives 1.2, so
  // some of its runs are skipped.
  out.emplace_back("MonitorRunnerLoad",
                   object_of({{"browser", typed(Type::number, "double")},
                              {"desktop", typed(Type::number, "double")}},
                             "Worst-case load of a runner per engine: its browser monitors' ÷ its\n"
                             "`concurrency`, its desktop monitors' ÷ its one desktop; above 1 runs are\n"
                             "skipped."));
  out.emplace_back("TestResult", enum_of({"passed", "failed", "error"}, "How a run ended."));
  // Counts the runs on one runner, including skipped ones. RunnerCounts has a similar name but
  // counts runners by their last result.
  out.emplace_back("RunCounts", object_of({{"passed", typed(Type::integer, "int64")},
                                           {"failed", typed(Type::integer, "int64")},
                                           {"error", typed(Type::integer, "int64")},
                                           {"skipped", typed(Type::integer, "int64")}}));
  add_problem_schemas(out);
}

// Hands over to the test run list, which shares this route's answer. TestRunPage and TestResult,
// which the operation refers to, have to come from that call, so a change there changes this
// route's description too.
void collect_list_monitor_runs_schemas(NamedSchemas& out) { tests::collect_list_test_runs_schemas(out); }

// Covers both directions of the route: RunNowBody for the request, then the result list and the
// schemas it refers to.
void register_run_monitor_schemas(NamedSchemas& out) {
  ObjectSchema body = object_of(
      {{"runner", or_null(Type::string, {}, "Host name or agent instance id; default all runners of the monitor."), false}});
  // Set before the move below, after which `body` no longer holds the schema. RunNowBody is the
  // one request body among these routes and the one schema marked closed.
  body.closed = true;
  out.emplace_back("RunNowBody", std::move(body));
  // `run_id` and `duration_ms` are nullable because a runner that did not answer still gets an
  // entry, with `unreachable` as its result and without a finished run to point to.
  out.emplace_back(
      "ManualRunResult",
      object_of({{"runner", schema_ref("RunnerRef")},
                 {"result", described_ref("ManualResult", "`unreachable`: the runner did not answer (see `message`).")},
                 {"message", or_null(Type::string), false},
                 {"run_id", or_null(Type::string, "uuid", "The kept run, once its result arrived."), false},
                 {"duration_ms", or_null(Type::integer, "int64"), false}}));
  out.emplace_back("RunnerRef", runner_ref_schema());
  // The three values of TestResult plus `unreachable`, kept as an enum of its own so that kept
  // runs are never described with a result that only a manual call can have.
  out.emplace_back("ManualResult", enum_of({"passed", "failed", "error", "unreachable"}));
  out.emplace_back("Items_ManualRunResult",
                   items_of("ManualRunResult", "An unpaginated list (bounded by configuration)."));
  add_problem_schemas(out);
}

// ------------------------------------------------------------ environments

Operation describe_list_environments_operation() {
  // `q` and `owner` correspond to the fields that `list_environments` reads from
  // EnvironmentListQuery. Both filters apply together, and the paging parameters follow them.
  std::vector<Parameter> params = {query_parameter("q", typed(Type::string), "In the name or description."),
                                   query_parameter("owner", typed(Type::string))};
  page_parameters(params);
  return {.id = "listEnvironments",
          .summary = "Environments of the latest revision with the Suites and Monitors that name "
                     "them (docs/tests.md §8).",
          .parameters = std::move(params),
          .responses = {{"200", response_with("Environments by name.", "application/json",
                                              schema_ref("EnvironmentPage"))}}};
}

Operation describe_get_environment_operation() {
  return with_not_found(
      {.id = "getEnvironment",
       .summary = "An Environment with its values (secrets as references), the online runners it "
                  "matches and the Suites, Monitors and Tests that use it.",
       .parameters = {name_parameter()},
       .responses = {{"200", response_with("The Environment.", "application/json",
                                           schema_ref("EnvironmentDetail"))}}});
}

// The page's items need Selector and Labels as well; they arrive with the summary helper, so no
// separate call is made for them.
void collect_list_environments_schemas(NamedSchemas& out) {
  out.emplace_back("EnvironmentPage", page_of("EnvironmentSummary"));
  add_environment_summary_schemas(out);
  add_problem_schemas(out);
}

// Its three extra fields are the keys that `get_environment` adds to the summary object: `values`,
// `runners` and `tests`. `values` is left unconstrained since an entry may be a plain value or a
// secret reference.
void collect_get_environment_schemas(NamedSchemas& out) {
  out.emplace_back(
      "EnvironmentDetail",
      AllOfSchema{
          {schema_ref("EnvironmentSummary"),
           object_of({{"values", with_text(ObjectSchema{}, "By name: a plain value, or `{ secretRef }` naming the Secret of a\nsecret; never a secret's value.")},
                      {"runners", ArraySchema{schema_ref("EnvironmentRunner"), "The online Taldrin Agent runners its selector matches (all of\nthem without one)."}},
                      {"tests", ArraySchema{typed(Type::string), "The Tests that declare one of its value names, as a parameter or a\nsecret."}}})},
          std::nullopt});
  add_environment_summary_schemas(out);
  // `browser` is a plain described reference, not a nullable one: the handler leaves the key out
  // when a runner has no browser to show and never writes null. Labels is already in the list
  // through the summary helper above.
  ObjectSchema runner = object_of({{"agent_id", typed(Type::string, "uuid")},
                                   {"host", with_text(typed(Type::string), "Host name.")},
                                   {"labels", schema_ref("Labels")},
                                   {"browser", described_ref("TaldrinAgentBrowser", "Its browser as it last reported it (docs/tests.md §4)."), false}});
  out.emplace_back("EnvironmentRunner", std::move(runner));
  out.emplace_back("TaldrinAgentBrowser", build_runner_browser_schema());
  register_runner_browser_schemas(out);
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::targets
