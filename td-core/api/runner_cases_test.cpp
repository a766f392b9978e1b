/*
 * Pins the JSON forms of the case poll, the check-in answer and the enrollment answer. Request
 * bodies are tested only in the reading direction, through read, and answers only in the writing
 * direction, through core::to_json. Most written answers are compared as whole texts, so member
 * order, defaults and omitted members all count. The tests share no state and need no order.
 */
#include "td-core/api/runner_cases.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/api/runner_enroll.hpp"
#include "td-core/record/core.hpp"

namespace td::api {
namespace {

// Malformed text makes boost::json::parse throw; the error result covers only well-formed JSON
// that from_json refuses.
template <class T>
td::Result<T, core::ReadError> read(std::string_view text) {
  return core::from_json<T>(boost::json::parse(text));
}

TEST(CasePollBody, ReadsCapacityAndHeldCases) {
  // With held and desktop left out, the read still succeeds and gives an empty list and false.
  auto body = read<CasePollBody>(R"({"capacity":{"browser":2}})");
  ASSERT_TRUE(body.has_value()) << body.error().detail();
  EXPECT_EQ(body->capacity.browser, 2u);
  EXPECT_FALSE(body->capacity.desktop);
  EXPECT_TRUE(body->held.empty());

  // Here held comes before capacity, and two members are unknown: `extra` inside the held case and
  // `newer` at the top. Neither may make the read fail.
  body = read<CasePollBody>(
      R"({"held":[{"case":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b","attempt":2,"started":true,)"
      R"("note":"waits","extra":1}],"capacity":{"browser":0,"desktop":true},"newer":[]})");
  ASSERT_TRUE(body.has_value()) << body.error().detail();
  ASSERT_EQ(body->held.size(), 1u);
  EXPECT_EQ(body->held[0].case_id.to_string(), "0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(body->held[0].attempt, 2u);
  EXPECT_TRUE(body->held[0].started);
  EXPECT_EQ(body->held[0].note, "waits");
  EXPECT_TRUE(body->capacity.desktop);
}

TEST(CasePollBody, RefusesWhatItCannotRead) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  for (const auto& c : {
           Case{R"({"held":[]})", "missing field `capacity`"},
           Case{R"({"capacity":{}})", "missing field `browser`"},
           Case{R"({"capacity":{"browser":-1}})", ""},
           Case{R"({"capacity":{"browser":1},"held":[{"case":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b",)"
                R"("attempt":1}]})",
                "missing field `started`"},
           Case{R"({"capacity":{"browser":1},"held":[{"attempt":1,"started":false}]})",
                "missing field `case`"},
           Case{R"({"capacity":{"browser":1},"held":[{"case":"nope","attempt":1,"started":false}]})",
                ""},
       }) {
    auto body = read<CasePollBody>(c.body);
    ASSERT_FALSE(body.has_value()) << c.body;
    // An empty message means that only the refusal is checked, not its wording, as for a browser
    // count of -1 or the case id "nope". Missing fields are named by their JSON key, so `case` and
    // not case_id.
    if (!c.message.empty()) {
      EXPECT_EQ(body.error().message, c.message) << c.body;
    }
  }
}

TEST(TaldrinAgentCasePoll, WritesBothListsAndOnlyTheSecretsThereAre) {
  EXPECT_EQ(core::to_json(TaldrinAgentCasePoll{}), R"({"cases":[],"cancel":[]})");

  TaldrinAgentCase job;
  job.case_id = *core::Uuid::parse("0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b");
  job.run = *core::Uuid::parse("0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5c");
  job.attempt = 1;
  job.revision = 7;
  job.test.name = "login";
  job.test.timeout = "30s";
  job.test.evidence = "failure";
  job.test.script = "s";
  job.test.script_hash = "ab";
  job.bounds.timeout_ms = 30000;
  // Of the bounds only timeout_ms is set above; the other ten numbers are defaults, so changing a
  // default fails here. The unset optionals and empty secrets leave no key at all.
  EXPECT_EQ(core::to_json(job),
            R"({"case":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b","attempt":1,)"
            R"("run":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5c","revision":7,)"
            R"("test":{"name":"login","timeout":"30s","evidence":"failure","script":"s",)"
            R"("script_hash":"ab"},)"
            R"("bounds":{"timeout_ms":30000,"max_actions":4096,"max_wait_ms":60000,)"
            R"("max_output":262144,"max_evidence":16777216,"cleanup_timeout_ms":60000,)"
            R"("cleanup_actions":512,"max_pages":8,"max_downloads":50,)"
            R"("max_download_bytes":33554432,"max_download_total":134217728}})");

  job.secrets["db"] = "v";
  job.secrets_withheld = "why";
  const std::string text = core::to_json(job);
  // The searched text runs on into "bounds", which also pins both members' place directly before
  // it.
  EXPECT_NE(text.find(R"("secrets":{"db":"v"},"secrets_withheld":"why","bounds")"),
            std::string::npos)
      << text;
}

TEST(TaldrinAgentCheckinResponse, AlwaysWritesTheArtifactAndTheDrainOnlyWhenThere) {
  EXPECT_EQ(core::to_json(TaldrinAgentCheckinResponse{}),
            R"({"desired_artifact":null,"next_checkin_s":60})");
  TaldrinAgentCheckinResponse drained;
  drained.desired_artifact = std::string(64, 'a');
  // A drain with neither reason nor since is still a drain and is written as {}, so a reader must
  // look for the member itself, not for its contents.
  drained.drained = TaldrinAgentDrained{};
  EXPECT_EQ(core::to_json(drained), R"({"desired_artifact":")" + std::string(64, 'a') +
                                        R"(","next_checkin_s":60,"drained":{}})");
  drained.drained->reason = "upgrade to 1.0.1";
  EXPECT_EQ(core::to_json(*drained.drained), R"({"reason":"upgrade to 1.0.1"})");
  // The values are given by position: swapping instance_id and token in the struct would still
  // compile, and this text would catch it.
  EXPECT_EQ(core::to_json(TaldrinAgentEnrollResponse{"i", "tda_x", true}),
            R"({"instance_id":"i","token":"tda_x","pending_approval":true})");
}

}  // namespace
}  // namespace td::api
