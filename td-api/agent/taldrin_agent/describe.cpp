#include "td-api/agent/taldrin_agent/describe.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/agent/taldrin_agent/results_form.hpp"
#include "td-api/openapi/runner_schemas.hpp"
#include "td-core/api/agent_wire.hpp"

namespace td::api::agent::taldrin_agent {

using namespace openapi;

namespace {

ObjectSchema text(std::optional<std::string> description = {}) {
  ObjectSchema schema = typed(Type::string);
  schema.description = std::move(description);
  return schema;
}

ObjectSchema u32(std::optional<std::string> description = {}) {
  ObjectSchema schema = typed(Type::integer, "int32");
  schema.minimum = 0;
  schema.description = std::move(description);
  return schema;
}

ObjectSchema u64(std::optional<std::string> description = {}) {
  ObjectSchema schema = typed(Type::integer, "int64");
  schema.minimum = 0;
  schema.description = std::move(description);
  return schema;
}

ObjectSchema with_description(ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

OneOfSchema described(std::string_view component, std::string description) {
  return OneOfSchema{{schema_ref(component)}, std::move(description)};
}

ObjectSchema string_map(std::string description) {
  ObjectSchema map = typed(Type::object);
  map.property_names = typed(Type::string);
  map.additional_properties = typed(Type::string);
  map.description = std::move(description);
  return map;
}


ObjectSchema text_enum(std::initializer_list<const char*> texts) {
  ObjectSchema schema = typed(Type::string);
  for (auto t : texts) schema.enumeration.emplace_back(t);
  return schema;
}

ArraySchema array_of(Schema items) { return ArraySchema{std::move(items), std::nullopt}; }

ObjectSchema run_result_schema() {
  return object_of(
      {{"run_id", typed(Type::string, "uuid")},
       {"test", text()},
       {"monitor", or_null(Type::string)},
       {"revision", typed(Type::integer, "int64")},
       {"script_hash", text("Hexadecimal digest of the script that ran.")},
       {"started_at", typed(Type::string, "date-time")},
       {"duration_ms", u64()},
       {"result", text_enum({"passed", "failed", "error"})},
       {"message", or_null(Type::string)},
       {"steps", array_of(schema_ref("TaldrinAgentStep"))},
       {"output", or_null(Type::string), false},
       {"skipped_since_last", u64(), false},
       {"evidence", array_of(schema_ref("TaldrinAgentEvidence")), false},
       {"request", or_null(Type::string, "uuid", "The manual run request it answers."), false},
       {"case", or_null(Type::string, "uuid", "The suite run case it answers."), false},
       {"attempt", or_null(Type::integer, "int32"), false},
       {"environment", or_null(Type::string), false},
       {"soft_failures", array_of(schema_ref("TaldrinAgentSoftFailure")), false}},
      "One finished run; posted again under the same run_id until a receipt settles it.");
}

ObjectSchema step_schema() {
  return object_of({{"name", text()},
                    {"offset_ms", u64(), false},
                    {"duration_ms", u64(), false},
                    {"result", text_enum({"passed", "failed", "error", "not_run"})},
                    {"error", or_null(Type::string), false},
                    {"line", or_null(Type::integer, "int32"), false},
                    {"evidence", array_of(u32()), false}});
}

ObjectSchema evidence_schema() {
  return object_of(
      {{"part", text("The name of the file part holding the bytes.")},
       {"step", u32()},
       {"kind", text_enum({"screenshot", "snapshot", "console", "network", "trace", "frame"})},
       {"media_type", text_enum({"image/png", "image/jpeg", "application/json"})}});
}

ObjectSchema soft_failure_schema() {
  return object_of({{"message", text()},
                    {"line", or_null(Type::integer, "int32"), false},
                    {"step", or_null(Type::string), false}});
}

ObjectSchema receipt_schema() {
  ObjectSchema reason = text_enum({"evidence_too_large", "evidence_invalid", "expired",
                                   "not_assigned", "unknown_request", "unknown_case"});
  reason.types.push_back(Type::null);
  reason.enumeration.emplace_back(nullptr);
  return object_of(
      {{"run_id", typed(Type::string, "uuid")},
       {"status", text_enum({"stored", "duplicate", "rejected", "dropped"})},
       {"reason", std::move(reason)}},
      "Per-run outcome; the runner drops runs reported as `stored`, `duplicate` or `dropped`.");
}

ObjectSchema enroll_request_schema() {
  return object_of({{"hostname", text()},
                    {"os", text()},
                    {"arch", text()},
                    {"version", text()},
                    {"browser", schema_ref("TaldrinAgentBrowser"), false},
                    {"desktop", schema_ref("TaldrinAgentDesktop"), false}});
}

ObjectSchema enroll_response_schema() {
  return object_of({{"instance_id", text()},
                    {"token", text("`tda_\xE2\x80\xA6`; shown once.")},
                    {"pending_approval", typed(Type::boolean)}});
}

ObjectSchema checkin_request_schema() {
  return object_of({
      {"version", text()},
      {"applied_artifact", or_null(Type::string), false},
      {"health", schema_ref("TaldrinAgentHealth")},
      {"message", or_null(Type::string), false},
      {"browser", schema_ref("TaldrinAgentBrowser"), false},
      {"desktop", described("TaldrinAgentDesktop", "Set when the runner is configured for desktop tests."), false},
      {"results_dropped", u64("Results dropped from the in-memory queue since the last checkin."), false},
      {"explore", described("TaldrinAgentExplore", "Present when exploration is enabled."), false},
      {"usage", described("TaldrinAgentUsage", "Present when the runner's config asks for software usage observation."), false},
      {"test_api", u32("[`TEST_API`] of the runner; 0 for a runner that does not report it."), false},
      {"load", described("TaldrinAgentLoad", "Its run slots, busy and in all, per kind of run."), false},
      {"live", typed(Type::boolean), false},
  });
}

ObjectSchema checkin_response_schema() {
  return object_of({
      {"desired_artifact",
       or_null(Type::string, {}, "Hash of the config to fetch; null while there is none to run.")},
      {"next_checkin_s", u64()},
      {"drained", described("TaldrinAgentDrained", "Set while the runner is drained: it takes no new suite cases, exploration sessions or trial runs; its monitors keep running."), false},
  });
}

ObjectSchema drained_schema() {
  ObjectSchema reason = text();
  reason.example = "upgrade to 1.0.1";
  return object_of({{"reason", std::move(reason), false},
                    {"since", typed(Type::string, "date-time"), false}},
                   "A drain of the runner.");
}

ObjectSchema abi_one_schema() {
  ObjectSchema schema = typed(Type::integer);
  schema.enumeration.emplace_back(1);
  return schema;
}

ObjectSchema test_schema() {
  return object_of(
      {
          {"name", text()},
          {"timeout", text("The Test's own timeout.")},
          {"browser", with_description(typed(Type::object), "The browser target resolved for the run; missing for a desktop Test."), false},
          {"desktop", with_description(typed(Type::object), "The desktop target of a desktop Test."), false},
          {"secrets", string_map("The script's names for `app.secret()`, each mapped to the Secret it stands for."), false},
          {"evidence", described("EvidenceMode", "What a run that does not pass keeps as evidence; a suite run's request may raise `failure` to `trace`."), false},
          {"script", text()},
          {"script_hash", text()},
          {"params", with_description(typed(Type::object), "The Test's parameters as resolved for this run."), false},
          {"environment", text("The Environment they were resolved with; the result echoes it."), false},
          {"files", with_description(typed(Type::object), "The Test's `files`, each a `{ text }` or a `{ base64 }` object."), false},
      },
      "A Test as a runner runs it.");
}

ObjectSchema evidence_mode_schema() {
  ObjectSchema schema = typed(Type::string);
  for (auto t : {"off", "failure", "trace", "always"}) schema.enumeration.emplace_back(t);
  return schema;
}

ObjectSchema monitor_schema() {
  return object_of({{"name", text()},
                    {"interval", text()},
                    {"timeout", text("The timeout of its runs: the Monitor's, else the Test's.")},
                    {"test", schema_ref("TaldrinAgentTest")}},
                   "One monitor of the rendered config, with its Test.");
}

ObjectSchema config_schema() {
  ObjectSchema revision = typed(Type::integer, "int64");
  return object_of(
      {
          {"abi", schema_ref("AbiOne")},
          {"revision", std::move(revision)},
          {"monitors", ArraySchema{schema_ref("TaldrinAgentMonitor"), std::nullopt}},
          {"usage", with_description(typed(Type::object), "Software usage observation, present when a Usage object matches this host."), false},
          {"secrets", string_map("Values of the secrets the monitors' tests reference that this runner may receive. Kept in memory only."), false},
      },
      "Rendered monitors of the desired artifact, each with its test: the artifact as stored, "
      "with `abi`, `revision` and `secrets` set by the server.");
}

ObjectSchema case_poll_body_schema() {
  return object_of(
      {{"capacity", described("TaldrinAgentCaseCapacity", "What the runner can take on now.")},
       {"held", ArraySchema{schema_ref("TaldrinAgentHeldCase"), std::string("Every case the runner holds.")}}},
      "The body of a cases poll. `held` renews the lease of every case listed.");
}

ObjectSchema capacity_schema() {
  return object_of({{"browser", u32("Free browser slots: browser cases it can start now.")},
                    {"desktop", with_description(typed(Type::boolean), "Its desktop is free for a desktop case."), false}});
}

ObjectSchema held_case_schema() {
  return object_of(
      {{"case", typed(Type::string, "uuid")},
       {"attempt", u32("The attempt the runner holds, as the case was handed out.")},
       {"started", with_description(typed(Type::boolean), "The run has started (the test is executing or done).")},
       {"note", text("What a claimed case that has not started waits for, at most 256 characters."), false}},
      "A case the runner holds: claimed and not yet answered by a stored result.");
}

ObjectSchema case_poll_schema() {
  return object_of({{"cases", ArraySchema{schema_ref("TaldrinAgentCase"), std::nullopt}},
                    {"cancel", ArraySchema{typed(Type::string, "uuid"), std::string("Held cases to stop now.")}}},
                   "Claimed cases, and held cases to stop.");
}

ObjectSchema case_schema() {
  return object_of(
      {{"case", typed(Type::string, "uuid")},
       {"attempt", u32("1 for the first claim; a result of another attempt is dropped.")},
       {"run", typed(Type::string, "uuid")},
       {"revision", typed(Type::integer, "int64")},
       {"test", schema_ref("TaldrinAgentTest")},
       {"secrets", string_map("Secret values by Secret name. Kept in memory for the run only."), false},
       {"secrets_withheld", text("Set when values are withheld from unreviewed code: the reason `app.secret()` fails with."), false},
       {"bounds", schema_ref("TaldrinAgentBounds")}},
      "A claimed case: run its Test once and post the result with `case` and `attempt`.");
}

ObjectSchema bounds_schema() {
  return object_of({{"timeout_ms", u64()},
                    {"max_actions", u32()},
                    {"max_wait_ms", u64()},
                    {"max_output", u64()},
                    {"max_evidence", u64()},
                    {"cleanup_timeout_ms", u64(), false},
                    {"cleanup_actions", u32(), false},
                    {"max_pages", u32(), false},
                    {"max_downloads", u32(), false},
                    {"max_download_bytes", u64(), false},
                    {"max_download_total", u64(), false}},
                   "The bounds of a case's run.");
}

ObjectSchema explore_poll_body_schema() {
  return object_of(
      {{"sessions", ArraySchema{typed(Type::string, "uuid"), std::string("Every exploration session and trial run the runner holds, those it is opening included.")}},
       {"capacity", u32("How many more sessions and trial runs it can take.")},
       {"live", ArraySchema{typed(Type::string, "uuid"), std::string("The live views it serves now; left out by a runner without live views.")}, false}},
      "The body of an exploration poll.");
}

ObjectSchema explore_poll_schema() {
  return object_of(
      {{"requests", ArraySchema{schema_ref("TaldrinAgentExploreRequest"), std::string("The requests claimed by this call, oldest first.")}},
       {"watch", ArraySchema{schema_ref("TaldrinAgentLiveWatch"), std::string("Every open live view of the runner, by view id; empty when the body had no `live`.")}}},
      "Requests for the runner, and the live views it is to serve.");
}

ObjectSchema explore_request_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"session", typed(Type::string, "uuid")},
       {"op", text_enum({"open", "do", "observe", "close", "try", "run"})},
       {"body", with_description(typed(Type::object), "The operation's arguments; an `open` or `try` also carries the values of the Secrets it may use (`secret_values` or `secrets`) and the reason for each one withheld (`secrets_withheld`).")}},
      "An exploration request; answer it at `explore/answers`.");
}

ObjectSchema live_watch_schema() {
  return object_of(
      {{"view", typed(Type::string, "uuid")},
       {"case", typed(Type::string, "uuid"), false},
       {"session", typed(Type::string, "uuid"), false},
       {"monitor", text(), false},
       {"frames", with_description(typed(Type::boolean), "false: post the state only.")}},
      "A live view to serve; one of `case`, `session` and `monitor` says what it shows.");
}

ObjectSchema nullable_object(std::string description) {
  ObjectSchema schema = typed(Type::object);
  schema.types.push_back(Type::null);
  schema.description = std::move(description);
  return schema;
}

ObjectSchema live_post_schema() {
  return object_of(
      {{"seq", u64("Raised with each post of the view.")},
       {"state", nullable_object("What the running test does now."), false},
       {"frame", schema_ref("TaldrinAgentLiveFrame"), false}},
      "A post of a live view; one with only `seq` says nothing changed.");
}

ObjectSchema live_frame_schema() {
  return object_of({{"media_type", text("image/jpeg")},
                    {"width", u32()},
                    {"height", u32()},
                    {"data", text("The picture in base64, at most 512 KiB once decoded.")}});
}

ObjectSchema live_ack_schema() {
  return object_of({{"watching", with_description(typed(Type::boolean), "false: nobody watches any more; stop posting to the view.")}});
}

void add_runner_report_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentBrowser", build_runner_browser_schema());
  register_runner_browser_schemas(out);
  out.emplace_back("TaldrinAgentDesktop", build_runner_desktop_schema());
  register_runner_desktop_schemas(out);
}

}  // namespace

void add_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentEnrollRequest", enroll_request_schema());
  add_runner_report_schemas(out);
  out.emplace_back("TaldrinAgentEnrollResponse", enroll_response_schema());
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

void add_checkin_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentCheckinRequest", checkin_request_schema());
  ObjectSchema health = typed(Type::string);
  for (auto t : core::EnumText<TaldrinAgentHealth>::texts) health.enumeration.emplace_back(t);
  out.emplace_back("TaldrinAgentHealth", std::move(health));
  add_runner_report_schemas(out);
  out.emplace_back("TaldrinAgentExplore", build_runner_explore_schema());
  out.emplace_back("TaldrinAgentUsage", build_runner_usage_schema());
  out.emplace_back("TaldrinAgentLoad", build_runner_load_schema());
  register_runner_load_schemas(out);
  out.emplace_back("TaldrinAgentCheckinResponse", checkin_response_schema());
  out.emplace_back("TaldrinAgentDrained", drained_schema());
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

void add_config_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentConfig", config_schema());
  out.emplace_back("AbiOne", abi_one_schema());
  out.emplace_back("TaldrinAgentMonitor", monitor_schema());
  out.emplace_back("TaldrinAgentTest", test_schema());
  out.emplace_back("EvidenceMode", evidence_mode_schema());
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

void add_case_poll_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentCasePollBody", case_poll_body_schema());
  out.emplace_back("TaldrinAgentCaseCapacity", capacity_schema());
  out.emplace_back("TaldrinAgentHeldCase", held_case_schema());
  out.emplace_back("TaldrinAgentCasePoll", case_poll_schema());
  out.emplace_back("TaldrinAgentCase", case_schema());
  out.emplace_back("TaldrinAgentTest", test_schema());
  out.emplace_back("EvidenceMode", evidence_mode_schema());
  out.emplace_back("TaldrinAgentBounds", bounds_schema());
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

void add_unpair_schemas(NamedSchemas& out) { add_problem_schemas(out); }

void add_explore_answer_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreAnswerBody",
                   object_of({{"id", typed(Type::string, "uuid")},
                              {"answer", with_description(ObjectSchema{.types = {}},
                                                          "The runner's answer, any JSON value; "
                                                          "an object with `error` reports a "
                                                          "failure.")}},
                             "A runner's answer to one exploration request it claimed."));
  for (int i = 0; i < 4; ++i) add_problem_schemas(out);
}

void add_results_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentResultsForm", build_results_form_schema());
  out.emplace_back("TaldrinAgentRunResult", run_result_schema());
  out.emplace_back("TaldrinAgentStep", step_schema());
  out.emplace_back("TaldrinAgentEvidence", evidence_schema());
  out.emplace_back("TaldrinAgentSoftFailure", soft_failure_schema());
  out.emplace_back("TaldrinAgentReceipt", receipt_schema());
  out.emplace_back("TaldrinAgentReceipts", items_of("TaldrinAgentReceipt"));
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

void describe_results(http::Operation& operation) {
  operation.summary = "Results of finished runs, with evidence as file parts. Idempotent by run id.";
  RequestBody body;
  body.content.set("multipart/form-data", Content{schema_ref(RESULTS_FORM_SCHEMA)});
  body.required = true;
  operation.request_body = std::move(body);
  operation.responses["200"] = response_with("One receipt per posted run, in their order.",
                                             "application/json",
                                             schema_ref("TaldrinAgentReceipts"));
  operation.responses["400"] =
      problem_response("Not multipart, a malformed part (`multipart`) or results (`results`).");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["413"] = problem_response("All parts together exceed 64 MiB.");
}

void describe_enroll(http::Operation& operation) {
  operation.request_body = json_body("TaldrinAgentEnrollRequest");
  operation.responses["201"] =
      response_with("Enrolled.", "application/json", schema_ref("TaldrinAgentEnrollResponse"));
  operation.responses["202"] =
      response_with("Enrolled but awaiting approval; config requests return 403 until approved.",
                    "application/json", schema_ref("TaldrinAgentEnrollResponse"));
  operation.responses["400"] = problem_response("Invalid request body or host name.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["409"] = problem_response("Host bound to a different identity (cert mismatch).");
}

void describe_checkin(http::Operation& operation) {
  operation.summary = "Short poll (every 60 s). Reports state; returns the desired artifact.";
  operation.request_body = json_body("TaldrinAgentCheckinRequest");
  operation.responses["200"] = response_with("The artifact to run and the next check-in.",
                                             "application/json",
                                             schema_ref("TaldrinAgentCheckinResponse"));
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  Response overloaded = problem_response("Overloaded; retry after the given delay.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

void describe_get_config(http::Operation& operation) {
  operation.summary =
      "Rendered monitors of the desired artifact, each with its test, fetched when the checkin "
      "reports a new one (and after a restart: the runner keeps secret values in memory only)";
  Response served =
      response_with("The monitors artifact.", "application/json", schema_ref("TaldrinAgentConfig"));
  served.headers.emplace("ETag", Header{typed(Type::string)});
  operation.responses["200"] = std::move(served);
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response("Pending approval or quarantined (serves no config).");
  operation.responses["503"] = problem_response("No config rendered yet (`config.not_rendered`).");
}

void describe_case_poll(http::Operation& operation) {
  operation.summary = "Long poll of up to 25 s for suite-run cases.";
  operation.request_body = json_body("TaldrinAgentCasePollBody");
  operation.responses["200"] = response_with("Claimed cases, and held cases to stop.",
                                             "application/json", schema_ref("TaldrinAgentCasePoll"));
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response("Pending approval or quarantined.");
  operation.responses["413"] = problem_response("Request too large.");
}

void describe_explore_answer(http::Operation& operation) {
  operation.request_body = json_body("ExploreAnswerBody");
  operation.responses["204"] = bare_response("Stored; a repeated answer is ignored.");
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["404"] = problem_response("No such request of this runner.");
  operation.responses["413"] = problem_response("Answer larger than 8 MiB.");
}

void describe_unpair(http::Operation& operation) {
  operation.summary =
      "A paired exploration runner removes itself (its host, instance and credential) when it "
      "stops.";
  operation.responses["204"] = bare_response("Removed.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["409"] = problem_response(
      "`unpair.not_paired` when the runner was enrolled, not paired.");
}

void add_explore_poll_schemas(NamedSchemas& out) {
  out.emplace_back("ExplorePollBody", explore_poll_body_schema());
  out.emplace_back("ExplorePoll", explore_poll_schema());
  out.emplace_back("TaldrinAgentExploreRequest", explore_request_schema());
  out.emplace_back("TaldrinAgentLiveWatch", live_watch_schema());
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

void add_live_post_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentLivePost", live_post_schema());
  out.emplace_back("TaldrinAgentLiveFrame", live_frame_schema());
  out.emplace_back("TaldrinAgentLiveAck", live_ack_schema());
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

void describe_explore_poll(http::Operation& operation) {
  operation.summary =
      "Long poll (up to 25 s) for requests to the runner (manual runs; exploration on "
      "exploration runners).";
  operation.request_body = json_body("ExplorePollBody");
  operation.responses["200"] = response_with("Claimed requests and the live views to serve.",
                                             "application/json", schema_ref("ExplorePoll"));
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response("Pending approval or quarantined.");
}

void describe_live_post(http::Operation& operation) {
  operation.summary =
      "The latest state and picture of a live view the runner serves (`watch` of the explore "
      "poll). At most 1 MiB; one post at a time per view.";
  operation.description =
      "A post whose `seq` is not above the last one taken is ignored (and\n"
      "answered). A picture is a JPEG of at most 512 KiB; one for a view with\n"
      "`frames` false is dropped. `watching` false: nobody watches any more;\n"
      "the runner stops posting to the view.";
  Parameter view;
  view.name = "view";
  view.location = ParameterLocation::path;
  view.required = true;
  view.description = "The live view, as `watch` of the explore poll names it.";
  view.schema = typed(Type::string, "uuid");
  operation.parameters.push_back(std::move(view));
  operation.request_body = json_body("TaldrinAgentLivePost");
  operation.responses["200"] =
      response_with("Taken, or ignored as older than the last (`seq`); `watching` false: stop.",
                    "application/json", schema_ref("TaldrinAgentLiveAck"));
  operation.responses["400"] =
      problem_response("`invalid_body`: not a post; `live.frame`: a picture that is not base64 JPEG.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["404"] = problem_response("No such view of this runner: it ended; stop.");
  operation.responses["413"] = problem_response(
      "`live.too_large`: a post larger than 1 MiB, or a picture larger than 512 KiB.");
}

}  // namespace td::api::agent::taldrin_agent
