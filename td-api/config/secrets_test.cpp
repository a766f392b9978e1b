/*
 * Feeds configuration texts to the reader and checks either the secrets section it yields or the
 * message it refuses with. One test takes the three Vault login methods in turn, one the list of
 * token files, and the last a table of faulty texts, each paired with its complete error message.
 * Paths are compared as written; what the files contain plays no part in the checks.
 */
#include "td-api/config/secrets.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(SecretsSection, DefaultsAndTransitWithEachMethod) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->secrets.key_file, "/etc/taldrin/secret.key");
  EXPECT_FALSE(absent->secrets.transit.has_value());

  auto token = read_config_text(R"(
[secrets.transit]
address = "https://vault:8200"
key = "taldrin"
[secrets.transit.auth]
method = "token"
token_file = "/run/vault-token"
)");
  // Must be an ASSERT, since the lines below dereference the result. The streamed error is
  // evaluated only on failure, when there is one to read.
  ASSERT_TRUE(token) << token.error().config_text();
  EXPECT_EQ(token->secrets.key_file, "/etc/taldrin/secret.key");
  // A reference into `token`, good only as long as that result lives.
  const TransitConfig& t = *token->secrets.transit;
  EXPECT_EQ(t.address, "https://vault:8200");
  // The text names no mount, so this is the default.
  EXPECT_EQ(t.mount, "transit");
  EXPECT_EQ(t.key, "taldrin");
  EXPECT_FALSE(t.namespace_ || t.ca_file);
  // The method field holds one of several login types. Wrapping the expected login in that same
  // type makes one comparison check both which method was chosen and the values it carries.
  EXPECT_EQ(t.auth.method, (decltype(t.auth.method){TransitAuth::Token{"/run/vault-token"}}));

  // Here auth is an inline table, where the token case used a table header; both spellings fill
  // the same field. The text sets the mount of the transit engine but not that of the login, so
  // the two must not be mixed up: "wrap" is expected for the first and the default "approle" for
  // the second.
  auto approle = read_config_text(R"(
[secrets.transit]
address = "https://v"
mount = "wrap"
key = "k"
namespace = "team-a"
ca_file = "/etc/vault-ca.pem"
auth = { method = "approle", role_id = "r-1", secret_id_file = "/run/sid" }
)");
  ASSERT_TRUE(approle) << approle.error().config_text();
  const TransitConfig& a = *approle->secrets.transit;
  EXPECT_EQ(a.mount, "wrap");
  EXPECT_EQ(a.namespace_, "team-a");
  EXPECT_EQ(a.ca_file, std::filesystem::path("/etc/vault-ca.pem"));
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(a.auth.method,
            (decltype(a.auth.method){TransitAuth::AppRole{"r-1", "/run/sid", "approle"}}));

  auto k8s = read_config_text(
      "[secrets.transit]\naddress = \"https://v\"\nkey = \"k\"\nauth = { method = \"kubernetes\", role = \"taldrin\" }\n");
  ASSERT_TRUE(k8s) << k8s.error().config_text();
  // Only the role is given, so the other two values are the defaults for the token file and the
  // login mount.
  EXPECT_EQ(k8s->secrets.transit->auth.method,
            (decltype(a.auth.method){TransitAuth::Kubernetes{
                "taldrin", "/var/run/secrets/kubernetes.io/serviceaccount/token", "kubernetes"}}));
}

// The files a secret-source connection's token login may read besides the
// service-account token: none unless listed.
TEST(SecretsSection, TokenPathsAreListedFilesOnly) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->secrets.token_paths.empty());

  auto listed = read_config_text(
      "[secrets]\ntoken_paths = [\"/run/vault/jwt\", \"/run/conjur/token\"]\n");
  ASSERT_TRUE(listed) << listed.error().config_text();
  EXPECT_EQ(listed->secrets.token_paths,
            (std::vector<std::string>{"/run/vault/jwt", "/run/conjur/token"}));

  // A lone string is not taken as a list of one; even a single path needs its brackets.
  EXPECT_EQ(refusal("[secrets]\ntoken_paths = \"/run/vault/jwt\"\n"),
            "invalid type: string \"/run/vault/jwt\", expected a sequence\nin "
            "`secrets.token_paths`\n");
}

TEST(SecretsSection, Refusals) {
  // Ends inside the transit table with only auth still missing, so a line appended to it becomes a
  // key of that table.
  constexpr std::string_view head = "[secrets.transit]\naddress = \"https://v\"\nkey = \"k\"\n";
  auto with_auth = [&](std::string_view auth) {
    return std::string(head) + "auth = " + std::string(auth) + "\n";
  };
  // A text may hold several faults, but one is reported. An empty transit table lacks address, key
  // and auth, and the message names address. An unknown key or a wrong type is reported ahead of a
  // missing field: `addr = 1` is refused by name although auth is absent too. The keys allowed
  // under auth depend on the method, so `role` is unknown to token and approle yet required by
  // kubernetes.
  const std::pair<std::string, std::string> cases[] = {
      {"[secrets]\nkeyfile = \"x\"",
       "unknown field `keyfile`, expected one of `key_file`, `transit`, `token_paths`\nin `secrets`\n"},
      {"[secrets]\nkey_file = 5",
       "invalid type: integer `5`, expected path string\nin `secrets.key_file`\n"},
      {"[secrets.transit]\n", "missing field `address`\nin `secrets.transit`\n"},
      {"[secrets.transit]\naddress = \"a\"\nauth = { method = \"token\", token_file = \"/t\" }",
       "missing field `key`\nin `secrets.transit`\n"},
      {std::string(head), "missing field `auth`\nin `secrets.transit`\n"},
      {std::string(head) + "addr = 1",
       "unknown field `addr`, expected one of `address`, `mount`, `key`, `namespace`, `ca_file`, `auth`\nin "
       "`secrets.transit`\n"},
      {std::string(head) + "ca_file = 1",
       "invalid type: integer `1`, expected path string\nin `secrets.transit.ca_file`\n"},
      {std::string(head) + "namespace = 1",
       "invalid type: integer `1`, expected a string\nin `secrets.transit.namespace`\n"},
      {"[secrets]\ntransit = 1",
       "invalid type: integer `1`, expected struct TransitConfig\nin `secrets.transit`\n"},
      {"[secrets]\ntransit = [\"https://v\", \"transit\"]",
       "invalid length 2, expected struct TransitConfig with 6 elements\nin `secrets.transit`\n"},
      {with_auth("\"token\""),
       "invalid type: string \"token\", expected internally tagged enum TransitAuth\nin `secrets.transit.auth`\n"},
      {with_auth("{ token_file = \"/t\" }"), "missing field `method`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"userpass\" }"),
       "unknown variant `userpass`, expected one of `token`, `approle`, `kubernetes`\nin `secrets.transit.auth.method`\n"},
      {with_auth("{ method = \"Token\", token_file = \"/t\" }"),
       "unknown variant `Token`, expected one of `token`, `approle`, `kubernetes`\nin `secrets.transit.auth.method`\n"},
      {with_auth("{ method = 1 }"),
       "invalid type: integer `1`, expected variant identifier\nin `secrets.transit.auth.method`\n"},
      {with_auth("{ method = \"token\" }"),
       "missing field `token_file`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"token\", token_file = \"/t\", role = \"r\" }"),
       "unknown field `role`, expected `token_file`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"approle\", role_id = \"r\" }"),
       "missing field `secret_id_file`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"approle\", secret_id_file = \"/s\", role = \"r\" }"),
       "unknown field `role`, expected one of `role_id`, `secret_id_file`, `mount`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"kubernetes\" }"),
       "missing field `role`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"kubernetes\", role = \"r\", jwt = \"x\" }"),
       "unknown field `jwt`, expected one of `role`, `jwt_file`, `mount`\nin `secrets.transit.auth`\n"},
      {with_auth("{ method = \"kubernetes\", role = \"r\", jwt_file = 1 }"),
       "invalid type: integer `1`, expected path string\nin `secrets.transit.auth.jwt_file`\n"},
  };
  // Compares the whole message, with its path line and final newline, so a change of wording in
  // the reader shows up here.
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
