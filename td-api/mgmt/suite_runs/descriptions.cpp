/*
 * Builds the OpenAPI description of the suite run endpoints: the describe functions return one
 * operation each, and the collect functions append the named schemas that operations refer to. The
 * two halves are joined by name alone, so a name given to schema_ref or ref_or_null needs an entry
 * with the same spelling among the collected schemas. The full run is built on top of the summary,
 * and collecting the run schemas therefore brings in the summary schemas as well. Nothing here
 * reads a run or serves a request; texts and limits in the descriptions have to be kept in step
 * with the code that does.
 */
#include "td-api/mgmt/suite_runs/descriptions.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::mgmt::suite_runs {

using namespace openapi;

namespace {

// The path parameter shared by the operations on a single run: get, cancel, JUnit and report.
// OpenAPI requires a path parameter to be marked as required and its name to equal the placeholder
// in the path template.
Parameter run_id() {
  Parameter p;
  p.name = "id";
  p.location = ParameterLocation::path;
  p.required = true;
  p.schema = typed(Type::string, "uuid");
  return p;
}

// Lists the texts in the order given, which is the order readers of the document see. Without a
// description the schema's description stays unset.
ObjectSchema enum_of(std::initializer_list<std::string_view> texts,
                     std::optional<std::string> description = std::nullopt) {
  ObjectSchema s = typed(Type::string);
  for (auto t : texts) s.enumeration.emplace_back(t);
  s.description = std::move(description);
  return s;
}


// A short name for with_text that keeps the property tables below to one line per property.
ObjectSchema text(ObjectSchema schema, std::string description) {
  return with_text(std::move(schema), std::move(description));
}

// A count of the start request, documented by its member's type, or null.
template <class M>
Schema count_or_null(M api::StartBody::*member, std::string description) {
  // M is deduced from the pointer to member, so a caller passes just &api::StartBody::retries.
  // Renaming or removing the member then stops the build here instead of leaving the document
  // behind.
  return nullable(integer_schema(member, std::move(description)));
}

ObjectSchema free_object(std::optional<std::string> description = std::nullopt) {
  ObjectSchema s;
  // The type list is emptied on purpose: a JSON Schema without a type accepts any value, so a
  // member may be a string, a number, a boolean or a nested object such as a secretRef.
  s.additional_properties = Schema(ObjectSchema{.types = {}});
  s.description = std::move(description);
  return s;
}

// An object of any members, or null: the type list object and null.
Schema free_object_or_null(std::string description) {
  return nullable(free_object(std::move(description)));
}

// Appends the summary together with the schemas it refers to, because the run list collects these
// without the rest of a run. A new property that refers to a named schema needs that schema
// appended here too, or the list's document would hold a reference without a target.
void add_summary_schemas(NamedSchemas& out) {
  // An entry that may be null also carries a trailing false, and the others leave it out. Change
  // both together when a property becomes nullable or stops being so.
  out.emplace_back(
      "SuiteRunSummary",
      object_of({
          {"id", typed(Type::string, "uuid")},
          {"suite", or_null(Type::string, {}, "The Suite it runs; null when the request named its tests."), false},
          {"ref", or_null(Type::string, {}, "The requester's label, such as a commit."), false},
          {"source", schema_ref("SuiteRunSource")},
          {"requested_by", ref_or_null("ActorRef", "Who requested the run; null for scheduled runs."), false},
          {"trigger", described_ref("SuiteRunTrigger", "How the run started: `manual` or `schedule`.")},
          {"state", schema_ref("SuiteRunState")},
          {"result", ref_or_null("SuiteResult", "Set once every case is finished."), false},
          {"counts", schema_ref("SuiteRunCounts")},
          {"queue_timeout", text(typed(Type::string), "How long a case may wait for a runner.")},
          {"environment", or_null(Type::string, {}, "The Environment its cases resolved with."), false},
          {"params", free_object("The request's parameter values.")},
          // The Suite's unsigned counts, over their type's whole range.
          {"retries", integer_schema<std::uint32_t>("Further tries of a failed case.")},
          {"max_parallel", nullable(integer_schema<std::uint32_t>("Cases that run at once; null: no limit.")), false},
          {"fail_fast", text(typed(Type::boolean), "The first non-quarantined case that ends failed, error or unknown cancels the queued ones.")},
          {"evidence", ref_or_null("SuiteRunEvidence", "The evidence mode the run raises its tests to."), false},
          {"created_at", typed(Type::string, "date-time")},
          {"started_at", or_null(Type::string, "date-time", "The first claim of a case."), false},
          {"finished_at", or_null(Type::string, "date-time"), false},
      }));
  // The revision is given for each kind of source, since an overlay also rests on one. For a
  // change set based on revision 41, kind is `change_set`, revision is 41, change_set holds its id
  // and files lists the paths it lays over that revision.
  out.emplace_back(
      "SuiteRunSource",
      object_of({{"kind", schema_ref("SuiteRunSourceKind")},
                 {"revision", text(typed(Type::integer, "int64"), "The revision: the requested one, the head, or the change set's base.")},
                 {"change_set", or_null(Type::string, "uuid", "The change set of a `change_set` source."), false},
                 {"files", ArraySchema{typed(Type::string), "The paths of an overlay's files (change set or files)."}}},
                "Where the Tests of a suite run come from."));
  // These values are also the property names that tell the alternatives of the request's source
  // apart: `revision`, `change_set` and `files`.
  out.emplace_back("SuiteRunSourceKind", enum_of({"revision", "change_set", "files"}, "Where the Tests come from"));
  // Supplies the target of the `ActorRef` reference in requested_by.
  add_actor_ref_schemas(out);
  out.emplace_back("SuiteRunTrigger", enum_of({"manual", "schedule"}, "How the suite run started"));
  out.emplace_back("SuiteRunState", enum_of({"queued", "running", "cancelling", "finished"}));
  // One enum serves both the result of a run and that of a case, so `unknown` has to stay in the
  // list for cases although a run does not end with it.
  out.emplace_back("SuiteResult",
                   enum_of({"passed", "failed", "error", "cancelled", "unknown"},
                           "The result of a case or a suite run; a\nsuite run is never `unknown`."));
  // The five result counts exclude each other, while flaky and quarantined overlap them and must
  // not be added to a sum. With 5 cases, of which 3 passed (one on its second try), 1 quarantined
  // case failed and 1 still runs, the counts are cases 5, passed 3, failed 1, flaky 1 and
  // quarantined 1. Until a run is finished the results add up to less than cases.
  out.emplace_back(
      "SuiteRunCounts",
      object_of({{"cases", integer_schema(&store::SuiteRunCounts::cases, "The cases run (excluded tests are not cases; matrix variants are one case each).")},
                 {"passed", typed(Type::integer, "int32")},
                 {"failed", typed(Type::integer, "int32")},
                 {"error", typed(Type::integer, "int32")},
                 {"cancelled", typed(Type::integer, "int32")},
                 {"unknown", typed(Type::integer, "int32")},
                 {"flaky", text(typed(Type::integer, "int32"), "Passed on a later try after a failed one; counted in `passed` too.")},
                 {"quarantined", text(typed(Type::integer, "int32"), "Finished cases marked quarantined; counted in their result too.")}},
                "Finished cases by result, a test's last try only."));
  // Used by both the summary and the start request, so one entry covers what can be asked for and
  // what is reported back.
  out.emplace_back("SuiteRunEvidence",
                   enum_of({"trace", "always"},
                           "The evidence mode a suite run raises its tests to: `trace` or "
                           "`always`, except for tests whose `evidence` is `off`."));
}

// Appends everything an answer with a full run refers to, the summary schemas included. A caller
// that also called add_summary_schemas would append those names a second time.
void add_run_schemas(NamedSchemas& out) {
  // The run is an allOf of the summary and an object with the cases, so a property added to the
  // summary appears in the full run too. Each part of an allOf is checked alone against the whole
  // object: if the summary refused unknown properties, it would reject `cases` and no run would
  // match.
  out.emplace_back(
      "SuiteRun",
      AllOfSchema{{schema_ref("SuiteRunSummary"),
                   object_of({{"cases", ArraySchema{schema_ref("SuiteRunCase"), std::nullopt}},
                              {"excluded", ArraySchema{schema_ref("SuiteRunExcluded"), "Tests left out by their `environments`; they are not cases."}},
                              {"compared_with", ref_or_null("SuiteRunComparison", "For a run of a Suite with an earlier finished run; null otherwise."), false}})},
                  std::nullopt});
  add_summary_schemas(out);
  // Two counters must be kept apart: `try` counts executions of the test, `attempt` counts claims
  // within the current try. If the first try failed and the second has been claimed twice, try is
  // 2, attempt is 2 and tries holds one entry. With the highest `retries` of 2 there are at most 3
  // tries of 3 claims each. The id belongs to the last try, so it changes when a further try
  // begins.
  out.emplace_back(
      "SuiteRunCase",
      object_of({
          {"id", text(typed(Type::string, "uuid"), "The case of the last try.")},
          {"test", typed(Type::string)},
          {"phase", described_ref("SuiteCasePhase", "Hook phase: `setup`, `case` or `teardown`.")},
          {"variant", or_null(Type::string, {}, "Matrix variant label (e.g. `locale=de,tier=free`) or `[[spec.cases]]` row name; null for unexpanded cases."), false},
          {"quarantined", text(typed(Type::boolean), "Quarantined: still runs, but failures never fail the suite run or trigger fail-fast.")},
          {"state", schema_ref("SuiteCaseState")},
          {"result", ref_or_null("SuiteResult"), false},
          {"message", or_null(Type::string), false},
          {"runner", ref_or_null("RunnerRef", "The runner that claimed it last."), false},
          {"waiting", ref_or_null("SuiteRunCaseWaiting", "Queued, or claimed and not started: what it waits for, as of this read."), false},
          {"runner_note", or_null(Type::string, {}, "Claimed and not started: what its runner says it waits for there."), false},
          {"attempt", text(typed(Type::integer, "int32"), "Claims of this try so far (at most 3).")},
          {"try", text(typed(Type::integer, "int32"), "The execution of the test in the run, from 1 (at most 1 + `retries`).")},
          {"flaky", text(typed(Type::boolean), "Passed after a failed try.")},
          {"tries", ArraySchema{schema_ref("SuiteRunTry"), "The earlier tries, oldest first."}},
          {"params", free_object("The parameter values it runs with, frozen at the request; a secret\nas `{ \"secretRef\": \"<Secret>\" }`.")},
          {"duration_ms", or_null(Type::integer, "int32"), false},
          {"test_run", or_null(Type::string, "uuid", "The run of the Test (`/api/v1/test-runs/{id}`), once the runner posted it."), false},
          {"queued_at", typed(Type::string, "date-time")},
          {"started_at", or_null(Type::string, "date-time"), false},
          {"finished_at", or_null(Type::string, "date-time"), false},
      },
                "One Test (or matrix variant of one) of a suite run: its last try, with the earlier ones."));
  // Holds a name and a reason but no id, state or result, because no case is created for such a
  // test and it is not part of the counts.
  out.emplace_back("SuiteRunExcluded",
                   object_of({{"test", typed(Type::string)}, {"reason", typed(Type::string)}},
                             "A test left out of the run by its `environments`."));
  // The three lists do not cover every test. One that passed both times is in none of them, and
  // neither is one that failed then and was cancelled now, since `cancelled` counts neither as
  // failing nor as passed. A test that did not run last time and fails now is listed in
  // new_failures.
  out.emplace_back(
      "SuiteRunComparison",
      object_of({{"run", text(typed(Type::string, "uuid"), "The previous run.")},
                 {"new_failures", ArraySchema{typed(Type::string), "Failing now, not failing (or not run) then."}},
                 {"fixed", ArraySchema{typed(Type::string), "Failing then, passed now."}},
                 {"still_failing", ArraySchema{typed(Type::string), "Failing then and now."}}},
                "The run against the previous finished run of the same Suite and\nenvironment; a "
                "test is failing when its last try ended `failed`,\n`error` or `unknown`."));
  out.emplace_back("SuiteCasePhase", enum_of({"setup", "case", "teardown"}, "Hook phase of a suite run case (`setup`, `case` or `teardown`)."));
  // Separate from SuiteRunState because a case can also be `dispatched`, a state the run as a
  // whole does not have.
  out.emplace_back("SuiteCaseState", enum_of({"queued", "dispatched", "running", "cancelling", "finished"}));
  // The bodies of this schema and of SuiteRunTry come from shared builders, while the names are
  // chosen here and must equal those used in the properties of SuiteRunCase. The waiting schema
  // has nested schemas of its own, which the next call appends.
  out.emplace_back("SuiteRunCaseWaiting", suite_run_case_waiting_schema());
  add_suite_run_case_waiting_nested_schemas(out);
  out.emplace_back("SuiteRunTry", suite_run_try_schema());
}

}  // namespace

// The state and result filters are plain strings rather than references to their enums, because a
// value such as `queued,running` is a list and would match no single enum text. For environment,
// an empty value differs from leaving the parameter out: the first selects runs without an
// environment, the second does not filter.
Operation describe_list_suite_runs_operation() {
  Operation op{.id = "listSuiteRuns",
          .summary = "Suite runs, newest first.",
          .parameters = {query_parameter("suite", typed(Type::string), "Runs of this Suite."),
                         query_parameter("state", typed(Type::string), "States (`SuiteRunState`), comma-separated."),
                         query_parameter("result", typed(Type::string), "Results (`SuiteResult`), comma-separated."),
                         query_parameter("ref", typed(Type::string), "Runs with this `ref`."),
                         query_parameter("environment", typed(Type::string), "Runs with this environment; empty: runs without one.")},
          .responses = {{"200", response_with("Runs without their cases.", "application/json",
                                              schema_ref("SuiteRunPage"))}}};
  // Added after the filters, so the paging parameters stand last. They belong to the page schema
  // that the 200 answer refers to.
  add_page_query_parameters(op.parameters);
  return op;
}

// Two success codes tell a client whether its request created anything: 202 for a newly queued
// run, 200 when the idempotency key had already started the same one. Both answer with the full
// run, so a client can handle them alike and read the id from either.
Operation describe_start_suite_run_operation() {
  Operation op{
      .id = "startSuiteRun",
      .summary = "Run a Suite, or named Tests, once: a case per Test, each on one eligible runner",
      .description =
          "The Tests come from `source`: the head revision (the default) or a given one, which is "
          "reviewed code, or a change set or `files` overlaid on the head, which is unreviewed code "
          "whose affected objects are validated first (levels L0 to L2), which runs on exploration "
          "runners only and "
          "gets only Secrets whose reviewed head revision sets `allowInUnreviewed = true`. A case "
          "is eligible for a runner seen within 24 hours (online, offline or drained) whose host "
          "labels match the Suite's selector, else the Test's, that has the engine the Test needs, "
          "implements this server's test API and on which the caller has `host.explore` (a paired "
          "runner: only its user), and with an environment whose labels also match the "
          "Environment's selector. A desktop Test of unreviewed code needs an untrusted desktop (a "
          "runner with `explore_desktop`), one of reviewed code with a Secret that lacks "
          "`allowInUnreviewed = true` a trusted one. A Test whose `environments` leave out the "
          "run's environment is no case but listed in `excluded`. Each case's parameters and "
          "secrets are resolved and frozen from the request's `params`, the Suite's, the "
          "Environment's values and the Test's defaults; every case needs its values and an "
          "eligible runner (free, busy or offline). The cases wait for a runner to claim them, at "
          "most `queue_timeout`, in their order (with `max_parallel` 1 strictly), each with what it "
          "waits for in `waiting`; a failed case with tries left (`retries`) is followed by its "
          "next try. The start is audited as `suite.run`.",
      .request_body = json_body("StartSuiteRunRequest"),
      .responses = {
          {"200", response_with("The `idempotency_key` started this run before, with the same request.",
                                "application/json", schema_ref("SuiteRun"))},
          {"202", response_with("Queued.", "application/json", schema_ref("SuiteRun"))}}};
  // The first member of the returned pair is the name of a shared response, so the operation
  // refers to it instead of repeating its content.
  op.responses.emplace("403", response_ref(forbidden_response().first));
  op.responses.emplace("404", response_ref(not_found_response().first));
  // One status covers two situations that only the problem code separates. Without an eligible
  // runner the same request can succeed later, once a runner fits; a key conflict calls for
  // another key or the original request.
  op.responses.emplace(
      "409", problem_response("`suite_run.no_runner`: a Test has no eligible runner (a diagnostic "
                              "per Test says why); `suite_run.idempotency_conflict`: the key "
                              "started a run with another request."));
  // A Suite, test or environment that is named in the body but does not exist is reported here
  // with its own code, not as a 404. The list names each code because clients tell the causes
  // apart by it, so a code added to the start checks belongs in this text as well.
  op.responses.emplace(
      "422",
      problem_response(
          "The request does not validate: `suite_run.invalid`, `suite_run.unknown_suite`, "
          "`suite_run.unknown_test`, `suite_run.unknown_environment`, `suite_run.no_tests` (every "
          "test leaves the environment out), `suite_run.unknown_param` (no test declares it), "
          "`suite_run.param_not_settable` (a secret or a target parameter), "
          "`suite_run.param_type`, `suite_run.param_missing`, `suite_run.start_url`, "
          "`suite_run.browser` and `suite_run.desktop` (a resolved value of the browser or "
          "desktop target not valid or outside its allowHosts; a diagnostic per test), "
          "`suite_run.revision` (the tenant has no spec revision, or `source` names a revision "
          "that does not exist)."));
  // Changes the operation in place, so it has to come before the return.
  add_script_checks_busy_response(op);
  return op;
}

// A 200 does not mean that the run is finished: when the wait ends first, the run is returned as
// it stands, and a client has to look at its state and ask again. A wait of `60s` is accepted and
// `61s` is answered with 400.
Operation describe_get_suite_run_operation() {
  Operation op{.id = "getSuiteRun",
               .summary = "A suite run with its cases; with `wait`, once it is finished or the "
                          "wait is over.",
               .parameters = {run_id(),
                              query_parameter("wait", typed(Type::string),
                                    "Long poll: answer once the run is finished, at most this "
                                    "long\n(a duration up to `60s`).")},
               .responses = {{"200", response_with("The run and its cases.", "application/json",
                                                   schema_ref("SuiteRun"))}}};
  // The frame adds the query reader's cause and the problem content.
  op.responses.emplace(
      "400", Response{.description = "`invalid_query`: `wait` is no duration, or one longer than "
                                     "60 s (\"wait {} is not a duration up to 60s\", the "
                                     "placeholder being the `wait` sent)."});
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// Answers with 200 while claimed cases may still be stopping, so the returned run can be in state
// `cancelling` and a client that needs the end has to poll. Cancelling a finished run is no error,
// which makes it harmless to repeat the request.
Operation describe_cancel_suite_run_operation() {
  Operation op{
      .id = "cancelSuiteRun",
      .summary = "Cancel a suite run: queued cases at once, claimed ones by their runners.",
      .description =
          "The requester may cancel a run; anyone else needs `host.explore` on\nevery runner that "
          "holds one of its cases, and with none held on some\nrunner. Queued cases finish as "
          "`cancelled` at once; claimed ones are\n`cancelling` until their runner stops them or "
          "its lease expires. A\nfinished run is returned unchanged. Audited as `suite.cancel`.",
      .parameters = {run_id()},
      .responses = {{"200", response_with("The run after the cancellation.", "application/json",
                                          schema_ref("SuiteRun"))}}};
  op.responses.emplace("403", response_ref(forbidden_response().first));
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// The body is declared as a plain string, since the XML structure is told in the description and
// not in a schema. With one retry, a test that failed and then passed gives a `testcase` with a
// `flakyFailure` and no `failure`; one that failed twice gives a `failure` for the last try and a
// `rerunFailure` for the first.
Operation describe_get_suite_run_junit_operation() {
  Operation op{
      .id = "getSuiteRunJunit",
      .summary = "The suite run as JUnit XML: a `testcase` per test.",
      .description =
          "One `testsuite` (the Suite's name, else `tests`) with the properties\n`suite_run`, "
          "`source`, `revision`, `environment`, `ref` and `result`,\nand a `testcase` per test "
          "with the properties `attempt`, `try`, `runner`\nand `test_run` of its last try and "
          "that try's result: `failure` for\n`failed` (the message, the failing step and script "
          "line), `error` for\n`error` and `unknown` (and a case not finished yet), `skipped` "
          "for\n`cancelled`. Each earlier try that failed is a `flakyFailure` when the\nlast try "
          "passed, else a `rerunFailure`, with its failing step and line,\nas Maven Surefire "
          "writes them. Times in seconds.",
      .parameters = {run_id()},
      .responses = {{"200", response_with("JUnit XML.", "application/xml", typed(Type::string))}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// Like the JUnit export, this declares its body as a plain string under its own media type, so its
// success answer refers to no named schema.
Operation describe_get_suite_run_report_operation() {
  Operation op{
      .id = "getSuiteRunReport",
      .summary = "Self-contained HTML audit report for the suite run.",
      .description =
          "Returns a standalone, escaped HTML5 document with embedded CSS (zero\nexternal assets) "
          "summarising the suite run metadata, resolved parameters,\ncounts, comparison with the "
          "previous run, per-case verdicts, hook phases,\nsteps, errors, soft failures and "
          "retained evidence references.",
      .parameters = {run_id()},
      .responses = {{"200", response_with("Self-contained HTML audit report.", "text/html",
                                          typed(Type::string))}}};
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// The page refers to SuiteRunSummary by name, which add_summary_schemas supplies. The case schemas
// are left out because the list returns runs without their cases.
void collect_list_suite_runs_schemas(NamedSchemas& out) {
  out.emplace_back("SuiteRunPage", page_of("SuiteRunSummary"));
  add_summary_schemas(out);
  add_problem_schemas(out);
}

// The rule that exactly one of `suite` and `tests` is set spans two properties, so it stands in a
// description and not in the property table. Null or a missing value means that the Suite decides,
// which is not the same as zero: with a Suite that sets `retries` to 2, leaving it out gives 2
// further tries, while 0 gives none.
void collect_start_suite_run_schemas(NamedSchemas& out) {
  ObjectSchema request = object_of({
      {"suite", or_null(Type::string, {}, "A Suite; exactly one of `suite` and `tests`."), false},
      {"tests", ArraySchema{typed(Type::string), "Test names, `*` matching any run of characters.", true}, false},
      {"source", ref_or_null("SuiteRunSourceRequest"), false},
      {"runner", or_null(Type::string, {}, "Host name or agent instance id: only this runner runs the cases."), false},
      {"ref", or_null(Type::string, {}, "A label of the requester, such as a commit (at most 256 characters)."), false},
      {"idempotency_key", or_null(Type::string, {}, "The same key within 24 h returns the run it started (the same\nrequest) or 409 (another request)."), false},
      {"queue_timeout", or_null(Type::string, {}, "How long a case may wait for a runner, in a run with `max_parallel`\nonly while the run has room for it: default\n`10m`, at most `1h`."), false},
      {"environment", or_null(Type::string, {}, "The Environment the cases take their values and runners from:\ndefault the Suite's `environment`, else none."), false},
      {"params", free_object_or_null("Values of parameters by name, over the Suite's `params` and the\nenvironment's values: plain parameters that no test of the run\nreferences in its browser or desktop target, never a secret. A string\nis read as the type the tests declare."), false},
      {"retries", count_or_null(&api::StartBody::retries, "Further tries of a case that failed, 0 to 2: default the Suite's\n`retries`, else 0."), false},
      {"max_parallel", count_or_null(&api::StartBody::max_parallel, "At most this many cases of the run at once (at least 1): default the\nSuite's `maxParallel`, else no limit."), false},
      {"fail_fast", or_null(Type::boolean, {}, "The first case that ends `failed`, `error` or `unknown` without a\nfurther try ends the queued cases as `cancelled`: default the Suite's\n`failFast`, else false."), false},
      {"evidence", ref_or_null("SuiteRunEvidence", "`trace` or `always`: raises every test whose `evidence` is not `off`."), false},
  });
  // Closed so that a misspelt property is refused instead of being ignored, which would start a
  // run with a default the caller did not ask for.
  request.closed = true;
  out.emplace_back("StartSuiteRunRequest", std::move(request));
  // A oneOf holds when exactly one alternative matches. An empty object matches just the revision
  // source, whose property may be left out, and so means the head revision.
  out.emplace_back("SuiteRunSourceRequest",
                   OneOfSchema{{schema_ref("SuiteRunChangeSetSource"), schema_ref("SuiteRunFilesSource"),
                                schema_ref("SuiteRunRevisionSource")},
                               "Reviewed code (`revision`, the default) or unreviewed code (a change\nset "
                               "or files): unreviewed code runs on exploration runners only, its\ndesktop "
                               "tests on untrusted desktops only (`explore_desktop`), and gets\nonly "
                               "Secrets whose reviewed head revision sets `allowInUnreviewed = true`."});
  // Closing the alternatives is what keeps the oneOf above unambiguous. Since `revision` is
  // optional, an open revision source would also match an object with `change_set`, and two
  // matches make a oneOf fail.
  auto closed = [](ObjectSchema s) {
    s.closed = true;
    return s;
  };
  // The request accepts an id or a number here, whereas SuiteRunSource in the answer gives the
  // uuid.
  out.emplace_back("SuiteRunChangeSetSource",
                   closed(object_of({{"change_set", text(typed(Type::string), "Id or number (`CS-418`).")}},
                                    "A change set: its base revision with its files.")));
  out.emplace_back("SuiteRunFilesSource",
                   closed(object_of({{"files", ArraySchema{schema_ref("SuiteRunFile"), std::nullopt}}},
                                    "Spec files overlaid on the head revision; they may add or replace\nTests and Suites.")));
  // The content travels inside the request as text, so files can be tried without first creating a
  // change set.
  out.emplace_back("SuiteRunFile", closed(object_of({{"path", typed(Type::string)},
                                                     {"content", text(typed(Type::string), "The file (TOML).")}})));
  out.emplace_back("SuiteRunRevisionSource",
                   closed(object_of({{"revision", or_null(Type::integer, "int64", "Default the head revision."), false}},
                                    "The revision the Tests are read from: the head, or this one.")));
  // Both success answers are a full run, so the request needs the complete set of run schemas. It
  // also supplies SuiteRunEvidence, to which the request's `evidence` refers.
  add_run_schemas(out);
  add_problem_schemas(out);
}

// Fits the operations that answer with a SuiteRun and take no request body, such as get and
// cancel.
void collect_suite_run_schemas(NamedSchemas& out) {
  add_run_schemas(out);
  add_problem_schemas(out);
}

// Fits operations whose success body is plain text, such as the XML and HTML exports: their error
// answers still refer to the problem schemas.
void collect_no_schemas(NamedSchemas& out) { add_problem_schemas(out); }

}  // namespace td::api::mgmt::suite_runs
