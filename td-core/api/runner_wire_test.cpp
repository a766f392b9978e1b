#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/runner_cases.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_live.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

// Runner records are read with the agent rules: a short array form names
// the count of elements given.
template <class T>
std::string read_body(std::string_view body) {
  return testing::read_body<T>(body, core::ReadOptions{});
}

struct Case {
  std::string_view body;
  std::string outcome;  // the written record, or "refused: " and the refusal
};

template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_body<T>(c.body), c.outcome) << c.body;
}

constexpr std::string_view RUN = "01920000-0000-7000-8000-000000000001";

TEST(RunnerResultRecords, RunResult) {
  const std::string bare =
      R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","monitor":null,)"
      R"("revision":7,"script_hash":"h1","started_at":"2025-01-02T03:04:05Z","duration_ms":1200,)"
      R"("result":"passed","message":null,"steps":[],"output":null,"skipped_since_last":0,)"
      R"("evidence":[],"request":null,"case":null,"attempt":null,"environment":null,)"
      R"("soft_failures":[]})";
  const std::string bare_body =
      R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","revision":7,)"
      R"("script_hash":"h1","started_at":"2025-01-02T03:04:05Z","duration_ms":1200,)"
      R"("result":"passed","steps":[]})";
  expect_cases<RunResult>({
      {bare_body, bare},
      // Nulls read as absent; unknown members are skipped.
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","monitor":null,)"
       R"("revision":7,"script_hash":"h1","started_at":"2025-01-02T03:04:05Z",)"
       R"("duration_ms":1200,"result":"passed","message":null,"steps":[],"output":null,)"
       R"("request":null,"extra":[1,{"a":2}]})",
       bare},
      {R"(["01920000-0000-7000-8000-000000000001","login",null,7,"h1","2025-01-02T03:04:05Z",)"
       R"(1200,"passed",null,[],null])",
       bare},
      // A case's failed run with steps, evidence and soft failures.
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","revision":-1,)"
       R"("script_hash":"h1","started_at":"2025-01-02T03:04:05.250Z","duration_ms":9,)"
       R"("result":"failed","message":"no button","steps":[{"name":"open","result":"passed"},)"
       R"(["click",5,4,"failed","not found",3,[0,1]]],"output":"hi\n",)"
       R"("skipped_since_last":18446744073709551615,)"
       R"("evidence":[{"part":"e0","step":1,"kind":"screenshot","media_type":"image/jpeg"},)"
       R"(["e1",1,"snapshot","application/json"]],)"
       R"("case":"01920000-0000-7000-8000-0000000000AA","attempt":2,"environment":"prod",)"
       R"("soft_failures":[{"message":"total"},["late",4,"open"]]})",
       R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","monitor":null,)"
       R"("revision":-1,"script_hash":"h1","started_at":"2025-01-02T03:04:05.25Z",)"
       R"("duration_ms":9,"result":"failed","message":"no button","steps":[)"
       R"({"name":"open","offset_ms":0,"duration_ms":0,"result":"passed","error":null,)"
       R"("line":null,"evidence":[]},{"name":"click","offset_ms":5,"duration_ms":4,)"
       R"("result":"failed","error":"not found","line":3,"evidence":[0,1]}],"output":"hi\n",)"
       R"("skipped_since_last":18446744073709551615,"evidence":[)"
       R"({"part":"e0","step":1,"kind":"screenshot","media_type":"image/jpeg"},)"
       R"({"part":"e1","step":1,"kind":"snapshot","media_type":"application/json"}],)"
       R"("request":null,"case":"01920000-0000-7000-8000-0000000000aa","attempt":2,)"
       R"("environment":"prod","soft_failures":[{"message":"total","line":null,"step":null},)"
       R"({"message":"late","line":4,"step":"open"}]})"},
      {R"({"test":"login"})", "refused: missing field `run_id`"},
      {R"({"run_id":"x","test":"t","revision":1,"script_hash":"h","started_at":"2025-01-02T03:04:05Z",)"
       R"("duration_ms":1,"result":"passed","steps":[]})",
       "refused: run_id: invalid value: string \"x\", expected a formatted UUID string"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"yesterday","duration_ms":1,"result":"passed",)"
       R"("steps":[]})",
       "refused: started_at: expected a date YYYY-MM-DD"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":-1,)"
       R"("result":"passed","steps":[]})",
       "refused: duration_ms: invalid value: integer `-1`, expected u64"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":1,)"
       R"("result":"Passed","steps":[]})",
       "refused: result: unknown variant `Passed`, expected one of `passed`, `failed`, `error`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":1,)"
       R"("result":"passed"})",
       "refused: missing field `steps`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":1,)"
       R"("result":"passed","steps":[{"name":"a","result":"skipped"}]})",
       "refused: steps[0].result: unknown variant `skipped`, expected one of `passed`, "
       "`failed`, `error`, `not_run`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":1,)"
       R"("result":"passed","steps":[],"evidence":[{"part":"p","step":0,"kind":"video",)"
       R"("media_type":"image/png"}]})",
       "refused: evidence[0].kind: unknown variant `video`, expected one of `screenshot`, "
       "`snapshot`, `console`, `network`, `trace`, `frame`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","revision":1,)"
       R"("script_hash":"h","started_at":"2025-01-02T03:04:05Z","duration_ms":1,)"
       R"("result":"passed","steps":[],"attempt":4294967296})",
       "refused: attempt: invalid value: integer `4294967296`, expected u32"},
      {R"(["01920000-0000-7000-8000-000000000001","login",null,7,"h1"])",
       "refused: invalid length 5, expected struct RunResult with 18 elements"},
      // The array form gives the first 11 values, through `output`.
      {R"(["01920000-0000-7000-8000-000000000001","login",null,7,"h1",)"
       R"("2025-01-02T03:04:05Z",1,"passed",null,[]])",
       "refused: invalid length 10, expected struct RunResult with 18 elements"},
      {"7", "refused: invalid type: integer `7`, expected struct RunResult"},
  });
}

TEST(RunnerResultRecords, NestedRecordsAlone) {
  expect_cases<Step>({
      {R"({"name":"a","result":"not_run"})",
       R"({"name":"a","offset_ms":0,"duration_ms":0,"result":"not_run","error":null,)"
       R"("line":null,"evidence":[]})"},
      {R"(["a"])", "refused: invalid length 1, expected struct Step with 7 elements"},
      // At least the first 6 values, through `line`.
      {R"(["a",0,0,"passed"])", "refused: invalid length 4, expected struct Step with 7 elements"},
      {R"(["a",0,0,"passed",null])",
       "refused: invalid length 5, expected struct Step with 7 elements"},
      {R"(["a",0,0,"passed",null,null])",
       R"({"name":"a","offset_ms":0,"duration_ms":0,"result":"passed","error":null,)"
       R"("line":null,"evidence":[]})"},
      {R"({"name":"a","result":"NOT_RUN"})",
       "refused: result: unknown variant `NOT_RUN`, expected one of `passed`, `failed`, "
       "`error`, `not_run`"},
      {R"({"name":"a"})", "refused: missing field `result`"},
  });
  expect_cases<Evidence>({
      {R"(["p",0,"frame"])", "refused: invalid length 3, expected struct Evidence with 4 elements"},
      {R"({"part":"p","step":0,"kind":"frame","media_type":"image/gif"})",
       "refused: media_type: unknown variant `image/gif`, expected one of `image/png`, "
       "`image/jpeg`, `application/json`"},
      {R"({"part":"p","kind":"frame","media_type":"image/jpeg"})", "refused: missing field `step`"},
  });
  expect_cases<SoftFailure>({
      {R"([])", "refused: invalid length 0, expected struct SoftFailure with 3 elements"},
      {R"({"message":"m","line":null,"step":null})", R"({"message":"m","line":null,"step":null})"},
  });
}

TEST(RunnerResultRecords, EvidenceKindsTakeTheirMediaTypes) {
  EXPECT_TRUE(evidence_takes(EvidenceKind::screenshot, MediaType::image_jpeg));
  EXPECT_TRUE(evidence_takes(EvidenceKind::screenshot, MediaType::image_png));
  EXPECT_FALSE(evidence_takes(EvidenceKind::frame, MediaType::image_png));
  EXPECT_TRUE(evidence_takes(EvidenceKind::frame, MediaType::image_jpeg));
  EXPECT_FALSE(evidence_takes(EvidenceKind::console, MediaType::image_png));
  EXPECT_TRUE(evidence_takes(EvidenceKind::trace, MediaType::application_json));
}

TEST(RunnerResultRecords, ReceiptsWriteTheirReasonAlways) {
  auto run = *core::Uuid::parse(RUN);
  EXPECT_EQ(core::to_json(Receipt{run, ReceiptStatus::stored, std::nullopt}),
            R"({"run_id":"01920000-0000-7000-8000-000000000001","status":"stored","reason":null})");
  EXPECT_EQ(core::to_json(Receipt{run, ReceiptStatus::dropped, std::nullopt}),
            R"({"run_id":"01920000-0000-7000-8000-000000000001","status":"dropped",)"
            R"("reason":null})");
  EXPECT_EQ(
      core::to_json(Receipt{run, ReceiptStatus::rejected, RejectReason::evidence_too_large}),
      R"({"run_id":"01920000-0000-7000-8000-000000000001","status":"rejected",)"
      R"("reason":"evidence_too_large"})");
}

TEST(RunnerLiveRecords, LivePost) {
  const std::string state_body =
      R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","kind":"case",)"
      R"("engine":"browser","started_at":"2025-01-02T03:04:05Z"})";
  const std::string bare_state =
      R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","kind":"case",)"
      R"("engine":"browser","started_at":"2025-01-02T03:04:05Z","steps":[],"steps_more":0,)"
      R"("output":[],"output_dropped":0})";
  expect_cases<LivePost>({
      {R"({"seq":0})", R"({"seq":0})"},
      {R"({"seq":3,"state":null,"frame":null})", R"({"seq":3})"},
      {R"([4])", R"({"seq":4})"},
      {R"({"seq":5,"state":)" + state_body + "}", R"({"seq":5,"state":)" + bare_state + "}"},
      {R"({"seq":6,"frame":{"media_type":"image/jpeg","width":640,"height":480,"data":"/9j/"}})",
       R"({"seq":6,"frame":{"media_type":"image/jpeg","width":640,"height":480,)"
       R"("data":"/9j/"}})"},
      {R"({"seq":6,"frame":{"media_type":"image/jpeg","width":640,"data":"/9j/"}})",
       "refused: frame: missing field `height`"},
      {R"({"frame":null})", "refused: missing field `seq`"},
      {R"({"seq":1,"state":{}})", "refused: state: missing field `run_id`"},
      {R"({"seq":-1})", "refused: seq: invalid value: integer `-1`, expected u64"},
      {R"([])", "refused: invalid length 0, expected struct LivePost with 3 elements"},
      {R"("post")", "refused: invalid type: string \"post\", expected struct LivePost"},
  });
}

TEST(RunnerLiveRecords, LiveState) {
  expect_cases<LiveState>({
      // A full state; page 0 is written, unset ones are left out.
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","kind":"trial",)"
       R"("engine":"desktop","started_at":"2025-01-02T03:04:05Z",)"
       R"("steps":[{"name":"open","result":"passed","duration_ms":40},{"name":"click","duration_ms":0}],)"
       R"("steps_more":6,"action":{"op":"navigate","arg":"https://x.example/","line":4,)"
       R"("since_ms":12},"output":["a","b"],"output_dropped":70,"location":"Invoice",)"
       R"("page":0,"note":"the session is locked","ended":{"result":"error"}})",
       R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"login","kind":"trial",)"
       R"("engine":"desktop","started_at":"2025-01-02T03:04:05Z",)"
       R"("steps":[{"name":"open","result":"passed","duration_ms":40},)"
       R"({"name":"click","duration_ms":0}],"steps_more":6,"action":{"op":"navigate",)"
       R"("arg":"https://x.example/","line":4,"since_ms":12},"output":["a","b"],)"
       R"("output_dropped":70,"location":"Invoice","page":0,"note":"the session is locked",)"
       R"("ended":{"result":"error"}})"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"monitor",)"
       R"("engine":"browser"})",
       "refused: missing field `started_at`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"suite",)"
       R"("engine":"browser","started_at":"2025-01-02T03:04:05Z"})",
       "refused: kind: unknown variant `suite`, expected one of `monitor`, `manual`, `case`, "
       "`session`, `trial`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"case",)"
       R"("engine":"phone","started_at":"2025-01-02T03:04:05Z"})",
       "refused: engine: unknown variant `phone`, expected `browser` or `desktop`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"case",)"
       R"("engine":"browser","started_at":"2025-01-02T03:04:05Z","steps":[{"result":"passed"}]})",
       "refused: steps[0]: missing field `name`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"case",)"
       R"("engine":"browser","started_at":"2025-01-02T03:04:05Z",)"
       R"("action":{"op":"click","line":1}})",
       "refused: action: missing field `since_ms`"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"case",)"
       R"("engine":"browser","started_at":"2025-01-02T03:04:05Z","ended":{"result":"PASSED"}})",
       "refused: ended.result: unknown variant `PASSED`, expected one of `passed`, `failed`, "
       "`error`"},
      {R"(["01920000-0000-7000-8000-000000000001","t","case","browser"])",
       "refused: invalid length 4, expected struct LiveState with 15 elements"},
  });
  expect_cases<LiveAction>({
      {R"(["fill","#user",null,2])",
       "refused: invalid length 4, expected struct LiveAction with 5 elements"},
      {R"(["fill","#user",null,2,30])", R"({"op":"fill","selector":"#user","line":2,"since_ms":30})"},
      // Selector and arg are any JSON value, kept as given.
      {R"({"op":"click","selector":{"role":"button","name":"OK","nth":[1,{"x":null}]},"arg":7,"since_ms":1})",
       R"({"op":"click","selector":{"role":"button","name":"OK","nth":[1,{"x":null}]},"arg":7,"since_ms":1})"},
      {R"({"op":"press","selector":null,"arg":["Enter",true],"since_ms":2})",
       R"({"op":"press","arg":["Enter",true],"since_ms":2})"},
  });
  expect_cases<LiveStep>({
      // A running step has no result; an absent duration reads as 0.
      {R"(["a",null,1200])", R"({"name":"a","duration_ms":1200})"},
      {R"(["a"])", R"({"name":"a","duration_ms":0})"},
      {R"({"name":"a"})", R"({"name":"a","duration_ms":0})"},
      {R"({"name":"a","result":"Passed"})",
       "refused: result: unknown variant `Passed`, expected one of `passed`, `failed`, `error`, "
       "`not_run`"},
      {R"({})", "refused: missing field `name`"},
  });
  EXPECT_EQ(core::to_json(LiveAck{false}), R"({"watching":false})");
}

TEST(RunnerExploreRecords, PollAnswer) {
  ExplorePoll empty;
  EXPECT_EQ(core::to_json(empty), R"({"requests":[],"watch":[]})");
  auto id = *core::Uuid::parse(RUN);
  ExplorePoll poll;
  poll.requests.push_back({id, id, ExploreOp::do_, {{"script", "app.wait(1);"}}});
  poll.watch.push_back({id, std::nullopt, std::nullopt, "sap-hourly", false});
  poll.watch.push_back({id, id, std::nullopt, std::nullopt, true});
  EXPECT_EQ(core::to_json(poll),
            R"({"requests":[{"id":"01920000-0000-7000-8000-000000000001",)"
            R"("session":"01920000-0000-7000-8000-000000000001","op":"do",)"
            R"("body":{"script":"app.wait(1);"}}],"watch":[)"
            R"({"view":"01920000-0000-7000-8000-000000000001","monitor":"sap-hourly",)"
            R"("frames":false},{"view":"01920000-0000-7000-8000-000000000001",)"
            R"("case":"01920000-0000-7000-8000-000000000001","frames":true}]})");
}

TEST(RunnerExploreRecords, AnswersObservationsAndCapacity) {
  expect_cases<ExploreAnswerBody>({
      {R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":"no session","url":""}})",
       R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":"no session","url":""}})"},
      {R"(["01920000-0000-7000-8000-000000000001",{}])",
       R"({"id":"01920000-0000-7000-8000-000000000001","answer":{}})"},
      {R"({"id":"01920000-0000-7000-8000-000000000001"})", "refused: missing field `answer`"},
      {R"({"id":"nope","answer":{}})",
       "refused: id: invalid value: string \"nope\", expected a formatted UUID string"},
      // An answer is an object, kept as sent, whose `error` is a string.
      {R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":"x","b":[1,{"c":2}]}})",
       R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":"x","b":[1,{"c":2}]}})"},
      {R"({"id":"01920000-0000-7000-8000-000000000001","answer":[1,"ok"]})",
       "refused: answer: invalid type: sequence, expected a map"},
      {R"(["01920000-0000-7000-8000-000000000001","fine"])",
       "refused: [1]: invalid type: string \"fine\", expected a map"},
      {R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":5}})",
       "refused: answer.error: invalid type: integer `5`, expected a string"},
      {R"({"id":"01920000-0000-7000-8000-000000000001","answer":{"error":null}})",
       "refused: answer.error: invalid type: unit value, expected a string"},
      {R"(["01920000-0000-7000-8000-000000000001"])",
       "refused: invalid length 1, expected struct ExploreAnswerBody with 2 elements"},
      {"null", "refused: invalid type: unit value, expected struct ExploreAnswerBody"},
  });
  expect_cases<Observation>({
      {R"({"result":"passed","url":"","title":"Invoice","app":"erp","snapshot":"- window"})",
       R"({"result":"passed","message":null,"line":null,"output":null,"url":"",)"
       R"("title":"Invoice","app":"erp","snapshot":"- window","screenshot":null})"},
      {R"({"result":"failed","message":"m","line":3,"output":"blocked: x","url":"https://a/",)"
       R"("title":"A","snapshot":"s","screenshot":"iVBO"})",
       R"({"result":"failed","message":"m","line":3,"output":"blocked: x","url":"https://a/",)"
       R"("title":"A","app":null,"snapshot":"s","screenshot":"iVBO"})"},
      {R"({"result":"passed","title":"A","snapshot":"s"})", "refused: missing field `url`"},
  });
  expect_cases<CaseCapacity>({
      {R"({"browser":0})", R"({"browser":0,"desktop":false})"},
      {R"({"browser":2,"desktop":true})", R"({"browser":2,"desktop":true})"},
      {R"({"browser":-1})", "refused: browser: invalid value: integer `-1`, expected u32"},
      {R"({"desktop":true})", "refused: missing field `browser`"},
      {R"([])", "refused: invalid length 0, expected struct CaseCapacity with 2 elements"},
      {"true", "refused: invalid type: boolean `true`, expected struct CaseCapacity"},
  });
}

TEST(RunnerWireRecords, ARepeatedMemberIsRefusedByTheBodyReader) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  auto r = core::read_json(R"({"seq":1,"seq":2})", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("duplicate field `seq`")) << r.error().message();
}

}  // namespace
}  // namespace td::api
