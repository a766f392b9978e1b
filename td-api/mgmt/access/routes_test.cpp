// The access routes through the real management application: tokens,
// role bindings with their review, and service accounts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::access {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

std::string at(core::Timestamp t) { return core::format_rfc3339_micros(t); }

// Every test gets a running application and the tenant acme with one admin, and the helpers act
// inside that tenant. Seeding with member, bind_role, issue_token or sql goes past the routes and
// leaves no audit event, which the tests that count events depend on.
class AccessRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    admin = seed_tenant_caller("acme", "admin");
    tenant = *admin.tenant;
  }

  HttpReply post(std::string_view target, const SeededCaller& who, std::string body) {
    return send("POST", target, {who.bearer()}, std::move(body));
  }

  // A member of the tenant holding `role` tenant-wide, with a token.
  SeededCaller member(std::string_view name, std::optional<std::string_view> role) {
    // Without a role the user is a member holding no binding. The binding tests use this for bob,
    // so that whatever he may do comes from the binding under test.
    SeededCaller c;
    c.tenant = tenant;
    c.user = make_user(name);
    add_member(tenant, c.user);
    if (role) bind_role(tenant, c.user, *role);
    c.token = issue_token(tenant, c.user);
    return c;
  }

  // Action and details of the tenant's audit events, oldest first.
  std::vector<std::pair<std::string, json::value>> audit() {
    std::vector<std::pair<std::string, json::value>> out;
    // Reads the table itself under platform scope, so the tenant filter in the WHERE clause is
    // what keeps other tenants' events out. The details are cast to text and parsed again so that
    // tests can look at single members. A failed query throws, which fails the test.
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query(
          "SELECT action, details::text FROM audit_event WHERE tenant_id = $1 "
          "ORDER BY seq",
          tenant);
    });
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& row : *r)
      out.emplace_back(row.get<std::string>(0).value(),
                       json::parse(row.get<std::string>(1).value()));
    return out;
  }

  // Parsing throws on text that is not JSON, so this helper and the two below do not fit a reply
  // without a body, such as a 204. The two below also need their member to be present and a
  // string.
  static json::value body_of(const HttpReply& reply) { return json::parse(reply.body); }
  static std::string code_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("code").as_string());
  }
  static std::string detail_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("detail").as_string());
  }

  SeededCaller admin;
  core::Uuid tenant;
};

// ------------------------------------------------------------------ tokens

TEST_F(AccessRoutes, ATokenMadeThroughTheApiAuthenticatesUntilRevoked) {
  auto viewer = member("vera", "viewer");
  auto created = post("/api/v1/tokens", viewer, R"({"name":"  laptop  "})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto token = body_of(created).as_object();
  const std::string text(token.at("token").as_string());
  // The text is tdk_ followed by 52 characters of the lower-case base32 alphabet, 4 + 52 = 56. The
  // search for a foreign character starts at position 4 because the underscore is not in that
  // alphabet. The prefix shown to users is the first 8 characters, so it holds tdk_ and four
  // characters of the random-looking rest.
  EXPECT_EQ(text.size(), 56u);
  EXPECT_EQ(text.substr(0, 4), "tdk_");
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos);
  EXPECT_EQ(token.at("prefix").as_string(), text.substr(0, 8));
  EXPECT_EQ(token.at("name").as_string(), "laptop");
  // The request named no roles and the caller's own token was issued without a role list, so the
  // new token has null here. An explicit empty list gives [] instead, and a restricted caller
  // passes its restriction on; both have tests below.
  EXPECT_TRUE(token.at("roles").is_null());
  EXPECT_EQ(token.at("owner").at("id").as_string(), viewer.user.to_string());
  EXPECT_FALSE(token.at("revoked").as_bool());
  const std::string id(token.at("id").as_string());

  // Same user, second credential. The seeded token stays valid throughout, so it can revoke the
  // new one and still read the list afterwards, while the new one turns to 401.
  SeededCaller by_new_token = viewer;
  by_new_token.token = text;
  auto listed = get("/api/v1/tokens", {by_new_token.bearer()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The full text is in the reply to the creation; the list must not give it out again.
  EXPECT_EQ(listed.body.find(text), std::string::npos);

  auto revoked = send("DELETE", "/api/v1/tokens/" + id, {viewer.bearer()});
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(get("/api/v1/tokens", {by_new_token.bearer()}).status, 401);
  // Revoking again is no error and writes another event.
  EXPECT_EQ(send("DELETE", "/api/v1/tokens/" + id, {viewer.bearer()}).status, 204);

  auto events = audit();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "token.create");
  EXPECT_EQ(events[0].second.at("name").as_string(), "laptop");
  EXPECT_EQ(events[0].second.at("owner").as_string(), viewer.user.to_string());
  // The leading tdk_ is cut off before searching, so the test would also notice the secret part
  // written to the audit log without its prefix.
  EXPECT_EQ(core::to_json_text(events[0].second).find(text.substr(4)), std::string::npos);
  EXPECT_EQ(events[1].first, "token.revoke");
  EXPECT_EQ(events[2].first, "token.revoke");

  auto after = body_of(get("/api/v1/tokens", {viewer.bearer()})).at("items").as_array();
  // Starts as false, so the test fails as well when the token has dropped out of the list: a
  // revoked token stays listed, with its flag set.
  bool seen = false;
  for (const auto& item : after)
    if (item.at("id").as_string() == id) seen = item.at("revoked").as_bool();
  EXPECT_TRUE(seen);
}

TEST_F(AccessRoutes, TokenCreateRefusals) {
  auto viewer = member("vera", "viewer");
  const std::string past = at(core::now() - std::chrono::seconds(1));
  // An unknown member (owner) and an unknown role (root) fail while the body is read and give 400,
  // whereas a known role the caller lacks gives 422. In the roles row viewer is held and admin is
  // not, so the message names admin. The service-account row uses a fresh id that belongs to no
  // account, and the viewer still gets 403 and not a hint that the account is missing.
  struct Case {
    std::string body;
    long status;
    std::string code;
    std::string detail;  // empty: not compared
  } cases[] = {
      {R"({"name":"   "})", 422, "token.invalid_name", "name must be 1 to 255 characters"},
      {R"({"name":")" + std::string(256, 'x') + R"("})", 422, "token.invalid_name", ""},
      {R"({"name":"t","expires_at":")" + past + R"("})", 422, "token.expired",
       "expires_at is in the past"},
      {R"({"name":"t","roles":["admin","viewer","admin"]})", 422, "token.roles_not_held",
       "the owner does not hold role admin"},
      {R"({"name":"t","owner":"x"})", 400, "invalid_body", ""},
      {R"({"name":"t","roles":["root"]})", 400, "invalid_body", ""},
      {R"({"name":"t","service_account_id":")" + core::Uuid::v7().to_string() + R"("})", 403,
       "authz.denied", "needs role admin on the tenant"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/tokens", viewer, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // A refused creation leaves no trace in the audit log, whichever check stopped it.
  EXPECT_TRUE(audit().empty());
}

TEST_F(AccessRoutes, TokenNamesCountCharactersAndRolesAreSortedOnce) {
  auto both = member("bo", "viewer");
  bind_role(tenant, both.user, "admin");
  // Both names sit exactly on the upper limit. The second has 255 characters but 510 bytes in
  // UTF-8, so it would be refused if bytes were counted; the 256 letters in the test above are the
  // first length that fails.
  const std::string wide(255, 'x');
  std::string multibyte;
  for (int i = 0; i < 255; ++i) multibyte += "é";
  for (const auto& name : {wide, multibyte}) {
    auto reply = post("/api/v1/tokens", both, R"({"name":")" + name + R"("})");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  auto roles = post("/api/v1/tokens", both, R"({"name":"r","roles":["admin","viewer","admin"]})");
  ASSERT_EQ(roles.status, 201) << roles.body;
  // Three entries come back as two: the repeated admin is dropped, and viewer stands before admin,
  // which is neither the order of the request nor the alphabet's.
  EXPECT_EQ(core::to_json_text(body_of(roles).at("roles")), R"(["viewer","admin"])");
  auto none = post("/api/v1/tokens", both, R"({"name":"r","roles":[]})");
  ASSERT_EQ(none.status, 201) << none.body;
  // An empty list is a real restriction and must not be folded into null, which is what a request
  // without roles gets from an unrestricted caller.
  EXPECT_EQ(core::to_json_text(body_of(none).at("roles")), "[]");
}

TEST_F(AccessRoutes, ARestrictedCredentialMintsTokensNoWiderThanItself) {
  auto both = member("bo", "viewer");
  bind_role(tenant, both.user, "operator");
  SeededCaller narrow = both;
  // The user holds viewer and operator, but this token is limited to viewer. A request without
  // roles therefore yields ["viewer"] and not null, and asking for operator is refused although
  // the user holds it: what counts is what the credential carries.
  narrow.token = issue_token(tenant, both.user, std::vector<std::string>{"viewer"});
  auto reply = post("/api/v1/tokens", narrow, R"({"name":"n"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(core::to_json_text(body_of(reply).at("roles")), R"(["viewer"])");
  auto wider = post("/api/v1/tokens", narrow, R"({"name":"n","roles":["operator"]})");
  EXPECT_EQ(wider.status, 422);
  EXPECT_EQ(detail_of(wider), "the owner does not hold role operator");
}

TEST_F(AccessRoutes, NonAdminsSeeAndRevokeOnlyTheirOwnTokens) {
  auto viewer = member("vera", "viewer");
  core::Uuid admins_token;
  // The last argument receives the id of the new token, which the revocations below need in their
  // path.
  issue_token(tenant, admin.user, {}, &admins_token);

  auto mine = body_of(get("/api/v1/tokens", {viewer.bearer()})).at("items").as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].at("owner").at("id").as_string(), viewer.user.to_string());
  auto all = body_of(get("/api/v1/tokens", {admin.bearer()})).at("items").as_array();
  // The admin sees the whole tenant: the admin's seeded token, the viewer's, and the one issued at
  // the top of this test.
  EXPECT_EQ(all.size(), 3u);

  // One id belongs to the admin's token and the other to nothing. Both give the same 404 and the
  // same text, so a viewer cannot find out from the reply whether a token exists.
  for (const auto& id : {admins_token, core::Uuid::v7()}) {
    auto reply = send("DELETE", "/api/v1/tokens/" + id.to_string(), {viewer.bearer()});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(detail_of(reply), "token not found");
  }
  // An id that is not a UUID fails as a malformed request, before any question of whether such a
  // token exists.
  EXPECT_EQ(send("DELETE", "/api/v1/tokens/not-a-uuid", {viewer.bearer()}).status, 400);
  EXPECT_EQ(send("DELETE", "/api/v1/tokens/" + admins_token.to_string(), {admin.bearer()}).status,
            204);
}

// ----------------------------------------------------------- role bindings

TEST_F(AccessRoutes, RoleBindingsAreCreatedListedAndDeleted) {
  auto bob = member("bob", std::nullopt);
  // A creation accepts a review date that has already passed, unlike an expiry in the past. The
  // binding is then due at once but not expired. A review, by contrast, refuses a past review_due.
  const std::string due = at(core::now() - std::chrono::hours(1));
  auto created =
      post("/api/v1/role-bindings", admin,
           R"({"subject_kind":"user","subject_id":")" + bob.user.to_string() +
               R"(","role":"operator","scope":{"tenant":true},"review_due":")" + due + R"("})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto binding = body_of(created).as_object();
  EXPECT_EQ(binding.at("subject_kind").as_string(), "user");
  EXPECT_EQ(core::to_json_text(binding.at("scope")), R"({"tenant":true})");
  EXPECT_TRUE(binding.at("due").as_bool());
  EXPECT_FALSE(binding.at("expired").as_bool());
  EXPECT_TRUE(binding.at("expires_at").is_null());
  const std::string id(binding.at("id").as_string());

  // The new binding counts from the subject's next request on.
  EXPECT_EQ(get("/api/v1/tokens", {bob.bearer()}).status, 200);

  auto due_only =
      body_of(get("/api/v1/role-bindings?due=true", {admin.bearer()})).at("items").as_array();
  ASSERT_EQ(due_only.size(), 1u);
  EXPECT_EQ(due_only[0].at("id").as_string(), id);
  auto of_bob =
      body_of(get("/api/v1/role-bindings?subject_id=" + bob.user.to_string(), {admin.bearer()}))
          .at("items")
          .as_array();
  EXPECT_EQ(of_bob.size(), 1u);
  // due=false does not select the bindings that are not due; it leaves the filter off. The two
  // items are the admin's seeded binding and bob's, which is due.
  EXPECT_EQ(body_of(get("/api/v1/role-bindings?due=false", {admin.bearer()}))
                .at("items")
                .as_array()
                .size(),
            2u);
  EXPECT_EQ(get("/api/v1/role-bindings?due=maybe", {admin.bearer()}).status, 400);

  EXPECT_EQ(send("DELETE", "/api/v1/role-bindings/" + id, {admin.bearer()}).status, 204);
  // Unlike revoking a token twice, deleting a binding twice is an error, and the second attempt
  // writes no event: the log below holds one creation and one deletion.
  auto again = send("DELETE", "/api/v1/role-bindings/" + id, {admin.bearer()});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "role binding not found");

  auto events = audit();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "role_binding.create");
  EXPECT_EQ(events[0].second.at("id").as_string(), id);
  EXPECT_EQ(events[1].first, "role_binding.delete");
  EXPECT_EQ(events[1].second.at("role").as_string(), "operator");
}

TEST_F(AccessRoutes, RoleBindingCreateRefusals) {
  auto bob = member("bob", std::nullopt);
  const std::string user = bob.user.to_string();
  const std::string past = at(core::now() - std::chrono::seconds(1));
  // Pastes the pieces together as raw text, which lets a row send a malformed scope. The scope
  // must be a complete JSON value, and extra goes straight before the closing brace, so it has to
  // begin with its own comma.
  auto body = [&](std::string subject, std::string role, std::string scope,
                  std::string extra = "") {
    return R"({"subject_kind":"user","subject_id":")" + subject + R"(","role":")" + role +
           R"(","scope":)" + scope + extra + "}";
  };
  // The first row breaks two rules, a past expiry and a scope with two members, and reports the
  // expiry, so that check comes first. Within a scope the number of members is judged before their
  // values: {} and tenant with owner get the "exactly one" message, while {"tenant":false} and
  // {"owner":7} have one member and fail on its value. A scope that is no object at all is a 400.
  struct Case {
    std::string body;
    long status;
    std::string code;
    std::string detail;
  } cases[] = {
      {body(user, "viewer", R"({"tenant":false,"owner":"x"})",
            R"(,"expires_at":")" + past + R"(")"),
       422, "role_binding.expired", "expires_at is in the past"},
      {body(user, "viewer", "{}"), 422, "role_binding.invalid_scope",
       "scope has exactly one of tenant, owner or selector"},
      {body(user, "viewer", R"({"tenant":true,"owner":"ops"})"), 422, "role_binding.invalid_scope",
       "scope has exactly one of tenant, owner or selector"},
      {body(user, "viewer", R"({"tenant":false})"), 422, "role_binding.invalid_scope",
       "scope is {tenant: true}, {owner: <team slug>} or {selector: …}"},
      {body(user, "viewer", R"({"owner":7})"), 422, "role_binding.invalid_scope",
       "scope is {tenant: true}, {owner: <team slug>} or {selector: …}"},
      {body(user, "viewer", R"({"owner":"ops"})"), 422, "role_binding.unknown_team", "no team ops"},
      {body(user, "viewer", R"({"selector":{"matchLabels":{"owner":"x"}}})"), 422,
       "role_binding.invalid_selector",
       "a binding selector may not reference owner; use an owner scope"},
      {body(user, "viewer",
            R"({"selector":{"matchExpressions":[{"key":"owner","operator":"Exists"}]}})"),
       422, "role_binding.invalid_selector",
       "a binding selector may not reference owner; use an owner scope"},
      {body(user, "admin", R"({"selector":{"matchLabels":{"env":"prod"}}})"), 422,
       "role_binding.invalid", "admin is bound to the whole tenant only"},
      {R"({"subject_kind":"team","subject_id":")" + user +
           R"(","role":"viewer","scope":{"tenant":true}})",
       422, "role_binding.unknown_subject", "no such team"},
      {body(core::Uuid::v7().to_string(), "viewer", R"({"tenant":true})"), 422,
       "role_binding.unknown_subject", "the user is not a member of this tenant"},
      {R"({"subject_kind":"user","subject_id":")" + user + R"(","role":"viewer","scope":"x"})", 400,
       "invalid_body", ""},
  };
  // The subject rows cover a user's id passed off as a team's and an id that is no member of the
  // tenant. The two selector rows on owner show that it is refused as a label and as an
  // expression, even one that only asks whether the key exists.
  for (const auto& c : cases) {
    auto reply = post("/api/v1/role-bindings", admin, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  EXPECT_TRUE(audit().empty());
}

// Admin does not hold the secret-admin powers, yet grants them, to others
// and to themselves: otherwise no tenant could ever have a secret
// administrator.
TEST_F(AccessRoutes, AnAdminGrantsSecretAdminToOthersThemselvesAndTheirTeam) {
  auto bob = member("bob", std::nullopt);
  const core::Uuid team = core::Uuid::v7();
  // The team and the admin's membership in it are written directly. The admin then belongs to the
  // team, so the third grant below is to the caller's own team and not to a stranger's.
  sql("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, 'ops', 'Ops', "
      "'local')",
      team, tenant);
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant, team,
      admin.user);
  for (const auto& [kind, subject] : {std::pair{"user", bob.user}, std::pair{"user", admin.user},
                                      std::pair{"team", team}}) {
    // Doubled braces are fmt's escape for a literal brace: {{ becomes {, while {} is filled with
    // the kind and the id.
    auto granted = post("/api/v1/role-bindings", admin,
                        fmt::format(R"({{"subject_kind":"{}","subject_id":"{}",)"
                                    R"("role":"secret-admin","scope":{{"tenant":true}}}})",
                                    kind, subject.to_string()));
    ASSERT_EQ(granted.status, 201) << granted.body;
    EXPECT_EQ(body_of(granted).at("role"), "secret-admin");
    EXPECT_EQ(body_of(granted).at("subject_id").as_string(), subject.to_string());
    // A binding of the caller's team is the team's: the caller reviews it.
    if (std::string_view(kind) == "team") {
      const std::string id(body_of(granted).at("id").as_string());
      // RoleBindingReview shows the contrast: a binding whose subject is the calling user itself
      // is refused with 403. Belonging to the subject team does not count as being the subject.
      auto reviewed = post("/api/v1/role-bindings/" + id + "/review", admin, "{}");
      EXPECT_EQ(reviewed.status, 200) << reviewed.body;
    }
  }
}

TEST_F(AccessRoutes, AnAdminHoldingARoleMayGrantItWithinAScope) {
  auto bob = member("bob", std::nullopt);
  // The caller is made a holder of the role before granting it, and the grant covers less than the
  // tenant. The selector is the one refused for the role admin in RoleBindingCreateRefusals, so
  // the whole-tenant rule applies to that role and not to secret-admin.
  bind_role(tenant, admin.user, "secret-admin");
  auto secret =
      post("/api/v1/role-bindings", admin,
           R"({"subject_kind":"user","subject_id":")" + bob.user.to_string() +
               R"(","role":"secret-admin","scope":{"selector":{"matchLabels":{"env":"prod"}}}})");
  ASSERT_EQ(secret.status, 201) << secret.body;
  EXPECT_EQ(core::to_json_text(body_of(secret).at("scope")),
            R"({"selector":{"matchLabels":{"env":"prod"}}})");
}

TEST_F(AccessRoutes, AccessRoutesNeedTenantAdministrationExceptTokens) {
  auto viewer = member("vera", "viewer");
  // The body "not json" proves the order of the checks: a viewer gets 403 and not 400, so the
  // permission is settled before the body is parsed. In the same way the random ids give 403 and
  // not 404.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/api/v1/role-bindings", std::nullopt},
      {"POST", "/api/v1/role-bindings", "not json"},
      {"DELETE", "/api/v1/role-bindings/" + core::Uuid::v7().to_string(), std::nullopt},
      {"POST", "/api/v1/role-bindings/" + core::Uuid::v7().to_string() + "/review", "{}"},
      {"GET", "/api/v1/service-accounts", std::nullopt},
      {"POST", "/api/v1/service-accounts", R"({"name":"ci"})"},
      {"DELETE", "/api/v1/service-accounts/" + core::Uuid::v7().to_string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.target, {viewer.bearer()}, c.body);
    EXPECT_EQ(reply.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(detail_of(reply), "no role grants tenant.admin") << c.target;
  }
  // The token list stays open to a viewer, who sees only their own tokens there.
  EXPECT_EQ(get("/api/v1/tokens", {viewer.bearer()}).status, 200);
}

TEST_F(AccessRoutes, RoleBindingReview) {
  auto bob = member("bob", std::nullopt);
  const core::Uuid bobs = bind_role(tenant, bob.user, "viewer");
  // The fixture does not keep the id of the admin's seeded binding, so it is looked up through the
  // list. The lambda returns the result of the parse, and the star in front unwraps it; rows.at(0)
  // throws if the list is empty.
  const core::Uuid admins = *[&] {
    auto rows =
        body_of(get("/api/v1/role-bindings?subject_id=" + admin.user.to_string(), {admin.bearer()}))
            .at("items")
            .as_array();
    return core::Uuid::parse(std::string(rows.at(0).at("id").as_string()));
  }();
  const std::string future = at(core::now() + std::chrono::hours(24));
  const std::string past = at(core::now() - std::chrono::seconds(1));
  auto review = [&](const core::Uuid& id, std::string body) {
    return post("/api/v1/role-bindings/" + id.to_string() + "/review", admin, std::move(body));
  };
  // Rows that break two rules fix the order of the checks. The admin's own binding with a past
  // expiry gives 403, so the subject is checked before the dates. For bob's binding with both
  // dates past, the expiry is reported and not the review date. The member role is unknown here
  // and gives 400: a review cannot change what was granted.
  struct Case {
    core::Uuid id;
    std::string body;
    long status;
    std::string code;
    std::string detail;
  } refusals[] = {
      {admins, R"({"review_due":")" + future + R"("})", 403, "authz.denied",
       "a binding is not reviewed by its own subject"},
      {admins, R"({"expires_at":")" + past + R"("})", 403, "authz.denied",
       "a binding is not reviewed by its own subject"},
      {bobs, R"({"expires_at":")" + past + R"(","review_due":")" + past + R"("})", 422,
       "role_binding.expired", "expires_at is in the past"},
      {bobs, R"({"review_due":")" + past + R"("})", 422, "role_binding.review_due",
       "review_due is in the past"},
      {core::Uuid::v7(), "{}", 404, "not_found", "role binding not found"},
      {bobs, R"({"role":"admin"})", 400, "invalid_body", ""},
      // A member given twice keeps its last value.
      {bobs, R"({"review_due":")" + future + R"(","review_due":")" + past + R"("})", 422,
       "role_binding.review_due", "review_due is in the past"},
  };
  for (const auto& c : refusals) {
    auto reply = review(c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }

  // Both dates lie a day ahead and pass. The reply names the caller as reviewer and carries the
  // time of the review; the expiry set here is the one the next two reviews keep and then clear.
  auto set = review(bobs, R"({"review_due":")" + future + R"(","expires_at":")" + future + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(body_of(set).at("reviewed_by").as_string(), admin.user.to_string());
  EXPECT_FALSE(body_of(set).at("reviewed_at").is_null());
  EXPECT_FALSE(body_of(set).at("expires_at").is_null());
  // An empty body clears the due date and keeps the expiry; null clears it.
  auto keep = review(bobs, "{}");
  EXPECT_TRUE(body_of(keep).at("review_due").is_null());
  EXPECT_FALSE(body_of(keep).at("due").as_bool());
  EXPECT_FALSE(body_of(keep).at("expires_at").is_null());
  auto clear = review(bobs, R"({"expires_at":null})");
  EXPECT_TRUE(body_of(clear).at("expires_at").is_null());

  auto events = audit();
  // Three reviews succeeded and each wrote one event. The refusals above wrote none, and neither
  // did bind_role.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [action, details] : events) {
    EXPECT_EQ(action, "role_binding.review");
    EXPECT_EQ(details.at("id").as_string(), bobs.to_string());
  }
}

// -------------------------------------------------------- service accounts

TEST_F(AccessRoutes, ServiceAccountLifecycle) {
  auto created = post("/api/v1/service-accounts", admin, R"({"name":"  deploy "})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto account = body_of(created).as_object();
  EXPECT_EQ(account.at("name").as_string(), "deploy");
  // A description that was not given is left out of the reply, while a missing owner is present as
  // null. A description given as an empty string is kept as such, as the list below shows for
  // Deploy.
  EXPECT_FALSE(account.contains("description"));
  EXPECT_TRUE(account.at("owner").is_null());
  const std::string id(account.at("id").as_string());

  // Deploy differs from the existing deploy only in its capital and is accepted, so the check for
  // duplicates respects case.
  EXPECT_EQ(post("/api/v1/service-accounts", admin, R"({"name":"Deploy","description":""})").status,
            201);
  // The body may also be a JSON array with the values in place of named members, the name first.
  auto array_form = post("/api/v1/service-accounts", admin, R"(["ci",null,null])");
  EXPECT_EQ(array_form.status, 201) << array_form.body;

  auto listed = body_of(get("/api/v1/service-accounts", {admin.bearer()})).at("items").as_array();
  // The order follows character values, capitals before small letters: Deploy, ci, deploy. Sorting
  // without regard to case would put ci first.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("name").as_string(), "Deploy");
  EXPECT_EQ(listed[0].at("description").as_string(), "");
  EXPECT_EQ(listed[1].at("name").as_string(), "ci");
  EXPECT_EQ(listed[2].at("name").as_string(), "deploy");

  // A token made for the account by an admin acts as the account, with the
  // account's own bindings.
  bind_role(tenant, core::Uuid::parse(id).value(), "viewer");
  auto token =
      post("/api/v1/tokens", admin, R"({"name":"ci","service_account_id":")" + id + R"("})");
  ASSERT_EQ(token.status, 201) << token.body;
  EXPECT_EQ(body_of(token).at("owner").at("kind").as_string(), "service");
  EXPECT_TRUE(body_of(token).at("roles").is_null());
  auto as_account = "Authorization: Bearer " + std::string(body_of(token).at("token").as_string());
  auto own = body_of(get("/api/v1/tokens", {as_account})).at("items").as_array();
  // The account holds only viewer, so it sees its own token and not the admin's.
  ASSERT_EQ(own.size(), 1u);
  // Requested roles are measured against the owner of the new token. The admin who asks holds
  // admin, but the account has only viewer, so the request is refused.
  auto not_held = post("/api/v1/tokens", admin,
                       R"({"name":"ci","service_account_id":")" + id + R"(","roles":["admin"]})");
  EXPECT_EQ(detail_of(not_held), "the owner does not hold role admin");

  // Its tokens and bindings go with it.
  EXPECT_EQ(send("DELETE", "/api/v1/service-accounts/" + id, {admin.bearer()}).status, 204);
  EXPECT_EQ(get("/api/v1/tokens", {as_account}).status, 401);
  auto gone = send("DELETE", "/api/v1/service-accounts/" + id, {admin.bearer()});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail_of(gone), "service account not found");
  // A human member is no service account.
  EXPECT_EQ(
      send("DELETE", "/api/v1/service-accounts/" + admin.user.to_string(), {admin.bearer()}).status,
      404);

  std::vector<std::string> actions;
  for (const auto& [action, details] : audit()) actions.push_back(action);
  // Three creations, one token and one deletion. The refused token, the repeated deletion and the
  // attempt on a human member add nothing.
  EXPECT_EQ(actions, (std::vector<std::string>{"service_account.create", "service_account.create",
                                               "service_account.create", "token.create",
                                               "service_account.delete"}));
  EXPECT_TRUE(audit()[0].second.at("owner").is_null());
}

TEST_F(AccessRoutes, ServiceAccountCreateRefusals) {
  // This account must exist first, so that the duplicate row below has something to collide with.
  auto first = post("/api/v1/service-accounts", admin, R"({"name":"deploy"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const core::Uuid team = core::Uuid::v7();
  sql("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, 'ops', 'Ops', "
      "'local')",
      team, tenant);
  // The name " deploy" is trimmed before it is compared, so it meets the existing deploy and gives
  // 409. An empty owner is not taken as no owner: it is looked up as a slug and fails, which is
  // why that message ends right after "no team". The unknown member team gives 400.
  struct Case {
    std::string body;
    long status;
    std::string code;
    std::string detail;
  } cases[] = {
      {R"({"name":"  "})", 422, "service_account.invalid_name", "name must be 1 to 255 characters"},
      {R"({"name":")" + std::string(256, 'x') + R"("})", 422, "service_account.invalid_name", ""},
      // A team the caller is not in counts as no team.
      {R"({"name":"x","owner":"ops"})", 422, "service_account.unknown_team", "no team ops"},
      {R"({"name":"x","owner":""})", 422, "service_account.unknown_team", "no team "},
      {R"({"name":" deploy"})", 409, "service_account.exists", "service account deploy exists"},
      {R"({"name":"x","team":"ops"})", 400, "invalid_body", ""},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/service-accounts", admin, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // Joining the team is the only thing that changes, and the slug refused above is now accepted.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant, team,
      admin.user);
  auto owned = post("/api/v1/service-accounts", admin, R"({"name":"x","owner":"ops"})");
  ASSERT_EQ(owned.status, 201) << owned.body;
  EXPECT_EQ(body_of(owned).at("owner").as_string(), "ops");
}

TEST_F(AccessRoutes, AServiceAccountThatActedIsNotDeleted) {
  auto created = post("/api/v1/service-accounts", admin, R"({"name":"bot"})");
  ASSERT_EQ(created.status, 201);
  const auto id = core::Uuid::parse(std::string(body_of(created).at("id").as_string())).value();
  auto bob = member("bob", std::nullopt);
  // The account created a binding for someone else: that row names it.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, created_by) "
      "VALUES ($1, $2, $3, 'viewer', 'tenant', $4)",
      core::Uuid::v7(), tenant, bob.user, id);
  // The binding belongs to bob and merely names the account as its creator, so it does not go away
  // with the account as the account's own bindings do. That one reference is enough for a 409,
  // even though the account never sent a request.
  auto reply = send("DELETE", "/api/v1/service-accounts/" + id.to_string(), {admin.bearer()});
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(code_of(reply), "service_account.in_use");
  EXPECT_EQ(detail_of(reply),
            "service account bot has acted and is referenced; revoke its tokens and role "
            "bindings instead");
  // The refused deletion must leave the account in place, so it is still listed.
  EXPECT_EQ(
      body_of(get("/api/v1/service-accounts", {admin.bearer()})).at("items").as_array().size(), 1u);
}

}  // namespace
}  // namespace td::api::mgmt::access
