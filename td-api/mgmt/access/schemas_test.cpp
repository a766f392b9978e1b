/*
 * Tests the descriptions as plain data, without a router or database. Most cases are tables whose
 * rows hold a pointer to a collector or an operation and the result expected of it; the loop calls
 * it with a fresh list, so rows cannot affect each other. Where the exact form counts, the schema
 * is written to JSON and compared as text, which pins the order of members and enum values too.
 */
#include "td-api/mgmt/access/schemas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/named_schemas.hpp"

namespace td::api::mgmt::access {
namespace {

using namespace openapi;

// Keeps order and repeats, so an index here is the same index in the collected list; the checks on
// neighbouring entries depend on that.
std::vector<std::string> names_of(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

TEST(AccessSchemas, SubjectKindIsUserOrTeam) {
  // The builder returns an ObjectSchema while to_json is called on a Schema, hence the conversion.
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

  // Both collectors must bring the references, each at its own place in the list.
  for (auto collect : {token_list_schemas, token_create_schemas}) {
    NamedSchemas out;
    collect(out);
    const auto names = names_of(out);
    auto token = std::find(names.begin(), names.end(), "ApiToken");
    ASSERT_NE(token, names.end());
    // The half-open range covers the three entries behind ApiToken. For token_create_schemas the
    // names start TokenCreate, Role, ApiTokenCreated, ApiToken, so ApiToken is at index 3 and 4 to
    // 6 are compared; the earlier Role at index 1 plays no part. The assertion before it keeps the
    // arithmetic off the end iterator.
    EXPECT_EQ(std::vector<std::string>(token + 1, token + 4),
              (std::vector<std::string>{"ActorRef", "Role", "UserKind"}));
  }
}

// The request bodies are read strictly; their schemas refuse other members
// too, while the answer records stay open.
TEST(AccessSchemas, OnlyRequestBodiesAllowNoOtherMembers) {
  // The open rows matter as much as the closed ones: ApiTokenCreated adds a member to ApiToken
  // through an all-of, which a closed ApiToken would refuse.
  struct Case {
    void (*collect)(NamedSchemas&);
    std::string name;
    bool closed;
  } cases[] = {
      {token_create_schemas, "TokenCreate", true},
      {token_create_schemas, "ApiToken", false},
      {role_binding_create_schemas, "RoleBindingCreate", true},
      {role_binding_review_schemas, "RoleBindingReview", true},
      {role_binding_list_schemas, "RoleBinding", false},
      {service_account_create_schemas, "SaCreate", true},
      {service_account_create_schemas, "ServiceAccount", false},
  };
  for (const auto& c : cases) {
    NamedSchemas out;
    c.collect(out);
    const Schema* found = testing::named_schema(out, c.name);
    // These assertions guard the dereference below. A failing one leaves the whole test, so later
    // rows do not run; the streamed name tells which row stopped it.
    ASSERT_NE(found, nullptr) << c.name;
    ASSERT_NE(found->object(), nullptr) << c.name;
    EXPECT_EQ(found->object()->closed, c.closed) << c.name;
  }
}


// A token's roles may be null: the property is an array whose type list
// adds null, described on the array itself.
TEST(AccessSchemas, TokenRolesAreAnArrayOrNull) {
  struct Case {
    void (*collect)(NamedSchemas&);
    std::string name;
    std::string text;
  } cases[] = {
      {token_list_schemas, "ApiToken",
       "The roles the token is restricted to; null for all of the owner's."},
      {token_create_schemas, "TokenCreate",
       "Act with at most these of the owner's roles (default all)."},
  };
  for (const auto& c : cases) {
    NamedSchemas out;
    c.collect(out);
    const Schema* found = testing::named_schema(out, c.name);
    ASSERT_NE(found, nullptr) << c.name;
    const auto json = to_json(*found);
    // The row's text is pasted into the expected JSON unescaped, so it must hold no quote or
    // backslash.
    EXPECT_EQ(core::to_json_text(json.as_object().at("properties").as_object().at("roles")),
              R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/Role"},)"
              R"("description":")" + c.text + R"("})")
        << c.name;
  }
}


// The documented answers of the writes hold every status their handlers
// give: a refused name or owner is 422, a taken name or an account in use
// 409.
TEST(AccessSchemas, WritesDocumentTheirRefusals) {
  // The expected statuses are literals, not read from the handlers, so a new refusal in a handler
  // needs its status added here as well as in the operation.
  struct Case {
    Operation (*operation)();
    std::vector<std::string> statuses;
  } cases[] = {
      {create_token_operation, {"201", "422"}},
      {create_role_binding_operation, {"201", "409", "422"}},
      {create_service_account_operation, {"201", "409", "422"}},
      {delete_service_account_operation, {"204", "409"}},
  };
  for (const auto& c : cases) {
    const Operation operation = c.operation();
    std::vector<std::string> statuses;
    for (const auto& [status, response] : operation.responses) statuses.push_back(status);
    // Compares whole lists: a missing, an extra or a reordered status fails.
    EXPECT_EQ(statuses, c.statuses) << operation.id.value_or("");
  }
}

}  // namespace
}  // namespace td::api::mgmt::access
