/*
 * Builds the OpenAPI description of the endpoints a runner calls: enrolment, check-in, config,
 * cases, exploration, live views, results and unpairing. Small helpers shape strings, numbers,
 * maps and arrays; the `*_schema` builders combine them into objects and return these by value,
 * and the `add_*_schemas` functions append them under a name to the caller's list. The
 * `describe_*` functions fill in an operation's request body and responses, pointing to schemas by
 * name. Nothing here ties a reference to its schema but the equal text of the two names, so a
 * renamed schema has to be changed in the builders, the `add_*` function and the `describe_*`
 * function together. No state is kept between calls.
 */
#include "td-api/agent/taldrin_agent/describe.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-api/agent/taldrin_agent/results_form.hpp"
#include "td-api/mgmt/live/routes.hpp"
#include "td-api/openapi/runner_schemas.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-spec/objects/test.hpp"

namespace td::api::agent::taldrin_agent {

using namespace openapi;

namespace {

// Called without an argument it leaves the description unset, which suits members whose name says
// enough, such as `hostname`.
ObjectSchema text(std::optional<std::string> description = {}) {
  ObjectSchema schema = typed(Type::string);
  schema.description = std::move(description);
  return schema;
}

// Adds to `unsigned_32` a description that may be left out, so that member lists can say `u32()`
// for a bare number.
ObjectSchema u32(std::optional<std::string> description = {}) {
  return unsigned_32(std::move(description));
}

// The 64-bit counterpart of `u32`, used here for durations, offsets, sequence numbers and counts
// that grow over time.
ObjectSchema u64(std::optional<std::string> description = {}) {
  return unsigned_64(std::move(description));
}

// For schemas from `typed`, which is given a type and a format but no text. A description the
// schema already has is replaced, not extended.
ObjectSchema with_description(ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

// An object with free keys: no member is named, any string may be a key, and each value must be a
// string. `{"db": "pw"}` fits, `{"db": 1}` does not.
ObjectSchema string_map(std::string description) {
  ObjectSchema map = typed(Type::object);
  map.property_names = typed(Type::string);
  map.additional_properties = typed(Type::string);
  map.description = std::move(description);
  return map;
}


// The texts are listed by hand at the call and keep that order. Nothing links them to a C++ enum,
// so a new value has to be added at the call as well; enums with a text table go through
// `enum_schema` or `named_enum_schema` instead.
ObjectSchema text_enum(std::initializer_list<const char*> texts) {
  ObjectSchema schema = typed(Type::string);
  for (auto t : texts) schema.enumeration.emplace_back(t);
  return schema;
}

// The `nullopt` is the array's description, left out here; `described_array` is the form that sets
// it.
ArraySchema array_of(Schema items) { return ArraySchema{std::move(items), std::nullopt}; }

// A count or index that may be null: an unsigned 32-bit number.
ObjectSchema u32_or_null(std::string description) {
  ObjectSchema schema = unsigned_32(std::move(description));
  // Null is added as a second type beside the number, so 12 and null both fit. This works because
  // the schema is written out in place; a reference to a named schema has no type list to extend
  // and goes through `nullable` or a one-of instead.
  schema.types.push_back(Type::null);
  return schema;
}

// The text describes the list as a whole, while one given to `items` would describe a single
// element.
ArraySchema described_array(Schema items, std::string description) {
  return ArraySchema{std::move(items), std::move(description)};
}

// In the lists given to `object_of`, a trailing `false` marks a member that may be left out. That
// is separate from null: `offset_ms` may be missing but not null, while `error` may be either. The
// indexes in `evidence` and the `step` of an evidence item point at each other: when step 2 fails
// and its screenshot is item 0, the step lists 0 and the item says 2.
ObjectSchema step_schema() {
  return object_of(
      {{"name", text("The step's name.")},
       {"offset_ms", u64("When the step started, in milliseconds after the run's `started_at`; 0 when absent."), false},
       {"duration_ms", u64("How long the step took, in milliseconds; 0 when absent."), false},
       {"result", described_ref("StepResult", "How the step ended.")},
       {"error", or_null(Type::string, {}, "The step's error message."), false},
       {"line", u32_or_null("Script line of the failing call."), false},
       {"evidence",
        described_array(u32(), "Indexes into the result's `evidence`: the step's screenshot and "
                               "snapshot. Frames and logs are not listed here; they are found "
                               "by their kind."),
        false}},
      "One step of a finished run.");
}

// All four members are required, since `part` is the one link from the metadata to the bytes and
// `step` the one link to the run's steps. Which media types go with which kind is said in the text
// alone; the schema lets the two enums vary independently.
ObjectSchema evidence_schema() {
  return object_of(
      {{"part", text("Name of the multipart file part that carries the bytes.")},
       {"step", u32("Index into the result's `steps`: the step the item was taken in; for the "
                    "console, network and trace logs of the run, the failing step, or the last "
                    "step when none failed.")},
       {"kind", described_ref("EvidenceKind", "What the item holds.")},
       {"media_type", described_ref("MediaType", "The media type of the bytes; must be one the kind takes.")}},
      "One evidence item: its metadata travels in the result, its bytes in the multipart file "
      "part named by `part`.");
}

// Here `step` is the step's name, not an index as in an evidence item, and it may be missing or
// null when the failure belongs to no step.
ObjectSchema soft_failure_schema() {
  return object_of({{"message", text("The failure's message.")},
                    {"line", u32_or_null("Script line of the call."), false},
                    {"step", or_null(Type::string, {}, "The step the failure was recorded in, by name."), false}},
                   "A non-aborting assertion failure recorded by `app.softAssert`.");
}

// `reason` is a choice between the named enum and null, with the description on the choice as a
// whole. That it is set just for `rejected` is a rule between two members, which the schema states
// in words. Both enums are registered by `add_results_schemas`.
ObjectSchema receipt_schema() {
  return object_of(
      {{"run_id", with_description(typed(Type::string, "uuid"), "The result's `run_id`.")},
       {"status", described_ref("ReceiptStatus", "What became of it.")},
       {"reason",
        OneOfSchema{{schema_ref("RejectReason"), typed(Type::null)},
                    "Why it was rejected; null unless `status` is `rejected`."},
        false}},
      "Per-run outcome; the runner drops runs reported as `stored`, `duplicate` or `dropped`.");
}

// `browser` and `desktop` may be missing or null. They refer to the same named schemas as the
// check-in does, so a change to one of those schemas alters both requests.
ObjectSchema enroll_request_schema() {
  return object_of({{"hostname", text()},
                    {"os", text()},
                    {"arch", text()},
                    {"version", text()},
                    {"browser", nullable(schema_ref("TaldrinAgentBrowser")), false},
                    {"desktop", nullable(schema_ref("TaldrinAgentDesktop")), false}});
}

// One schema serves both success answers of `describe_enroll`, 201 and 202. The hex escapes in the
// token's text are the three UTF-8 bytes of an ellipsis, written so that they do not depend on the
// source encoding. The backtick after them also ends the last escape: a hex digit in its place
// would be read as part of it.
ObjectSchema enroll_response_schema() {
  return object_of({{"instance_id", text()},
                    {"token", text("`tda_\xE2\x80\xA6`; shown once.")},
                    {"pending_approval", typed(Type::boolean)}});
}

// Just `version` and `health` are required, so a runner that knows none of the later members still
// sends a body that fits. Where leaving a member out has a meaning of its own, the text gives it,
// as with `test_api`, which then counts as 0. A new member should be optional too, or the
// check-ins of runners already in use stop matching.
ObjectSchema checkin_request_schema() {
  return object_of({
      {"version", text()},
      {"applied_artifact", or_null(Type::string), false},
      {"health", schema_ref("TaldrinAgentHealth")},
      {"message", or_null(Type::string), false},
      {"browser", nullable(schema_ref("TaldrinAgentBrowser")), false},
      {"desktop", nullable(described_ref("TaldrinAgentDesktop", "Set when the runner is configured for desktop tests.")), false},
      {"results_dropped", u64("Results dropped from the in-memory queue since the last checkin."), false},
      {"explore", nullable(described_ref("TaldrinAgentExplore", "Present when exploration is enabled.")), false},
      {"usage", nullable(described_ref("TaldrinAgentUsage", "Present when the runner's config asks for software usage observation.")), false},
      {"test_api", u32("[`TEST_API`] of the runner; 0 for a runner that does not report it."), false},
      {"load", nullable(described_ref("TaldrinAgentLoad", "Its run slots, busy and in all, per kind of run.")), false},
      {"live", or_null(Type::boolean), false},
  });
}

// The two optional states are expressed differently: `desired_artifact` must be present and is
// null while there is nothing to run, whereas `drained` is left out while the runner is not
// drained and is not declared as nullable.
ObjectSchema checkin_response_schema() {
  return object_of({
      {"desired_artifact",
       or_null(Type::string, {}, "Hash of the config to fetch; null while there is none to run.")},
      {"next_checkin_s", u64()},
      {"drained", described_ref("TaldrinAgentDrained", "Set while the runner is drained: it takes no new suite cases, exploration sessions or trial runs; its monitors keep running."), false},
  });
}

ObjectSchema drained_schema() {
  // Built apart from the member list because `text` takes a description but no example; it is
  // moved in once the example is set.
  ObjectSchema reason = text();
  reason.example = "upgrade to 1.0.1";
  return object_of({{"reason", std::move(reason), false},
                    {"since", typed(Type::string, "date-time"), false}},
                   "A drain of the runner.");
}

// An enumeration with a single value acts as a constant: 1 fits, 0 and 2 do not. It applies to the
// config as served, where the server sets `abi`; the stored document may hold another number
// there, such as 0.
ObjectSchema abi_one_schema() {
  ObjectSchema schema = typed(Type::integer);
  schema.enumeration.emplace_back(1);
  return schema;
}

// Shared by the config's monitors and by claimed cases, and registered for both endpoints, so a
// change here reaches both. `browser` and `desktop` are both optional because a Test has one
// target or the other. The targets, `params` and `files` are plain objects: their inner form is
// not checked by this schema. `secrets` holds names and versions, not values; the values travel
// beside the Test, in the config or the case.
ObjectSchema test_schema() {
  return object_of(
      {
          {"name", text()},
          {"timeout", text("The Test's own timeout.")},
          {"browser", with_description(typed(Type::object), "The browser target resolved for the run; missing for a desktop Test."), false},
          {"desktop", with_description(typed(Type::object), "The desktop target of a desktop Test."), false},
          {"secrets", string_map("The script's names for `app.secret()`, each mapped to the Secret and version it stands for, written `secret@vN` (in trial runs to the Secret's plain name)."), false},
          {"evidence", described_ref("EvidenceMode", "What a run that does not pass keeps as evidence; a suite run's request may raise `failure` to `trace`."), false},
          {"script", text()},
          {"script_hash", text()},
          {"params", with_description(typed(Type::object), "The Test's parameters as resolved for this run."), false},
          {"environment", text("The Environment they were resolved with; the result echoes it."), false},
          {"files", with_description(typed(Type::object), "The Test's `files`, each a `{ text }` or a `{ base64 }` object."), false},
      },
      "A Test as a runner runs it.");
}

// Both durations are strings, in the form the rendered config has them, and not numbers of
// milliseconds as in the results. `timeout` is the one already chosen between Monitor and Test, so
// it may differ from the `timeout` inside `test`.
ObjectSchema monitor_schema() {
  return object_of({{"name", text()},
                    {"interval", text("The monitor's interval, a duration text.")},
                    {"timeout", text("The timeout of its runs: the Monitor's, else the Test's.")},
                    {"test", schema_ref("TaldrinAgentTest")}},
                   "One monitor of the rendered config, with its Test.");
}

// Describes the stored artifact after the server's changes: `abi` is overwritten where it stands,
// and `revision` and `secrets` follow the stored members. From a stored `{"monitors":[],"abi":0}`
// comes a body that starts with `{"monitors":[],"abi":1`. `usage` and `secrets` may be missing,
// and a reader has to tell that apart from an empty value.
ObjectSchema config_schema() {
  ObjectSchema revision = typed(Type::integer, "int64");
  revision.description =
      "The spec revision the artifact was rendered from. Before a first revision nothing is "
      "rendered: the fetch answers 503 `config.not_rendered`.";
  return object_of(
      {
          {"abi", schema_ref("AbiOne")},
          {"revision", std::move(revision)},
          {"monitors", ArraySchema{schema_ref("TaldrinAgentMonitor"), std::nullopt}},
          {"usage", described_ref("TaldrinAgentUsageConfig", "Software usage observation, present when a Usage object of the spec matches this host."), false},
          {"secrets", string_map("Values of the secrets the monitors' tests reference that this runner may receive. Kept in memory only."), false},
      },
      "Rendered monitors of the desired artifact, each with its test: the artifact as stored, "
      "with `abi`, `revision` and `secrets` set by the server.");
}

// `object` names the spec object for a person reading the config; the other members steer the
// collection. `products` and `web` may each be left out, while `unmapped` is required, so that the
// fate of counts outside the catalogue is spelled out in each config.
ObjectSchema usage_config_schema() {
  return object_of(
      {{"object", text("The Usage object this came from, for `taldctl usage show`.")},
       {"interval", text("The collection interval, a duration text.")},
       {"port", u32("The port of the usage observation, as the Usage object sets it.")},
       {"unmapped", schema_ref("UsageUnmapped")},
       {"products", described_array(schema_ref("TaldrinAgentUsageProduct"), "The catalogue products to count."), false},
       {"web", described_ref("TaldrinAgentUsageWeb", "Web usage observation."), false}},
      "The `usage` section of the rendered config; it names everything that is collected, and "
      "nothing outside it is.");
}

ObjectSchema usage_unmapped_schema() {
  // `text_enum` takes no description, so it is set on the finished schema.
  ObjectSchema schema = text_enum({"drop", "bucket"});
  schema.description = "What becomes of counts outside the catalogue.";
  return schema;
}

// Both members are required: a product without texts to match could not be counted, and `name` is
// what its counts go by.
ObjectSchema usage_product_schema() {
  return object_of({{"name", text("The product's name.")},
                    {"match", described_array(text(), "The texts that the product is matched by.")}});
}

// `domains` is a plain list of strings, and the threshold is a duration text like `interval` in
// the enclosing section, not a number.
ObjectSchema usage_web_schema() {
  return object_of({{"domains", array_of(text())},
                    {"idle_threshold", text("A duration text.")}});
}

// `held` is required even when it is empty. Because listing a case is what renews its lease, a
// case the runner forgets to list is not renewed by that poll, although it is still running.
ObjectSchema case_poll_body_schema() {
  return object_of(
      {{"capacity", schema_ref("TaldrinAgentCaseCapacity")},
       {"held", ArraySchema{schema_ref("TaldrinAgentHeldCase"), std::string("Every case the runner holds.")}}},
      "The body of a cases poll. `held` renews the lease of every case listed.");
}

// The two members differ in type because a runner may have several browser slots but has one
// desktop. `{"browser": 2}` therefore offers room for two browser cases and none for a desktop
// case.
ObjectSchema capacity_schema() {
  return object_of({{"browser", u32("Free browser slots: browser cases it can start now.")},
                    {"desktop", with_description(typed(Type::boolean), "Its desktop is free for a desktop case; missing means false."), false}},
                   "What the runner can take on now.");
}

// `case` and `attempt` together say what is held, since the same case can be handed out again
// under a higher attempt. `note` may be missing or null, and its limit of 256 characters is part
// of the text, so a change of the limit has to be made here too.
ObjectSchema held_case_schema() {
  return object_of(
      {{"case", with_description(typed(Type::string, "uuid"), "The case.")},
       {"attempt", u32("The attempt the runner holds, as the case was handed out.")},
       {"started", with_description(typed(Type::boolean), "The run has started: the test is executing or done.")},
       {"note",
        or_null(Type::string, {},
                "For a claimed case that has not started: what it waits for on the runner, at "
                "most 256 characters (for example that it waits for the desktop, which a named "
                "monitor holds)."),
        false}},
      "A case the runner holds: claimed, and not yet answered by a stored result.");
}

// Both lists are required and neither may be null, so a poll that ends with no news answers with
// two empty lists. `cancel` carries bare ids, with no attempt, whereas `held` names the attempt
// with each case.
ObjectSchema case_poll_schema() {
  return object_of(
      {{"cases", described_array(schema_ref("TaldrinAgentCase"),
                                 "Cases claimed for this runner by this poll.")},
       {"cancel",
        described_array(typed(Type::string, "uuid"),
                        "Held cases to stop now: cancelled, finished elsewhere, or of an attempt "
                        "or runner the server no longer counts. Their results are dropped, except "
                        "that the run of a cancelled case is kept when it is posted.")}},
      "The answer of a cases poll: claimed cases, and held cases to stop; either list may be "
      "empty.");
}

// `case`, `attempt` and `revision` are to be copied unchanged into the result. The attempt keeps
// late results out: if a case is claimed as attempt 1 and later claimed again as attempt 2, a
// result that still says 1 is dropped. `secrets_withheld` is optional beside `secrets`, and gives
// the script a reason to fail with in place of a missing value.
ObjectSchema case_schema() {
  return object_of(
      {{"case", with_description(typed(Type::string, "uuid"), "The case's id; the result's `case`.")},
       {"attempt", u32("1 for the first claim of the case, one more for each claim after it; a "
                       "result of another attempt is dropped. The result's `attempt`.")},
       {"run", with_description(typed(Type::string, "uuid"), "The suite run the case belongs to.")},
       {"revision", with_description(typed(Type::integer, "int64"),
                                     "The spec revision the Test is read from; the result's "
                                     "`revision`.")},
       {"test", described_ref("TaldrinAgentTest",
                              "The Test as the runner runs it. Its `secrets` map the script's "
                              "names to Secret names, written `name@vN` (the Secret's name and "
                              "version) when values are delivered.")},
       {"secrets",
        string_map("Secret values by Secret name (`name@vN`), as the delivery rule admits them "
                   "for this runner. The runner keeps them in memory, for this run only."),
        false},
       {"secrets_withheld",
        text("Set when no values are delivered because the code is unreviewed: the reason the "
             "script's `app.secret()` fails with."),
        false},
       {"bounds", described_ref("TaldrinAgentBounds", "The bounds of the case's run.")}},
      "A claimed case: run its Test once and post the result with `case` and `attempt` to "
      "`/agent/v1/taldrin-agent/results`.");
}

// The pointers to members below let `integer_schema` take the number's form from the struct
// itself, so the described width follows the declared one. The JSON names are still typed by hand
// and have to be kept equal to the members' names.
ObjectSchema bounds_schema() {
  using B = api::TaldrinAgentBounds;
  // The first five bounds are required and the six after them optional. A bound added later
  // belongs with the optional ones, so that a case without it still fits.
  return object_of(
      {{"timeout_ms", integer_schema(&B::timeout_ms, "Wall time of the run.")},
       {"max_actions", integer_schema(&B::max_actions,
                                      "Actions (calls of the script's `app.*` API) the run may "
                                      "perform.")},
       {"max_wait_ms", integer_schema(&B::max_wait_ms, "The longest explicit wait.")},
       {"max_output", integer_schema(&B::max_output, "Printed output.")},
       {"max_evidence", integer_schema(&B::max_evidence, "Evidence.")},
       {"cleanup_timeout_ms",
        integer_schema(&B::cleanup_timeout_ms, "Wall time of the cleanup functions after the run."),
        false},
       {"cleanup_actions", integer_schema(&B::cleanup_actions, "Actions of the cleanup functions."),
        false},
       {"max_pages", integer_schema(&B::max_pages, "Pages open at once."), false},
       {"max_downloads", integer_schema(&B::max_downloads, "Downloads of the run."), false},
       {"max_download_bytes", integer_schema(&B::max_download_bytes, "Bytes of one download."),
        false},
       {"max_download_total",
        integer_schema(&B::max_download_total, "Bytes of the run's downloads in all."), false}},
      "The bounds of a case's run.");
}

// `sessions` includes those still being opened, so a session does not look lost between its
// request and its start. `live` has more states than one: missing or null means that the runner
// has no live views, while an empty list means that it has them and serves none now. With an empty
// list and one view open, the two differ and the poll answers at once.
ObjectSchema explore_poll_body_schema() {
  return object_of(
      {{"sessions", ArraySchema{typed(Type::string, "uuid"), std::string("Every exploration session and trial run the runner holds, those it is opening included.")}},
       {"capacity", u32("Sessions and trial runs the runner can still take.")},
       {"live", [] {
          // The array is built in a lambda called on the spot, because `or_null` is not among the
          // two values given in the braces and has to be set by a statement.
          ArraySchema live{typed(Type::string, "uuid"), std::string("The live views it serves now; left out by a runner without live views. The poll answers at once when the open views differ from this list.")};
          live.or_null = true;
          return live;
        }(), false}});
}

// The two lists work differently: `requests` holds what this call has claimed, while `watch` is
// the full set of open views, to be compared with what the runner serves. A view missing from
// `watch` has therefore ended. Both are required, and `watch` is sent empty to a runner that gave
// no `live`.
ObjectSchema explore_poll_schema() {
  return object_of(
      {{"requests", ArraySchema{schema_ref("TaldrinAgentExploreRequest"), std::string("The requests claimed by this call, oldest first.")}},
       {"watch", ArraySchema{schema_ref("TaldrinAgentLiveWatch"), std::string("Every open live view of the runner, by view id; empty when the body had no `live`.")}}});
}

// `body` is declared as a plain object because its members depend on `op`; their forms are given
// in words. For `try` it holds `test` and `timeout`, for `close` nothing. A new operation needs
// its arguments added to this text and its answer added to the text of `explore_answer_schema`.
ObjectSchema explore_request_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"session", typed(Type::string, "uuid")},
       {"op", schema_ref("ExploreOp")},
       {"body",
        with_description(
            typed(Type::object),
            "The operation's arguments, by `op`: `open`: `start_url`, `allow_hosts`, "
            "`viewport`, `screenshot`; `do`: `script`, `screenshot`; `observe`: `screenshot`; "
            "`close`: nothing; `try`: `test` (a `TaldrinAgentTest`) and `timeout`; `run`: "
            "`monitor`, the name of a monitor of the runner's applied config. An `open` or "
            "`try` also carries the values of the Secrets it may use (`secret_values` or "
            "`secrets`) and the reason for each one withheld (`secrets_withheld`).")}},
      "An exploration request for the runner.");
}

// An object: `error` alone says the runner could not handle the request;
// the answer's other members are kept as sent.
ObjectSchema explore_answer_schema() {
  // With `error` as the one declared member, and optional, the answers of all operations fit,
  // including the empty object that `close` sends. A reader has to look for `error` first and then
  // read the rest by the request's `op`.
  return object_of(
      {{"error",
        text("Set instead of the answer when the runner cannot handle the request at all (a "
             "session it does not hold, a browser that is unavailable)."),
        false}},
      "The runner's answer, by the request's `op`: `open`, `do` and `observe`: an "
      "`ExploreObservation` without its `session`; `close`: an empty object; `try`: a "
      "`TestTryResult` without its `runner`; `run`: `run_id`, `result`, `message`, "
      "`duration_ms` (the run's full result is posted to the results like any other). Other "
      "properties are read unchanged.");
}

// `case`, `session` and `monitor` are each optional here, and the rule that exactly one is present
// stands in the closing text. A reader can thus tell the kind of view by which member is there.
// The first two are ids, while a monitor goes by its name.
ObjectSchema live_watch_schema() {
  return object_of(
      {{"view", typed(Type::string, "uuid")},
       {"case", with_description(typed(Type::string, "uuid"), "A suite run case the runner holds."), false},
       {"session", with_description(typed(Type::string, "uuid"), "An exploration session or trial run."), false},
       {"monitor", [] {
          // Set in a lambda for the same reason as `live` in the poll's body: the example needs a
          // statement of its own.
          ObjectSchema monitor = text("A monitor's runs, monitored and manual.");
          monitor.example = "sap-hourly";
          return monitor;
        }(), false},
       {"frames", with_description(typed(Type::boolean), "False for a test with `evidence = \"off\"`: state only, no pictures.")}},
      "An open live view the runner is asked to serve; exactly one of `case`, `session` and "
      "`monitor` says what it shows.");
}

// A post with nothing but `seq` fits: `state` and `frame` may be missing or null, and both mean no
// change. A reader has to keep the last state and picture it had rather than clear them.
ObjectSchema live_post_schema() {
  return object_of(
      {{"seq", u64("Raised with each post of the view.")},
       {"state", nullable(described_ref("LiveState", "Absent when unchanged since the last post.")), false},
       {"frame",
        nullable(described_ref("TaldrinAgentLiveFrame", "Absent when there is none or it did not change.")),
        false}},
      "A post of a live view: at most 1 MiB.");
}

// The size limit counts decoded bytes. 512 KiB is 524288 bytes, which base64 turns into 699052
// characters, so the largest picture still fits in a post of 1 MiB with room for its state.
// Raising one limit means checking it against the other.
ObjectSchema live_frame_schema() {
  return object_of({{"media_type", text("image/jpeg")},
                    {"width", u32()},
                    {"height", u32()},
                    {"data", text("Base64, at most 512 KiB decoded.")}},
                   "A picture of a live view.");
}

// The answer is how a runner learns to stop without waiting for its next poll.
ObjectSchema live_ack_schema() {
  return object_of({{"watching", with_description(typed(Type::boolean),
                                                  "False: nobody watches any more; stop posting.")}},
                   "The answer to a post of a live view.");
}

// Enrolment and check-in both refer to the browser and desktop reports, so they share this list.
// The `register_*` calls add the schemas that the two reports refer to in turn; without them,
// those references would lead nowhere.
void add_runner_report_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentBrowser", build_runner_browser_schema());
  register_runner_browser_schemas(out);
  out.emplace_back("TaldrinAgentDesktop", build_runner_desktop_schema());
  register_runner_desktop_schemas(out);
}

}  // namespace

// Declared outside the unnamed namespace, so other units can use it too; they then need
// `register_run_result_schemas` for the names it refers to. What caused a run shows in its
// optional members: `monitor` for a monitor's run, `request` for a manual one, `case` with
// `attempt` for a suite case. In the `or_null` calls the second argument is the format: `"uuid"`
// for ids, `{}` for plain strings.
ObjectSchema build_run_result_schema() {
  return object_of(
      {{"run_id",
        with_description(typed(Type::string, "uuid"),
                         "The run's id, a UUID version 7 chosen by the runner when the run "
                         "starts and sent with every upload of the run, which makes repeated "
                         "uploads idempotent.")},
       {"test", text("The name of the Test that ran.")},
       {"monitor",
        or_null(Type::string, {}, "The Monitor that ran it; absent for a run of the Test on request."),
        false},
       {"revision",
        with_description(typed(Type::integer, "int64"),
                         "The spec revision the Test was read from; for a case, the revision "
                         "the case named.")},
       {"script_hash", text("The hash of the script that ran, as the runner received it with the Test.")},
       {"started_at", with_description(typed(Type::string, "date-time"), "When the run started.")},
       {"duration_ms", u64("How long the run took, in milliseconds.")},
       {"result", described_ref("TestResult", "How the run ended.")},
       {"message", or_null(Type::string, {}, "The failure or error."), false},
       {"steps", described_array(schema_ref("TestStep"), "The run's steps in order.")},
       {"output", or_null(Type::string, {}, "The run's printed output."), false},
       {"skipped_since_last",
        u64("Missed or overlapping slots of this monitor since its previous result; 0 when absent."),
        false},
       {"evidence",
        described_array(schema_ref("Evidence"),
                        "The run's evidence, kept as the Test's evidence mode says: only a run "
                        "that did not pass carries it, or a passed one whose effective mode is "
                        "`always`."),
        false},
       {"request", or_null(Type::string, "uuid", "The manual run request this run answers."), false},
       {"case",
        or_null(Type::string, "uuid", "The suite run case this run answers; sent together with `attempt`."),
        false},
       {"attempt",
        u32_or_null("The case's attempt, exactly as the cases poll handed it out."), false},
       {"environment",
        or_null(Type::string, {},
                "The Environment the run's parameters were resolved with, as the runner "
                "received it with the Test; for labelling only."),
        false},
       {"soft_failures",
        described_array(schema_ref("SoftFailure"), "Soft assertion failures recorded during the run."),
        false}},
      "One finished run; posted again under the same `run_id` until a receipt settles it.");
}

// Adds what the run result refers to, directly or through its steps and evidence, but not the
// result itself, which the caller adds under its own name. `named_enum_schema` yields the name
// together with the schema, hence `push_back` without a name beside the `emplace_back` calls.
void register_run_result_schemas(NamedSchemas& out) {
  out.push_back(named_enum_schema<TestResult>());
  out.emplace_back("TestStep", step_schema());
  out.push_back(named_enum_schema<StepResult>());
  out.emplace_back("Evidence", evidence_schema());
  out.push_back(named_enum_schema<EvidenceKind>());
  out.push_back(named_enum_schema<MediaType>());
  out.emplace_back("SoftFailure", soft_failure_schema());
}

// The order puts a schema before those it refers to, with the request first and the response after
// it.
void add_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentEnrollRequest", enroll_request_schema());
  add_runner_report_schemas(out);
  out.emplace_back("TaldrinAgentEnrollResponse", enroll_response_schema());
  // The three passes equal the number of `problem_response` answers in `describe_enroll`: 400, 403
  // and 409. The 401 there is a shared reference and is not counted.
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// Covers the request with its nested reports and then the response. A new `schema_ref` in either
// builder needs an entry here.
void add_checkin_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentCheckinRequest", checkin_request_schema());
  ObjectSchema health = typed(Type::string);
  // The texts come from the enum's own table, so a health value added there appears in the
  // description without a change here.
  for (auto t : core::EnumText<TaldrinAgentHealth>::texts) health.enumeration.emplace_back(t);
  out.emplace_back("TaldrinAgentHealth", std::move(health));
  add_runner_report_schemas(out);
  out.emplace_back("TaldrinAgentExplore", build_runner_explore_schema());
  out.emplace_back("TaldrinAgentUsage", build_runner_usage_schema());
  out.emplace_back("TaldrinAgentLoad", build_runner_load_schema());
  register_runner_load_schemas(out);
  out.emplace_back("TaldrinAgentCheckinResponse", checkin_response_schema());
  out.emplace_back("TaldrinAgentDrained", drained_schema());
  // Two passes for the two `problem_response` answers of `describe_checkin`, 400 and 503.
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

// Follows the references down from the config: monitors lead to the Test and its evidence mode,
// and `usage` leads to its products and web section.
void add_config_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentConfig", config_schema());
  out.emplace_back("AbiOne", abi_one_schema());
  out.emplace_back("TaldrinAgentMonitor", monitor_schema());
  out.emplace_back("TaldrinAgentTest", test_schema());
  // `enum_schema` gives the bare schema, so the name is written here. It has to stay equal to the
  // one `test_schema` refers to.
  out.emplace_back("EvidenceMode", enum_schema<spec::EvidenceMode>());
  out.emplace_back("TaldrinAgentUsageConfig", usage_config_schema());
  out.emplace_back("UsageUnmapped", usage_unmapped_schema());
  out.emplace_back("TaldrinAgentUsageProduct", usage_product_schema());
  out.emplace_back("TaldrinAgentUsageWeb", usage_web_schema());
  // Two passes, matching the 403 and the 503 of `describe_get_config`.
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

// Holds both directions of the poll: the body with its capacity and held cases, then the answer
// with its cases and their bounds.
void add_case_poll_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentCasePollBody", case_poll_body_schema());
  out.emplace_back("TaldrinAgentCaseCapacity", capacity_schema());
  out.emplace_back("TaldrinAgentHeldCase", held_case_schema());
  out.emplace_back("TaldrinAgentCasePoll", case_poll_schema());
  out.emplace_back("TaldrinAgentCase", case_schema());
  // The Test and its evidence mode are also added by `add_config_schemas`. Both places call the
  // same builders, so the two entries agree, and that has to stay so, as they share one name.
  out.emplace_back("TaldrinAgentTest", test_schema());
  out.emplace_back("EvidenceMode", enum_schema<spec::EvidenceMode>());
  out.emplace_back("TaldrinAgentBounds", bounds_schema());
  // Three passes for the 400, 403 and 413 of `describe_case_poll`.
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// The endpoint takes no JSON body and answers success with an empty 204, so the problem schemas
// for its 409 are all it needs.
void add_unpair_schemas(NamedSchemas& out) { add_problem_schemas(out); }

// The envelope is small enough to be built in place. It keeps the request's id outside the answer,
// since the answer's own members vary with the operation.
void add_explore_answer_schemas(NamedSchemas& out) {
  out.emplace_back("ExploreAnswerBody",
                   object_of({{"id", with_description(typed(Type::string, "uuid"), "The request that this answers.")},
                              {"answer", schema_ref("TaldrinAgentExploreAnswer")}}));
  out.emplace_back("TaldrinAgentExploreAnswer", explore_answer_schema());
  for (int i = 0; i < 4; ++i) add_problem_schemas(out);
}

void add_results_schemas(NamedSchemas& out) {
  // `describe_results` refers to this form through `RESULTS_FORM_SCHEMA`, so the text here and
  // that constant have to name the same schema.
  out.emplace_back("TaldrinAgentResultsForm", build_results_form_schema());
  // The run result and the schemas under it are added in two steps, because
  // `register_run_result_schemas` leaves out the result itself.
  out.emplace_back(RUN_RESULT_SCHEMA, build_run_result_schema());
  register_run_result_schemas(out);
  out.emplace_back("TaldrinAgentReceipts", items_of("Receipt"));
  out.emplace_back("Receipt", receipt_schema());
  out.push_back(named_enum_schema<ReceiptStatus>());
  out.push_back(named_enum_schema<RejectReason>());
  // Three passes for the 400, 413 and 503 of `describe_results`.
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// Receipts come back in the order of the posted runs, and each also carries its `run_id`. Posting
// the same run again is expected, as a runner repeats an upload until a receipt settles it.
void describe_results(http::Operation& operation) {
  operation.summary = "Results of finished runs, with evidence as file parts. Idempotent by run id.";
  // Put together by hand because the body is multipart, while `json_body`, used by the other
  // operations, describes JSON.
  RequestBody body;
  body.content.set("multipart/form-data", Content{schema_ref(RESULTS_FORM_SCHEMA)});
  body.required = true;
  operation.request_body = std::move(body);
  operation.responses["200"] = response_with("One receipt per posted run, in their order.",
                                             "application/json",
                                             schema_ref("TaldrinAgentReceipts"));
  operation.responses["400"] =
      problem_response("`invalid_body`: not multipart; `multipart`: a malformed part; "
                       "`results`: results that do not read.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["413"] = problem_response("Request too large.");
  operation.responses["503"] = problem_response(
      "Evidence to keep while the server has no secret key (`secrets.unavailable`).");
}

// The two success codes tell an enrolled runner from one awaiting approval, with the same body for
// both, so a client has to accept 202 as well and keep the token it carries. The 409 covers two
// causes in one text, told apart by their codes.
void describe_enroll(http::Operation& operation) {
  operation.request_body = json_body("TaldrinAgentEnrollRequest");
  operation.responses["201"] =
      response_with("Enrolled.", "application/json", schema_ref("TaldrinAgentEnrollResponse"));
  operation.responses["202"] =
      response_with("Enrolled but awaiting approval; config requests return 403 until approved.",
                    "application/json", schema_ref("TaldrinAgentEnrollResponse"));
  operation.responses["400"] = problem_response(
      "Invalid request body or host name.\n`enroll.hostname`: the host name is no valid host "
      "name.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] =
      problem_response("The tenant's agent limit is reached (`tenant.limit_exceeded`).");
  operation.responses["409"] = problem_response("Host bound to a different identity (cert mismatch).\n`enroll.identity_mismatch`: the "
      "instance is bound to a different certificate;\n`enroll.replace_token`: an agent with this "
      "id is enrolled, and re-enrolling it needs its `replace_token`.");
}

// Mostly a report: the answer names the artifact by its hash and leaves fetching it to the config
// request, so an unchanged hash costs the runner no download.
void describe_checkin(http::Operation& operation) {
  operation.summary = "Short poll (every 60 s). Reports state; returns the desired artifact.";
  operation.request_body = json_body("TaldrinAgentCheckinRequest");
  operation.responses["200"] = response_with("The artifact to run and the next check-in.",
                                             "application/json",
                                             schema_ref("TaldrinAgentCheckinResponse"));
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  // Kept in a local so that the `Retry-After` header can be added before the response is moved
  // into the operation. The header is declared as a string.
  Response overloaded = problem_response("Overloaded; retry after the given delay.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

// The runner fetches again after a restart even when the hash is unchanged, because the secret
// values in the body are not kept on disk.
void describe_get_config(http::Operation& operation) {
  operation.summary =
      "Rendered monitors of the desired artifact, each with its test, fetched when the checkin "
      "reports a new one (and after a restart: the runner keeps secret values in memory only)";
  // A local for the same reason as in the check-in: the `ETag` header is added before the move.
  // Its value is the desired artifact's hash in hex, between double quotes.
  Response served =
      response_with("The monitors artifact.", "application/json", schema_ref("TaldrinAgentConfig"));
  served.headers.emplace("ETag", Header{typed(Type::string)});
  operation.responses["200"] = std::move(served);
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response("Pending approval or quarantined (serves no config).");
  operation.responses["503"] = problem_response("No config rendered yet (`config.not_rendered`).");
}

// A runner awaiting approval gets 403 here, as it does for the config. An answer with no cases is
// an ordinary 200 and not an error.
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

// A repeated answer gets the same 204 as the first, so a runner that lost the reply can send it
// again. The 204 has no content, hence `bare_response` rather than `response_with`.
void describe_explore_answer(http::Operation& operation) {
  operation.request_body = json_body("ExploreAnswerBody");
  operation.responses["204"] = bare_response("Stored; a repeated answer is ignored.");
  operation.responses["400"] = problem_response("Invalid request body.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["404"] = problem_response("No such request of this runner.");
  operation.responses["413"] = problem_response("Answer larger than 8 MiB.");
}

// Applies to runners that were paired; one that was enrolled gets 409 and stays in place.
void describe_unpair(http::Operation& operation) {
  operation.summary =
      "A paired exploration runner removes itself (its host, instance and credential) when it "
      "stops.";
  operation.responses["204"] = bare_response("Removed.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["409"] = problem_response(
      "`unpair.not_paired` when the runner was enrolled, not paired.");
}

// Includes the live watch beside the exploration request, because one poll carries both.
void add_explore_poll_schemas(NamedSchemas& out) {
  out.emplace_back("ExplorePollBody", explore_poll_body_schema());
  out.emplace_back("ExplorePoll", explore_poll_schema());
  out.emplace_back("TaldrinAgentExploreRequest", explore_request_schema());
  out.emplace_back("TaldrinAgentLiveWatch", live_watch_schema());
  out.push_back(named_enum_schema<ExploreOp>());
  // Two passes for the 400 and the 403 of `describe_explore_poll`.
  for (int i = 0; i < 2; ++i) add_problem_schemas(out);
}

void add_live_post_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentLivePost", live_post_schema());
  // The live state is described by the management side, which this post shares, so a change to it
  // is made there and shows in both.
  mgmt::live::add_live_state_schemas(out);
  out.emplace_back("TaldrinAgentLiveFrame", live_frame_schema());
  out.emplace_back("TaldrinAgentLiveAck", live_ack_schema());
  // Three passes for the 400, 404 and 413 of `describe_live_post`.
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// One poll brings both manual runs and exploration, so a runner without exploration calls it too.
// Requests in the answer are already claimed: a runner that drops the answer should not expect
// them to be offered as new.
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
  // An ignored post still gets 200 with `watching`, so a late post is no error to the runner. When
  // 7 was the last `seq` taken, a post with 7 or 5 is ignored and one with 8 is taken.
  operation.description =
      "A post whose `seq` is not above the last one taken is ignored (and\n"
      "answered). A picture is a JPEG of at most 512 KiB; one for a view with\n"
      "`frames` false is dropped. `watching` false: nobody watches any more;\n"
      "the runner stops posting to the view.";
  // The view is named in the path and not in the post's body. OpenAPI demands `required` to be
  // true for a path parameter, so the flag cannot be left at a default of false.
  Parameter view;
  view.name = "view";
  view.location = ParameterLocation::path;
  view.required = true;
  view.description = "The live view, as `watch` of the explore poll names it.";
  view.schema = typed(Type::string, "uuid");
  // Appended rather than assigned, so parameters already on the operation stay.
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
