// The host agent's records as the API description shows them: every named
// record is registered and typed, and what the server writes and reads
// agrees with its schema.

#include "td-api/agent/taldrin_agent/describe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/taldrin_agent/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/schema_check.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

namespace json = boost::json;

// The document of the host agent's routes with the response components
// they refer to (the shared ones they do not use are left out).
openapi::Document host_agent_document() {
  auto document =
      openapi::build_openapi_document(agent_api_routes(taldrin_agent_routes(), nullptr).routes());
  const std::string paths = core::to_json_text(openapi::to_json(document).at("paths"));
  openapi::AddedOrder<openapi::Response> used;
  for (const auto& [name, response] : document.responses)
    if (paths.find("#/components/responses/" + name + "\"") != std::string::npos)
      used.set(name, response);
  document.responses = std::move(used);
  return document;
}

TEST(HostAgentDescriptions, NamedRecordsAreRegisteredAndTyped) {
  const auto document = host_agent_document();
  EXPECT_EQ(document.unresolved_references(), std::vector<std::string>{});
  const json::value doc = openapi::to_json(document);

  struct Case {
    std::string pointer;  // under /components/schemas
    std::string json;     // the value found there
  };
  const std::vector<Case> cases = {
      {"/TaldrinAgentConfig/properties/usage/$ref",
       R"("#/components/schemas/TaldrinAgentUsageConfig")"},
      {"/TaldrinAgentUsageConfig/required", R"(["object","interval","port","unmapped"])"},
      {"/TaldrinAgentUsageConfig/properties/object/description",
       R"("The Usage object this came from, for `taldctl usage show`.")"},
      {"/TaldrinAgentUsageConfig/properties/port/format", R"("int64")"},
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
      {"/ExplorePollBody/properties/capacity",
       R"({"type":"integer","format":"int64","description":"Sessions and trial runs the )"
       R"(runner can still take.","minimum":0,"maximum":4294967295})"},
      // A live post and its answer; the post's state is the view's state.
      {"/TaldrinAgentLivePost/description", R"("A post of a live view: at most 1 MiB.")"},
      {"/TaldrinAgentLivePost/properties/state/$ref", R"("#/components/schemas/LiveState")"},
      {"/TaldrinAgentLivePost/properties/state/description",
       R"("Absent when unchanged since the last post.")"},
      {"/TaldrinAgentLivePost/properties/frame/$ref",
       R"("#/components/schemas/TaldrinAgentLiveFrame")"},
      {"/TaldrinAgentLivePost/properties/frame/description",
       R"("Absent when there is none or it did not change.")"},
      {"/TaldrinAgentLiveAck/description", R"("The answer to a post of a live view.")"},
      {"/TaldrinAgentLiveAck/properties/watching/description",
       R"("False: nobody watches any more; stop posting.")"},
      {"/LiveState/properties/steps/items/$ref", R"("#/components/schemas/LiveStep")"},
      {"/LiveStep/description", R"("A step of a running test.")"},
      {"/LiveStep/properties/result",
       R"({"$ref":"#/components/schemas/StepResult",)"
       R"("description":"Absent while the step runs."})"},
      {"/LiveStep/properties/duration_ms",
       R"({"type":"integer","format":"int64","description":"So far, while it runs.","minimum":0})"},
      {"/LiveAction/properties/line",
       R"({"type":"integer","format":"int32","description":"Script line of the call.",)"
       R"("minimum":0})"},
      {"/LiveAction/properties/since_ms/description",
       R"("When the call started, milliseconds after the run's `started_at`.")"},
      {"/LiveEnd/description", R"("How a run ended.")"},
      {"/TestEngine",
       R"({"type":"string","description":"What runs a test: the browser or the desktop )"
       R"(worker.","enum":["browser","desktop"]})"},
      {"/TaldrinAgentLiveWatch/properties/monitor/example", R"("sap-hourly")"},
      {"/TaldrinAgentCaseCapacity/description", R"("What the runner can take on now.")"},
      {"/ExploreAnswerBody/properties/answer/$ref",
       R"("#/components/schemas/TaldrinAgentExploreAnswer")"},
      {"/TaldrinAgentExploreAnswer/properties/error/type", R"("string")"},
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
       R"({"type":"integer","format":"int64","minimum":0,"maximum":4294967295})"},
      {"/TestStep/properties/result/$ref", R"("#/components/schemas/StepResult")"},
      {"/TestStep/properties/offset_ms/format", R"("int64")"},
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
    SCOPED_TRACE(c.pointer);
    boost::system::error_code ec;
    const auto* found = doc.find_pointer("/components/schemas" + c.pointer, ec);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(core::to_json_text(*found), c.json);
  }
  // The host agent's records are published under their own names only.
  for (const char* gone : {"TaldrinAgentStep", "TaldrinAgentEvidence", "TaldrinAgentSoftFailure",
                           "TaldrinAgentReceipt"})
    EXPECT_EQ(doc.at_pointer("/components/schemas").as_object().if_contains(gone), nullptr);
}

TEST(HostAgentDescriptions, WhatTheServerWritesAndReadsAgreesWithTheSchemas) {
  const json::value doc = openapi::to_json(host_agent_document());
  const auto run_id = core::Uuid::v7();

  api::Receipt stored{run_id, api::ReceiptStatus::stored, std::nullopt};
  api::Receipt rejected{run_id, api::ReceiptStatus::rejected, api::RejectReason::expired};
  json::object answer{
      {"items", json::array{core::to_json_value(stored), core::to_json_value(rejected)}}};

  api::RunResult run;
  run.run_id = run_id;
  run.test = "login";
  run.monitor = "login-hourly";
  run.script_hash = "ab";
  run.result = api::TestResult::failed;
  run.message = "timed out";
  run.steps.push_back({"open", 0, 12, api::StepResult::failed, "no page", 3, {0}});
  run.evidence.push_back({"e0", 0, api::EvidenceKind::screenshot, api::MediaType::image_png});
  run.soft_failures.push_back({"title differs", 4, "open"});
  run.case_id = core::Uuid::v7();
  run.attempt = 2;

  const std::string config =
      R"({"abi":1,"revision":3,"monitors":[],"usage":{"object":"apps","interval":"1h",)"
      R"("port":9000,"unmapped":"bucket","products":[{"name":"office","match":["word"]}],)"
      R"("web":{"domains":["example.com"],"idle_threshold":"60s"}},"secrets":{}})";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = config;
    text.replace(text.find(from), from.size(), to);
    return json::parse(text);
  };

  struct Case {
    std::string schema;
    json::value instance;
    bool valid;
  };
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
       core::to_json_value(api::ExploreAnswerBody{run_id, json::object{{"error", "no session"}}}),
       true},
      // The browser record as the server writes it: absent members as null.
      {"TaldrinAgentBrowser", core::to_json_value(api::TaldrinAgentBrowser{.available = true}), true},
      {"TaldrinAgentBrowser",
       json::parse(R"({"available":false,"product":"chrome","version":"143","concurrency":4294967295})"),
       true},
      {"TaldrinAgentBrowser", json::parse(R"({"available":true,"concurrency":4294967296})"), false},
      {"ExploreAnswerBody",
       json::parse(R"({"id":")" + run_id.to_string() + R"(","answer":{"error":5}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " " + core::to_json_text(c.instance));
    const auto found =
        td::testing::schema_violations(doc.at_pointer("/components/schemas"), c.schema, c.instance);
    EXPECT_EQ(found.empty(), c.valid) << (found.empty() ? "" : found.front());
  }
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
