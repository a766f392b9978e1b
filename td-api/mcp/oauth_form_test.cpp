// The form bodies of the token and revocation endpoints, read as their
// records: decoded texts by key, other keys ignored, a missing required
// key or a repeated one refused with the reader's message.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "td-api/mcp/oauth.hpp"

namespace td::api::mcp {
namespace {

TEST(OAuthForms, TokenRequestsReadByKey) {
  auto code = read_token_form(
      "grant_type=authorization_code&code=tdq_abc&code_verifier=v%2B+x&scope=mcp"
      "&redirect_uri=https%3A%2F%2Fa.example%2Fcb&resource=");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->grant_type, "authorization_code");
  EXPECT_EQ(code->code, "tdq_abc");
  EXPECT_EQ(code->code_verifier, "v+ x");
  EXPECT_EQ(code->redirect_uri, "https://a.example/cb");
  EXPECT_EQ(code->resource, "");  // given, though empty
  EXPECT_EQ(code->refresh_token, std::nullopt);
  EXPECT_EQ(code->client_id, std::nullopt);
  EXPECT_EQ(code->client_secret, std::nullopt);

  auto refresh = read_token_form(
      "client_secret=s&refresh_token=tdr_x&grant_type=refresh_token"
      "&client_id=c1");
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_EQ(refresh->grant_type, "refresh_token");
  EXPECT_EQ(refresh->refresh_token, "tdr_x");
  EXPECT_EQ(refresh->client_id, "c1");
  EXPECT_EQ(refresh->client_secret, "s");
}

TEST(OAuthForms, RevocationsReadByKey) {
  auto revocation = read_revocation_form("token=tdo_a&token_type_hint=access_token");
  ASSERT_TRUE(revocation) << revocation.error();
  EXPECT_EQ(revocation->token, "tdo_a");
  EXPECT_EQ(revocation->client_id, std::nullopt);
  EXPECT_EQ(revocation->client_secret, std::nullopt);
}

TEST(OAuthForms, Refusals) {
  struct Case {
    std::string body;
    std::string token;       // the token request's refusal, "" when it reads
    std::string revocation;  // the revocation's refusal, "" when it reads
  };
  const std::vector<Case> cases = {
      {"", "missing field `grant_type`", "missing field `token`"},
      {"code=tdq_a&scope=mcp", "missing field `grant_type`", "missing field `token`"},
      {"grant_type=refresh_token", "", "missing field `token`"},
      {"token=tdo_a", "missing field `grant_type`", ""},
      {"grant_type=a&token=t&grant_type=b", "duplicate field `grant_type`",
       "duplicate field `grant_type`"},
      {"token=t&grant_type=a&client_id=1&client_id=2", "duplicate field `client_id`",
       "duplicate field `client_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto token = read_token_form(c.body);
    EXPECT_EQ(token ? std::string() : token.error(), c.token);
    auto revocation = read_revocation_form(c.body);
    EXPECT_EQ(revocation ? std::string() : revocation.error(), c.revocation);
  }
}

}  // namespace
}  // namespace td::api::mcp
