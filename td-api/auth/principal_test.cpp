/*
 * Checks how the parts of a request's credential are read, without a database: the bearer token
 * and the cookie from the headers, the stored session document, the role texts, and the places
 * where an MCP access token is accepted. Tables of inputs and expected results are run through the
 * function under test, with a trace that names the failing row. An absent result and an empty one
 * are different answers here, so the expectations compare whole optionals.
 */
#include "td-api/auth/principal.hpp"

#include <gtest/gtest.h>

namespace td::api::auth {
namespace {

// Adds the pairs in the order given, and a repeated name is added again instead of replacing the
// first; the case with two Authorization headers below depends on both.
http::Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(ReadBearerToken, SchemesSpacesAndUnreadableHeaders) {
  struct Case {
    const char* value;
    std::optional<std::string> token;
  };
  // A space must follow the scheme word: "Bearer " matches and gives an empty token, while
  // "Bearer" and "Bearertdk_abc" give none. Spaces and tabs around the token are trimmed, but a
  // control byte or a non-ASCII byte makes the whole header unreadable.
  const Case cases[] = {
      {"Bearer tdk_abc", "tdk_abc"},
      {"bEaReR  tdk_abc  ", "tdk_abc"},
      {"Token tdk_abc", "tdk_abc"},
      {"ApiKey\ttdk_abc", std::nullopt},  // the scheme ends at a space only
      {"APIKEY tdk_abc\t", "tdk_abc"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"Basic dXNlcjpwdw==", std::nullopt},
      {"Bearertdk_abc", std::nullopt},
      {"Bearer tdk_\x01x", std::nullopt},
      {"Bearer tdk_\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_bearer_token(headers_of({{"Authorization", c.value}})), c.token);
  }
  EXPECT_EQ(read_bearer_token(headers_of({})), std::nullopt);
  // Only the first Authorization header counts.
  EXPECT_EQ(read_bearer_token(
                headers_of({{"authorization", "Basic x"}, {"Authorization", "Bearer tdk_a"}})),
            std::nullopt);
}

TEST(ReadRequestCookie, FirstMatchWholeValueExactName) {
  struct Case {
    std::vector<const char*> cookies;
    std::optional<std::string> value;
  };
  // Each inner list is one Cookie header per element. A value runs from the first "=" to the next
  // ";", so "td_session=abc=def" gives "abc=def", and quotes stay part of it.
  const Case cases[] = {
      {{"td_session=abc"}, "abc"},
      {{"a=1; td_session=abc=def; td_session=second"}, "abc=def"},
      {{"a=1", "td_session=from-second-header"}, "from-second-header"},
      {{"TD_SESSION=abc"}, std::nullopt},
      {{"td_session2=abc; xtd_session=def"}, std::nullopt},
      {{"  td_session=\"quoted\"  ;"}, "\"quoted\""},
      {{"td_session="}, ""},
      // An unreadable header ends the search.
      {{"x=\x7f", "td_session=abc"}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const char* v : c.cookies) h.add("Cookie", v);
    SCOPED_TRACE(c.cookies.front());
    EXPECT_EQ(read_request_cookie(h, SESSION_COOKIE), c.value);
  }
}

TEST(ReadSessionData, ObjectOrArrayFormOnlyAsOneValue) {
  const std::string user = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // Differs from the user id in its last digit only, so swapped fields would show.
  const std::string tenant = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  auto object =
      read_session_data(R"({"user":")" + user + R"(","tenant":")" + tenant +
                        R"(","platform":false,"csrf":"c1","created":"2026-01-02T03:04:05Z"} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->user.to_string(), user);
  EXPECT_EQ(object->tenant->to_string(), tenant);
  EXPECT_EQ(object->csrf, "c1");

  // The array form goes by position, so an absent tenant has to be written as null; the object
  // form may leave the key out.
  auto array = read_session_data(R"([")" + user + R"(",null,true,"c2","2026-01-02T03:04:05Z"])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->tenant);
  EXPECT_TRUE(array->platform);

  auto no_tenant = read_session_data(
      R"({"user":")" + user + R"(","platform":false,"csrf":"c","created":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(no_tenant);
  EXPECT_FALSE(no_tenant->tenant);

  // In order: no bytes, no JSON, a missing csrf, a malformed user id, text after the closing
  // brace, and an array of three values where five are needed.
  const std::string refused[] = {
      "",
      "not json",
      R"({"user":")" + user + R"(","platform":false,"created":"2026-01-02T03:04:05Z"})",
      R"({"user":"nope","platform":false,"csrf":"c","created":"2026-01-02T03:04:05Z"})",
      R"({"user":")" + user +
          R"(","platform":false,"csrf":"c","created":"2026-01-02T03:04:05Z"} x)",
      R"([")" + user + R"(",null,true])",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_session_data(text));
  }
}

TEST(AllowedRoles, UnknownTextsDroppedNullMeansNoRestriction) {
  EXPECT_EQ(allowed_roles_from_texts(std::nullopt), std::nullopt);
  EXPECT_EQ(allowed_roles_from_texts(std::vector<std::string>{}), std::vector<Role>{});
  // "Admin" is dropped for its capital letter, and the texts that remain keep their order.
  EXPECT_EQ(allowed_roles_from_texts(std::vector<std::string>{"viewer", "Admin", "secret-admin"}),
            (std::vector<Role>{Role::viewer, Role::secret_admin}));
}

TEST(McpTokenPlaces, OnlyTheMcpPathOrAnInProcessCall) {
  struct Case {
    const char* path;
    bool marked;
    bool accepted;
  };
  // The two "/api/v1/me" rows differ only in the mark, which shows that its presence alone opens
  // any other path. The path itself is compared exactly, including case and trailing slash.
  const Case cases[] = {
      {"/mcp", false, true},        {"/mcp/", false, false},    {"/MCP", false, false},
      {"/api/v1/me", false, false}, {"/api/v1/me", true, true}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.path = c.path;
    if (c.marked) r.extensions.insert(McpCall{Uuid::v7()});
    EXPECT_EQ(accepts_mcp_token(r), c.accepted);
  }
}

}  // namespace
}  // namespace td::api::auth
