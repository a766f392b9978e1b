#include "td-api/mgmt/secrets/schemas.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "td-api/mgmt/audit/routes.hpp"
#include "td-api/mgmt/diagnostics/routes.hpp"
#include "td-api/mgmt/secrets/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/object_form.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::schemas {
namespace {

TEST(SecretsAuditDiagnosticsDocument, EveryReferenceResolvesAndNoValueIsDescribedAsAnswered) {
  http::Router routes = secrets::secrets_routes(nullptr);
  routes.merge(audit::audit_routes(nullptr));
  routes.merge(diagnostics::diagnostics_routes(nullptr));
  ASSERT_TRUE(routes.check().has_value());
  const auto document = openapi::build_openapi_document(routes.routes());
  // The shared response components refer to schemas that the routes
  // answering with them bring; none of these routes does.
  std::vector<std::string> unresolved;
  for (auto& ref : td::testing::unresolved_references(document))
    if (ref != "#/components/schemas/Operation" && ref != "#/components/schemas/FleetError")
      unresolved.push_back(ref);
  EXPECT_EQ(unresolved, std::vector<std::string>{});
  for (const char* name : {"Items_Secret",     "Secret",
                           "SecretVersion",    "VersionState",
                           "SecretRefs",       "SecretSourceView",
                           "WriteValue",       "SecretDeliveryPage",
                           "DeliveryChannel",  "Items_ChangeSetSecret",
                           "StagedValueView",  "AuditEventPage",
                           "ActorKind",        "Items_AuditSink",
                           "AuditSinkConfig",  "AuditSinkCreate",
                           "AuditSinkUpdate",  "Items_DiagnosticsBundle",
                           "DiagnosticsState", "ActorRef",
                           "UserKind"})
    EXPECT_NE(document.schemas.find(name), nullptr) << name;
  // Every channel a delivery is written with, the suite cases' among them.
  const auto* channel = document.schemas.find("DeliveryChannel");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(boost::json::serialize(openapi::to_json(*channel).at("enum")),
            R"(["secretstore","policy","config","diagnostics","case"])");
  // The value only ever travels inbound, marked as a password.
  const auto* write_value = document.schemas.find("WriteValue");
  ASSERT_NE(write_value, nullptr);
  const auto* value_record = td::testing::object_form(*write_value);
  ASSERT_NE(value_record, nullptr);
  const auto* value = value_record->properties.find("value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->object()->format, "password");
}

// The two writes take an Idempotency-Key, read a body that admits no other
// members, and the sourced refusal of a write carries a problem document.
TEST(SecretsAuditDiagnosticsDocument, WritesTakeAnIdempotencyKeyAndAStrictBody) {
  const http::Router routes = secrets::secrets_routes(nullptr);
  std::set<std::string> keyed;
  for (const auto& route : routes.routes()) {
    for (const auto& parameter : route.operation.parameters)
      if (parameter.name == "Idempotency-Key" &&
          parameter.location == openapi::ParameterLocation::header && !parameter.required)
        keyed.insert(*route.operation.id);
    if (route.operation.id == "writeSecretValue") {
      const auto& sourced = route.operation.responses.at("409");
      const auto* inline_answer = std::get_if<openapi::Response>(&sourced);
      ASSERT_NE(inline_answer, nullptr);
      EXPECT_NE(inline_answer->content.find("application/problem+json"), nullptr);
    }
    for (const auto& [name, schema] : route.schemas) {
      if (name == "WriteValue") {
        EXPECT_TRUE(schema.object()->closed) << *route.operation.id;
      }
    }
  }
  // Only POST takes a key: staging is a PUT.
  EXPECT_EQ(keyed, (std::set<std::string>{"writeSecretValue"}));
}

// The audit operations document what their handlers read: the event
// filters and page parameters, the create's Idempotency-Key, and the
// update's If-Match and merge-patch body.
TEST(SecretsAuditDiagnosticsDocument, AuditOperationsDocumentTheirInputs) {
  const http::Router routes = audit::audit_routes(nullptr);
  std::map<std::string, std::vector<std::string>> parameters;
  for (const auto& route : routes.routes()) {
    auto& names = parameters[*route.operation.id];
    for (const auto& parameter : route.operation.parameters) names.push_back(parameter.name);
    if (route.operation.id == "updateAuditSink") {
      ASSERT_TRUE(route.operation.request_body.has_value());
      EXPECT_NE(route.operation.request_body->content.find("application/merge-patch+json"),
                nullptr);
    }
  }
  EXPECT_EQ(parameters["listAuditEvents"],
            (std::vector<std::string>{"object_kind", "object_id", "actor_id", "action", "since",
                                      "limit", "cursor"}));
  EXPECT_EQ(parameters["createAuditSink"], std::vector<std::string>{"Idempotency-Key"});
  EXPECT_EQ(parameters["updateAuditSink"], (std::vector<std::string>{"id", "If-Match"}));
  EXPECT_EQ(parameters["deleteAuditSink"], std::vector<std::string>{"id"});
}

// Members that refer to another record still say what they hold: the
// description sits beside the reference, not inside the shared record.
TEST(SecretsAuditDiagnosticsDocument, ReferringMembersCarryTheirDescriptions) {
  const auto document = openapi::build_openapi_document(secrets::secrets_routes(nullptr).routes());
  const auto json = openapi::to_json(document);
  const auto& schemas = json.at("components").at("schemas");
  struct Case {
    const char* record;
    const char* member;
    const char* description;
  };
  const Case cases[] = {
      {"Secret", "source", "The connection the values are synced from."},
      {"ChangeSetSecret", "staged", "Null until a value is staged; never the value."},
      {"SecretDelivery", "agent_kind", "The agent's kind, while the agent exists."},
      {"SecretDelivery", "user", "`diagnostics`: who downloaded the agent's diagnostics bundle."},
  };
  for (const Case& c : cases) {
    const auto& member = schemas.at(c.record).at("properties").at(c.member).as_object();
    ASSERT_TRUE(member.contains("description")) << c.record << "." << c.member;
    EXPECT_EQ(member.at("description").as_string(), c.description) << c.record << "." << c.member;
  }
  // The nullable ones still admit null.
  EXPECT_EQ(boost::json::serialize(schemas.at("Secret").at("properties").at("source").at("oneOf")),
            R"([{"$ref":"#/components/schemas/SecretSourceView"},{"type":"null"}])");
  // A delivery whose agent is gone writes its host and kind as null.
  const auto& delivery = schemas.at("SecretDelivery").at("properties");
  EXPECT_EQ(boost::json::serialize(delivery.at("host")), R"({"type":["string","null"]})");
  EXPECT_EQ(boost::json::serialize(delivery.at("agent_kind").at("oneOf")),
            R"([{"$ref":"#/components/schemas/AgentKind"},{"type":"null"}])");
}

// The sink target is one of two closed shapes, each titled with the kind
// it serves; the description belongs to the one-of.
TEST(SecretsAuditDiagnosticsDocument, TheSinkTargetShapesAreTitledByKind) {
  const auto document = openapi::build_openapi_document(audit::audit_routes(nullptr).routes());
  const auto* config = document.schemas.find("AuditSinkConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(
      boost::json::serialize(openapi::to_json(*config)),
      R"({"oneOf":[{"type":"object","title":"webhook","properties":{"url":{"type":"string"}},)"
      R"("required":["url"],"additionalProperties":false},)"
      R"({"type":"object","title":"syslog","properties":{"address":{"type":"string"},)"
      R"("tls":{"type":"boolean"}},"required":["address"],"additionalProperties":false}],)"
      R"("description":"The target, never credentials."})");
}

}  // namespace
}  // namespace td::api::mgmt::schemas
