/*
 * Reads small TOML texts as whole configurations and checks the `auth` section that results, or
 * the exact refusal. The refusal texts are compared in full, including the closing line with the
 * key path, so a change to the field order or to a message in the record reader shows up here.
 */
#include "td-api/config/auth.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

// Strips the ids to plain strings, which compare against a simple list and print readably when a
// check fails.
std::vector<std::string> texts(const std::vector<Id>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text);
  return out;
}

TEST(AuthSection, AbsentGivesTheDefaults) {
  auto c = read_config_text("");
  ASSERT_TRUE(c);
  const Auth& a = c->auth;
  EXPECT_EQ(a, Auth{});
  EXPECT_FALSE(a.oidc_issuer || a.oidc_client_id || a.oidc_client_secret_file);
  EXPECT_FALSE(a.oidc_enabled());
  EXPECT_TRUE(a.oidc_audiences.empty() && a.platform_admins.empty());
  // The comparison with Auth{} would still hold if a default in the struct changed; these lines
  // pin the values themselves.
  EXPECT_EQ(a.groups_claim, "groups");
  EXPECT_EQ(a.admin_group, "taldrin-admins");
  EXPECT_TRUE(a.local_users);
  EXPECT_EQ(a.session_hours, 12);
  EXPECT_FALSE(a.require_verified_email);
}

TEST(AuthSection, IdsAreTextOrIntegersAsDecimalText) {
  auto c = read_config_text(R"(
[auth]
oidc_issuer = "https://idp.example"
oidc_client_id = 123456789012
oidc_audiences = ["aud", -7]
platform_admins = [42, "abc"]
local_users = false
session_hours = -3
require_verified_email = true
groups_claim = "roles"
admin_group = "ops"
)");
  ASSERT_TRUE(c) << c.error().config_text();
  const Auth& a = c->auth;
  // The number does not fit in 32 bits and must come through with all its digits.
  EXPECT_EQ(a.oidc_client_id, Id{"123456789012"});
  EXPECT_TRUE(a.oidc_enabled());
  // The reader gets -7 as a sign and the magnitude 7 and joins them again to "-7".
  EXPECT_EQ(texts(a.oidc_audiences), (std::vector<std::string>{"aud", "-7"}));
  EXPECT_EQ(texts(a.platform_admins), (std::vector<std::string>{"42", "abc"}));
  EXPECT_FALSE(a.local_users);
  // The section reader asks only for a 64-bit integer, so a negative session length loads.
  EXPECT_EQ(a.session_hours, -3);
  EXPECT_TRUE(a.require_verified_email);
  EXPECT_EQ(a.groups_claim, "roles");
  EXPECT_EQ(a.admin_group, "ops");

  // Issuer and secret file without a client id: sign-in stays off.
  auto no_id =
      read_config_text("[auth]\noidc_issuer = \"https://i\"\noidc_client_secret_file = \"/s\"\n");
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->auth.oidc_enabled());
}

TEST(AuthSection, Refusals) {
  // A fraction, a boolean or an array is neither text nor integer, so the reader for Id drops the
  // integer reader's complaint and fails with its own message. List positions in the path count
  // from 0: `platform_admins.1` is the second entry. `session_hours` has no such text form, so
  // "12" in quotes is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[auth]\nissuer = \"x\"",
       "unknown field `issuer`, expected one of `oidc_issuer`, `oidc_client_id`, `oidc_client_secret_file`, "
       "`oidc_audiences`, `groups_claim`, `admin_group`, `local_users`, `session_hours`, `require_verified_email`, "
       "`platform_admins`\nin `auth`\n"},
      {"[auth]\noidc_client_id = 1.5",
       "data did not match any variant of untagged enum Id\nin `auth.oidc_client_id`\n"},
      {"[auth]\noidc_client_id = true",
       "data did not match any variant of untagged enum Id\nin `auth.oidc_client_id`\n"},
      {"[auth]\nplatform_admins = [\"a\", []]",
       "data did not match any variant of untagged enum Id\nin `auth.platform_admins.1`\n"},
      {"[auth]\noidc_audiences = \"a\"",
       "invalid type: string \"a\", expected a sequence\nin `auth.oidc_audiences`\n"},
      {"[auth]\nsession_hours = \"12\"",
       "invalid type: string \"12\", expected i64\nin `auth.session_hours`\n"},
      {"[auth]\nlocal_users = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `auth.local_users`\n"},
      {"[auth]\noidc_client_secret_file = 1",
       "invalid type: integer `1`, expected path string\nin `auth.oidc_client_secret_file`\n"},
      {"[auth]\ngroups_claim = 1",
       "invalid type: integer `1`, expected a string\nin `auth.groups_claim`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
