// The host agent's records as the API description shows them: every named
// record is registered and typed, and what the server writes and reads
// agrees with its schema.

#include "td-api/agent/taldrin_agent/describe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/openapi_references.hpp"
#include "testing/schema_check.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

namespace json = boost::json;

// The document of the host agent's routes with the response components
// they refer to (the shared ones they do not use are left out).
openapi::Document host_agent_document() {
  // The document starts from the full agent route table, so the schemas and operations come from
  // the same registration the server uses and not from a list kept in the test. It stays mutable
  // because its responses are replaced below.
  auto document =
      openapi::build_openapi_document(agent_api_routes(taldrin_agent_routes(), nullptr).routes());
  // The paths are turned into text once, so that finding out whether a response is referred to
  // becomes a plain substring search. Only the paths are searched: a response counts as used when
  // something under them refers to it directly.
  const std::string paths = core::to_json_text(openapi::to_json(document).at("paths"));
  openapi::AddedOrder<openapi::Response> used;
  // The closing quote is part of the searched text so that a name matches whole: without it, a
  // response called `Error` would also count as used wherever `ErrorList` is referred to. The
  // search also relies on the JSON writer leaving slashes unescaped.
  for (const auto& [name, response] : document.responses)
    if (paths.find("#/components/responses/" + name + "\"") != std::string::npos)
      used.set(name, response);
  // Replaced only after the loop, which walks `document.responses` by reference; changing it
  // during the walk would pull the entries from under the iteration.
  document.responses = std::move(used);
  return document;
}

// Pins the published schemas by looking up JSON pointers in the finished document and comparing
// the text found there. A change to a description, a bound, or the order of `required` or of an
// enumeration therefore fails here and has to be made in the table as well.
TEST(HostAgentDescriptions, NamedRecordsAreRegisteredAndTyped) {
  const auto document = host_agent_document();
  // Comparing with an empty list, instead of asking whether the result is empty, makes a failure
  // print the dangling references themselves. This check covers references in the document that
  // the table below does not name.
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
  // The lookups run on the JSON form and not on the model, so they also cover how the model is
  // written out, such as a nullable integer becoming `"type":["integer","null"]`.
  const json::value doc = openapi::to_json(document);

  // One expectation about one place in the schemas. A pointer to a single keyword pins that
  // keyword alone; a pointer to a property or to a component pins everything below it, so an added
  // keyword there is a failure too.
  struct Case {
    // A number in the pointer is an array index: `/oneOf/0` is the first alternative, which for a
    // record with two forms is its object form and `/oneOf/1` its array form. `$ref` is an
    // ordinary member name here; the lookup does not follow the reference.
    std::string pointer;  // under /components/schemas
    // Compact JSON text, members in the order they are written. A string value keeps its quotes,
    // which is why such rows read R"("...")" while a number such as 4294967295 stands bare.
    std::string json;     // the value found there
  };
  // Two upper bounds recur. 4294967295 is 2^32 - 1, which does not fit a signed 32-bit integer, so
  // the full schemas listed with it carry the format `int64`. 18446744073709551615 is 2^64 - 1,
  // which does not fit `int64` either, and the full schemas listed with it carry no format. The
  // array form of a live post takes one to three items because `seq` is required while `state` and
  // `frame` may be left off the end.
  const std::vector<Case> cases = {
      {"/TaldrinAgentConfig/properties/usage/$ref",
       R"("#/components/schemas/TaldrinAgentUsageConfig")"},
      {"/TaldrinAgentUsageConfig/required", R"(["object","interval","port","unmapped"])"},
      {"/TaldrinAgentUsageConfig/properties/object/description",
       R"("The Usage object this came from, for `taldctl usage show`.")"},
      {"/TaldrinAgentUsageConfig/properties/port/maximum", "4294967295"},
      {"/TaldrinAgentUsageConfig/properties/unmapped/$ref",
       R"("#/components/schemas/UsageUnmapped")"},
      {"/TaldrinAgentUsageConfig/properties/products/items/$ref",
       R"("#/components/schemas/TaldrinAgentUsageProduct")"},
      {"/TaldrinAgentUsageConfig/properties/web/$ref",
       R"("#/components/schemas/TaldrinAgentUsageWeb")"},
      {"/UsageUnmapped",
       R"({"type":"string","description":"What becomes of counts outside the catalogue.",)"
       R"("enum":["drop","bucket"]})"},
      {"/TaldrinAgentUsageProduct/required", R"(["name","match"])"},
      {"/TaldrinAgentUsageWeb/required", R"(["domains","idle_threshold"])"},
      {"/TaldrinAgentExploreRequest/description", R"("An exploration request for the runner.")"},
      {"/TaldrinAgentExploreRequest/properties/op/$ref", R"("#/components/schemas/ExploreOp")"},
      {"/ExploreOp", R"({"type":"string","enum":["open","do","observe","close","try","run"]})"},
      {"/ExplorePollBody/oneOf/0/properties/capacity",
       R"({"type":"integer","format":"int64","description":"Sessions and trial runs the )"
       R"(runner can still take.","minimum":0,"maximum":4294967295})"},
      // A live post and its answer; the post's state is the view's state.
      {"/TaldrinAgentLivePost/description", R"("A post of a live view: at most 1 MiB.")"},
      // The reader takes a null state or frame as absent; the post is
      // read as its object or as the array of its members' values.
      {"/TaldrinAgentLivePost/oneOf/0/properties/state",
       R"({"oneOf":[{"$ref":"#/components/schemas/LiveState"},{"type":"null"}],)"
       R"("description":"Absent when unchanged since the last post."})"},
      {"/TaldrinAgentLivePost/oneOf/0/properties/frame",
       R"({"oneOf":[{"$ref":"#/components/schemas/TaldrinAgentLiveFrame"},{"type":"null"}],)"
       R"("description":"Absent when there is none or it did not change."})"},
      {"/TaldrinAgentLivePost/oneOf/0/properties/seq",
       R"({"type":"integer","description":"Raised with each post of the view.","minimum":0,)"
       R"("maximum":18446744073709551615})"},
      {"/TaldrinAgentLivePost/oneOf/0/required", R"(["seq"])"},
      {"/TaldrinAgentLivePost/oneOf/1/minItems", "1"},
      {"/TaldrinAgentLivePost/oneOf/1/maxItems", "3"},
      {"/TaldrinAgentLiveAck/description", R"("The answer to a post of a live view.")"},
      {"/TaldrinAgentLiveAck/properties/watching/description",
       R"("False: nobody watches any more; stop posting.")"},
      {"/LiveState/oneOf/0/properties/steps/items/$ref", R"("#/components/schemas/LiveStep")"},
      {"/LiveStep/description", R"("A step of a running test.")"},
      // A live post's enumerations are their texts alone.
      {"/LiveStep/oneOf/0/properties/result",
       R"({"oneOf":[{"$ref":"#/components/schemas/StepResult"},{"type":"null"}],)"
       R"("description":"Absent while the step runs."})"},
      {"/LiveStep/oneOf/0/properties/duration_ms",
       R"({"type":"integer","description":"So far, while it runs.","minimum":0,)"
       R"("maximum":18446744073709551615})"},
      {"/LiveAction/oneOf/0/properties/line",
       R"({"type":["integer","null"],"format":"int64","description":"Script line of the call.",)"
       R"("minimum":0,"maximum":4294967295})"},
      {"/LiveAction/oneOf/0/properties/since_ms/description",
       R"("When the call started, milliseconds after the run's `started_at`.")"},
      {"/LiveEnd/description", R"("How a run ended.")"},
      // A shared enumeration is its text, in a live post too.
      {"/TestEngine",
       R"({"type":"string","description":"What runs a test: the browser or the desktop worker.",)"
       R"("enum":["browser","desktop"]})"},
      {"/LiveState/oneOf/0/properties/engine", R"({"$ref":"#/components/schemas/TestEngine"})"},
      // The check-in is a JSON object, its health the text alone.
      {"/TaldrinAgentCheckinRequest/type", R"("object")"},
      {"/TaldrinAgentHealth/enum", R"(["healthy","degraded","failed"])"},
      {"/TaldrinAgentLiveWatch/properties/monitor/example", R"("sap-hourly")"},
      {"/TaldrinAgentCaseCapacity/description", R"("What the runner can take on now.")"},
      {"/ExploreAnswerBody/oneOf/0/properties/answer/$ref",
       R"("#/components/schemas/TaldrinAgentExploreAnswer")"},
      // An object whose one declared member, `error`, is a string.
      {"/TaldrinAgentExploreAnswer/type", R"("object")"},
      {"/TaldrinAgentExploreAnswer/properties/error",
       R"({"type":"string","description":"Set instead of the answer when the runner cannot )"
       R"(handle the request at all (a session it does not hold, a browser that is )"
       R"(unavailable)."})"},
      // The case poll's records carry their members' meanings.
      {"/TaldrinAgentBounds/properties/max_actions",
       R"({"type":"integer","format":"int64","description":"Actions (calls of the script's )"
       R"(`app.*` API) the run may perform.","minimum":0,"maximum":4294967295})"},
      {"/TaldrinAgentBounds/properties/max_download_total",
       R"({"type":"integer","description":"Bytes of the run's downloads in all.","minimum":0,)"
       R"("maximum":18446744073709551615})"},
      {"/TaldrinAgentCase/properties/bounds",
       R"({"$ref":"#/components/schemas/TaldrinAgentBounds","description":"The bounds of the )"
       R"(case's run."})"},
      {"/TaldrinAgentCase/properties/run/description", R"("The suite run the case belongs to.")"},
      {"/TaldrinAgentCasePoll/properties/cases/description",
       R"("Cases claimed for this runner by this poll.")"},
      {"/TaldrinAgentCasePoll/properties/cancel/description",
       R"("Held cases to stop now: cancelled, finished elsewhere, or of an attempt or runner )"
       R"(the server no longer counts. Their results are dropped, except that the run of a )"
       R"(cancelled case is kept when it is posted.")"},
      {"/TaldrinAgentHeldCase/properties/case/description", R"("The case.")"},
      {"/TaldrinAgentRunResult/properties/result/$ref",
       R"("#/components/schemas/TestResult")"},
      {"/TaldrinAgentRunResult/properties/steps/items/$ref", R"("#/components/schemas/TestStep")"},
      {"/TaldrinAgentRunResult/properties/evidence/items/$ref",
       R"("#/components/schemas/Evidence")"},
      {"/TaldrinAgentRunResult/properties/soft_failures/items/$ref",
       R"("#/components/schemas/SoftFailure")"},
      {"/TaldrinAgentRunResult/properties/attempt",
       R"({"type":["integer","null"],"format":"int64","description":"The case's attempt, )"
       R"(exactly as the cases poll handed it out.","minimum":0,"maximum":4294967295})"},
      // Unsigned 32-bit counts take the whole range.
      {"/TaldrinAgentBrowser/properties/concurrency",
       R"({"type":"integer","format":"int64","minimum":0,"maximum":4294967295})"},
      {"/TaldrinAgentDesktop/properties/session",
       R"({"type":["integer","null"],"format":"int64","minimum":0,"maximum":4294967295})"},
      {"/TaldrinAgentCaseCapacity/properties/browser/maximum", "4294967295"},
      {"/TaldrinAgentHeldCase/properties/attempt/maximum", "4294967295"},
      {"/TaldrinAgentCheckinRequest/properties/test_api/maximum", "4294967295"},
      {"/TaldrinAgentCheckinRequest/properties/results_dropped/maximum", "18446744073709551615"},
      {"/TaldrinAgentLiveFrame/oneOf/0/properties/width/maximum", "4294967295"},
      {"/TaldrinAgentExplore/properties/sessions/maximum", "4294967295"},
      {"/TaldrinAgentScreen/properties/scale/maximum", "4294967295"},
      // The check-in's optional records, as the reader takes them: absent or null.
      {"/TaldrinAgentCheckinRequest/properties/browser/oneOf",
       R"([{"$ref":"#/components/schemas/TaldrinAgentBrowser"},{"type":"null"}])"},
      {"/TaldrinAgentCheckinRequest/properties/desktop",
       R"({"oneOf":[{"$ref":"#/components/schemas/TaldrinAgentDesktop"},{"type":"null"}],)"
       R"("description":"Set when the runner is configured for desktop tests."})"},
      {"/TaldrinAgentCheckinRequest/properties/live/type", R"(["boolean","null"])"},
      {"/TaldrinAgentEnrollRequest/properties/desktop/oneOf",
       R"([{"$ref":"#/components/schemas/TaldrinAgentDesktop"},{"type":"null"}])"},
      {"/TaldrinAgentCheckinRequest/required", R"(["version","health"])"},
      {"/ExplorePollBody/oneOf/0/properties/live/type", R"(["array","null"])"},
      {"/TaldrinAgentCasePollBody/required", R"(["capacity","held"])"},
      {"/TaldrinAgentDrained/properties/since", R"({"type":"string","format":"date-time"})"},
      {"/TaldrinAgentConfig/properties/revision",
       R"({"type":"integer","format":"int64","description":"The spec revision the artifact was )"
       R"(rendered from. Before a first revision nothing is rendered: the fetch answers 503 )"
       R"(`config.not_rendered`."})"},
      {"/TaldrinAgentUsage/properties/last_collection/type", R"(["integer","null"])"},
      {"/TestStep/properties/result/$ref", R"("#/components/schemas/StepResult")"},
      {"/TestStep/properties/offset_ms/maximum", "18446744073709551615"},
      {"/Evidence/required", R"(["part","step","kind","media_type"])"},
      {"/Evidence/properties/media_type/$ref", R"("#/components/schemas/MediaType")"},
      {"/SoftFailure/properties/line/type", R"(["integer","null"])"},
      {"/TaldrinAgentReceipts/properties/items/items/$ref", R"("#/components/schemas/Receipt")"},
      {"/Receipt/required", R"(["run_id","status"])"},
      {"/Receipt/properties/status/$ref", R"("#/components/schemas/ReceiptStatus")"},
      {"/Receipt/properties/reason/oneOf",
       R"([{"$ref":"#/components/schemas/RejectReason"},{"type":"null"}])"},
      {"/ReceiptStatus/enum", R"(["stored","duplicate","rejected","dropped"])"},
      {"/RejectReason/enum", R"(["evidence_too_large","evidence_invalid","expired","not_assigned",)"
                             R"("unknown_request","unknown_case"])"},
      {"/TestResult",
       R"({"type":"string","description":"How a run ended.","enum":["passed","failed","error"]})"},
  };
  for (const auto& c : cases) {
    // Names the pointer in a failure message; without it a mismatch would show two texts but not
    // the row they belong to.
    SCOPED_TRACE(c.pointer);
    // With an error code to fill, the lookup gives null for a pointer that leads nowhere instead
    // of throwing. The code itself is not looked at, since the null check below already tells the
    // outcome.
    boost::system::error_code ec;
    const auto* found = doc.find_pointer("/components/schemas" + c.pointer, ec);
    // This has to be an ASSERT because the next line dereferences the pointer. It ends the whole
    // test, so rows after a missing one are not tried until that one is mended.
    ASSERT_NE(found, nullptr);
    // Both sides are compared as text, which makes member order significant:
    // `{"type":"string","enum":[...]}` and the same members the other way round would differ here,
    // although they mean the same as JSON.
    EXPECT_EQ(core::to_json_text(*found), c.json);
  }
  // Neither member of a drain is required: each is written when it has a value.
  EXPECT_FALSE(doc.at_pointer("/components/schemas/TaldrinAgentDrained").as_object().contains("required"));
  // The host agent's records are published under their own names only.
  for (const char* gone : {"TaldrinAgentStep", "TaldrinAgentEvidence", "TaldrinAgentSoftFailure",
                           "TaldrinAgentReceipt"})
    EXPECT_EQ(doc.at_pointer("/components/schemas").as_object().if_contains(gone), nullptr);
}

// A runner bound to its certificate presents it on every call after its
// enrollment, unpairing included.
TEST(HostAgentDescriptions, EveryRunnerCallAlsoListsTheCertificate) {
  // Walks the operations of the document and not a list of names, so a route added later is held
  // to the same rule without being mentioned here.
  const auto document = host_agent_document();
  // Counts the operations checked. Without it the test would pass on a document with no paths, as
  // the loops would then run no check at all.
  std::size_t seen = 0;
  for (const auto& [path, item] : document.paths) {
    for (const auto& [method, operation] : item) {
      // Enrollment is left out because the runner has no certificate to present before it. The id
      // is optional, and an empty optional compares unequal to the text, so an operation without
      // an id is checked and not skipped.
      if (operation.id == "taldrinAgentEnroll") continue;
      // Falls back to the path so that an operation without an id can still be told apart in a
      // failure message.
      SCOPED_TRACE(operation.id.value_or(path));
      ++seen;
      // The requirements are optional as well. The check must stop the test on failure, since the
      // lines below dereference them.
      ASSERT_TRUE(operation.security);
      // The two alternatives, then the same under the other scheme words.
      ASSERT_EQ(operation.security->size(), 6u);
      // In OpenAPI the entries of the list are alternatives, while the schemes named inside one
      // entry are needed together. The size of 1 below therefore says that the token alone is
      // enough in this entry, and the next entry asks for the token and the certificate.
      EXPECT_TRUE((*operation.security)[0].contains("taldrinAgentBearer"));
      EXPECT_EQ((*operation.security)[0].size(), 1u);
      EXPECT_TRUE((*operation.security)[1].contains("taldrinAgentBearer"));
      EXPECT_TRUE((*operation.security)[1].contains("agentMtls"));
      // The six entries are three scheme words times two alternatives: index 0 and 1 for the first
      // word, 2 and 3 for the second, 4 and 5 for the third. The checks from here on sample the
      // start of the second pair and the end of the third, so they depend on the order of the
      // entries.
      EXPECT_TRUE((*operation.security)[2].contains("taldrinAgentToken"));
      EXPECT_TRUE((*operation.security)[5].contains("taldrinAgentApiKey"));
      EXPECT_TRUE((*operation.security)[5].contains("agentMtls"));
    }
  }
  // Nine routes are described in the header and enrollment is skipped, which leaves eight. Adding
  // or removing a route means changing this number.
  EXPECT_EQ(seen, 8u);
}

// Checks instances against the schemas in both directions: values serialised from the server's own
// types or written as literals must pass, and near misses must be refused. The refusals matter as
// much as the passes, because a schema that accepts everything would satisfy the passing rows.
TEST(HostAgentDescriptions, WhatTheServerWritesAndReadsAgreesWithTheSchemas) {
  const json::value doc = openapi::to_json(host_agent_document());
  // One id serves the receipts, the run and the explore answers; the rows need a well-formed UUID,
  // not distinct ones.
  const auto run_id = core::Uuid::v7();

  // One receipt without a reason and one with it, so that the optional member is tried in both
  // states.
  api::Receipt stored{run_id, api::ReceiptStatus::stored, std::nullopt};
  api::Receipt rejected{run_id, api::ReceiptStatus::rejected, api::RejectReason::expired};
  json::object answer{
      {"items", json::array{core::to_json_value(stored), core::to_json_value(rejected)}}};

  // This run has its lists and optional members filled, so that the schemas of steps, evidence and
  // soft failures are reached through a real value. Its counterpart in the table is a default
  // `RunResult`, which has empty lists.
  api::RunResult run;
  run.run_id = run_id;
  run.test = "login";
  run.monitor = "login-hourly";
  run.script_hash = "ab";
  run.result = api::TestResult::failed;
  run.message = "timed out";
  // These records are initialised by position. Reordering members of compatible types in the
  // struct would still compile and quietly put a number such as the 12 in another member.
  run.steps.push_back({"open", 0, 12, api::StepResult::failed, "no page", 3, {0}});
  run.evidence.push_back({"e0", 0, api::EvidenceKind::screenshot, api::MediaType::image_png});
  run.soft_failures.push_back({"title differs", 4, "open"});
  run.case_id = core::Uuid::v7();
  run.attempt = 2;

  // A config that is valid as it stands. The refused rows are made from it by one change each, so
  // a refusal can be put down to that change.
  const std::string config =
      R"({"abi":1,"revision":3,"monitors":[],"usage":{"object":"apps","interval":"1h",)"
      R"("port":9000,"unmapped":"bucket","products":[{"name":"office","match":["word"]}],)"
      R"("web":{"domains":["example.com"],"idle_threshold":"60s"}},"secrets":{}})";
  // Works on a copy of the config and replaces the first occurrence of `from`. That text must be
  // present, spelled exactly: otherwise `find` gives `npos` and `replace` throws. The result must
  // still parse as JSON, which is why the row that drops the port removes `"port":9000,` with its
  // trailing comma.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = config;
    text.replace(text.find(from), from.size(), to);
    return json::parse(text);
  };

  // `schema` is a component name without a path, and `valid` is what the schema alone should say
  // of the instance; the server's readers are not called in this test.
  struct Case {
    std::string schema;
    json::value instance;
    bool valid;
  };
  // Refused rows differ from an acceptable value in one respect. The receipt with status `lost`
  // has a null reason, which is allowed, so the status is what fails. The 32-bit bounds are tried
  // on both sides: 4294967295 passes and 4294967296 does not. The revision 9007199254740993 is
  // 2^53 + 1, which a double cannot hold exactly, and it passes because that schema sets no
  // maximum.
  const std::vector<Case> cases = {
      {"TaldrinAgentReceipts", answer, true},
      {"Receipt",
       json::parse(R"({"run_id":")" + run_id.to_string() +
                   R"(","status":"lost",)"
                   R"("reason":null})"),
       false},
      {"TaldrinAgentRunResult", core::to_json_value(run), true},
      {"TaldrinAgentRunResult", core::to_json_value(api::RunResult{}), true},
      {"TaldrinAgentConfig", json::parse(config), true},
      {"TaldrinAgentConfig", with(R"("abi":1)", R"("abi":2)"), false},
      {"TaldrinAgentConfig", with(R"("unmapped":"bucket")", R"("unmapped":"keep")"), false},
      {"TaldrinAgentConfig", with(R"("port":9000,)", ""), false},
      {"ExploreAnswerBody",
       core::to_json_value(api::ExploreAnswerBody{run_id, {json::object{{"error", "no session"}}}}),
       true},
      // The browser record as the server writes it: absent members as null.
      {"TaldrinAgentBrowser", core::to_json_value(api::TaldrinAgentBrowser{.available = true}), true},
      {"TaldrinAgentBrowser",
       json::parse(R"({"available":false,"product":"chrome","version":"143","concurrency":4294967295})"),
       true},
      {"TaldrinAgentBrowser", json::parse(R"({"available":true,"concurrency":4294967296})"), false},
      {"TaldrinAgentBrowser",
       json::parse(R"({"available":false,"product":null,"version":null,"message":null})"), true},
      // An answer is an object whose `error`, when given, is a string.
      {"ExploreAnswerBody",
       json::parse(R"({"id":")" + run_id.to_string() + R"(","answer":{"error":"x","url":""}})"),
       true},
      {"ExploreAnswerBody",
       json::parse(R"({"id":")" + run_id.to_string() + R"(","answer":{"error":5}})"), false},
      {"ExploreAnswerBody",
       json::parse(R"({"id":")" + run_id.to_string() + R"(","answer":{"error":null}})"), false},
      {"ExploreAnswerBody", json::parse(R"({"id":")" + run_id.to_string() + R"(","answer":"ok"})"),
       false},
      {"ExploreAnswerBody", json::parse(R"({"answer":"ok"})"), false},
      // What the readers take: null for every optional record, the whole
      // unsigned ranges.
      {"TaldrinAgentCheckinRequest",
       json::parse(R"({"version":"1","health":"healthy","browser":null,"desktop":null,)"
                   R"("explore":null,"usage":null,"load":null,"live":null,"message":null,)"
                   R"("applied_artifact":null,"test_api":4294967295,)"
                   R"("results_dropped":18446744073709551615})"),
       true},
      {"TaldrinAgentCheckinRequest",
       json::parse(R"({"version":"1","health":"healthy","test_api":4294967296})"), false},
      {"TaldrinAgentCheckinRequest",
       json::parse(R"({"version":"1","health":"healthy","usage":{},)"
                   R"("desktop":{"enabled":true,"available":false,"user":null,"session":4294967295,)"
                   R"("state":null,"screen":null,"holder":{"kind":"case","name":"t","case":null,)"
                   R"("session":null,"suite_run":null},"reconnected_at":null,"message":null},)"
                   R"("explore":{"sessions":4294967295}})"),
       true},
      {"TaldrinAgentEnrollRequest",
       json::parse(R"({"hostname":"h","os":"linux","arch":"amd64","version":"1",)"
                   R"("browser":null,"desktop":null})"),
       true},
      {"ExplorePollBody", json::parse(R"({"sessions":[],"capacity":4294967295,"live":null})"),
       true},
      {"ExplorePollBody", json::parse(R"({"sessions":[],"capacity":4294967296})"), false},
      {"TaldrinAgentCasePollBody",
       json::parse(R"({"held":[],"capacity":{"browser":4294967295}})"), true},
      {"TaldrinAgentCasePollBody", json::parse(R"({"held":[]})"), false},
      {"TaldrinAgentLivePost",
       json::parse(R"({"seq":18446744073709551615,"state":null,"frame":null})"), true},
      {"TaldrinAgentLivePost",
       json::parse(R"({"seq":1,"frame":{"media_type":"image/jpeg","width":4000000000,)"
                   R"("height":1,"data":""}})"),
       true},
      // The server's own answers: a drain with or without its reason and
      // start; a config always has its revision.
      {"TaldrinAgentCheckinResponse",
       json::parse(R"({"desired_artifact":null,"next_checkin_s":30,)"
                   R"("drained":{"since":"2026-12-30T00:00:00Z"}})"),
       true},
      {"TaldrinAgentCheckinResponse",
       json::parse(R"({"desired_artifact":null,"next_checkin_s":30,"drained":{"reason":"x"}})"),
       true},
      {"TaldrinAgentCheckinResponse",
       json::parse(R"({"desired_artifact":null,"next_checkin_s":30,"drained":{}})"), true},
      {"TaldrinAgentCheckinResponse",
       json::parse(R"({"desired_artifact":null,"next_checkin_s":30,"drained":{"since":3}})"),
       false},
      {"TaldrinAgentConfig", with(R"("revision":3)", R"("revision":null)"), false},
      {"TaldrinAgentConfig", with(R"("revision":3)", R"("revision":9007199254740993)"), true},
  };
  for (const auto& c : cases) {
    // The instance is added to the schema name because many rows share a schema, and the name
    // alone would not tell which of them failed.
    SCOPED_TRACE(c.schema + " " + core::to_json_text(c.instance));
    // The whole map of components is handed over along with the name, since a schema such as
    // `TaldrinAgentConfig` refers to others by `$ref`.
    const auto found =
        td::testing::schema_violations(doc.at_pointer("/components/schemas"), c.schema, c.instance);
    // Shows the first violation when a valid instance is refused. In the opposite failure, an
    // invalid instance that was accepted, the list is empty, and calling `front` on it would be
    // undefined; hence the condition.
    EXPECT_EQ(found.empty(), c.valid) << (found.empty() ? "" : found.front());
  }
}

// The runner's check-in and what it holds are JSON objects with their
// enumerations as texts; its other bodies, such as the explore poll's, are
// read as objects or as the arrays of their members' values. The document
// declares what the readers take, so that both agree on every form.
TEST(HostAgentDescriptions, TheDocumentTakesEveryFormTheReadersTake) {
  // Puts each body through both the server's reader and the published schema and expects the same
  // verdict, so neither can become stricter or looser than the other for the forms listed.
  const json::value doc = openapi::to_json(host_agent_document());
  // A reference into `doc`, which therefore has to stay alive for the length of the test.
  const auto& schemas = doc.at_pointer("/components/schemas");
  // Each body as its route reads it; a browser is read in a check-in.
  auto reads = [](std::string_view schema, const json::value& body) -> bool {
    // Each branch pairs a body type with the reading options of the route that takes it. Those
    // options decide whether an array is accepted in place of an object, so using another route's
    // options would test the wrong rule.
    if (schema == "TaldrinAgentCheckinRequest")
      return core::from_json<CheckinRequest>(body, agent_reading<CheckinRequest>).has_value();
    if (schema == "ExplorePollBody")
      return core::from_json<ExplorePollBody>(body, agent_reading<ExplorePollBody>).has_value();
    // Reached for any other schema name, so a table row for a further schema needs a branch of its
    // own above; otherwise its body would be read as a browser. The options are the check-in's,
    // under which the array form is refused.
    return core::from_json<TaldrinAgentBrowser>(body, agent_reading<CheckinRequest>).has_value();
  };
  struct Case {
    const char* schema;
    const char* body;
    // One expectation for both sides: the reader yields a value, and the schema finds no
    // violation.
    bool taken;
  };
  // The explore poll rows show how the array form maps to members by position: sessions, capacity,
  // live. `[[],0]` leaves off the optional last one and `[[],0,null]` gives it as null, and both
  // are taken, while `[[]]` lacks the required capacity and is refused. In the check-in rows the
  // value `Degraded` is refused for its capital letter, as enumeration texts match exactly.
  const Case cases[] = {
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":"degraded"})", true},
      // Neither the array form nor a one-key enumeration is taken.
      {"TaldrinAgentCheckinRequest", R"(["1",null,"healthy",null])", false},
      {"TaldrinAgentCheckinRequest", R"(["1",null,"healthy"])", false},
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":{"degraded":null}})", false},
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":{"degraded":1}})", false},
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":"Degraded"})", false},
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":{}})", false},
      // Its records as objects, their enumerations as texts.
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
       R"("state":"locked","screen":{"width":1920,"height":1080,"scale":100},)"
       R"("holder":{"kind":"case","name":"t"}},)"
       R"("load":{"monitors":{"busy":0,"total":1},"cases":{"busy":0,"total":1},)"
       R"("sessions":{"busy":0,"total":1}},"usage":{},"explore":{"sessions":2}})",
       true},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
       R"("state":{"locked":null}}})",
       false},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
       R"("screen":[1920,1080,100]}})",
       false},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
       R"("holder":{"kind":{"case":null},"name":"t"}}})",
       false},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","load":[[0,1],[0,1],[0,1]]})", false},
      {"TaldrinAgentCheckinRequest", R"({"version":"1","health":"healthy","explore":[2]})", false},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","browser":{"available":true,"product":"chrome"}})",
       true},
      {"TaldrinAgentCheckinRequest",
       R"({"version":"1","health":"healthy","browser":[true,"chrome"]})", false},
      {"TaldrinAgentBrowser", R"({"available":true,"product":"chrome"})", true},
      {"TaldrinAgentBrowser", R"({"available":true,"product":{"chrome":null}})", false},
      {"TaldrinAgentBrowser", R"([true,"chrome"])", false},
      {"TaldrinAgentBrowser", R"([])", false},
      {"ExplorePollBody", R"([[],0])", true},
      {"ExplorePollBody", R"([[]])", false},
      {"ExplorePollBody", R"([[],0,null])", true},
  };
  for (const auto& c : cases) {
    // The conversion to `std::string` is needed because both members are C strings, which cannot
    // be joined with `+`.
    SCOPED_TRACE(std::string(c.schema) + " " + c.body);
    // Parsed once, so that the reader and the schema judge the same value.
    const json::value body = json::parse(c.body);
    // EXPECT and not ASSERT, so that the schema is still asked when the reader disagrees. A
    // failure then shows whether one side or both differ from the table.
    EXPECT_EQ(reads(c.schema, body), c.taken);
    const auto found = td::testing::schema_violations(schemas, c.schema, body);
    // As the reader was held to the same flag above, a body on which the two disagree fails one of
    // these checks whatever the row says.
    EXPECT_EQ(found.empty(), c.taken) << (found.empty() ? "" : found.front());
  }
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
