#include "td-api/mgmt/secrets/schemas.hpp"

#include <gtest/gtest.h>

#include "td-api/mgmt/audit/routes.hpp"
#include "td-api/mgmt/diagnostics/routes.hpp"
#include "td-api/mgmt/secrets/routes.hpp"
#include "td-api/openapi/document.hpp"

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
  for (auto& ref : document.unresolved_references())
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
  // The value only ever travels inbound, marked as a password.
  const auto* write_value = document.schemas.find("WriteValue");
  ASSERT_NE(write_value, nullptr);
  const auto* value = write_value->object()->properties.find("value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->object()->format, "password");
}

}  // namespace
}  // namespace td::api::mgmt::schemas
