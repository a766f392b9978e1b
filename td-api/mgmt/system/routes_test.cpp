// Readiness through the real management application: who sees why a check
// fails.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/openapi/document.hpp"
#include "testing/api_app.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::system {
namespace {

using testing::SeededCaller;

class SystemRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
  }
};

TEST_F(SystemRoutes, FailingCheckDetailsAreForPlatformAdministratorsOnly) {
  // A reason that may hold the server's internals, and the secret key's
  // fixed one: neither is shown to any other caller.
  state_->readiness.set("probe", {false, "dial 10.0.0.7:8200: refused"});
  state_->readiness.set("secret_key", {false, "missing or wrong secret key"});
  SeededCaller member = seed_tenant_caller("acme", "admin");
  const auto admin = make_user("root", /*platform_admin=*/true);
  const auto plain = make_user("plain");
  struct Case {
    const char* caller;
    std::vector<std::string> headers;
    bool details;
  };
  const Case cases[] = {
      {"anonymous", {}, false},
      {"bad token", {"Authorization: Bearer tdk_nope"}, false},
      {"tenant member", {member.bearer()}, false},
      {"platform token of a non-admin",
       {"Authorization: Bearer " + issue_token(std::nullopt, plain)},
       false},
      {"platform admin", {"Authorization: Bearer " + issue_token(std::nullopt, admin)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    auto reply = get("/api/v1/health/ready", c.headers);
    EXPECT_EQ(reply.status, 503);
    auto body = boost::json::parse(reply.body);
    EXPECT_EQ(
        boost::json::serialize(body.at("checks")),
        c.details
            ? R"({"database":{"ok":true,"detail":null},"probe":{"ok":false,"detail":"dial 10.0.0.7:8200: refused"},"secret_key":{"ok":false,"detail":"missing or wrong secret key"}})"
            : R"({"database":{"ok":true,"detail":null},"probe":{"ok":false,"detail":null},"secret_key":{"ok":false,"detail":null}})");
  }

  // Once every check passes there is nothing to show, whoever asks.
  state_->readiness.set("probe", {true, std::nullopt});
  state_->readiness.set("secret_key", {true, std::nullopt});
  auto ready = get("/api/v1/health/ready", {"Authorization: Bearer tdk_nope"});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(
      ready.body,
      R"({"ready":true,"shards":[],"checks":{"database":{"ok":true,"detail":null},"probe":{"ok":true,"detail":null},"secret_key":{"ok":true,"detail":null}}})");
}

template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Every reference of the root endpoints' descriptions resolves in the
// document their router builds. (The shared response components refer to
// schemas that the routes using them register, so they are left out.)
TEST(OpenApiDocument, RootEndpointsDescribeAWholeDocument) {
  auto router = system_routes(std::make_shared<SystemInfo>());
  openapi::Document document = openapi::build_openapi_document(router.routes());
  document.responses = {};
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
  EXPECT_EQ(keys(document.schemas), (std::vector<std::string>{"Readiness", "Check", "VersionInfo",
                                                              "DatabaseMode", "AgentKind"}));
  EXPECT_EQ(
      keys(document.paths),
      (std::vector<std::string>{"/api/v1/health/live", "/api/v1/health/ready", "/api/v1/version"}));
}

// The health routes answer anyone, which their descriptions say with one
// empty requirement; members always written but possibly null are not
// required, and shard numbers are 32-bit.
TEST(OpenApiDocument, RootEndpointsSayWhoMayCallAndWhatIsOptional) {
  auto router = system_routes(std::make_shared<SystemInfo>());
  const auto json = openapi::to_json(openapi::build_openapi_document(router.routes()));
  const auto& paths = json.at("paths").as_object();
  struct Case {
    const char* path;
    const char* security;  // nullptr: none of its own
  };
  for (const Case& c : {Case{"/api/v1/health/live", "[{}]"},
                        Case{"/api/v1/health/ready", "[{}]"},
                        Case{"/api/v1/version", nullptr}}) {
    const auto& get = paths.at(c.path).at("get").as_object();
    if (c.security) {
      ASSERT_TRUE(get.contains("security")) << c.path;
      EXPECT_EQ(boost::json::serialize(get.at("security")), c.security) << c.path;
    } else {
      EXPECT_FALSE(get.contains("security")) << c.path;
    }
  }
  const auto& schemas = json.at("components").at("schemas");
  EXPECT_EQ(boost::json::serialize(schemas.at("Check").at("required")), R"(["ok"])");
  EXPECT_EQ(boost::json::serialize(schemas.at("VersionInfo").at("required")),
            R"(["version","commit","database_mode","modules"])");
  // Shard numbers are unsigned 32-bit: int64 from 0 to the type's largest.
  EXPECT_EQ(boost::json::serialize(schemas.at("Readiness").at("properties").at("shards").at("items")),
            R"({"type":"integer","format":"int64","minimum":0,"maximum":4294967295})");
}

}  // namespace
}  // namespace td::api::mgmt::system
