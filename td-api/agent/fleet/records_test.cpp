/*
 * Checks how check-in and acknowledgement bodies turn into typed request records, with no server
 * or database involved. Each case sends a literal body through parse_agent_json_body and then
 * looks at the members of the record, or at the ApiError returned in its place. Accepted bodies
 * cover absent, null, unknown and nested members. Refused ones cover wrong types, repeated members
 * and text that is not one complete JSON object.
 */
#include "td-api/agent/fleet/records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/body.hpp"

namespace td::api::agent::fleet {
namespace {

// A check-in body as the endpoint reads it.
td::Result<FleetCheckinRequest, ApiError> read(std::string_view body) {
  // The header set stays empty, so no Content-Encoding or other header has a say in how the body
  // is read.
  http::Headers headers;
  return parse_agent_json_body<FleetCheckinRequest>(headers, body);
}

TEST(FleetCheckinBody, MembersReadWithTheirTypes) {
  auto empty = read("{}");
  ASSERT_TRUE(empty) << empty.error().detail.value_or("");
  EXPECT_EQ(empty->status, "");
  // The optionals are joined with ||, so one member that is unexpectedly set fails the check. An
  // absent status reads as an empty string instead of as none.
  EXPECT_FALSE(empty->message || empty->ack_token || empty->local_metadata || empty->components ||
               empty->agent_policy_id || empty->policy_revision_idx || empty->upgrade_details ||
               empty->poll_timeout);

  // a_future_field belongs to no member checked below, and the body must still be accepted with
  // it.
  auto full = read(
      R"({"status":"online","message":"Running","ack_token":"t1","local_metadata":{"host":{"id":"h"}},)"
      R"("components":[{"id":"log-default","status":"HEALTHY"}],"agent_policy_id":"p1",)"
      R"("policy_revision_idx":3,"upgrade_details":{"state":"UPG_DOWNLOADING"},"poll_timeout":"5m",)"
      R"("a_future_field":{"x":[1,2]}})");
  ASSERT_TRUE(full) << full.error().detail.value_or("");
  EXPECT_EQ(full->status, "online");
  EXPECT_EQ(full->message, "Running");
  EXPECT_EQ(full->ack_token, "t1");
  EXPECT_EQ(full->local_metadata, boost::json::parse(R"({"host":{"id":"h"}})"));
  ASSERT_TRUE(full->components);
  EXPECT_EQ(full->components->size(), 1u);
  EXPECT_EQ(full->agent_policy_id, "p1");
  EXPECT_EQ(full->policy_revision_idx, 3);
  EXPECT_EQ(full->upgrade_details, boost::json::parse(R"({"state":"UPG_DOWNLOADING"})"));
  EXPECT_EQ(full->poll_timeout, "5m");

  // Null stands for none everywhere but in status.
  auto nulls = read(
      R"({"message":null,"ack_token":null,"local_metadata":null,"components":null,)"
      R"("agent_policy_id":null,"policy_revision_idx":null,"upgrade_details":null,"poll_timeout":null})");
  ASSERT_TRUE(nulls) << nulls.error().detail.value_or("");
  EXPECT_FALSE(nulls->local_metadata || nulls->components || nulls->upgrade_details);

  // Repeated members inside a free-form value are not the body's own.
  auto nested = read(R"({"local_metadata":{"a":1,"a":2}})");
  ASSERT_TRUE(nested) << nested.error().detail.value_or("");
  // The later of the two values wins, so a is 2.
  EXPECT_EQ(nested->local_metadata, boost::json::parse(R"({"a":2})"));
}

TEST(FleetCheckinBody, RefusedBodies) {
  for (const char* body : {
           R"({"status":null})",
           R"({"status":1})",
           R"({"message":"a","message":"b"})",
           R"({"status":"online","st\u0061tus":"error"})",
           R"({"message":true})",
           R"({"components":{}})",
           R"({"components":[1]})",
           R"({"components":[{"id":"a"},"b"]})",
           R"({"components":[null]})",
           R"({"policy_revision_idx":"3"})",
           R"({"policy_revision_idx":1.5})",
           R"({"poll_timeout":300})",
           R"("online")",
           R"({"status":"online")",
           "",
       }) {
    auto r = read(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 400) << body;
    EXPECT_EQ(r.error().code, "invalid_body") << body;
  }
  auto twice = read(R"({"message":"a","message":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().detail.value_or("").find("duplicate field `message`"), std::string::npos)
      << twice.error().detail.value_or("");
}

// The check-in and acknowledgement bodies name themselves in refusals as
// their agents know them.
TEST(FleetBodies, RefusalsNameTheRecordsAsTheAgentsDo) {
  http::Headers headers;
  auto checkin = parse_agent_json_body<FleetCheckinRequest>(headers, R"("online")");
  ASSERT_FALSE(checkin);
  EXPECT_EQ(checkin.error().detail, R"(invalid type: string "online", expected struct CheckinRequest)");
  // A bare true is valid JSON, so this refusal comes from the type of the top-level value and not
  // from the syntax.
  auto acks = parse_agent_json_body<FleetAckRequest>(headers, "true");
  ASSERT_FALSE(acks);
  EXPECT_EQ(acks.error().detail, "invalid type: boolean `true`, expected struct AcksRequest");
}

}  // namespace
}  // namespace td::api::agent::fleet
