/*
 * Builds the API description of the exploration endpoints. Each describe function returns an
 * operation that points to its bodies by schema name, and the collect function of the same route
 * appends the schemas behind those names to a list the caller passes in. The names are plain
 * strings on both sides, so a rename must change the reference and the matching emplace_back
 * together. The builders in the unnamed namespace are pure and reach the outside through the
 * collectors. Several collectors add the same name, such as `RunnerRef`, and those here do not
 * look whether `out` already holds it.
 */
#include "td-api/mgmt/explore/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/agent/taldrin_agent/describe.hpp"
#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/api/test_outcomes.hpp"

namespace td::api::mgmt::explore {

namespace {

using namespace openapi;

// Shared by the session list and the runner list, so that both describe their lack of paging in
// the same words.
constexpr const char* ITEMS_TEXT = "An unpaginated list (bounded by configuration).";

// Short form for a plain string. The overload below adds a description; neither takes a format, so
// uuid and date-time members go through `typed` directly.
ObjectSchema text() { return typed(Type::string); }
ObjectSchema text(std::string description) { return with_text(typed(Type::string), std::move(description)); }

// An array of strings. The description belongs to the array and not to its items; without an
// argument the array carries none, as for `permissions` and `hosts`.
ArraySchema texts(std::optional<std::string> description = std::nullopt) {
  return ArraySchema{typed(Type::string), std::move(description)};
}

// Works on its own copy and hands it back marked as refusing members it does not name. The records
// of a request are wrapped in it, so a misspelt member such as `start_ur` does not fit the schema
// instead of being passed over. The response objects are left open, which lets them gain members
// later.
ObjectSchema closed(ObjectSchema schema) {
  schema.closed = true;
  return schema;
}

// Shared by the two operations that act on one session, close and do. OpenAPI demands `required =
// true` for a path parameter, and its name must equal the placeholder in the route's path.
Parameter id_path() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string, "uuid")};
}

// Used where an answer needs its own text, mostly to list the error codes behind one status. The
// body refers to `Problem`, so the collector of an operation that uses this also has to call
// add_problem_schemas.
Response problem_answer(std::string description) {
  return response_with(std::move(description), "application/problem+json", schema_ref("Problem"));
}

// Takes only the name of the shared response, so the operation holds a reference and not a second
// copy of its content.
ResponseOrRef component(const NamedResponse& named) { return response_ref(named.first); }

// Width and height are required once a viewport is sent; the other two may be left out. The range
// of `deviceScaleFactor` stands in its text, while the schema itself says just number or null.
ObjectSchema viewport_schema() {
  return closed(object_of({{"width", unsigned_32()},
                           {"height", unsigned_32()},
                           {"deviceScaleFactor",
                            with_text(or_null(Type::number),
                                      "Device pixels per CSS pixel, 1 to 4; default 1."),
                            false},
                           {"mobile",
                            with_text(typed(Type::boolean),
                                      "A phone or tablet: mobile viewport rules and touch input."),
                            false}}));
}

// The outcome, the address, the title and the snapshot are required; the other members may be
// absent or null. The object is not closed, since it describes an answer and not a request.
ObjectSchema observation_schema() {
  ObjectSchema result = typed(Type::string);
  // The allowed texts come from the enum's own table, so a new TestResult value appears here
  // without an edit.
  for (auto value : core::EnumText<api::TestResult>::texts) result.enumeration.emplace_back(value);
  // Built from the member itself, so the integer schema follows the type declared for
  // Observation::line; nullable then admits null beside it.
  Schema line = nullable(integer_schema(&api::Observation::line));
  ObjectSchema screenshot = or_null(Type::string, std::nullopt, "PNG in base64.");
  // The encoding is a field of the schema and no argument of or_null, so it is set before the
  // schema is moved into the object below.
  screenshot.content_encoding = "base64";
  return object_of({{"result", std::move(result)},
                    {"message", or_null(Type::string), false},
                    {"line", std::move(line), false},
                    {"output", or_null(Type::string), false},
                    {"url", text()},
                    {"title", text()},
                    {"app", or_null(Type::string), false},
                    {"snapshot", text("The page or app as text.")},
                    {"screenshot", std::move(screenshot), false}},
                   "What the runner saw after the request, and how the fragment went.");
}

// `sessions` less `open_sessions` gives the free slots by which choose_explore_runner in
// exchange.cpp ranks runners: 4 and 3 leave 1. The 3 minutes in the text of `online` match the
// interval in the queries there, so the two have to change together.
ObjectSchema explore_runner_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"name", text("Host name.")},
       {"paired", with_text(typed(Type::boolean), "Paired by its user (a personal runner).")},
       {"online", with_text(typed(Type::boolean), "Checked in within 3 minutes.")},
       {"sessions", with_text(typed(Type::integer, "int64"), "Sessions it holds at most.")},
       {"open_sessions", typed(Type::integer, "int64")},
       {"desktop",
        with_text(typed(Type::boolean),
                  "It explores desktop apps (`explore_desktop = true`, or paired with\n"
                  "`--desktop`): its desktop is untrusted and runs no desktop tests with\n"
                  "secrets other than those with `allowInUnreviewed = true`.")},
       {"drained",
        with_text(typed(Type::boolean), "Drained by an operator: it opens no sessions or trial runs.")},
       {"last_seen_at", or_null(Type::string, "date-time"), false}});
}

// All three members are required: the code is shown once, so a client cannot ask again for a part
// it did not get.
ObjectSchema explore_pairing_schema() {
  return object_of({{"code", text("The single-use enrollment token.")},
                    {"expires_at", typed(Type::string, "date-time")},
                    {"command", text("The command that pairs a computer.")}});
}

// The rest of a Test's browser as an opening sends it, resolved; each of
// its records refuses members it does not name.
ObjectSchema session_browser_schema() {
  // `permissions` and `cookies` may be left out but take no null, unlike the other members, which
  // accept both. An empty array is the way to send none explicitly.
  return closed(object_of({{"locale", or_null(Type::string), false},
                           {"timezone", or_null(Type::string), false},
                           {"colorScheme", or_null(Type::string), false},
                           {"permissions", texts(), false},
                           {"geolocation", ref_or_null("Geolocation"), false},
                           {"cookies", ArraySchema{schema_ref("Cookie"), std::nullopt}, false},
                           {"httpAuth", ref_or_null("HttpAuth"), false}}));
}

// Only `accuracy` may be left out or null; a position always needs both coordinates to fit the
// schema.
ObjectSchema geolocation_schema() {
  return closed(object_of({{"latitude", typed(Type::number)},
                           {"longitude", typed(Type::number)},
                           {"accuracy", or_null(Type::number, std::nullopt, "Metres."), false}},
                          "The position the browser reports."));
}

// `secure` has to be stated while `httpOnly` may be left out. `sameSite` is required too, as a
// free string: the schema lists no allowed values for it.
ObjectSchema cookie_schema() {
  return closed(object_of({{"name", text()},
                           {"value", text()},
                           {"domain", or_null(Type::string), false},
                           {"path", text()},
                           {"secure", typed(Type::boolean)},
                           {"httpOnly", typed(Type::boolean), false},
                           {"sameSite", text()}},
                          "A cookie the browser starts with."));
}

// `hosts` is required beside the credentials, so a request that does not say where they may be
// sent does not fit the schema.
ObjectSchema http_auth_schema() {
  return closed(object_of({{"user", text()}, {"password", text()}, {"hosts", texts()}},
                          "HTTP authentication credentials and the hosts they are sent to."));
}

// Every member is optional here, so even an empty object fits the schema. The rule that exactly
// one of `start_url` and `app` is given stands in the text, because the list of properties cannot
// express a choice between two members.
ObjectSchema open_request_schema() {
  OneOfSchema browser = ref_or_null(
      "SessionBrowser",
      "With `start_url`: the rest of a Test's browser, resolved (`locale`,\n"
      "`timezone`, `colorScheme`, `permissions`, `geolocation`, `cookies`,\n"
      "`httpAuth`; docs/tests.md §2), as `test explore start --test` sends\n"
      "it. Only Secrets whose reviewed head revision sets\n"
      "`allowInUnreviewed = true` are delivered.");
  ObjectSchema secrets = with_text(
      typed(Type::object),
      "Secret names the session uses, by script alias (`alias -> Secret name`);\n"
      "only Secrets whose reviewed head revision sets `allowInUnreviewed = true`\n"
      "are delivered to the runner under the secret delivery rule.");
  // These two lines turn the object into a map with free keys: the first types the keys (the
  // aliases), the second the values (the Secret names). An example that fits is `{"login":
  // "shop-login"}`; a number or a nested object as value does not.
  secrets.property_names = Schema(typed(Type::string));
  secrets.additional_properties = Schema(typed(Type::string));
  return closed(object_of(
      {{"runner",
        or_null(Type::string, std::nullopt,
                "Host name or agent instance id of an exploration runner."),
        false},
       {"start_url",
        or_null(Type::string, std::nullopt,
                "The start page of a browser session; exactly one of `start_url` and `app`."),
        false},
       {"app",
        or_null(Type::string, std::nullopt,
                "The app of a desktop session, as a test's `desktop.app` names it."),
        false},
       {"args", texts("Launch arguments for a desktop session (`app`)."), false},
       {"allow_hosts", texts("As `browser.allowHosts`; the start URL's host is always allowed."),
        false},
       {"viewport", OneOfSchema{{schema_ref("Viewport"), typed(Type::null)}, std::nullopt}, false},
       {"browser", std::move(browser), false},
       {"secrets", std::move(secrets), false},
       {"screenshot", typed(Type::boolean), false}}));
}

// `script` is required even for a request that only observes, which sends an empty string instead
// of leaving the member out.
ObjectSchema do_request_schema() {
  return closed(object_of({{"script", text("Test API fragment; empty only observes.")},
                           {"screenshot", typed(Type::boolean), false}}));
}

// One shape for the Environment file and the module files of a trial run; the callers differ only
// in the texts. Both members are required, so a file sent without its path does not fit.
ObjectSchema try_file_schema(std::string where, std::string what) {
  return closed(object_of({{"path", text(std::move(where))}, {"content", text(std::move(what))}}));
}

// Only `content` is required, so the smallest request is the Test file alone. Each other member
// either overrides a value the server would find by itself or serves the client's display.
ObjectSchema try_request_schema() {
  // Unlike `secrets` in the open request, no schema is set for the values, so the number 3 and the
  // string "3" both fit; the test's declaration decides how a string is read.
  ObjectSchema params = or_null(Type::object, std::nullopt,
                                "Values of parameters by name, over the environment's: any plain\n"
                                "parameter of the test, also one of its browser target, never a\n"
                                "secret. A string is read as the declared type.");
  return closed(object_of(
      {{"path", or_null(Type::string, std::nullopt, "For diagnostics; the name comes from the content."),
        false},
       {"content", text("The Test file (TOML).")},
       {"runner", or_null(Type::string), false},
       {"environment",
        or_null(Type::string, std::nullopt,
                "The Environment the test takes its values from: `environment_file`,\n"
                "else the latest revision's of this name. Default: the file's, else\n"
                "none (the parameters' defaults)."),
        false},
       {"environment_file",
        OneOfSchema{{schema_ref("TestTryEnvironmentFile"), typed(Type::null)},
                    "An Environment file instead of the latest revision's, such as the\n"
                    "working copy's; unreviewed like the Test file."},
        false},
       {"module_files",
        ArraySchema{schema_ref("TestTryModuleFile"),
                    "Optional `TestModule` files overlaid on the latest revision (such as\n"
                    "local working copy modules) when bundling `import` statements."},
        false},
       {"params", std::move(params), false},
       {"session",
        or_null(Type::string, "uuid",
                "The id the trial run's session gets, chosen by the client so that it\n"
                "can open the session's live view while the request waits."),
        false}}));
}

// `data` carries the bytes in base64 and is required for every kind of evidence, while `text` is
// an addition that may be absent.
ObjectSchema try_evidence_schema() {
  ObjectSchema step = typed(Type::integer);
  // Zero is a valid step and a negative one is not. The bound is a field of the schema, so it is
  // set before the move below.
  step.minimum = 0;
  ObjectSchema data = typed(Type::string);
  data.content_encoding = "base64";
  return object_of({{"part", text()},
                    {"step", std::move(step)},
                    {"kind", schema_ref("EvidenceKind")},
                    {"media_type", schema_ref("MediaType")},
                    {"data", std::move(data)},
                    {"text", text("The snapshot as text."), false}});
}

// Under allOf an answer has to fit both members: the agent's own run result and the part added
// here with the runner and the evidence. Neither may be wrapped in `closed`, because each half
// would then refuse the members that only the other half names.
AllOfSchema try_result_schema() {
  AllOfSchema schema;
  schema.description =
      "The runner's result of a trial run (`TaldrinAgentRunResult`), its evidence\nwith the bytes.";
  schema.members.emplace_back(schema_ref("TaldrinAgentRunResult"));
  schema.members.emplace_back(object_of(
      {{"runner", schema_ref("RunnerRef")},
       {"evidence",
        ArraySchema{schema_ref("TryEvidence"),
                    "A snapshot per step, the screenshot of the last (or failing) step,\n"
                    "the console and network logs and, with `evidence = \"trace\"`, the\n"
                    "trace and its newest frames, inline."}}}));
  return schema;
}

// The session list needs these two directly and the observation schemas need them too, so they are
// kept in one place. RunnerRef describes the id and name that explore_session_view puts under
// `runner`.
void add_session_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreSession", explore_session_schema());
  out.emplace_back("RunnerRef", runner_ref_schema());
}

// What an operation must collect when it answers with `ExploreObservation`, which open and do both
// do. A new schema referred to from an observation belongs here, so that neither collector misses
// it.
void add_observation_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreObservation", explore_observation_schema());
  add_session_schemas(out);
  out.emplace_back("Observation", observation_schema());
  out.emplace_back(named_enum_schema<api::TestResult>());
}

}  // namespace

// Declares a success answer alone, which is why its collector adds no problem schemas. An error
// answer added here needs add_problem_schemas there.
Operation describe_list_explore_sessions_operation() {
  return {.id = "listExploreSessions",
          .summary = "The caller's open exploration sessions (docs/tests.md §9.2).",
          .responses = {{"200", response_with("Open sessions, newest first.", "application/json",
                                              schema_ref("Items_ExploreSession"))}}};
}

// The three codes under 409 are the ones choose_explore_runner in exchange.cpp returns, so a new
// refusal there needs a line here. A page that fails to load is no error status: the client gets
// 201 and has to read `result`.
Operation describe_open_explore_session_operation() {
  return {
      .id = "openExploreSession",
      .summary = "Open the start URL, or start the app, on an exploration runner. Needs "
                 "`host.explore` on the runner.",
      .description =
          "Without `runner` the server picks, among the exploration runners the\n"
          "caller may use that checked in within the last 3 minutes and are not\n"
          "drained (for an app: that explore desktop apps, `explore_desktop = true`\n"
          "or paired with `--desktop`, whose desktop is untrusted; `explore.no_runner`\n"
          "names the runners that explore with the browser only), the one with the\n"
          "fewest open sessions.\n"
          "Waits for the runner's answer (at most 60 s). Only Secrets whose reviewed\n"
          "head revision sets `allowInUnreviewed = true` are delivered to the runner.",
      .request_body = json_body("ExploreOpenRequest"),
      .responses = {
          {"201", response_with("The session and the start page. A start page that failed to "
                                "load still opens the session; its `result` says why.",
                                "application/json", schema_ref("ExploreObservation"))},
          {"403", component(forbidden_response())},
          {"409", problem_answer("`explore.no_runner`: no usable exploration runner; "
                                 "`explore.runner_busy`: the runner holds `explore_sessions` "
                                 "sessions; `explore.runner_drained`: every usable runner is "
                                 "drained.")},
          {"422", component(validation_failed_response())},
          {"502", component(explore_runner_error_response())},
          {"504", component(explore_timeout_response())}}};
}

// Closing twice gives 204 both times, so a client may repeat the call when it did not see the
// first reply; 404 is kept for an id that is not found.
Operation describe_close_explore_session_operation() {
  return {.id = "closeExploreSession",
          .summary = "End the session; the runner discards its browser context.",
          .parameters = {id_path()},
          .responses = {{"204", bare_response("Closed, also when it was already closed.")},
                        {"404", component(not_found_response())}}};
}

// Offline and drained runners are listed as well, so a runner that appears here can still be
// refused when a session is opened. Clients tell by `online` and `drained`.
Operation describe_list_explore_runners_operation() {
  return {.id = "listExploreRunners",
          .summary = "Exploration runners the caller may use (`host.explore`, or paired by the "
                     "caller), online or not.",
          .responses = {{"200", response_with("Runners, the caller's paired ones first.",
                                              "application/json",
                                              schema_ref("Items_ExploreRunner"))}}};
}

// 403 is the only error it declares, and the role may hold `host.explore` in any scope because the
// new runner belongs to the caller and not to an existing host group.
Operation describe_create_explore_pairing_operation() {
  return {.id = "createExplorePairing",
          .summary = "A single-use code that pairs the caller's computer as their exploration "
                     "runner (docs/tests.md §9.2).",
          .description = "Needs a role that grants `host.explore` in any scope. The code is "
                         "shown once and expires after 10 minutes.",
          .responses = {{"201", response_with("The code and the command that uses it.",
                                              "application/json", schema_ref("ExplorePairing"))},
                        {"403", component(forbidden_response())}}};
}

// The status tells whether the request was carried out, and `result` in the body how the fragment
// went; a failing fragment is therefore still a 200. Of the two conflicts, 409 passes once the
// running request ends, while 410 is final and its reason comes from explore_closed_error.
Operation describe_explore_do_operation() {
  return {
      .id = "exploreDo",
      .summary = "Run a script fragment against the session's page, then observe it.",
      .description = "The fragment is checked like a test script (L2; a fragment that\n"
                     "fails the check is an `error` observation) and runs with the bounds\n"
                     "of docs/tests.md §5 and a 30 s timeout. An empty script only\n"
                     "observes. A session takes one request at a time. Only the session's\n"
                     "creator may use it.",
      .parameters = {id_path()},
      .request_body = json_body("ExploreDoRequest"),
      .responses = {
          {"200", response_with("Outcome of the fragment and the page after it.",
                                "application/json", schema_ref("ExploreObservation"))},
          {"404", component(not_found_response())},
          {"409", problem_answer("`explore.busy`: the previous request is still running.")},
          {"410", problem_answer("`explore.closed`: the session ended; `detail` gives the reason "
                                 "(stopped, idle, expired, runner_lost, failed).")},
          {"422", component(validation_failed_response())},
          {"502", component(explore_runner_error_response())},
          {"504", component(explore_timeout_response())}}};
}

// Shares the runner choice, and so the same three 409 codes, with openExploreSession. The fourth,
// `explore.session_exists`, can arise only here, because here the client chooses the session id.
// The 422 answer is written out instead of referring to the shared one, in order to list the codes
// of the test checks.
Operation describe_try_test_operation() {
  Operation op{
      .id = "tryTest",
      .summary =
          "Run a Test file once on an exploration runner. Stores nothing but the audit event.",
      .description =
          "The file is validated like a spec file (L0–L2) first. Its parameters\n"
          "resolve with the request's `params`, the Environment (`environment_file`,\n"
          "else the latest revision's `environment`) and their defaults; only Secrets\n"
          "whose reviewed head revision sets `allowInUnreviewed = true` are delivered\n"
          "to the runner under the secret delivery rule (docs/tests.md §9.2). Runner\n"
          "choice and permission as for `openExploreSession`. The run has the bounds\n"
          "of a run on request (docs/tests.md §5). Waits for the run (its `timeout`\n"
          "plus 30 s).",
      .tags = {"tools"},
      .request_body = json_body("TestTryRequest"),
      .responses = {
          {"200", response_with("The run with a snapshot per step and the screenshot of the last "
                                "(or failing) step.",
                                "application/json", schema_ref("TestTryResult"))},
          {"403", component(forbidden_response())},
          {"409", problem_answer("`explore.no_runner`, `explore.runner_busy`, "
                                 "`explore.runner_drained` or `explore.session_exists` (the "
                                 "request's `session` is taken).")},
          {"422",
           problem_answer(
               "The file or the request does not validate: `spec.invalid`, "
               "`test.environment_file`, `test.unknown_environment`, "
               "`test.environment_not_allowed` (the test's `environments` leave it out), "
               "`test.unknown_param`, `test.param_not_settable` (a secret), `test.param_type`, "
               "`test.param_missing`, `test.start_url`, `test.browser` and `test.desktop`, with "
               "diagnostics.")},
          {"502", component(explore_runner_error_response())},
          {"504", component(explore_timeout_response())}}};
  // The helper works on the finished operation, which is why this function keeps it in a variable
  // instead of returning the initializer directly.
  add_script_checks_busy_response(op);
  return op;
}

// The page wrapper refers to `ExploreSession` by name, so the session schemas have to be collected
// along with it.
void collect_list_explore_sessions_schemas(NamedSchemas& out) {
  add_session_schemas(out);
  out.emplace_back("Items_ExploreSession", items_of("ExploreSession", ITEMS_TEXT));
}

// Follows the references two levels down: the request names Viewport and SessionBrowser, and
// SessionBrowser in turn names Geolocation, Cookie and HttpAuth. Leaving out an inner one would
// give a document with a dangling reference.
void collect_open_explore_session_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreOpenRequest", open_request_schema());
  out.emplace_back("Viewport", viewport_schema());
  out.emplace_back("SessionBrowser", session_browser_schema());
  out.emplace_back("Geolocation", geolocation_schema());
  out.emplace_back("Cookie", cookie_schema());
  out.emplace_back("HttpAuth", http_auth_schema());
  add_observation_schemas(out);
  add_problem_schemas(out);
}

// The 204 answer has no body, so only the schemas behind the 404 are needed.
void collect_close_explore_session_schemas(NamedSchemas& out) { add_problem_schemas(out); }

void collect_list_explore_runners_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreRunner", explore_runner_schema());
  out.emplace_back("Items_ExploreRunner", items_of("ExploreRunner", ITEMS_TEXT));
}

void collect_create_explore_pairing_schemas(NamedSchemas& out) {
  out.emplace_back("ExplorePairing", explore_pairing_schema());
  add_problem_schemas(out);
}

void collect_explore_do_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreDoRequest", do_request_schema());
  add_observation_schemas(out);
  add_problem_schemas(out);
}

// The longest chain of references: the result builds on the agent's run result, whose own
// dependencies are registered by the agent's module and not listed here.
void collect_try_test_schemas(NamedSchemas& out) {
  out.emplace_back("TestTryRequest", try_request_schema());
  out.emplace_back("TestTryEnvironmentFile",
                   try_file_schema("Under `environments/`.", "The Environment file (TOML)."));
  out.emplace_back("TestTryModuleFile",
                   try_file_schema("Under `test-modules/`.", "The TestModule file (TOML)."));
  out.emplace_back("TestTryResult", try_result_schema());
  out.emplace_back("TaldrinAgentRunResult", td::api::agent::taldrin_agent::build_run_result_schema());
  td::api::agent::taldrin_agent::register_run_result_schemas(out);
  // Added by itself and not through add_session_schemas, which would also bring in ExploreSession,
  // a schema the trial result does not name.
  out.emplace_back("RunnerRef", runner_ref_schema());
  out.emplace_back("TryEvidence", try_evidence_schema());
  // try_evidence_schema spells the names of these two enums by hand, while here they come from the
  // enum types; both spellings must agree.
  out.emplace_back(named_enum_schema<api::EvidenceKind>());
  out.emplace_back(named_enum_schema<api::MediaType>());
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::explore
