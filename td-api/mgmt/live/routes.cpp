/*
 * Builds the router for the live-view endpoints together with the OpenAPI text that documents
 * them. Each route gets a describe function for its operation, a function that appends the named
 * schemas, and a handler wrapped so that it receives the tenant context and the parsed input.
 * Schemas point to one another by name through schema_ref, so a name used in a describe or schema
 * function has to match the name under which a schema is added. The describe functions produce
 * documentation; limits, permissions and error cases named in them take effect in the handlers,
 * and both must change together.
 */
#include "td-api/mgmt/live/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/live/handlers.hpp"
#include "td-api/mgmt/live/stream_handler.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/desktop_holder.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/api/test_outcomes.hpp"

namespace td::api::mgmt::live {

namespace {

namespace asio = boost::asio;
using namespace openapi;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;

// Passed to the four routes below, so that they are documented as one group.
constexpr std::string_view TAG = "tests";

ObjectSchema text() { return typed(Type::string); }
ObjectSchema text(std::string description) {
  return with_text(typed(Type::string), std::move(description));
}
ObjectSchema uuid() { return typed(Type::string, "uuid"); }
// Takes the schema by value and returns it, so calls can be nested inside a member list. The
// example is stored as a JSON string, which fits text members but not numbers or objects.
ObjectSchema with_example(ObjectSchema schema, std::string example) {
  schema.example = boost::json::value(std::move(example));
  return schema;
}

// Error bodies share one record and media type, so an operation that uses this needs
// add_problem_schemas in its schema function; otherwise the reference to Problem has no target
// there.
Response problem_answer(std::string description) {
  return response_with(std::move(description), "application/problem+json", schema_ref("Problem"));
}

// A trailing false in a member entry marks a member that may be absent. The refs to RunnerRef,
// LiveTarget, LiveViewState and LiveState are filled in by add_live_view_schemas.
ObjectSchema live_view_schema() {
  ObjectSchema test = or_null(Type::string, std::nullopt, "The Test's name, once known.");
  test.example = boost::json::value("checkout");
  ObjectSchema reason = or_null(Type::string, std::nullopt, "Why it waits or is unavailable.");
  reason.example = boost::json::value("taldrin-agent 1.0.0 on win-01 has no live view; upgrade it");
  // Built from the record's own member, so renaming that field stops the build here instead of
  // leaving the documentation behind.
  ObjectSchema frame_seq =
      integer_schema(&api::LiveView::frame_seq, "Raised with each picture; 0 while there is none.");
  return object_of(
      {{"id", uuid()},
       {"runner", schema_ref("RunnerRef")},
       {"target", schema_ref("LiveTarget")},
       {"test", std::move(test), false},
       {"state", schema_ref("LiveViewState")},
       {"reason", std::move(reason), false},
       {"frames", with_text(typed(Type::boolean),
                            "False: the test keeps no screenshots (`evidence = \"off\"`); state "
                            "only.")},
       {"run",
        OneOfSchema{{schema_ref("LiveState")},
                    "The run's latest state; absent until the runner posted one."},
        false},
       {"frame_seq", std::move(frame_seq)},
       {"frame_at", or_null(Type::string, "date-time", "When the server took the latest picture."),
        false},
       {"run_stored", with_text(typed(Type::boolean),
                                "The run is stored: `/api/v1/test-runs/{run.run_id}` answers.")}},
      "A live view, without its picture.");
}

// No member is required, because which ones appear depends on what the view shows: suite_run
// belongs to a case and has no meaning for a session or a monitor.
ObjectSchema live_target_schema() {
  ObjectSchema schema = object_of({{"case", uuid(), false},
                                   {"suite_run", with_text(uuid(), "The case's suite run."), false},
                                   {"session", uuid(), false},
                                   {"monitor", with_example(text(), "sap-hourly"), false}},
                                  "What a live view shows.");
  return schema;
}

// The values come from the enum's text table, so a state added to that table appears in the
// documentation without a change here.
ObjectSchema live_view_state_schema() {
  ObjectSchema schema = typed(Type::string);
  for (auto value : core::EnumText<LiveViewState>::texts) schema.enumeration.emplace_back(value);
  schema.description = "The state of a live view (docs/tests.md §7.1).";
  return schema;
}

// The rule of exactly one target lives in the description text alone, since the four members are
// optional and nullable here. A body such as {"monitor": "sap-hourly"} fits this schema, yet it is
// the documented 400 case because `runner` is missing; {"runner": "win-01", "monitor":
// "sap-hourly"} is complete.
ObjectSchema live_view_request_schema() {
  ObjectSchema schema = object_of(
      {{"runner",
        nullable(with_example(
            text("Host name or agent instance id of the runner. Required for\n"
                 "`monitor`; for `case` the case's claiming runner, for `session` the\n"
                 "session's (given, it must be that one)."),
            "win-01")),
        false},
       {"case", nullable(with_text(uuid(), "A suite run case, dispatched or running.")), false},
       {"session",
        nullable(with_text(uuid(),
                           "An exploration session or trial run of the caller; the server waits\n"
                           "up to 5 s for a session that does not exist yet (a trial run whose\n"
                           "`tryTest` request was just sent with this `session`).")),
        false},
       {"monitor",
        nullable(with_example(
            text("A monitor whose runs on `runner` to show, monitored and manual."),
            "sap-hourly")),
        false}},
      "The target of a live view: exactly one of `case`, `session` and\n`monitor`.");
  // Set on the request but not on the records built here for answers, which can therefore gain
  // members without contradicting their published schema.
  schema.closed = true;
  return schema;
}

// Steps and output are required, so a run that has neither yet carries empty arrays. The nullable
// members with a trailing false may come as null or be missing, and a reader has to accept both.
ObjectSchema live_state_schema() {
  return object_of({{"run_id", uuid()},
                    {"test", text()},
                    {"kind", schema_ref("DesktopHolderKind")},
                    {"engine", schema_ref("TestEngine")},
                    {"started_at", typed(Type::string, "date-time")},
                    {"steps", ArraySchema{schema_ref("LiveStep"), std::nullopt}},
                    {"steps_more", unsigned_32()},
                    {"action", nullable(schema_ref("LiveAction")), false},
                    {"output", ArraySchema{typed(Type::string), std::nullopt}},
                    {"output_dropped", unsigned_32()},
                    {"location", or_null(Type::string), false},
                    {"page", nullable(unsigned_32()), false},
                    {"pages", nullable(unsigned_32()), false},
                    {"note", or_null(Type::string), false},
                    {"ended", nullable(schema_ref("LiveEnd")), false}},
                   "What a running test does now, as its runner posted it.");
}

// A running step has a name and perhaps a duration but no result: {"name": "log in",
// "duration_ms": 1200} has been running for 1.2 s so far.
ObjectSchema live_step_schema() {
  return object_of({{"name", text()},
                    {"result", nullable(described_ref("StepResult", "Absent while the step runs.")),
                     false},
                    {"duration_ms", unsigned_64("So far, while it runs."), false}},
                   "A step of a running test.");
}

// The start is an offset, not a time of day: with the run's started_at at 10:00:00 and since_ms at
// 4500, the call began at 10:00:04.5.
ObjectSchema live_action_schema() {
  return object_of({{"op", with_example(text(), "click")},
                    // As the runner's trace records them: a text or an object.
                    {"selector", any_value(), false},
                    {"arg", any_value(), false},
                    {"line", nullable(unsigned_32("Script line of the call.")), false},
                    {"since_ms", unsigned_64("When the call started, milliseconds after the "
                                             "run's `started_at`.")}},
                   "The call in progress.");
}

ObjectSchema live_end_schema() {
  return object_of({{"result", schema_ref("TestResult")}, {"message", or_null(Type::string), false}},
                   "How a run ended.");
}

// Serves both the read and the stream route, whose 200 answers refer to LiveView.
void live_view_operation_schemas(NamedSchemas& out) { add_live_view_schemas(out); }

// Covers what describe_create refers to by name: the request body, the LiveView in both success
// answers, and the Problem behind problem_answer.
void create_schemas(NamedSchemas& out) {
  out.emplace_back("LiveViewRequest", live_view_request_schema());
  add_live_view_schemas(out);
  add_problem_schemas(out);
}

// The picture is raw bytes rather than JSON, but describe_frame still needs a named schema to
// refer to, hence a string of format binary under the name Binary.
void frame_schemas(NamedSchemas& out) {
  ObjectSchema binary = typed(Type::string, "binary");
  out.emplace_back("Binary", std::move(binary));
  add_problem_schemas(out);
}

// The two success codes tell the caller what happened: 201 when the call opened the view, 200 when
// it joined one already open for the same target and runner. The error codes in backticks are part
// of the contract with clients, so they have to stay equal to what open_live_view answers.
Operation describe_create() {
  return {
      .id = "createLiveView",
      .summary =
          "Open the live view of a case, a session or a monitor on a runner, or join the "
          "open one.",
      .description =
          "One view per target and runner: a second caller joins it. Audited\n"
          "(`test.watch`) per call. A case needs `host.explore` on its runner and\n"
          "`test.evidence` on its test; a monitor `host.explore` on the runner and\n"
          "`test.evidence` on the monitor's test; a session is its user's only. At most\n"
          "10 views of a tenant are open at once.",
      .request_body = json_body("LiveViewRequest"),
      .responses = {
          {"200", response_with("Joined the open view of the target.", "application/json",
                                schema_ref("LiveView"))},
          {"201", response_with("Opened.", "application/json", schema_ref("LiveView"))},
          {"400", problem_answer("`live.target`: not exactly one of `case`, `session` and "
                                 "`monitor`, or `monitor` without `runner`.")},
          {"403", response_ref(forbidden_response().first)},
          {"404", problem_answer("`live.unknown_target`: no such case, session, monitor or "
                                 "runner the caller may see.")},
          {"409", problem_answer("`live.not_started`: the case is queued; no runner has claimed "
                                 "it.")},
          {"429", problem_answer("`live.too_many`: 10 views of the tenant are open; `detail` "
                                 "names those the caller may see.")}}};
}

// id_parameter documents the {id} segment that live_routes parses as a Uuid.
Operation describe_get() {
  return {
      .id = "getLiveView",
      .summary = "A live view, without its picture.",
      .parameters = {id_parameter()},
      .responses = {{"200", response_with("The view.", "application/json", schema_ref("LiveView"))},
                    {"404", response_ref(not_found_response().first)}}};
}

// The 404 has its own text instead of the shared not-found answer because it has two causes, an
// unknown view and a view without a picture, which the status alone does not tell apart.
Operation describe_frame() {
  return {.id = "getLiveViewFrame",
          .summary = "The latest picture of a live view.",
          .parameters = {id_parameter()},
          .responses = {{"200", response_with("The picture.", "image/jpeg", schema_ref("Binary"))},
                        {"404", problem_answer("No such view, or it has no picture.")}}};
}

// The 15 s and the minute are plain text here, while LiveEventStream works with the
// LiveStreamPeriods passed to it; a changed period needs a changed description. The event names
// must likewise match the constants in stream.cpp.
Operation describe_stream() {
  return {.id = "streamLiveView",
          .summary = "Server-Sent Events of a live view.",
          .description =
              "On connect `event: view` with the `LiveView` and, when there is one,\n"
              "`event: frame` with a `LiveFrameEvent`; then one of them at each change;\n"
              "`event: end` with the last `LiveView` when a case's or session's view has\n"
              "ended (the client closes instead of reconnecting). Keep-alive comments every\n"
              "15 s. While open, the stream keeps the view watched; authorization is\n"
              "checked again every minute and the stream ends when it fails.",
          .parameters = {id_parameter()},
          .responses = {{"200", response_with("SSE stream; the data of `view` and `end` is a "
                                              "`LiveView`, of `frame` a `LiveFrameEvent`.",
                                              "text/event-stream", schema_ref("LiveView"))},
                        {"404", response_ref(not_found_response().first)}}};
}

}  // namespace

// A new schema_ref in the state, step, action or end schema needs an entry here too. Entries made
// with named_enum_schema bring their own name, which has to equal the one used in the refs;
// TestEngine is named by hand because a description is wrapped around its schema.
void add_live_state_schemas(NamedSchemas& out) {
  out.emplace_back("LiveState", live_state_schema());
  out.push_back(named_enum_schema<DesktopHolderKind>());
  out.emplace_back("TestEngine", with_text(enum_schema<TestEngine>(),
                                           "What runs a test: the browser or the desktop worker."));
  out.emplace_back("LiveStep", live_step_schema());
  out.push_back(named_enum_schema<StepResult>());
  out.emplace_back("LiveAction", live_action_schema());
  out.emplace_back("LiveEnd", live_end_schema());
  out.push_back(named_enum_schema<TestResult>());
}

// Ends with the state schemas because the `run` member of LiveView refers to LiveState. Three of
// the four routes add this set, so the same names are offered repeatedly and must carry the same
// schema each time.
void add_live_view_schemas(NamedSchemas& out) {
  out.emplace_back("LiveView", live_view_schema());
  out.emplace_back("RunnerRef", runner_ref_schema());
  out.emplace_back("LiveTarget", live_target_schema());
  out.emplace_back("LiveViewState", live_view_state_schema());
  add_live_state_schemas(out);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Router live_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // Tenant context comes first and the parsed body second, in the order of the lambda's
  // parameters.
  router.route(
      "POST", "/api/v1/live-views", describe_create(), TAG, create_schemas,
      handler_call<JsonBody<LiveViewRequest>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<LiveViewRequest> body) -> asio::awaitable<HandlerAnswer> {
            // The lambda captures nothing and takes its arguments by value, so they live in the
            // coroutine frame while the handler is awaited. A capture or a reference could dangle
            // after a suspension.
            co_return co_await open_live_view(std::move(auth), std::move(body.value));
          }));
  // The "id" in PathParam has to equal the {id} in the path pattern, here and in the two routes
  // below.
  router.route("GET", "/api/v1/live-views/{id}", describe_get(), TAG, live_view_operation_schemas,
               tenant_work<PathParam<"id", core::Uuid>>(state, get_live_view));
  router.route("GET", "/api/v1/live-views/{id}/frame", describe_frame(), TAG, frame_schemas,
               tenant_work<PathParam<"id", core::Uuid>>(state, get_live_view_frame));
  router.route(
      "GET", "/api/v1/live-views/{id}/stream", describe_stream(), TAG, live_view_operation_schemas,
      handler_call<PathParam<"id", core::Uuid>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id", core::Uuid> id) -> asio::awaitable<HandlerAnswer> {
            // The inner Uuid is passed on, and the tenant context is moved because this coroutine
            // has no further use for it.
            co_return co_await stream_live_view(std::move(auth), id.value);
          }));
  return router;
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::live
