// The descriptions the change-set routes carry into the OpenAPI document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-api/mgmt/change_sets/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"

namespace td::api::mgmt::change_sets {
namespace {

TEST(ChangeSetRouteDescriptions, RoutesInOrderWithTheirTagAndReference) {
  auto router = change_set_routes(nullptr);
  ASSERT_TRUE(router.check());
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"change-sets"}) << route.path;
    if (route.path.find("{id}") == std::string::npos) continue;
    ASSERT_FALSE(route.operation.parameters.empty()) << route.path;
    const auto& id = route.operation.parameters.front();
    EXPECT_EQ(id.name, "id");
    EXPECT_TRUE(id.required);
    EXPECT_EQ(id.location, openapi::ParameterLocation::path);
    EXPECT_EQ(id.description, "Change set uuid or number.");
  }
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
  const auto router = change_set_routes(nullptr);
  for (const auto& route : router.routes()) {
    openapi::Document document = openapi::build_openapi_document({route});
    document.responses = {};
    for (const auto& named : openapi::shared_responses()) {
      for (const auto& [status, answer] : route.operation.responses) {
        const auto* ref = std::get_if<openapi::Reference>(&answer);
        if (ref && ref->ref.ends_with("/" + named.first))
          document.responses.set(named.first, named.second);
      }
    }
    EXPECT_EQ(document.unresolved_references(), std::vector<std::string>{}) << route.path;
  }
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
