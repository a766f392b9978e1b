#include "td-api/mgmt/me/me.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/access/routes.hpp"
#include "td-api/mgmt/me/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::me {
namespace {

TEST(MeDescription, EveryReferenceResolves) {
  auto router = me_routes(nullptr);
  openapi::Document document = openapi::build_openapi_document(router.routes());
  // Only the shared responses the operation names: the others refer to
  // schemas of routes that use them.
  document.responses = {};
  for (auto [name, response] : {openapi::unauthorized_response(), openapi::forbidden_response(),
                                openapi::not_found_response()})
    document.responses.set(name, response);
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0].operation.tags, std::vector<std::string>{"auth"});
}

// The caller is a User with what the credential adds, and the records it
// shares with the access routes are described there once: every schema of
// the same name is the same schema.
TEST(MeDescription, SharedRecordsAreTheAccessRoutesOwn) {
  auto router = me_routes(nullptr);
  ASSERT_EQ(router.routes().size(), 1u);
  const auto& me = router.routes()[0];
  std::map<std::string, openapi::Schema> ours;
  for (const auto& [name, schema] : me.schemas) ours.emplace(name, schema);
  ASSERT_TRUE(ours.contains("Me"));
  const auto* composed = ours.at("Me").all_of();
  ASSERT_NE(composed, nullptr);
  ASSERT_FALSE(composed->members.empty());
  ASSERT_NE(composed->members[0].reference(), nullptr);
  EXPECT_EQ(composed->members[0], openapi::Schema(openapi::schema_ref("User")));
  for (const char* name : {"User", "MeTenant", "TenantRef", "RoleBinding", "Role", "UserKind",
                           "SubjectKind", "RoleBindingScope"})
    EXPECT_TRUE(ours.contains(name)) << name;

  const auto access = access::access_routes(nullptr);
  std::size_t compared = 0;
  for (const auto& route : access.routes())
    for (const auto& [name, schema] : route.schemas)
      if (auto it = ours.find(name); it != ours.end()) {
        EXPECT_EQ(it->second, schema) << name << " of " << *route.operation.id;
        ++compared;
      }
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace td::api::mgmt::me
