/*
 * Follows the platform package from loading to decision: the flag given by the caller alone
 * settles each action, and the built-in texts are pinned exactly. Copies with a changed policy
 * then make the build fail, first in parsing and then in validation.
 */
#include "td-authz/platform.hpp"

#include <gtest/gtest.h>

namespace td::authz {
namespace {

TEST(PlatformPackage, OnlyPlatformAdministratorsAreAllowed) {
  auto pkg = load_platform_authz_package();
  ASSERT_TRUE(pkg) << pkg.error().message;
  Uuid user;
  user.bytes[15] = 7;
  // Going through the enum by index covers new actions too; one missing from the schema text would
  // fail here.
  for (std::size_t i = 0; i < core::enum_count<PlatformAction>(); ++i) {
    auto action = static_cast<PlatformAction>(i);
    AuthzDecision yes = authorize_platform_action(*pkg, user, true, action);
    EXPECT_TRUE(yes.allowed()) << core::enum_text(action) << yes.message;
    EXPECT_EQ(yes.policy_ids, std::vector<std::string>{"platform-admin"});
    // Without the flag the only permit does not apply, and the result must equal a default
    // decision.
    EXPECT_EQ(authorize_platform_action(*pkg, user, false, action), AuthzDecision{});
  }
}

TEST(PlatformPackage, TextsAndBuildFailures) {
  const auto& t = platform_package_texts();
  EXPECT_EQ(
      t.schema,
      "namespace Platform {\n"
      "  entity Installation;\n"
      "  entity User { platformAdmin: Bool };\n"
      "  action \"platform.tenants.read\", \"platform.tenants.manage\", \"platform.catalog.import\" appliesTo "
      "{ principal: [User], resource: [Installation] };\n"
      "}\n");
  EXPECT_EQ(
      t.admin_policy,
      "permit (principal is Platform::User, action, resource is Platform::Installation) when { "
      "principal.platformAdmin };");

  PlatformTexts bad = t;
  // The closing semicolon is missing. The text has 69 characters, so the parser reports column 70.
  bad.admin_policy = "permit (principal, action, resource) when { principal.platformAdmin }";
  auto r = build_platform_authz_package(bad);
  ASSERT_FALSE(r);
  // No policy id in front, unlike the tenant package.
  EXPECT_EQ(r.error().message, "line 1, column 70: expected `;`, found end of input");

  // This one parses, but an installation declares no platformAdmin attribute, so validation
  // refuses it and names the policy.
  bad.admin_policy = "permit (principal, action, resource) when { resource.platformAdmin };";
  r = build_platform_authz_package(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "error in policy platform-admin: attribute platformAdmin not found on Platform::Installation");

  // Only users on the installation can be allowed: the schema admits no
  // other request.
  auto pkg = load_platform_authz_package();
  // Validated directly, because authorize_platform_action builds a user as principal every time
  // and cannot produce this request.
  cedar::Request req{platform_entity_uid("Platform::Installation", "installation"),
                     platform_entity_uid("Platform::Action", "platform.tenants.read"),
                     platform_entity_uid("Platform::Installation", "installation"),
                     cedar::Value(cedar::RecordValue{})};
  EXPECT_EQ(cedar::validate_request(req, pkg->schema()).error().message,
            "principal type Platform::Installation is not valid for the action "
            "Platform::Action::\"platform.tenants.read\"");
}

}  // namespace
}  // namespace td::authz
