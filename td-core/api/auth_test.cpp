/*
 * Pins down how the sign-in and client registration records are read from request text and written
 * back, and how the metadata checks answer. The reading tests are tables: each row's text goes
 * through read_body or read_query, and the string that comes back must equal the row's outcome in
 * full. Refusal wording and member order are therefore part of what is tested, so a change to a
 * describe() list or an error text can fail rows here. The remaining tests fill a record or call
 * the checks directly.
 */
#include "td-core/api/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::read_body;
using testing::read_query;

struct Case {
  // A view, so the text must outlive the row; the tables here use string literals.
  std::string_view input;
  std::string outcome;  // the record as written, or "refused: " and the detail
};

TEST(AuthRecords, LocalLoginAndSessionChoice) {
  // LocalLogin is not strict, so the unknown key "remember" is dropped without a refusal. An array
  // is read by position in the order of describe(), and its length has to match: one element and
  // three elements are both refused, each with its own wording.
  const Case logins[] = {
      {R"({"username":"ann","password":"pw","remember":true})",
       R"({"username":"ann","password":"pw"})"},
      // A key repeated in the body text reads with its last value.
      {R"({"username":"a","password":"pw","username":"b"})", R"({"username":"b","password":"pw"})"},
      {R"({"password":"pw"})", "refused: missing field `username`"},
      {R"({"username":"ann"})", "refused: missing field `password`"},
      {R"({"username":"ann","password":null})",
       "refused: password: invalid type: unit value, expected a string"},
      {R"(["ann","pw"])", R"({"username":"ann","password":"pw"})"},
      {R"(["ann"])", "refused: invalid length 1, expected struct LocalLogin with 2 elements"},
      {R"(["a","b","c"])", "refused: invalid length 3, expected fewer elements in array"},
      {R"("ann")", R"(refused: invalid type: string "ann", expected struct LocalLogin)"},
  };
  // The input is added to the failure message, since the loop's line alone would not tell which
  // row failed.
  for (const auto& c : logins) EXPECT_EQ(read_body<LocalLogin>(c.input), c.outcome) << c.input;

  // SessionChoice is strict, so the extra key "x" refuses a body that would otherwise read. A
  // missing and a null tenant both give null, but platform is a plain bool with a default: it may
  // be left out, while an explicit null is refused. Choosing neither still reads, as the rule of
  // exactly one belongs to the handler.
  const Case choices[] = {
      {R"({})", R"({"tenant":null,"platform":false})"},
      {R"({"tenant":null})", R"({"tenant":null,"platform":false})"},
      {R"({"platform":true})", R"({"tenant":null,"platform":true})"},
      {R"({"tenant":"0190A5E0-1234-7ABC-8DEF-0123456789AB"})",
       R"({"tenant":"0190a5e0-1234-7abc-8def-0123456789ab","platform":false})"},
      {R"({"tenant":null,"platform":true,"x":1})",
       "refused: unknown field `x`, expected `tenant` or `platform`"},
      {R"({"platform":"yes"})",
       R"(refused: platform: invalid type: string "yes", expected a boolean)"},
      {R"({"platform":null})", "refused: platform: invalid type: unit value, expected a boolean"},
      {R"({"tenant":5})",
       "refused: tenant: invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"tenant":"t-1"})",
       R"(refused: tenant: invalid value: string "t-1", expected a formatted UUID string)"},
      // The first element must be there (null allowed); the second may be missing.
      {R"([null])", R"({"tenant":null,"platform":false})"},
      {R"([])", "refused: invalid length 0, expected struct SessionChoice with 2 elements"},
  };
  for (const auto& c : choices) EXPECT_EQ(read_body<SessionChoice>(c.input), c.outcome) << c.input;
}

TEST(AuthRecords, OidcCallbackQuery) {
  // A bare plus becomes a space but an escaped one stays a plus, so "x+y" gives "x y" and "a%2Bb"
  // gives "a+b". An empty "code=" is a present value, not an absent one. Unlike a key repeated in
  // a body, a repeated query key is refused.
  const Case cases[] = {
      {"error=access_denied&state=s", R"({"code":null,"state":"s","error":"access_denied"})"},
      {"code=a%2Bb&state=x+y&iss=https%3A%2F%2Fidp",
       R"({"code":"a+b","state":"x y","error":null})"},
      {"code=", R"({"code":"","state":null,"error":null})"},
      {"code=a&code=b", "refused: duplicate field `code`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_query<OidcCallbackQuery>(c.input), c.outcome) << c.input;
}

TEST(AuthRecords, ClientRegistrationAndApproval) {
  // In an object only redirect_uris has to be there, and it may be empty; the optional members
  // read as null when left out. In an array each position must be filled, because none of the
  // fields is marked defaulted(): six elements with nulls read, five are refused.
  const Case registrations[] = {
      {R"({"redirect_uris":[]})",
       R"({"redirect_uris":[],"client_name":null,"client_uri":null,)"
       R"("token_endpoint_auth_method":null,"grant_types":null,"response_types":null})"},
      {R"({"redirect_uris":["https://a/cb"],"client_name":"Editor","logo_uri":"x",)"
       R"("contacts":["a@b"],"grant_types":["authorization_code"],"response_types":["code"]})",
       R"({"redirect_uris":["https://a/cb"],"client_name":"Editor","client_uri":null,)"
       R"("token_endpoint_auth_method":null,"grant_types":["authorization_code"],)"
       R"("response_types":["code"]})"},
      {R"({"client_name":"Editor"})", "refused: missing field `redirect_uris`"},
      {R"({"redirect_uris":[5]})",
       "refused: redirect_uris[0]: invalid type: integer `5`, expected a string"},
      {R"({"redirect_uris":"https://a/cb"})",
       R"(refused: redirect_uris: invalid type: string "https://a/cb", expected a sequence)"},
      {R"([[],null,null,null,null,null])",
       R"({"redirect_uris":[],"client_name":null,"client_uri":null,)"
       R"("token_endpoint_auth_method":null,"grant_types":null,"response_types":null})"},
      {R"([[],null,null,null,null])",
       "refused: invalid length 5, expected struct OAuthClientRegistration with 6 elements"},
  };
  for (const auto& c : registrations) {
    EXPECT_EQ(read_body<OAuthClientRegistration>(c.input), c.outcome) << c.input;
  }

  // Order and duplicates survive, so "viewer" given twice is written twice. The index in a refusal
  // counts from zero: "secret-admin" at 0 reads and the map at 1 is refused. Role names match by
  // exact case, so "Viewer" is unknown.
  const Case approvals[] = {
      {R"({})", R"({"roles":null})"},
      {R"({"roles":["operator","viewer","viewer"],"note":1})",
       R"({"roles":["operator","viewer","viewer"]})"},
      {R"({"roles":["secret-admin",{"admin":null}]})",
       "refused: roles[1]: invalid type: map, expected a string"},
      {R"({"roles":["viewer","reader"]})",
       "refused: roles[1]: unknown variant `reader`, expected one of `viewer`, `author`, "
       "`approver`, `operator`, `secret-admin`, `admin`"},
      {R"({"roles":["Viewer"]})",
       "refused: roles[0]: unknown variant `Viewer`, expected one of `viewer`, `author`, "
       "`approver`, `operator`, `secret-admin`, `admin`"},
      {R"([null])", R"({"roles":null})"},
      {R"([])", "refused: invalid length 0, expected struct McpApproval with 1 element"},
  };
  for (const auto& c : approvals) EXPECT_EQ(read_body<McpApproval>(c.input), c.outcome) << c.input;
}

TEST(AuthRecords, RegisteredClientAnswer) {
  OAuthClient client;
  client.client_id = "mcp_1";
  client.client_id_issued_at = 1767225600;
  client.client_name = "Editor";
  client.redirect_uris = {"http://127.0.0.1:3000/cb"};
  client.grant_types = {"authorization_code", "refresh_token"};
  client.response_types = {"code"};
  client.token_endpoint_auth_method = "none";
  // A public client: no secret, no expiry of one, no client URI.
  EXPECT_EQ(core::to_json(client),
            R"({"client_id":"mcp_1","client_id_issued_at":1767225600,"client_name":"Editor",)"
            R"("redirect_uris":["http://127.0.0.1:3000/cb"],)"
            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
            R"("token_endpoint_auth_method":"none"})");
  client.client_secret = "s3cret";
  // Zero is a present value, and omit_absent() leaves out only absent ones, so it is written as 0.
  client.client_secret_expires_at = 0;
  client.client_uri = "https://editor.example";
  client.token_endpoint_auth_method = "client_secret_post";
  EXPECT_EQ(core::to_json(client),
            R"({"client_id":"mcp_1","client_id_issued_at":1767225600,"client_secret":"s3cret",)"
            R"("client_secret_expires_at":0,"client_name":"Editor",)"
            R"("client_uri":"https://editor.example","redirect_uris":["http://127.0.0.1:3000/cb"],)"
            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
            R"("token_endpoint_auth_method":"client_secret_post"})");
}

TEST(McpClientChecks, ClientUriGrantAndResponseTypes) {
  // The prefix is 18 bytes long, so 18 + 1982 gives exactly the limit of 2000; one more byte below
  // makes it 2001 and the URI is dropped.
  const std::string long_uri = "https://a.example/" + std::string(2000 - 18, 'x');
  EXPECT_EQ(keep_https_client_uri(std::string("https://editor.example")), "https://editor.example");
  EXPECT_EQ(keep_https_client_uri(long_uri), long_uri);
  EXPECT_EQ(keep_https_client_uri(long_uri + "x"), std::nullopt);
  EXPECT_EQ(keep_https_client_uri(std::string("http://editor.example")), std::nullopt);
  EXPECT_EQ(keep_https_client_uri(std::string("HTTPS://editor.example")), std::nullopt);
  EXPECT_EQ(keep_https_client_uri(std::nullopt), std::nullopt);

  using List = std::optional<std::vector<std::string>>;
  EXPECT_FALSE(has_unsupported_grant_type(List{{"authorization_code", "refresh_token"}}));
  EXPECT_FALSE(has_unsupported_grant_type(List{{"refresh_token"}}));
  EXPECT_FALSE(has_unsupported_grant_type(std::nullopt));
  // Naming the vector type makes this a present but empty list, where List{} would be an absent
  // one.
  EXPECT_FALSE(has_unsupported_grant_type(List{std::vector<std::string>{}}));
  EXPECT_TRUE(has_unsupported_grant_type(List{{"authorization_code", "client_credentials"}}));
  EXPECT_TRUE(has_unsupported_grant_type(List{{"Authorization_code"}}));
  EXPECT_FALSE(has_unsupported_response_type(List{std::vector<std::string>{}}));
  EXPECT_FALSE(has_unsupported_response_type(List{{"code"}}));
  EXPECT_FALSE(has_unsupported_response_type(std::nullopt));
  EXPECT_TRUE(has_unsupported_response_type(List{{"code", "token"}}));

  auto answer = invalid_client_metadata_answer();
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(core::to_json(answer.body),
            R"({"error":"invalid_client_metadata","error_description":)"
            R"("grant types authorization_code and refresh_token, response type code"})");
  EXPECT_EQ(kOAuthErrorCacheControl, "no-store");

  // The word operator is a C++ keyword, hence the underscore in the enumerator; the text name
  // carries none, and secret_admin is written with a hyphen.
  EXPECT_EQ(role_names(std::vector{core::Role::operator_, core::Role::viewer}),
            (std::vector<std::string>{"operator", "viewer"}));
  EXPECT_EQ(role_names(std::vector{core::Role::secret_admin}),
            (std::vector<std::string>{"secret-admin"}));
  EXPECT_EQ(role_names(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace td::api
