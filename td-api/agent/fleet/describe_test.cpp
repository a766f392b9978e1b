// The Fleet endpoints as the API description shows them.

#include "td-api/agent/fleet/describe.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>

#include "td-api/agent/fleet/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::agent::fleet {
namespace {

using namespace openapi;

// Keeps the container's own iteration order, so comparing the result with a list checks the order
// of registration as well as which names are there.
std::vector<std::string> names(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

// Like `names`, keeps the iteration order, so the comparisons below pin the order of the members
// and not just their presence.
std::vector<std::string> property_names(const ObjectSchema& schema) {
  std::vector<std::string> out;
  for (const auto& [name, property] : schema.properties) out.push_back(name);
  return out;
}

// Each case holds a pointer to one registering function and the exact list it must produce. An
// extra, missing or moved record fails the comparison.
TEST(FleetDescriptions, EachEndpointRegistersItsRecordsInOrder) {
  struct Case {
    void (*add)(NamedSchemas&);
    std::vector<std::string> expected;
  };
  // `FleetError` closes the enroll, check-in and acks lists, while the status group registers
  // nothing but its own record. A record added to a group has to be added here at the same
  // position.
  const std::vector<Case> cases = {
      {add_fleet_status_schemas, {"FleetStatus"}},
      {add_fleet_enroll_schemas,
       {"FleetEnrollRequest", "EnrollMetadata", "FleetEnrollResponse", "Created", "FleetEnrolled",
        "FleetError"}},
      {add_fleet_checkin_schemas,
       {"FleetCheckinRequest", "Component", "Unit", "FleetCheckinResponse", "Checkin",
        "FleetAction", "FleetActionType", "FleetError"}},
      {add_fleet_acks_schemas,
       {"FleetAckRequest", "AckEvent", "FleetAckResponse", "Acks", "FleetAckItem", "FleetError"}},
  };
  for (const auto& c : cases) {
    // A new collection for each case, so that names left by an earlier function cannot appear in a
    // later list.
    NamedSchemas schemas;
    c.add(schemas);
    EXPECT_EQ(names(schemas), c.expected);
  }
}

// For each answer record the required list must equal its property list without `start_time` and
// `expiration`. `FleetAction` has eight properties, so six are required: id, type, agent_id,
// created_at, input_type and data.
TEST(FleetDescriptions, OnlyTheActionTimesAreOptional) {
  const std::vector<std::pair<std::string, ObjectSchema>> records = {
      {"FleetStatus", fleet_status_schema()},
      {"FleetEnrollResponse", fleet_enroll_response_schema()},
      {"FleetEnrolled", describe_fleet_enrolled_schema()},
      {"FleetCheckinResponse", fleet_checkin_response_schema()},
      {"FleetAction", fleet_action_schema()},
      {"FleetAckResponse", fleet_ack_response_schema()},
      {"FleetAckItem", fleet_ack_item_schema()},
  };
  for (const auto& [name, schema] : records) {
    SCOPED_TRACE(name);
    // The expectation is derived from the schema itself. The loop therefore checks how `required`
    // relates to the properties, and would not notice a property missing from both.
    std::vector<std::string> expected;
    for (const auto& p : property_names(schema))
      if (p != "start_time" && p != "expiration") expected.push_back(p);
    EXPECT_EQ(schema.required, expected);
    EXPECT_FALSE(schema.description);
  }
  // Written out by hand because the loop above takes its expectation from the schema: this is what
  // fixes the members of an action and their order.
  EXPECT_EQ(property_names(fleet_action_schema()),
            (std::vector<std::string>{"id", "type", "agent_id", "created_at", "start_time",
                                      "expiration", "input_type", "data"}));
  // Kept in a named variable because `data` below is a reference reached through it.
  const ObjectSchema action = fleet_action_schema();
  const auto& data = *action.properties.find("data")->object();
  ASSERT_TRUE(data.description);
  // Counts line breaks, not lines: three lines joined by '\n' give 2.
  EXPECT_EQ(std::count(data.description->begin(), data.description->end(), '\n'), 2);
  // Adding or removing an action type changes this number.
  EXPECT_EQ(fleet_action_type_schema().enumeration.size(), 5u);
  const ObjectSchema item = fleet_ack_item_schema();
  const auto& status = *item.properties.find("status")->object();
  // The record holds this status as an unsigned 16-bit number. It is described as int32, and the
  // minimum of 0 states that it cannot be negative.
  EXPECT_EQ(status.format, "int32");
  EXPECT_EQ(status.minimum, 0.0);
}

// Three views of the request schemas: which members exist and which are required, which take any
// JSON value, and which admit null. Being optional and admitting null are separate properties, so
// they are checked separately.
TEST(FleetDescriptions, RequestRecordsListWhatTheReadersTake) {
  struct Case {
    const char* name;
    ObjectSchema schema;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  };
  // An empty last list means that the agent may leave out every member. `Component` requires only
  // `id`: `type` and `message` are optional in the record, and `status` and `units` are defaulted.
  const std::vector<Case> cases = {
      {"FleetCheckinRequest",
       fleet_checkin_request_schema(),
       {"status", "message", "ack_token", "local_metadata", "components", "agent_policy_id",
        "policy_revision_idx", "upgrade_details", "poll_timeout"},
       {}},
      {"Component",
       fleet_component_schema(),
       {"id", "type", "status", "message", "units"},
       {"id"}},
      {"Unit", fleet_unit_schema(), {"id", "type", "status", "message"}, {"id"}},
      {"FleetAckRequest", fleet_ack_request_schema(), {"events"}, {}},
      {"AckEvent", ack_event_schema(), {"action_id", "type", "subtype", "message", "error"}, {}},
      {"EnrollMetadata", enroll_metadata_schema(), {"local", "user_provided", "tags"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property_names(c.schema), c.properties);
    EXPECT_EQ(c.schema.required, c.required);
  }
  // Metadata and upgrade details are taken as any JSON value, and the
  // acknowledgement's events may be null.
  const ObjectSchema checkin = fleet_checkin_request_schema();
  // An empty `types` puts no restriction on the JSON type.
  for (const char* any : {"local_metadata", "upgrade_details"})
    EXPECT_TRUE(checkin.properties.find(any)->object()->types.empty()) << any;
  const ObjectSchema metadata = enroll_metadata_schema();
  for (const char* any : {"local", "user_provided"})
    EXPECT_TRUE(metadata.properties.find(any)->object()->types.empty()) << any;
  EXPECT_TRUE(fleet_ack_request_schema().properties.find("events")->array()->or_null);

  // An optional member its reader takes as null admits null; a defaulted
  // text (`status`, `action_id`) refuses it, as its reader does.
  auto admits_null = [](const ObjectSchema& schema, const char* name) {
    // Searches the serialized property, so null is found wherever the schema lists it. The quotes
    // are part of the search text, which keeps longer words such as "nullable" from matching. The
    // name must exist in the schema, because the result of `find` is dereferenced directly.
    const std::string json = boost::json::serialize(openapi::to_json(*schema.properties.find(name)));
    return json.find("\"null\"") != std::string::npos;
  };
  // Members that take any JSON value are left out of both lists, as the checks on empty `types`
  // above cover them.
  const struct {
    ObjectSchema schema;
    std::vector<const char*> nullable;
    std::vector<const char*> not_null;
  } members[] = {
      {fleet_enroll_request_schema(), {"id", "replace_token", "metadata"}, {"type"}},
      {enroll_metadata_schema(), {"tags"}, {}},
      {checkin,
       {"message", "ack_token", "components", "agent_policy_id", "policy_revision_idx",
        "poll_timeout"},
       {"status"}},
      {fleet_component_schema(), {"type", "message"}, {"id", "status", "units"}},
      {fleet_unit_schema(), {"type", "message"}, {"id", "status"}},
      {ack_event_schema(), {"type", "subtype", "message", "error"}, {"action_id"}},
  };
  for (const auto& m : members) {
    for (const char* name : m.nullable) EXPECT_TRUE(admits_null(m.schema, name)) << name;
    for (const char* name : m.not_null) EXPECT_FALSE(admits_null(m.schema, name)) << name;
  }
}

// No request is served here: the router is built with a null second argument, and only the
// descriptions attached to its routes are read.
TEST(FleetDescriptions, CheckinAndAcksTakeTheirRequestRecordsAndDocumentTheirRefusal) {
  http::Router router = agent_api_routes(fleet_routes(), nullptr);
  const struct {
    const char* path;
    const char* body;
  } cases[] = {{"/api/fleet/agents/{agent_id}/checkin", "#/components/schemas/FleetCheckinRequest"},
               {"/api/fleet/agents/{agent_id}/acks", "#/components/schemas/FleetAckRequest"},
               // Its body is decoded before the credential is read.
               {"/api/fleet/agents/{agent_id}/audit/unenroll",
                "#/components/schemas/AuditUnenroll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Points into the router's own list, so `router` has to outlive it. It stays null when no path
    // matches.
    const http::RouteInfo* route = nullptr;
    for (const auto& info : router.routes())
      if (info.path == c.path) route = &info;
    // The fatal form is needed wherever the next line dereferences the value. A failure here ends
    // the whole test, so later paths are not tried.
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(route->operation.request_body);
    const auto* content = route->operation.request_body->content.find("application/json");
    ASSERT_NE(content, nullptr);
    const auto* ref = content->schema.reference();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->ref, c.body);
    // `std::get_if` gives null for a response written out inline, so this insists on a reference
    // to the shared one.
    const auto* refused = std::get_if<Reference>(&route->operation.responses.at("400"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->ref, "#/components/responses/FleetError");
  }
}

// Compares the two endpoints an agent can call without an agent credential: status asks for
// nothing at all, while enrollment lists two ways to authenticate.
TEST(FleetDescriptions, StatusIsOpenAndEnrollmentErrorsReferToTheSharedResponse) {
  http::Router router = agent_api_routes(fleet_routes(), nullptr);
  const http::RouteInfo* status = nullptr;
  const http::RouteInfo* enroll = nullptr;
  for (const auto& info : router.routes()) {
    if (info.path == "/api/status") status = &info;
    if (info.path == "/api/fleet/agents/enroll") enroll = &info;
  }
  ASSERT_NE(status, nullptr);
  ASSERT_NE(enroll, nullptr);

  ASSERT_TRUE(status->operation.security);
  // One requirement that names no scheme means anonymous access. It has to be present, since an
  // operation without its own `security` takes the document's default.
  ASSERT_EQ(status->operation.security->size(), 1u);
  EXPECT_TRUE(status->operation.security->front().empty());
  EXPECT_EQ(status->operation.tags, std::vector<std::string>{"agent-fleet"});
  EXPECT_TRUE(std::holds_alternative<Response>(status->operation.responses.at("200")));

  ASSERT_TRUE(enroll->operation.security);
  // The entries are alternatives, while the schemes inside one entry apply together. The second
  // way therefore needs two schemes at once, one of them `agentMtls`.
  ASSERT_EQ(enroll->operation.security->size(), 2u);
  EXPECT_EQ((*enroll->operation.security)[1].size(), 2u);
  EXPECT_TRUE((*enroll->operation.security)[1].contains("agentMtls"));
  EXPECT_TRUE(std::holds_alternative<Response>(enroll->operation.responses.at("200")));
  // The success answer is described inline, but these five refusals must all point to the same
  // shared response.
  for (const char* code : {"400", "401", "403", "409", "429"}) {
    const auto* ref = std::get_if<Reference>(&enroll->operation.responses.at(code));
    ASSERT_NE(ref, nullptr) << code;
    EXPECT_EQ(ref->ref, "#/components/responses/FleetError");
  }
  ASSERT_TRUE(enroll->operation.request_body);
  EXPECT_TRUE(enroll->operation.request_body->required);

  // Every schema the Fleet records name is registered with them; only the
  // shared error body is left to the upload route that registers it.
  Document document = build_openapi_document(router.routes());
  // A reference may stay unresolved if it is the shared error schema or does not contain "Fleet".
  // An unresolved "#/components/schemas/FleetAckItem", for example, would fail.
  for (const auto& ref : td::testing::unresolved_references(document))
    EXPECT_TRUE(ref == "#/components/schemas/FleetError" || ref.find("Fleet") == std::string::npos)
        << ref;
}

}  // namespace
}  // namespace td::api::agent::fleet
