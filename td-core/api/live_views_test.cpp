/*
 * Covers the live view records in both directions: the strict request body, the view and its frame
 * event as written text, and the runner's `LiveState` as read back from stored JSON. Requests are
 * checked through `read_body`, which gives the record written again or the refusal. Stored states
 * are read and written by hand, with each failure reduced to one word. Comparisons are on exact
 * text, so key order and left out keys count.
 */
#include "td-core/api/live_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

TEST(LiveViewRecords, LiveViewRequest) {
  struct Case {
    std::string_view body;
    std::string outcome;
  };
  // Object keys are the wire names, so `target`, a member of the answer, is unknown in a request.
  const std::string unknown_target =
      "refused: unknown field `target`, expected one of `runner`, `case`, `session`, `monitor`";
  // The wire key is `case`, a C++ keyword, so the member is called `case_id`, and that name is
  // refused in a body. Text that is no UUID is an invalid value, while a number is an invalid
  // type. No member is required in the object form, but the array form needs all four places:
  // three elements are refused even with nulls among them.
  const Case cases[] = {
      {R"({"session":"0190a5e0-1234-7abc-8def-0123456789ab"})",
       R"({"runner":null,"case":null,"session":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("monitor":null})"},
      {R"({"runner":"host-a","monitor":"checkout"})",
       R"({"runner":"host-a","case":null,"session":null,"monitor":"checkout"})"},
      // Two targets read; the handler refuses them.
      {R"({"case":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("session":"0190a5e0-1234-7abc-8def-0123456789ac"})",
       R"({"runner":null,"case":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("session":"0190a5e0-1234-7abc-8def-0123456789ac","monitor":null})"},
      {"{}", R"({"runner":null,"case":null,"session":null,"monitor":null})"},
      {R"({"case":"x"})",
       R"(refused: case: invalid value: string "x", expected a formatted UUID string)"},
      {R"({"case":7})",
       "refused: case: invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"target":"case"})", unknown_target},
      {R"({"case_id":"0190a5e0-1234-7abc-8def-0123456789ab"})",
       "refused: unknown field `case_id`, expected one of `runner`, `case`, `session`, `monitor`"},
      {R"(["host-a",null,null])",
       "refused: invalid length 3, expected struct LiveViewRequest with 4 elements"},
      {R"(["host-a",null,null,"checkout"])",
       R"({"runner":"host-a","case":null,"session":null,"monitor":"checkout"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::read_body<LiveViewRequest>(c.body), c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace td::api

namespace td::api {
namespace {

// Ids that differ only in their last byte, so a mix-up of view and runner shows in the output.
constexpr std::string_view VIEW_ID = "01920000-0000-7000-8000-0000000000aa";
constexpr std::string_view RUNNER_ID = "01920000-0000-7000-8000-0000000000bb";

TEST(LiveViewRecords, AViewBeforeItsFirstPictureAndState) {
  LiveView view;
  view.id = *core::Uuid::parse(VIEW_ID);
  view.runner = {*core::Uuid::parse(RUNNER_ID), "win-01"};
  // Three ways to be unset side by side: `target` omits its absent members and becomes `{}`,
  // `test`, `reason` and `frame_at` are null, and `run` has no key.
  EXPECT_EQ(core::to_json(view),
            R"({"id":"01920000-0000-7000-8000-0000000000aa","runner":{"id":)"
            R"("01920000-0000-7000-8000-0000000000bb","name":"win-01"},"target":{},"test":null,)"
            R"("state":"waiting","reason":null,"frames":true,"frame_seq":0,"frame_at":null,)"
            R"("run_stored":false})");
  // Any valid id would do as the session; the view's own is reused.
  view.target.session = *core::Uuid::parse(VIEW_ID);
  view.state = LiveViewState::unavailable;
  view.reason = "win-01 is gone";
  view.frame_seq = 3;
  // The trailing zeros of the fraction are not kept: `.500Z` is written as `.5Z`.
  view.frame_at = *core::parse_rfc3339("2025-01-02T03:04:05.500Z");
  EXPECT_EQ(core::to_json(view),
            R"({"id":"01920000-0000-7000-8000-0000000000aa","runner":{"id":)"
            R"("01920000-0000-7000-8000-0000000000bb","name":"win-01"},"target":{"session":)"
            R"("01920000-0000-7000-8000-0000000000aa"},"test":null,"state":"unavailable",)"
            R"("reason":"win-01 is gone","frames":true,"frame_seq":3,)"
            R"("frame_at":"2025-01-02T03:04:05.5Z","run_stored":false})");
}

// The stored state of a view as the readers take it back.
TEST(LiveViewRecords, StoredStatesReadStrictly) {
  // The five keys that each object row starts from, without braces, so a row can add its own keys
  // before closing the object.
  const std::string head =
      R"("run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"case",)"
      R"("engine":"browser","started_at":"2025-01-02T03:04:05Z")";
  // What a state with only those five keys is written as: the two lists and their two counters
  // appear with defaults, and the other unset members are left out.
  const std::string bare = "{" + head + R"(,"steps":[],"steps_more":0,"output":[],)"
                                        R"("output_dropped":0})";
  struct Case {
    std::string stored;
    std::string outcome;  // the written form, or "refused"
  };
  // Unknown keys are ignored, and names are case sensitive, so `Steps` does not fill `steps`. Null
  // is fine for `location` but not for the defaulted lists and counters. A counter must be a whole
  // number in range: 4294967296 is 2^32, one past 32 unsigned bits, and 2.0 is refused for its
  // form. A `page` of 0 is set, not absent, so it is written; `substr` drops the closing brace to
  // append it. As an array, fifteen elements read and sixteen are one too many.
  const Case cases[] = {
      {"{" + head + "}", bare},
      {"{" + head + R"(,"location":null})", bare},
      {"{" + head + R"(,"Steps":[1],"x":{"y":2}})", bare},
      {"{" + head + R"(,"page":0})", bare.substr(0, bare.size() - 1) + R"(,"page":0})"},
      {"{" + head + R"(,"steps":null})", "refused"},
      {"{" + head + R"(,"output":null})", "refused"},
      {"{" + head + R"(,"steps_more":null})", "refused"},
      {"{" + head + R"(,"output_dropped":null})", "refused"},
      {"{" + head + R"(,"steps_more":4294967296})", "refused"},
      {"{" + head + R"(,"steps_more":-1})", "refused"},
      {"{" + head + R"(,"steps_more":2.0})", "refused"},
      {"{" + head + R"(,"action":{"op":"click"}})", "refused"},
      {"{" + head + R"(,"steps":[{"duration_ms":1}]})", "refused"},
      {R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"t","kind":"Session",)"
       R"("engine":"browser","started_at":"2025-01-02T03:04:05Z"})",
       "refused"},
      {R"(["01920000-0000-7000-8000-000000000001","t","case","browser","2025-01-02T03:04:05Z",)"
       R"([],0,null,[],0,null,null,null,null,null])",
       bare},
      {R"(["01920000-0000-7000-8000-000000000001","t","case","browser","2025-01-02T03:04:05Z",)"
       R"([],0,null,[],0,null,null,null,null,null,null])",
       "refused"},
      {R"(["01920000-0000-7000-8000-000000000001","t","case","browser"])", "refused"},
      {"null", "refused"},
      {R"("state")", "refused"},
  };
  for (const auto& c : cases) {
    // `boost::json::parse` throws on malformed text, so a row must be valid JSON; `refused` then
    // means that the record reader turned it down.
    auto read = core::from_json<LiveState>(boost::json::parse(c.stored));
    EXPECT_EQ(read ? core::to_json(*read) : std::string("refused"), c.outcome) << c.stored;
  }
}

TEST(LiveViewRecords, TheFrameEventKeepsItsKeyOrder) {
  // Filled by position in the order seq, at, media type, width, height, data; width and height
  // share a type, so unequal numbers are used to reveal a swap.
  LiveFrameEvent event{7, *core::parse_rfc3339("2025-01-02T03:04:05Z"), "image/jpeg", 640, 480,
                       "/9j/2w=="};
  // The slashes in the media type and in the base64 data are written as they are, without a
  // backslash.
  EXPECT_EQ(core::to_json(event),
            R"({"seq":7,"at":"2025-01-02T03:04:05Z","media_type":"image/jpeg","width":640,)"
            R"("height":480,"data":"/9j/2w=="})");
}

}  // namespace
}  // namespace td::api
