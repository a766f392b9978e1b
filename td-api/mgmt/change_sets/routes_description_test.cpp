// The descriptions the change-set routes carry into the OpenAPI document.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "td-api/mgmt/change_sets/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::change_sets {
namespace {

// A null state is enough because no handler runs here. The list fixes method, path, operation id
// and order at once, so adding, renaming or moving a route means changing it too.
TEST(ChangeSetRouteDescriptions, RoutesInOrderWithTheirTagAndReference) {
  auto router = change_set_routes(nullptr);
  ASSERT_TRUE(router.check());
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    // A route without an operation id leaves a trailing blank here and so fails the comparison
    // below.
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"change-sets"}) << route.path;
    // Only paths with {id} go on to the parameter checks. The id must be declared first, and the
    // assertion that follows keeps front() away from an empty list.
    if (route.path.find("{id}") == std::string::npos) continue;
    ASSERT_FALSE(route.operation.parameters.empty()) << route.path;
    const auto& id = route.operation.parameters.front();
    EXPECT_EQ(id.name, "id");
    EXPECT_TRUE(id.required);
    EXPECT_EQ(id.location, openapi::ParameterLocation::path);
    EXPECT_EQ(id.description, "Change set uuid or number.");
  }
  // The entries after the diff route come from the helper calls at the end of change_set_routes,
  // in the order of those calls.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "GET /api/v1/change-sets listChangeSets",
                        "POST /api/v1/change-sets createChangeSet",
                        "GET /api/v1/change-sets/{id} getChangeSet",
                        "PATCH /api/v1/change-sets/{id} updateChangeSet",
                        "GET /api/v1/change-sets/{id}/files listChangeSetFiles",
                        "PATCH /api/v1/change-sets/{id}/files updateChangeSetFiles",
                        "GET /api/v1/change-sets/{id}/diff diffChangeSet",
                        "POST /api/v1/change-sets/{id}/validate validateChangeSet",
                        "GET /api/v1/change-sets/{id}/impact getChangeSetImpact",
                        "POST /api/v1/change-sets/{id}/submit submitChangeSet",
                        "GET /api/v1/change-sets/{id}/reviews listReviews",
                        "POST /api/v1/change-sets/{id}/reviews createReview",
                        "POST /api/v1/change-sets/{id}/rebase rebaseChangeSet",
                        "POST /api/v1/change-sets/{id}/close closeChangeSet",
                    }));
}

// Each route on its own brings every schema its operation refers to.
TEST(ChangeSetRouteDescriptions, EveryReferenceResolves) {
  // One document is built for each route on its own. In a document of all routes, a schema that
  // one collector forgets could be supplied by another and the gap would stay hidden.
  const auto router = change_set_routes(nullptr);
  for (const auto& route : router.routes()) {
    openapi::Document document = openapi::build_openapi_document({route});
    // Clears the shared responses and then puts back only those this route refers to, so that
    // references inside unrelated responses are not held against it.
    document.responses = {};
    for (const auto& named : openapi::shared_responses()) {
      for (const auto& [status, answer] : route.operation.responses) {
        // get_if gives null for an answer that is written inline, and such an answer needs no
        // shared entry.
        const auto* ref = std::get_if<openapi::Reference>(&answer);
        // The slash makes the whole last segment match: a reference ending in "/NotFound" brings
        // in NotFound, but not a response named Found.
        if (ref && ref->ref.ends_with("/" + named.first))
          document.responses.set(named.first, named.second);
      }
    }
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // references that do not resolve.
    EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{})
        << route.path;
  }
}


// Idempotency-Key is documented where the key is kept, as a header that
// may be left out; the validation's text is its summary and description,
// the impact's its summary and its answer's.
TEST(ChangeSetRouteDescriptions, HeadersSummariesAndAnswerTexts) {
  const auto router = change_set_routes(nullptr);
  std::vector<std::string> keyed;
  // These point at operations of the routes walked below and stay null when no route has the id,
  // which the assertions further down catch before they are read.
  const openapi::Operation* validate = nullptr;
  const openapi::Operation* impact = nullptr;
  for (const auto& route : router.routes()) {
    const auto& op = route.operation;
    if (op.id == "validateChangeSet") validate = &op;
    if (op.id == "getChangeSetImpact") impact = &op;
    for (const auto& p : op.parameters) {
      if (p.name != "Idempotency-Key") continue;
      // Collected in route order, which the comparison after the loop relies on.
      keyed.push_back(op.id.value_or(""));
      const auto* schema = p.schema.object();
      ASSERT_NE(schema, nullptr) << *op.id;
      // Null among the types is how the schema shows that the header may be left out.
      EXPECT_EQ(schema->types, (std::vector<openapi::Type>{openapi::Type::string,
                                                           openapi::Type::null}))
          << *op.id;
    }
  }
  EXPECT_EQ(keyed,
            (std::vector<std::string>{"createChangeSet", "validateChangeSet", "createReview"}));

  ASSERT_NE(validate, nullptr);
  EXPECT_EQ(validate->summary,
            "Full validation (L0\u2013L3) and impact computation of the current digest.");
  EXPECT_EQ(validate->description, validate->summary);

  ASSERT_NE(impact, nullptr);
  EXPECT_EQ(impact->summary,
            "Impact summary and the impacted agents (paged). Approval\n"
            "requirements are on the change set. A merged or closed change set\n"
            "keeps only the summary of its last validation (`items` empty,\n"
            "`details_kept` false; schema.md `change_set_impact`).");
  std::vector<std::string> params;
  for (const auto& p : impact->parameters) {
    params.push_back(p.name);
    // group_by must have no description at all, which is nullopt and not an empty string.
    if (p.name == "group_by") {
      EXPECT_EQ(p.description, std::nullopt);
    }
    if (p.name == "limit") {
      EXPECT_EQ(p.schema.object()->format, "int64");
    }
  }
  EXPECT_EQ(params, (std::vector<std::string>{"id", "group_by", "limit", "cursor"}));
  // at throws when there is no 200 answer and std::get throws when it is a reference, so this also
  // requires a response written inline.
  const auto& ok = std::get<openapi::Response>(impact->responses.at("200"));
  EXPECT_EQ(ok.description,
            "Impact summary and the impacted agents (paged). Approval\n"
            "requirements are on the change set. A merged or closed change set\n"
            "keeps only the summary of its last validation (`items` empty,\n"
            "`details_kept` false; schema.md `change_set_impact`).");
}

}  // namespace
}  // namespace td::api::mgmt::change_sets

namespace td::api::mgmt::change_sets {
namespace {

// What the handlers answer besides success is listed with the operation:
// a stale If-Match, a closed change set, a rebase onto an older revision,
// an external reference or a base that does not read.
TEST(ChangeSetRouteDescriptions, TheHandlersOwnRefusalsAreListed) {
  const auto router = change_set_routes(nullptr);
  // Statuses are gathered for every operation, but only the ids named in expected are compared.
  std::map<std::string, std::vector<std::string>> statuses;
  for (const auto& route : router.routes())
    for (const auto& [status, answer] : route.operation.responses)
      statuses[route.operation.id.value_or("")].push_back(status);
  const std::map<std::string, std::vector<std::string>> expected = {
      {"createChangeSet", {"201", "400", "422"}},
      {"updateChangeSet", {"200", "400", "404", "409", "412"}},
      {"rebaseChangeSet", {"200", "400", "404", "409"}},
      {"closeChangeSet", {"204", "404", "409"}},
      {"validateChangeSet", {"202", "404", "409"}},
  };
  for (const auto& [id, want] : expected) {
    // For an id that no route has, operator[] gives an empty list, which fails the comparison
    // instead of throwing.
    auto got = statuses[id];
    // The order in which responses are declared is not under test. Sorting as text is enough
    // because the expected statuses all have three digits.
    std::ranges::sort(got);
    EXPECT_EQ(got, want) << id;
  }
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
