#include "td-api/mgmt/access/schemas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "td-core/json_write.hpp"

namespace td::api::mgmt::access {
namespace {

using namespace openapi;

std::vector<std::string> names_of(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

TEST(AccessSchemas, SubjectKindIsUserOrTeam) {
  EXPECT_EQ(core::to_json_text(to_json(Schema(subject_kind_schema()))),
            R"({"type":"string","enum":["user","team"]})");
  NamedSchemas bindings;
  role_binding_list_schemas(bindings);
  const auto names = names_of(bindings);
  EXPECT_NE(std::find(names.begin(), names.end(), "SubjectKind"), names.end());
}

TEST(AccessSchemas, TokenAnswersBringActorRefRoleAndUserKind) {
  NamedSchemas refs;
  add_api_token_references(refs);
  ASSERT_EQ(names_of(refs), (std::vector<std::string>{"ActorRef", "Role", "UserKind"}));
  EXPECT_EQ(refs[0].second, Schema(actor_ref_schema()));
  EXPECT_EQ(core::to_json_text(to_json(refs[1].second)),
            R"({"type":"string","enum":["viewer","author","approver","operator","secret-admin",)"
            R"("admin"]})");

  for (auto collect : {token_list_schemas, token_create_schemas}) {
    NamedSchemas out;
    collect(out);
    const auto names = names_of(out);
    auto token = std::find(names.begin(), names.end(), "ApiToken");
    ASSERT_NE(token, names.end());
    EXPECT_EQ(std::vector<std::string>(token + 1, token + 4),
              (std::vector<std::string>{"ActorRef", "Role", "UserKind"}));
  }
}

}  // namespace
}  // namespace td::api::mgmt::access
