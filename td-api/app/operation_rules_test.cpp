// Rules every registered operation keeps, walked over the management and
// agent routers as the server assembles them: each path parameter of the
// template is described, no tag is given twice, a write operation that
// reads a body describes it, and a route that answers 404 for a record it
// cannot find says so.

#include <gtest/gtest.h>

#include <regex>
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
    "POST /api/v1/agents/{id}/restart",
    "POST /api/v1/agents/{id}/revoke-credential",
    "POST /agent/v1/taldrin-agent/unpair",
    "POST /api/v1/auth/logout",
    "POST /api/v1/change-sets/{id}/close",
    "POST /api/v1/change-sets/{id}/validate",
    "POST /api/v1/connections/{id}/run",
    "POST /api/v1/mcp/requests/{id}/deny",
    "POST /api/v1/connections/{id}/runs/{run}/apply",
    "POST /api/v1/explore-pairings",
    "POST /api/v1/connections/{id}/runs/{run}/discard",
    "POST /api/v1/secrets/{name}/versions/{version}/disable",
    "POST /api/v1/suite-runs/{id}/cancel",
    "PUT /api/v1/teams/{id}/members/{user_id}",
};

// Tools that belong to an area as well: their tool tag, then the area's.
const std::set<std::string> TWO_TAGS = {"POST /api/v1/tools/tests/import-chrome",
                                        "POST /api/v1/tools/tests/try"};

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
    EXPECT_EQ(op.tags.size(), TWO_TAGS.contains(name) ? 2u : 1u);
    const bool writes = route.method == "POST" || route.method == "PUT" || route.method == "PATCH";
    if (writes) {
      EXPECT_EQ(op.request_body.has_value(), !WRITES_WITHOUT_BODY.contains(name));
    } else {
      EXPECT_FALSE(op.request_body.has_value());
    }
  }
}

// Every management route that names a record in its path is asked, as an
// administrator, for records that do not exist; where its handler answers
// 404 (and not the router, for a path no route takes), the description
// lists that answer.
TEST_F(OperationRules, ARouteThatAnswersNotFoundDescribesIt) {
  start();
  const auto admin = seed_tenant_caller("acme", "admin");
  const Uuid operator_user = make_user("platform-operator", true);
  const std::string platform_token = issue_token(std::nullopt, operator_user);
  const auto management = app::build_management_app(state_);
  int answered_not_found = 0;
  for (const auto& route : management.routes()) {
    if (template_parameters(route.path).empty() || route.method == "HEAD") continue;
    const std::string name = route.method + " " + route.path;
    SCOPED_TRACE(name);
    std::string target = route.path;
    for (const auto& parameter : template_parameters(route.path)) {
      const std::string value = parameter == "rev" || parameter == "version" ? "987654"
                                : parameter == "name"                        ? "absent-name"
                                                      : Uuid::v7().to_string();
      target = std::regex_replace(target, std::regex("\\{" + parameter + "\\}"), value);
    }
    const bool platform = route.path.starts_with("/api/v1/platform/");
    std::vector<std::string> headers = {
        "Authorization: Bearer " + (platform ? platform_token : admin.token),
        "Content-Type: application/json"};
    const bool writes = route.method == "POST" || route.method == "PUT" || route.method == "PATCH";
    if (route.method == "PATCH") headers.push_back("If-Match: \"0\"");
    const auto reply = send(route.method, target, headers,
                            writes ? std::optional<std::string>("{}") : std::nullopt);
    if (reply.status != 404) continue;
    if (reply.body.find(R"("detail":"endpoint not found")") != std::string::npos) {
      ADD_FAILURE() << "the router found no route for " << target;
      continue;
    }
    ++answered_not_found;
    EXPECT_TRUE(route.operation.responses.contains("404")) << reply.body;
  }
  EXPECT_GT(answered_not_found, 0);
}

}  // namespace
}  // namespace td::api::openapi
