/*
 * Pins the shared components down to their exact JSON. A table holds what each shared response
 * should say, and two tests walk it: one checks every builder by itself, the other checks the
 * collected list against it by position. The remaining tests compare serialized schemas with
 * literal text, and one compares the problem schema with a problem body that the error code really
 * writes. A change of wording or of member order in the components therefore has to be repeated
 * here.
 */
#include "td-api/openapi/components.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/error.hpp"
#include "td-core/json_write.hpp"

namespace td::api::openapi {
namespace {

// Comparing text rather than values makes the order of members count as well.
std::string text(const boost::json::value& value) { return core::to_json_text(value); }

// Keeps the order in which the properties were added, which the wire order test depends on.
std::vector<std::string> names(const AddedOrder<Schema>& properties) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : properties) out.push_back(name);
  return out;
}

// One row per shared response, in the order of shared_responses().
struct SharedCase {
  // A pointer to the builder rather than a built value, so the tests can call it again and compare
  // a fresh result.
  NamedResponse (*build)();
  const char* name;
  const char* description;
  const char* content_type;
  // The header's JSON form; empty: no header.
  const char* header;
  // Compared with the header's schema only when `header` is not empty, so rows without a header
  // leave both empty.
  const char* header_json;
};

// Taken from problem_schema() itself, so the table test shows only that responses embed the
// current schema. Its literal wording is pinned by the UnauthorizedJson test.
const std::string kProblemInFull = text(to_json(problem_schema()));

// Every shared component and what it says.
const SharedCase kShared[] = {
    {unauthorized_response, "Unauthorized",
     "Missing or invalid credentials.\n`auth.unauthenticated`: no credential, or one that is "
     "unknown, expired or revoked, or whose user is disabled.",
     "application/problem+json", "", ""},
    {forbidden_response, "Forbidden",
     "Not allowed.\n`authz.denied`: the caller's roles do not allow it.",
     "application/problem+json", "", ""},
    {not_found_response, "NotFound",
     "Not found.\n`not_found`: the caller's tenant holds no such thing, or the tenant is being "
     "deleted.",
     "application/problem+json", "", ""},
    {conflict_response, "Conflict", "Conflict (state, base hash, digest).",
     "application/problem+json", "", ""},
    {precondition_failed_response, "PreconditionFailed",
     "If-Match did not match.\n`precondition_failed`: `If-Match` names another entity tag than "
     "the current one.",
     "application/problem+json", "", ""},
    {validation_failed_response, "ValidationFailed", "Validation errors.",
     "application/problem+json", "", ""},
    {explore_runner_error_response, "ExploreRunnerError",
     "`explore.runner_error`: the runner could not handle the request (browser unavailable, "
     "session lost); `detail` says why.",
     "application/problem+json", "", ""},
    {explore_timeout_response, "ExploreTimeout",
     "`explore.timeout`: the runner did not answer in time (`explore.runner_unavailable` when "
     "it did not even claim the request within 15 s).",
     "application/problem+json", "", ""},
    {chat_deleted_response, "ChatDeleted", "The chat was deleted (`chat.deleted`).",
     "application/problem+json", "", ""},
    {login_throttled_response, "LoginThrottled",
     "`auth.throttled`: too many failed logins for the username or from the client address "
     "(how-it-works.md §14); `Retry-After` says when to try again.",
     "application/problem+json", "Retry-After",
     R"({"type":"integer","format":"int64","minimum":0})"},
    {accepted_response, "Accepted", "Accepted; poll the operation.", "application/json", "Location",
     R"({"type":"string"})"},
    {fleet_error_response, "FleetError", "Fleet-style error body.", "application/json", "", ""},
};

// The trace adds the row's name to a failure message, as the rows share the same checks. A failed
// ASSERT ends the whole test, leaving the later rows unchecked.
TEST(SharedResponses, EachHasItsNameDescriptionOneContentTypeAndItsHeaders) {
  for (const auto& c : kShared) {
    SCOPED_TRACE(c.name);
    auto [name, response] = c.build();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(response.description, c.description);
    ASSERT_EQ(response.content.size(), 1u);
    const Content* content = response.content.find(c.content_type);
    // Has to stop the test on failure, because the pointer is dereferenced just below.
    ASSERT_NE(content, nullptr);
    // The view makes this a comparison of text; the row holds a bare character pointer.
    if (std::string_view(c.content_type) == PROBLEM_CONTENT_TYPE) {
      // In full, never the reference to the component schema.
      EXPECT_EQ(text(to_json(content->schema)), kProblemInFull);
    } else {
      // Bodies other than problems must be references; which schema they name is checked in the
      // next test.
      ASSERT_NE(content->schema.reference(), nullptr);
    }
    if (*c.header == '\0') {
      EXPECT_TRUE(response.headers.empty());
    } else {
      ASSERT_EQ(response.headers.size(), 1u);
      // Checked before `at`, which would throw for a missing name instead of reporting a plain
      // failure.
      ASSERT_EQ(response.headers.count(c.header), 1u);
      EXPECT_EQ(text(to_json(response.headers.at(c.header).schema)), c.header_json);
    }
  }
}

// The table test accepts any reference for these two responses, so their targets are compared
// here.
TEST(SharedResponses, JsonBodiesReferToTheirComponentSchemas) {
  EXPECT_EQ(accepted_response().second.content.find("application/json")->schema,
            Schema(schema_ref("Operation")));
  // The response and the schema share the name FleetError in different maps.
  EXPECT_EQ(fleet_error_response().second.content.find("application/json")->schema,
            Schema(schema_ref("FleetError")));
}

TEST(SharedResponses, AllTwelveInTableOrderAndBuiltAfreshEachTime) {
  auto all = shared_responses();
  // Equal sizes make the index valid in both lists, so this must stop the test before the loop
  // starts.
  ASSERT_EQ(all.size(), std::size(kShared));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, kShared[i].name);
    // Compares name and response together with a newly built pair, so a builder that gave
    // different results on repeated calls would fail.
    EXPECT_EQ(all[i], kShared[i].build());
  }
}

// Spells out one complete problem response, and with it the embedded schema that the other problem
// responses share.
TEST(SharedResponses, UnauthorizedJson) {
  EXPECT_EQ(
      text(to_json(unauthorized_response().second)),
      R"({"description":"Missing or invalid credentials.\n`auth.unauthenticated`: no credential, or one )"
      R"(that is unknown, expired or revoked, or whose user is disabled.",)"
      R"("content":{"application/problem+json":{"schema":)"
      R"({"type":"object","description":"An RFC 9457 problem document with the error's `code` and, for\nvalidation errors, its `diagnostics`.",)"
      R"("properties":{"type":{"type":"string","format":"uri-reference","description":"Always `about:blank`: `code` tells the errors apart."},)"
      R"("title":{"type":"string"},"status":{"type":"integer"},)"
      R"("code":{"type":"string","example":"change_set.digest_mismatch"},"detail":{"type":"string"},)"
      R"("diagnostics":{"type":"array","items":{"$ref":"#/components/schemas/Diagnostic"}},)"
      R"("request_id":{"type":"string","description":"The request's `X-Request-Id`."}},)"
      R"("required":["type","title","status","code"]}}}})");
}

TEST(ProblemSchema, DescribesEveryMemberOfTheProblemDocumentInWireOrder) {
  // A problem with every member set, as a client receives it.
  core::Diagnostic finding;
  finding.code = "spec.unknown_field";
  // The finding gives the body its `diagnostics`, and the request id passed below gives it
  // `request_id`; without them the member list would be shorter than the schema's.
  ApiError error = make_validation_error("spec.invalid", "bad", {finding});
  auto body = boost::json::parse(problem_body(error, "req-1")).as_object();
  std::vector<std::string> members;
  for (const auto& member : body) members.emplace_back(member.key());

  ObjectSchema schema = problem_schema();
  // Compares ordered lists, so a member added to the body but not to the schema fails, and so does
  // one that merely changes place.
  EXPECT_EQ(names(schema.properties), members);
  // Only what a problem always carries is required.
  EXPECT_EQ(schema.required, (std::vector<std::string>{"type", "title", "status", "code"}));
}

TEST(SharedSchemas, SelectorJson) {
  EXPECT_EQ(
      text(to_json(selector_schema())),
      R"({"type":"object","description":"A label selector in the long form (docs/spec-format.md).",)"
      R"("properties":{"matchLabels":{"$ref":"#/components/schemas/Labels"},)"
      R"("matchExpressions":{"type":"array","items":{"$ref":"#/components/schemas/SelectorRequirement"}}}})");
}

// The `not` part is the refused form: its `values` has "maxItems":0, and only the four listed
// operators fall under it.
TEST(SharedSchemas, SelectorRequirementOperatorAndRunnerRef) {
  // `values` is optional yet not nullable: one type, not required; the
  // operators that compare with values need at least one.
  EXPECT_EQ(
      text(to_json(selector_requirement_schema())),
      R"({"type":"object","properties":{"key":{"type":"string"},)"
      R"("operator":{"$ref":"#/components/schemas/SelectorOperator"},)"
      R"("values":{"type":"array","items":{"type":"string"}}},"required":["key","operator"],)"
      R"("not":{"properties":{"operator":{"enum":["In","NotIn","Glob","NotGlob"]},)"
      R"("values":{"type":"array","items":{},"maxItems":0}},"required":["operator"]}})");
  EXPECT_EQ(
      text(to_json(selector_operator_schema())),
      R"({"type":"string","enum":["In","NotIn","Exists","DoesNotExist","Glob","NotGlob","Gt","Lt"]})");
  EXPECT_EQ(text(to_json(runner_ref_schema())),
            R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"},)"
            R"("name":{"type":"string","description":"Host name."}},"required":["id","name"]})");
}

// Starts from a list that already holds the requirement, as the function expects, and checks that
// the operator lands behind it at index 1.
TEST(SharedSchemas, SelectorRequirementBringsItsOperatorAlong) {
  NamedSchemas collected{{"SelectorRequirement", selector_requirement_schema()}};
  add_selector_requirement_dependencies(collected);
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[1].first, "SelectorOperator");
  EXPECT_EQ(collected[1].second, Schema(selector_operator_schema()));
}

}  // namespace
}  // namespace td::api::openapi
