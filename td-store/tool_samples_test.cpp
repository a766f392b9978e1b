/*
 * Feeds literal texts to the sample converter and the two JSON readers, then compares the values
 * they give or the code and message of the error. Refusals carry one of two codes: invalid_json
 * when the text does not parse, invalid_body when it parses into something of the wrong shape.
 * Where a message is given it is compared word for word, so rewording an error in the record
 * reader breaks these tests. The tests share no state beyond the small parse helper.
 */
#include "td-store/tool_samples.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace td::store {
namespace {

// Dereferences the result unchecked, so it may be given only literals that are valid JSON.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

TEST(ParserSamples, SamplesReachTheModuleInRequestOrderUnchanged) {
  // The second text is not base64 and the third is empty; both must pass through as they are,
  // without being dropped or refused.
  const std::vector<SampleText> request = {
      {"cpu", "Y3B1IHVzYWdlPTE="},
      {"broken", "not base64!"},
      {"empty", ""},
  };
  auto samples = to_parser_samples(request);
  EXPECT_EQ(samples, (std::vector<Sample>{
                         {"cpu", "Y3B1IHVzYWdlPTE="}, {"broken", "not base64!"}, {"empty", ""}}));
  // Compared as text, which also fixes the member order: name first, then data_b64, as describe()
  // lists them.
  EXPECT_EQ(
      core::to_json(samples),
      R"([{"name":"cpu","data_b64":"Y3B1IHVzYWdlPTE="},{"name":"broken","data_b64":"not base64!"},)"
      R"({"name":"empty","data_b64":""}])");
  EXPECT_TRUE(to_parser_samples({}).empty());
}

TEST(HostBulk, OnlyTheTwoActionsRead) {
  auto labels = read_host_bulk_action(R"("labels")");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, HostBulkAction::labels);
  // The spaces lie outside the quotes, so they are JSON white space and not part of the variant's
  // name.
  auto forget = read_host_bulk_action(" \"forget\" ");
  ASSERT_TRUE(forget);
  EXPECT_EQ(*forget, HostBulkAction::forget);

  // Matching is exact: letter case counts and a prefix such as label is refused. The last entry is
  // sent as a pair of quotes, so it is an unknown variant and not missing input.
  for (const char* text : {"Labels", "FORGET", "delete", "label", ""}) {
    auto r = read_host_bulk_action(std::string("\"") + text + "\"");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "invalid_body");
    EXPECT_EQ(r.error().message,
              std::string("unknown variant `") + text + "`, expected `labels` or `forget`");
  }
  // A number is valid JSON of the wrong type, hence invalid_body; the unclosed string after it
  // never becomes a value, hence invalid_json.
  auto number = read_host_bulk_action("1");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().code, "invalid_body");
  auto broken = read_host_bulk_action("\"labels");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "invalid_json");
}

TEST(FleetCheckin, MembersReadWithTheirTypes) {
  auto empty = read_checkin_request("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  // status is a type of its own and always there; its inner value is what stays unset.
  EXPECT_FALSE(empty->status.value);
  EXPECT_FALSE(empty->message || empty->ack_token || empty->local_metadata || empty->components ||
               empty->agent_policy_id || empty->policy_revision_idx || empty->upgrade_details ||
               empty->poll_timeout);

  // a_future_field is unknown to the record and must not make the read fail.
  auto full = read_checkin_request(
      R"({"status":"online","message":"Running","ack_token":"t1","local_metadata":{"host":{"id":"h"}},)"
      R"("components":[{"id":"log-default","status":"HEALTHY"}],"agent_policy_id":"p1",)"
      R"("policy_revision_idx":3,"upgrade_details":{"state":"UPG_DOWNLOADING"},"poll_timeout":"5m",)"
      R"("a_future_field":{"x":[1,2]}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->status.value, "online");
  EXPECT_EQ(full->message, "Running");
  EXPECT_EQ(full->ack_token, "t1");
  // Compared as parsed values, so spacing and member order in the text do not matter.
  EXPECT_EQ(full->local_metadata, json(R"({"host":{"id":"h"}})"));
  ASSERT_TRUE(full->components);
  EXPECT_EQ(full->components->size(), 1u);
  EXPECT_EQ(full->agent_policy_id, "p1");
  EXPECT_EQ(full->policy_revision_idx, 3);
  EXPECT_EQ(full->upgrade_details, json(R"({"state":"UPG_DOWNLOADING"})"));
  EXPECT_EQ(full->poll_timeout, "5m");

  // Null stands for none everywhere but in status.
  auto nulls = read_checkin_request(
      R"({"message":null,"ack_token":null,"local_metadata":null,"components":null,)"
      R"("agent_policy_id":null,"policy_revision_idx":null,"upgrade_details":null,"poll_timeout":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->local_metadata || nulls->components || nulls->upgrade_details);
}

TEST(FleetCheckin, RefusedBodies) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;  // empty: only the code is checked
  };
  // The escaped key in the fourth row decodes to status, so duplicates are found by decoded name
  // and not by bytes. Numbers are not converted: the text "3" and the fraction 1.5 are both
  // refused for an integer member. A bare string parses but is no object, hence invalid_body,
  // while the unclosed object and the empty body do not parse at all.
  const Case cases[] = {
      {R"({"status":null})", "invalid_body", "status: invalid type: unit value, expected a string"},
      {R"({"status":1})", "invalid_body", "status: invalid type: integer `1`, expected a string"},
      {R"({"message":"a","message":"b"})", "invalid_body", "duplicate field `message`"},
      {R"({"status":"online","st\u0061tus":"error"})", "invalid_body", "duplicate field `status`"},
      {R"({"message":true})", "invalid_body", ""},
      {R"({"components":{}})", "invalid_body", ""},
      // Components are records: a list of anything else is another type.
      {R"({"components":[1]})", "invalid_body",
       "components[0]: invalid type: integer `1`, expected a map"},
      {R"({"components":[{"id":"a"},"b"]})", "invalid_body", ""},
      {R"({"components":[null]})", "invalid_body", ""},
      {R"({"policy_revision_idx":"3"})", "invalid_body", ""},
      {R"({"policy_revision_idx":1.5})", "invalid_body", ""},
      {R"({"poll_timeout":300})", "invalid_body", ""},
      {R"("online")", "invalid_body", ""},
      {R"({"status":"online")", "invalid_json", ""},
      {"", "invalid_json", ""},
  };
  for (const auto& c : cases) {
    auto r = read_checkin_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    // An empty message begins with its terminating zero, which skips the comparison.
    if (*c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.body;
    }
  }
  // Repeated members elsewhere are not the body's own members.
  auto nested = read_checkin_request(
      R"({"local_metadata":{"a":1,"a":2},"components":[{"id":1,"id":2}],"x":1,"x":2})");
  ASSERT_TRUE(nested) << nested.error().message;
  // Inside a nested value the later of two equal keys wins: a is read as 1, then as 2, and 2
  // stays.
  EXPECT_EQ(nested->local_metadata, json(R"({"a":2})"));
}

}  // namespace
}  // namespace td::store
