// Rules every registered operation keeps, walked over the management and
// agent routers as the server assembles them: each path parameter of the
// template is described, no tag is given twice, and a write operation
// that reads a body describes it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/app/assembly.hpp"
#include "testing/api_app.hpp"

namespace td::api::openapi {
namespace {

// The names between braces in a path template.
std::vector<std::string> template_parameters(std::string_view path) {
  std::vector<std::string> out;
  for (auto open = path.find('{'); open != std::string_view::npos; open = path.find('{', open)) {
    const auto close = path.find('}', open);
    out.emplace_back(path.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

// Write operations whose handlers read no body.
const std::set<std::string> WRITES_WITHOUT_BODY = {
    "POST /api/v1/agents/{id}/revoke-credential",
    "POST /api/v1/auth/logout",
    "POST /api/v1/change-sets/{id}/close",
    "POST /api/v1/change-sets/{id}/validate",
    "POST /api/v1/connections/{id}/run",
    "POST /api/v1/connections/{id}/runs/{run}/apply",
    "POST /api/v1/connections/{id}/runs/{run}/discard",
    "POST /api/v1/secrets/{name}/versions/{version}/disable",
    "PUT /api/v1/teams/{id}/members/{user_id}",
};

class OperationRules : public td::testing::ApiAppTest {};

TEST_F(OperationRules, EveryOperationDescribesItsParametersTagsAndBody) {
  start();
  const auto management = app::build_management_app(state_);
  const auto agents = app::build_agent_app(state_);
  auto routes = management.routes();
  routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
  ASSERT_FALSE(routes.empty());
  for (const auto& route : routes) {
    const std::string name = route.method + " " + route.path;
    SCOPED_TRACE(name);
    const auto& op = route.operation;
    for (const auto& parameter : template_parameters(route.path)) {
      bool described = false;
      for (const auto& p : op.parameters)
        if (p.name == parameter && p.location == ParameterLocation::path && p.required)
          described = true;
      EXPECT_TRUE(described) << "{" << parameter << "}";
    }
    std::set<std::string> tags;
    for (const auto& tag : op.tags) EXPECT_TRUE(tags.insert(tag).second) << tag;
    EXPECT_EQ(op.tags.size(), 1u);
    // The agent API's relayed Vector requests have no description yet.
    if (route.path.starts_with("/agent/v1/connector/vector/")) continue;
    const bool writes = route.method == "POST" || route.method == "PUT" || route.method == "PATCH";
    if (writes) {
      EXPECT_EQ(op.request_body.has_value(), !WRITES_WITHOUT_BODY.contains(name));
    } else {
      EXPECT_FALSE(op.request_body.has_value());
    }
  }
}

}  // namespace
}  // namespace td::api::openapi
