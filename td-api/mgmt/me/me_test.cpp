#include "td-api/mgmt/me/me.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/me/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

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
  EXPECT_EQ(document.unresolved_references(), std::vector<std::string>{});
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0].operation.tags, std::vector<std::string>{"auth"});
}

TEST(RoleBindingViews, ScopeFlagsAndOwnerFallback) {
  const core::Timestamp now = core::now();
  store::TeamRecord web{Uuid::v7(), "web", "Web", "local", {}, {}, now};
  const Uuid missing_team = Uuid::v7();
  auto row = [&](std::string kind) {
    store::RoleBindingRecord r;
    r.id = Uuid::v7();
    r.user_id = Uuid::v7();
    r.role = core::Role::secret_admin;
    r.scope_kind = std::move(kind);
    r.created_at = now;
    return r;
  };
  auto owner = row("owner");
  owner.scope_team_id = web.id;
  EXPECT_EQ(core::to_json_text(build_role_binding_view(owner, {web}, now).scope),
            R"({"owner":"web"})");
  owner.scope_team_id = missing_team;
  EXPECT_EQ(core::to_json_text(build_role_binding_view(owner, {web}, now).scope),
            R"({"owner":")" + missing_team.to_string() + R"("})");
  auto selector = row("selector");
  selector.scope_selector = boost::json::parse(R"({"matchLabels":{"env":"prod"}})");
  EXPECT_EQ(core::to_json_text(build_role_binding_view(selector, {}, now).scope),
            R"({"selector":{"matchLabels":{"env":"prod"}}})");

  auto timed = row("tenant");
  struct Case {
    const char* name;
    std::optional<core::Timestamp> at;
    bool flagged;
  };
  const Case cases[] = {{"none", std::nullopt, false},
                        {"now", now, true},
                        {"a microsecond later", now + std::chrono::microseconds(1), false},
                        {"passed", now - std::chrono::hours(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timed.expires_at = c.at;
    timed.review_due = c.at;
    const auto view = build_role_binding_view(timed, {}, now);
    EXPECT_EQ(view.expired, c.flagged);
    EXPECT_EQ(view.due, c.flagged);
    EXPECT_EQ(view.role, "secret-admin");
    EXPECT_EQ(view.subject_kind, "user");
  }
  std::string json;
  core::write_json(json, build_role_binding_view(timed, {}, now));
  EXPECT_TRUE(json.find(R"("reviewed_by":null,"reviewed_at":null})") != std::string::npos) << json;
}

}  // namespace
}  // namespace td::api::mgmt::me
