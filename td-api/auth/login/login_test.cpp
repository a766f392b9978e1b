// The pure pieces of sign-in: session tokens and cookies, the OpenID
// Connect return path, pending logins and group claims, and the directory
// settings a login reads.

#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "td-api/auth/login/directory.hpp"
#include "td-api/auth/login/frame.hpp"
#include "td-api/auth/login/oidc_login.hpp"

namespace td::api::auth::login {
namespace {

// 32 bytes are 256 bits, which need 52 letters of 5 bits each. insert reports false for a token
// that is already in the set, which is how a repeat would show.
TEST(SessionTokens, AreFiftyTwoBase32LettersAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = new_session_token();
    ASSERT_EQ(token.size(), 52u) << token;
    for (char c : token) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << token;
    EXPECT_TRUE(seen.insert(token).second);
  }
}

// The prefix is compared byte for byte, so both the upper-case scheme and the one with a single
// slash lose "; Secure". A lifetime of 0 is written out as it is.
TEST(SessionCookie, SecureOnlyForAnExactHttpsPublicUrl) {
  struct Case {
    const char* public_url;
    std::int64_t lifetime;
    const char* cookie;
  };
  const Case cases[] = {
      {"https://td.example", 43200,
       "td_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200; Secure"},
      {"http://td.example", 43200, "td_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200"},
      {"HTTPS://td.example", 3600, "td_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600"},
      {"https:/td.example", 0, "td_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_session_cookie(c.public_url, "abc", c.lifetime), c.cookie) << c.public_url;
}

// A leading slash is not enough, because browsers read "//host" and "/\host" as another host.
// Refused values turn into "/" instead of an error, while accepted ones come back unchanged, query
// included. "\xc3\xa9" passes because only a 0xc2 lead byte can start a C1 control.
TEST(OidcReturnTo, OnlyPathsOnThisServerAreKept) {
  struct Case {
    std::optional<std::string> given;
    std::string kept;
  };
  const Case cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"dashboard", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"/a\tb", "/"},
      {"/a\x7f", "/"},
      {"/a\xc2\x85", "/"},  // U+0085, a C1 control
      {"/a\xff", "/"},      // not UTF-8
      {"https://evil.example/", "/"},
      {"/", "/"},
      {"/agents?state=failed&page=2", "/agents?state=failed&page=2"},
      {"/teams/\xc3\xa9quipe", "/teams/\xc3\xa9quipe"},
      {"/choose", "/choose"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_return_to(c.given), c.kept) << c.given.value_or("(none)");
}

// None, one or three trailing slashes must give the same URI, since identity providers compare it
// with the registered one as an exact string.
TEST(OidcRedirectUri, IgnoresTrailingSlashesOfThePublicUrl) {
  for (const char* url : {"https://td.example", "https://td.example/", "https://td.example///"})
    EXPECT_EQ(oidc_redirect_uri(url), "https://td.example/api/v1/auth/oidc/callback") << url;
}

// White space after the record is allowed, but a further letter or a second record spoils it. A
// missing field or one of the wrong type also fails the whole record, so a login never continues
// with half of its data.
TEST(OidcPendingLogin, ReadsOnlyOneWholeRecord) {
  const std::string good =
      R"({"verifier":"v","nonce":"n","return_to":"/x","redirect_uri":"https://td/cb"})";
  struct Case {
    std::string data;
    bool reads;
  };
  const Case cases[] = {
      {good, true},
      {good + " \n\t\r", true},
      {good + "x", false},
      {good + good, false},
      {R"({"verifier":"v","nonce":"n","return_to":"/x"})", false},
      {R"({"verifier":1,"nonce":"n","return_to":"/x","redirect_uri":"r"})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pending_login(c.data).has_value(), c.reads) << c.data;
  // The table shows only whether a record reads; this looks at the values that come out.
  auto read = parse_pending_login(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->return_to, "/x");
  EXPECT_EQ(read->redirect_uri, "https://td/cb");
}

// A string is one group, an array gives its strings and skips other items, and an object gives its
// keys whatever their values are, so "dev": 1 counts too. Numbers and null give no group.
TEST(OidcGroups, ClaimShapes) {
  struct Case {
    const char* claim;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {R"("ops")", {"ops"}},
      {R"(["ops", 3, "dev", null])", {"ops", "dev"}},
      {R"({"ops": true, "dev": 1})", {"ops", "dev"}},
      {"42", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    const boost::json::value value = boost::json::parse(c.claim);
    EXPECT_EQ(claim_to_groups(&value), c.groups) << c.claim;
  }
  // A null pointer is how an absent claim arrives, unlike the JSON null in the table.
  EXPECT_TRUE(claim_to_groups(nullptr).empty());
}

// A line break in the location could start a header of its own, as the third case tries. Tab is
// the one control character let through.
TEST(FoundRedirect, RefusesControlBytesInTheLocation) {
  EXPECT_EQ(found_redirect("/x?a=b").status, 302);
  EXPECT_EQ(found_redirect("/x\ty").status, 302);
  EXPECT_EQ(found_redirect("/x\r\nSet-Cookie: a=b").status, 500);
  EXPECT_EQ(found_redirect("/x\x7f").status, 500);
}

// Kind, enabled flag and setting must all agree. The setting has to be the JSON boolean true, so
// the string "true" does not count, and a config that is not an object means no sign-in rather
// than a failure.
TEST(SignInDirectories, OnlyEnabledDirectoriesWithSignInTrue) {
  struct Case {
    store::ConnectionKind kind;
    bool enabled;
    const char* config;
    bool offers;
  };
  const Case cases[] = {
      {store::ConnectionKind::directory, true, R"({"sign_in":true})", true},
      {store::ConnectionKind::directory, false, R"({"sign_in":true})", false},
      {store::ConnectionKind::directory, true, R"({"sign_in":"true"})", false},
      {store::ConnectionKind::directory, true, R"({"sign_in":false})", false},
      {store::ConnectionKind::directory, true, R"({})", false},
      {store::ConnectionKind::directory, true, R"([true])", false},
      {store::ConnectionKind::inventory, true, R"({"sign_in":true})", false},
      {store::ConnectionKind::infoblox, true, R"({"sign_in":true})", false},
  };
  for (const auto& c : cases) {
    // Only these three fields vary; the rest of the row keeps its defaults.
    store::ConnectionRecord row;
    row.kind = c.kind;
    row.enabled = c.enabled;
    row.config = boost::json::parse(c.config);
    EXPECT_EQ(offers_sign_in(row), c.offers) << c.config << " enabled=" << c.enabled;
  }
}

}  // namespace
}  // namespace td::api::auth::login
