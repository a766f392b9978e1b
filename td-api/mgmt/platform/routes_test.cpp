// The platform tenant API through the real management application: what a
// platform administrator sees and changes, and what the changes do to the
// tenant's own requests.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/platform/tenants.hpp"
#include "td-store/operations.hpp"
#include "td-store/pg/db.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::platform {
namespace {

using testing::HttpReply;
using testing::SeededCaller;
using Uuid = core::Uuid;

// Parses with an error code, so a malformed body becomes a recorded failure that prints the body
// instead of an exception. The expectation does not stop the test: the caller goes on with a null
// value, on which a later at() throws.
boost::json::value json_of(const HttpReply& reply) {
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  EXPECT_FALSE(ec) << reply.body;
  return v;
}

// Gives the "code" member of an error answer, or an empty string when the body is no object or has
// no such member. An empty result then fails the caller's comparison with the code it expects.
std::string code_of(const HttpReply& reply) {
  // The parsed value needs a name here, because the pointer found below points into it; the text
  // is copied out before it goes away.
  auto v = json_of(reply);
  if (auto* c = v.is_object() ? v.as_object().if_contains("code") : nullptr)
    return std::string(c->as_string());
  return "";
}

// Works as code_of does, for the sentence meant for people. Tests compare it in full, so a change
// of wording in the API shows up here.
std::string detail_of(const HttpReply& reply) {
  auto v = json_of(reply);
  if (auto* c = v.is_object() ? v.as_object().if_contains("detail") : nullptr)
    return std::string(c->as_string());
  return "";
}

// Fixture shared by the tests below: it starts the application, makes one platform administrator
// called root, and offers helpers that send requests with that user's token. Checks go through
// HTTP where the API can show the result and through SQL where it cannot.
class PlatformRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // Emptied before start(), so the limits in an answer are just those a tenant has of its own.
    // With defaults present, the exact JSON compared in the update test would hold further
    // members.
    config_.tenants.default_limits = boost::json::object();
    start();
    admin_ = make_user("root", /*platform_admin=*/true);
    // No tenant is given, which makes this a platform token. It is stored like other tokens, so
    // tests that list or count platform tokens have to include it.
    admin_token_ = issue_token(std::nullopt, admin_);
  }

  std::string admin() const { return "Authorization: Bearer " + admin_token_; }

  // Sends a merge patch as the platform administrator. The caller's extra headers, such as
  // If-Match, come on top of the credential and content type added here.
  HttpReply patch(const Uuid& id, std::string body, std::vector<std::string> extra = {}) {
    extra.push_back(admin());
    extra.push_back("Content-Type: application/merge-patch+json");
    return send("PATCH", "/api/v1/platform/tenants/" + id.to_string(), std::move(extra),
                std::move(body));
  }

  // Reads the tenant's platform audit events through the API, newest first, and keeps just the
  // actions. It takes one page and ignores next_cursor, so it suits tests that leave few events.
  std::vector<std::string> audit_actions(const Uuid& tenant) {
    auto reply = get("/api/v1/platform/audit/events?tenant_id=" + tenant.to_string(), {admin()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    // Kept in a named value because the loop walks a reference into it.
    const auto page = json_of(reply);
    for (const auto& e : page.at("items").as_array()) out.emplace_back(e.at("action").as_string());
    return out;
  }

  // The first column of the statement's one row, as text.
  template <class... A>
  std::string platform_text(std::string_view statement, const A&... args) {
    // Runs the query in a platform-scoped transaction, because the rows wanted, such as tokens
    // without a tenant, belong to no tenant. A query error is handed out through the lambda's
    // result and fails the expectation below.
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(),
                                 [&](td::store::Tx& tx) -> td::store::StoreResult<std::string> {
                                   auto row = tx.query_one(statement, args...);
                                   if (!row) return std::unexpected(std::move(row.error()));
                                   // The row's type depends on the template arguments, so the call
                                   // needs the template keyword to parse. The column is read as a
                                   // string, which is why callers cast in SQL and replace NULL
                                   // with coalesce.
                                   return row->template get<std::string>(0);
                                 });
    EXPECT_TRUE(r) << statement;
    // After a failure the caller gets an empty string and the test carries on with its own
    // comparison.
    return r ? *r : std::string();
  }

  // The platform chain's actions, newest first.
  std::vector<std::string> audit_actions_of_platform() {
    // Sends no tenant filter, so events of tenants and events without one come back together;
    // callers look at front() for the latest.
    auto reply = get("/api/v1/platform/audit/events", {admin()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    const auto page = json_of(reply);
    for (const auto& e : page.at("items").as_array()) out.emplace_back(e.at("action").as_string());
    return out;
  }

  Uuid admin_;
  std::string admin_token_;
};

// Takes callers that must be kept out and checks status, code and detail for each, then shows that
// the fixture's administrator gets in.
TEST_F(PlatformRoutes, OnlyPlatformAdministratorsWithAPlatformCredentialGetIn) {
  SeededCaller member = seed_tenant_caller("acme", "admin");
  // Root also becomes an admin of acme, so the refusal of root's tenant token below can come only
  // from what the token is bound to, not from a missing membership or role.
  add_member(*member.tenant, admin_);
  bind_role(*member.tenant, admin_, "admin");
  const Uuid plain = make_user("plain");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    const char* code;
    std::string detail;
  };
  const std::string admins_only = "platform admins only";
  const Case cases[] = {
      {"no credentials", {}, 401, "auth.unauthenticated", "missing or invalid credentials"},
      {"platform token of a non-admin",
       {"Authorization: Bearer " + issue_token(std::nullopt, plain)},
       403,
       "authz.denied",
       admins_only},
      {"tenant token of a tenant admin", {member.bearer()}, 403, "authz.denied", admins_only},
      // A token bound to a tenant never acts on the platform, whoever holds
      // it; a platform administrator is told which token it takes.
      {"tenant token of a platform admin",
       {"Authorization: Bearer " + issue_token(member.tenant, admin_)},
       403,
       "authz.denied",
       "platform admins only, with a platform token: a tenant's token, or one limited to roles, "
       "never does platform work; make a platform token on the start page (Platform tokens)"},
  };
  // Each caller is tried on a list, on the audit log and on a path with a malformed id. The last
  // one must still answer 401 or 403: a caller without access does not learn that the id is bad.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/api/v1/platform/tenants", "/api/v1/platform/audit/events",
                               "/api/v1/platform/tenants/not-a-uuid"}) {
      auto reply = get(target, c.headers);
      EXPECT_EQ(reply.status, c.status) << target;
      EXPECT_EQ(code_of(reply), c.code) << target;
      EXPECT_EQ(detail_of(reply), c.detail) << target;
    }
  }
  EXPECT_EQ(get("/api/v1/platform/tenants", {admin()}).status, 200);
  // The path id is read after the caller: plain-text 400.
  auto bad = get("/api/v1/platform/tenants/not-a-uuid", {admin()});
  // Only the status is compared, since the body is plain text and json_of would record a parse
  // failure on it.
  EXPECT_EQ(bad.status, 400);
}

// A platform administrator's platform tokens: made from a session (bound
// to a tenant, as a self-hosted installation binds its administrators) or
// from another platform token, never from a tenant's token; they act on the
// platform API until revoked.
TEST_F(PlatformRoutes, PlatformTokensComeFromASessionAndActOnThePlatform) {
  SeededCaller member = seed_tenant_caller("acme", "admin");
  add_member(*member.tenant, admin_);
  bind_role(*member.tenant, admin_, "admin");
  // The session is bound to acme and says "platform":false, yet its user is a platform
  // administrator. That is enough to create a platform token, so the user's standing decides here
  // and not the session's flag.
  const std::string session = open_session(
      R"({"user":")" + admin_.to_string() + R"(","tenant":")" + member.tenant->to_string() +
      R"(","platform":false,"csrf":"c","created":"2026-01-01T00:00:00Z"})");
  // The X-CSRF-Token value has to equal the "csrf" member of the session above, here "c". A case
  // further down leaves the header out and gets auth.csrf.
  const std::vector<std::string> by_session = {"Cookie: td_session=" + session,
                                               "X-CSRF-Token: c", "Content-Type: application/json"};
  // Takes the headers by value, so by_session can be reused for several requests without
  // collecting what is added here.
  const auto create = [&](std::vector<std::string> headers, std::string body) {
    headers.push_back("Content-Type: application/json");
    return send("POST", "/api/v1/platform/tokens", std::move(headers), std::move(body));
  };

  auto made = create(by_session, R"({"name":"  catalog import  "})");
  // Stops the test on failure, because what follows reads the token's text and id out of this
  // body.
  ASSERT_EQ(made.status, 201) << made.body;
  const auto token = json_of(made);
  // The token's text is needed below as a bearer credential, while its id is what the list, the
  // database check and the revocation use.
  const std::string text(token.at("token").as_string());
  EXPECT_TRUE(text.starts_with("tdk_")) << text;
  // The name was sent with two spaces on either side and is stored trimmed.
  EXPECT_EQ(token.at("name"), "catalog import");
  EXPECT_TRUE(token.at("roles").is_null());
  EXPECT_EQ(token.at("owner").at("display_name"), "root");
  const std::string id(token.at("id").as_string());
  // A platform token has a NULL tenant_id. The coalesce turns that into the word none, which
  // platform_text can read as a string.
  EXPECT_EQ(platform_text("SELECT coalesce(tenant_id::text, 'none') FROM api_token WHERE id = $1",
                          *Uuid::parse(id)),
            "none");

  // It acts on the platform, and it is listed there, not in the tenant.
  const std::string platform = "Authorization: Bearer " + text;
  EXPECT_EQ(get("/api/v1/platform/tenants", {platform}).status, 200);
  auto listed = json_of(get("/api/v1/platform/tokens", {platform}));
  ASSERT_EQ(listed.at("items").as_array().size(), 2u);  // with the fixture's own
  // The newest token is listed first, so the one just made stands before the fixture's.
  EXPECT_EQ(listed.at("items").at(0).at("id").as_string(), id);
  // The tenant's list holds one token, the member's own. This must run before the refusal cases,
  // which issue another token for the same tenant.
  EXPECT_EQ(json_of(get("/api/v1/tokens", {member.bearer()})).at("items").as_array().size(), 1u);
  EXPECT_EQ(audit_actions_of_platform().front(), "token.create");

  // Neither a tenant's token nor a user who is no platform admin makes one.
  const Uuid plain = make_user("plain");
  add_member(*member.tenant, plain);
  bind_role(*member.tenant, plain, "admin");
  const std::string plain_session = open_session(
      R"({"user":")" + plain.to_string() + R"(","tenant":")" + member.tenant->to_string() +
      R"(","platform":false,"csrf":"c","created":"2026-01-01T00:00:00Z"})");
  struct Refusal {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string code;
  };
  // The first three cases fail on the credential and the others on the body, sent with a session
  // that has just worked. A name of blanks is empty after trimming and gives 422, while a "roles"
  // member is not part of the accepted body and gives 400.
  const Refusal refusals[] = {
      {"tenant token of the platform admin",
       {"Authorization: Bearer " + issue_token(member.tenant, admin_)}, R"({"name":"x"})", 403,
       "authz.denied"},
      {"session of a tenant admin", {"Cookie: td_session=" + plain_session, "X-CSRF-Token: c"},
       R"({"name":"x"})", 403, "authz.denied"},
      {"session without its CSRF token", {"Cookie: td_session=" + session}, R"({"name":"x"})",
       403, "auth.csrf"},
      {"blank name", by_session, R"({"name":"   "})", 422, "token.invalid_name"},
      {"expiry passed", by_session, R"({"name":"x","expires_at":"2020-01-01T00:00:00Z"})", 422,
       "token.expired"},
      {"a role list", by_session, R"({"name":"x","roles":["viewer"]})", 400, "invalid_body"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = create(r.headers, r.body);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_EQ(code_of(refused), r.code);
  }
  // Still the fixture's token and the one made above, so no refused request left a row behind. The
  // tenant token issued for the first case has a tenant_id and is not counted.
  EXPECT_EQ(platform_text("SELECT count(*)::text FROM api_token WHERE tenant_id IS NULL"), "2");

  // Revoked by another platform credential, it opens nothing more.
  auto revoked = send("DELETE", "/api/v1/platform/tokens/" + id, {admin()});
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  // The answer is 401 and not 403: a revoked token no longer identifies anyone, so the question of
  // rights does not come up.
  EXPECT_EQ(get("/api/v1/platform/tenants", {platform}).status, 401);
  EXPECT_EQ(send("DELETE", "/api/v1/platform/tokens/" + Uuid::v7().to_string(), {admin()}).status,
            404);
  // A tenant's token is no platform token to revoke.
  Uuid tenant_token;
  // The last argument receives the new token's id. The delete then answers 404, the same as for an
  // id that does not exist.
  issue_token(member.tenant, admin_, std::nullopt, &tenant_token);
  EXPECT_EQ(
      send("DELETE", "/api/v1/platform/tokens/" + tenant_token.to_string(), {admin()}).status,
      404);
  EXPECT_EQ(audit_actions_of_platform().front(), "token.revoke");
}

TEST_F(PlatformRoutes, ListsPagesFiltersAndSearches) {
  // Created out of alphabetical order, so the sorted lists expected below cannot come from
  // insertion order.
  for (const char* slug : {"alpha", "beta", "gamma", "delta", "epsilon"}) make_tenant(slug);
  make_tenant("omega", "suspended");
  // These names put a literal % and _ into one tenant each, and neither slug contains them, so a
  // match has to come from the display name.
  sql("UPDATE tenant SET display_name = 'The 100% Tenant' WHERE slug = 'gamma'");
  sql("UPDATE tenant SET display_name = 'Fifty_Fifty' WHERE slug = 'epsilon'");

  // Turns a page into one short string: each slug with a space after it, then "+" if there is a
  // next cursor or "|" if not. A first page of two out of six reads "alpha beta +".
  auto slugs = [&](std::string_view query) {
    auto reply = get("/api/v1/platform/tenants" + std::string(query), {admin()});
    EXPECT_EQ(reply.status, 200) << query << reply.body;
    std::string out;
    auto v = json_of(reply);
    for (const auto& t : v.at("items").as_array())
      out += std::string(t.at("slug").as_string()) + " ";
    out += v.at("next_cursor").is_null() ? "|" : "+";
    return out;
  };
  struct Case {
    const char* query;
    const char* slugs;
  };
  // A limit of 0 is raised to 1. A limit of 6 fills the page exactly and still yields no cursor.
  // Search ignores case, so ETA finds beta. State names are trimmed and empty entries dropped, so
  // "," means no filter at all.
  const Case cases[] = {
      {"", "alpha beta delta epsilon gamma omega |"},
      {"?limit=2", "alpha beta +"},
      {"?limit=0", "alpha +"},
      {"?limit=6", "alpha beta delta epsilon gamma omega |"},
      {"?q=ETA", "beta |"},
      {"?q=100%25", "gamma |"},  // % is matched literally
      {"?q=_", "epsilon |"},     // so is _
      {"?q=", "alpha beta delta epsilon gamma omega |"},
      {"?state=suspended", "omega |"},
      {"?state=%20suspended%20,,active", "alpha beta delta epsilon gamma omega |"},
      {"?state=,", "alpha beta delta epsilon gamma omega |"},
      {"?sort=slug", "alpha beta delta epsilon gamma omega |"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugs(c.query), c.slugs) << c.query;

  // Following the cursor continues after the last slug, even once that
  // tenant is gone.
  auto first = json_of(get("/api/v1/platform/tenants?limit=2", {admin()}));
  const std::string cursor(first.at("next_cursor").as_string());
  // The counter row is found by looking up beta's id, so this has to run while the tenant row
  // still exists.
  sql("DELETE FROM tenant_counter WHERE tenant_id = (SELECT id FROM tenant WHERE slug = 'beta')");
  sql("DELETE FROM tenant WHERE slug = 'beta'");
  // The cursor was taken after beta. With beta deleted, the slugs behind that position are delta,
  // epsilon, gamma and omega, so a page of two holds the first two and reports more.
  EXPECT_EQ(slugs("?limit=2&cursor=" + cursor), "delta epsilon +");

  struct Bad {
    const char* query;
    const char* code;
  };
  // Unlike an empty state entry or a limit of 0, these are refused: a state in the wrong case, a
  // repeated parameter, a limit that is no number and a cursor that cannot be read.
  for (const Bad& b : {Bad{"?state=Active", "invalid_query"}, Bad{"?q=a&q=b", "invalid_query"},
                       Bad{"?limit=ten", "invalid_query"}, Bad{"?cursor=***", "invalid_cursor"}}) {
    auto reply = get("/api/v1/platform/tenants" + std::string(b.query), {admin()});
    EXPECT_EQ(reply.status, 400) << b.query;
    EXPECT_EQ(code_of(reply), b.code) << b.query;
  }
  EXPECT_EQ(detail_of(get("/api/v1/platform/tenants?state=Active", {admin()})),
            "unknown TenantState Active");
}

TEST_F(PlatformRoutes, ATenantShowsEffectiveLimitsUsageAndAStableTag) {
  config_.tenants.default_limits = boost::json::parse(R"({"agents":100,"chat_bytes":"1KiB"})");
  // The application is started again so that it runs with the limits just set; SetUp had started
  // it with none.
  start();
  const Uuid acme = make_tenant("acme");
  sql(R"(UPDATE tenant SET limits = '{"agents":null,"object_bytes":"10GiB","api_rate":1.5}' WHERE id = $1)",
      acme);

  auto reply = get("/api/v1/platform/tenants/" + acme.to_string(), {admin()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A null limit of the tenant falls back to the default, so agents is 100. Sizes come out in
  // bytes: 10GiB is 10 * 1024^3 = 10737418240 and 1KiB is 1024. The stored api_rate does not
  // appear in the answer.
  auto t = json_of(reply).as_object();
  EXPECT_EQ(boost::json::serialize(t.at("limits")),
            R"({"agents":100,"object_bytes":10737418240,"chat_bytes":1024})");
  EXPECT_EQ(boost::json::serialize(t.at("usage")),
            R"({"agents":0,"object_bytes":0,"chat_bytes":0})");
  // Compares the member names in order, so an added, dropped or moved member fails the test.
  std::vector<std::string> keys;
  for (const auto& kv : t) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "display_name", "state", "limits",
                                            "usage", "created_at"}));
  const std::string etag = reply.header("etag");
  // Two quotes around 24 characters; the precondition checks in the update test rely on the quotes
  // when they strip one character from each end.
  EXPECT_EQ(etag.size(), 26u);

  // Usage and defaults leave the tag alone; the display name does not.
  sql("INSERT INTO chat (id, tenant_id, owner_id, title, stored_bytes) VALUES ($1, $2, $3, 't', 9)",
      Uuid::v7(), acme, admin_);
  EXPECT_EQ(get("/api/v1/platform/tenants/" + acme.to_string(), {admin()}).header("etag"), etag);
  sql("UPDATE tenant SET display_name = 'Acme Inc' WHERE id = $1", acme);
  EXPECT_NE(get("/api/v1/platform/tenants/" + acme.to_string(), {admin()}).header("etag"), etag);

  // The id is well formed but unknown, which gives a JSON 404, unlike the plain-text 400 for a
  // malformed one.
  auto missing = get("/api/v1/platform/tenants/" + Uuid::v7().to_string(), {admin()});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "tenant not found");
}

// Uses one tenant token throughout, so the change from 200 to 403 and back can come only from the
// tenant's state, and it shows on the very next request.
TEST_F(PlatformRoutes, SuspendingAndResumingGateTheTenantsOwnRequests) {
  SeededCaller member = seed_tenant_caller("acme", "viewer");
  const Uuid acme = *member.tenant;
  EXPECT_EQ(get("/api/v1/tenant", {member.bearer()}).status, 200);

  auto suspended = patch(acme, R"({"state":"suspended"})");
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(json_of(suspended).at("state"), "suspended");
  auto refused = get("/api/v1/tenant", {member.bearer()});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code_of(refused), "tenant.suspended");

  // The same state again changes nothing and records nothing.
  EXPECT_EQ(patch(acme, R"({"state":"suspended"})").status, 200);
  // Two patches asked for suspension but only the first changed the state, so there is one event.
  EXPECT_EQ(audit_actions(acme), (std::vector<std::string>{"tenant.suspend"}));

  EXPECT_EQ(patch(acme, R"({"state":"active"})").status, 200);
  EXPECT_EQ(get("/api/v1/tenant", {member.bearer()}).status, 200);
  EXPECT_EQ(audit_actions(acme), (std::vector<std::string>{"tenant.resume", "tenant.suspend"}));
}

TEST_F(PlatformRoutes, UpdatesNamesAndLimitsAndRecordsWhatWasAsked) {
  const Uuid acme = make_tenant("acme");
  // Exists only so that a rename to its slug collides in the cases below.
  make_tenant("taken");

  // An empty body is accepted as a patch without changes, just like "{}": the tag stays the same
  // and nothing is audited.
  auto empty = patch(acme, "");
  ASSERT_EQ(empty.status, 200);
  const std::string before = empty.header("etag");
  EXPECT_EQ(patch(acme, "{}").header("etag"), before);
  EXPECT_TRUE(audit_actions(acme).empty());

  auto changed = patch(
      acme,
      R"({"display_name":"  Acme  ","slug":"acme-2","limits":{"agents":5,"object_bytes":"10GiB","chat_bytes":null}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The answer shows the stored form: the name trimmed and 10GiB as a number of bytes. chat_bytes
  // was sent as null and has no default, so it is missing from the limits.
  auto t = json_of(changed);
  EXPECT_EQ(t.at("display_name"), "Acme");
  EXPECT_EQ(t.at("slug"), "acme-2");
  EXPECT_EQ(boost::json::serialize(t.at("limits")), R"({"agents":5,"object_bytes":10737418240})");
  // The answer's tag is the one a read gives afterwards.
  EXPECT_EQ(changed.header("etag"),
            get("/api/v1/platform/tenants/" + acme.to_string(), {admin()}).header("etag"));

  // The event keeps the request's own values, with the name untrimmed and the size still "10GiB",
  // although the tenant now shows "Acme" and 10737418240. The slug comes first in the details even
  // though the request named display_name first.
  auto events = json_of(get("/api/v1/platform/audit/events?action=tenant.update", {admin()}));
  ASSERT_EQ(events.at("items").as_array().size(), 1u);
  const auto& e = events.at("items").at(0).as_object();
  // As the request gave them, listed as they were written.
  EXPECT_EQ(boost::json::serialize(e.at("details")),
            R"({"slug":"acme-2","display_name":"  Acme  ",)"
            R"("limits":{"agents":5,"object_bytes":"10GiB","chat_bytes":null}})");
  EXPECT_EQ(e.at("actor_kind"), "user");
  EXPECT_EQ(e.at("actor_id").as_string(), admin_.to_string());
  EXPECT_EQ(e.at("actor_name"), "root");
  EXPECT_EQ(e.at("object_kind"), "tenant");
  EXPECT_EQ(e.at("tenant_id").as_string(), acme.to_string());

  // Null removes a limit; a stored limit stays as written.
  auto removed = patch(acme, R"({"limits":{"agents":null}})");
  EXPECT_EQ(boost::json::serialize(json_of(removed).at("limits")),
            R"({"object_bytes":10737418240})");

  struct Case {
    const char* body;
    long status;
    const char* code;
    const char* detail;
  };
  // A body of the wrong shape, such as limits as a list or an unknown member, gives 400. A
  // well-formed body with an unacceptable value gives 422, and that includes an unknown limit
  // name. A slug in use gives 409. A null detail means the wording is not checked.
  const Case cases[] = {
      {R"({"slug":""})", 422, "tenant.invalid_slug", nullptr},
      {R"({"slug":"-acme"})", 422, "tenant.invalid_slug", nullptr},
      {R"({"slug":"Acme"})", 422, "tenant.invalid_slug", nullptr},
      {R"({"slug":"taken"})", 409, "tenant.exists", "tenant taken exists"},
      {R"({"display_name":"   "})", 422, "tenant.invalid_display_name",
       "display_name must not be empty"},
      {R"({"state":"deleting"})", 422, "tenant.invalid_state",
       "state is active or suspended; deletion is DELETE"},
      {R"({"state":"Active"})", 422, "tenant.invalid_state", nullptr},
      {R"({"limits":{"agents":-1}})", 422, "tenant.invalid_limits",
       "limit agents must be a non-negative integer"},
      {R"({"limits":{"agents":1.5}})", 422, "tenant.invalid_limits",
       "limit agents must be a non-negative integer"},
      {R"({"limits":{"agents":"abc"}})", 422, "tenant.invalid_limits",
       "limit agents must be a non-negative integer"},
      {R"({"limits":{"foo":1}})", 422, "tenant.invalid_limits", "unknown limit \"foo\""},
      {R"({"limits":[]})", 400, "invalid_body", nullptr},
      {R"({"shard":3})", 400, "invalid_body", nullptr},
      {"{", 400, "invalid_json", nullptr},
  };
  // Taken after the two successful updates, to be compared once the refused requests have run.
  const std::string tag =
      get("/api/v1/platform/tenants/" + acme.to_string(), {admin()}).header("etag");
  for (const auto& c : cases) {
    auto reply = patch(acme, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (c.detail) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // Nothing of the refused requests stuck.
  EXPECT_EQ(get("/api/v1/platform/tenants/" + acme.to_string(), {admin()}).header("etag"), tag);
  // One event each for the large update and the removed limit. The empty patches and the refused
  // ones added none.
  EXPECT_EQ(audit_actions(acme).size(), 2u);

  // Preconditions.
  const std::string bare = tag.substr(1, tag.size() - 2);
  struct Match {
    std::string value;
    long status;
  };
  // The weak form W/ is refused even though its text matches, as If-Match calls for a strong
  // comparison. The body is "{}", which leaves the tag unchanged, so the order of these cases does
  // not matter.
  for (const Match& m : {Match{tag, 200}, Match{bare, 200}, Match{"*", 200}, Match{"W/" + tag, 412},
                         Match{"\"0123\"", 412}}) {
    auto reply = patch(acme, "{}", {"If-Match: " + m.value});
    EXPECT_EQ(reply.status, m.status) << m.value;
  }
}

// Follows a deletion from the request through the queue to the end, playing the worker itself, and
// checks at each stage what the platform and the tenants can see.
TEST_F(PlatformRoutes, DeletionQueuesOneOperationAndHidesTheTenant) {
  SeededCaller member = seed_tenant_caller("acme", "admin");
  const Uuid acme = *member.tenant;

  auto first = send("DELETE", "/api/v1/platform/tenants/" + acme.to_string(), {admin()});
  ASSERT_EQ(first.status, 202) << first.body;
  auto op = json_of(first).as_object();
  const std::string op_id(op.at("id").as_string());
  EXPECT_EQ(first.header("location"), "/api/v1/operations/" + op_id);
  EXPECT_EQ(op.at("kind"), "tenant.delete");
  EXPECT_EQ(op.at("object_id").as_string(), acme.to_string());
  EXPECT_EQ(op.at("state"), "queued");
  // Members that have no value yet are left out of the operation, not sent as null.
  EXPECT_FALSE(op.contains("progress") || op.contains("finished_at") || op.contains("error"));

  auto again = send("DELETE", "/api/v1/platform/tenants/" + acme.to_string(), {admin()});
  EXPECT_EQ(again.status, 202);
  // A repeated delete is answered with the operation already queued, and the single audit event
  // shows that it was not recorded twice.
  EXPECT_EQ(json_of(again).at("id").as_string(), op_id);
  EXPECT_EQ(audit_actions(acme), (std::vector<std::string>{"tenant.delete"}));

  // The tenant's own requests no longer find it; the platform still does,
  // but refuses to change it.
  auto gone = get("/api/v1/tenant", {member.bearer()});
  // A tenant being deleted answers 404 to its own members, whereas a suspended one answers 403
  // with tenant.suspended.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json_of(get("/api/v1/platform/tenants/" + acme.to_string(), {admin()})).at("state"),
            "deleting");
  auto refused = patch(acme, R"({"display_name":"x"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(code_of(refused), "tenant.deleting");
  // The refusal is one the operation lists.
  const auto platform = platform_routes(state_);
  const auto& routes = platform.routes();
  // Looks up the route's own description by its operation id, so that the 409 just received is
  // also among the responses it declares.
  const auto update = std::ranges::find_if(
      routes, [](const auto& r) { return r.operation.id == "updateTenant"; });
  // Must be fatal, because the next line dereferences the iterator.
  ASSERT_NE(update, routes.end());
  EXPECT_TRUE(update->operation.responses.contains("409"));
  // A tag that does not match gives 412 even while the tenant is being deleted, so the
  // precondition comes ahead of the 409.
  EXPECT_EQ(patch(acme, "{}", {"If-Match: \"nope\""}).status, 412);

  EXPECT_EQ(send("DELETE", "/api/v1/platform/tenants/" + Uuid::v7().to_string(), {admin()}).status,
            404);

  // Followed to its end as a worker runs it.
  auto poll = [&] {
    auto reply = get("/api/v1/operations/" + op_id, {admin()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply).as_object();
  };
  EXPECT_EQ(poll().at("state"), "queued");
  // Runs one step in a platform-scoped transaction of its own. ASSERT_TRUE needs a function
  // returning void, which this lambda is; on failure it leaves the lambda only, and the test goes
  // on.
  auto worker = [&](auto step) {
    auto r = store::transact(*pool_, store::TxScope::platform(), step);
    ASSERT_TRUE(r) << r.error().message;
  };
  // Claiming and starting share one transaction, so the operation moves from queued to running as
  // a single change.
  worker([&](store::Tx& tx) -> store::StoreResult<void> {
    auto claimed = store::claim_next_operation(tx);
    if (!claimed) return std::unexpected(claimed.error());
    EXPECT_TRUE(*claimed);
    return store::start_operation(tx, (*claimed)->id, "test-worker", 60);
  });
  EXPECT_EQ(poll().at("state"), "running");
  // A separate transaction from the start, which lets the poll in between see the running state.
  worker([&](store::Tx& tx) -> store::StoreResult<void> {
    auto done = store::finish_operation(tx, *Uuid::parse(op_id),
                                        store::OperationOutcome::success(boost::json::object()));
    if (!done) return std::unexpected(done.error());
    return {};
  });
  auto finished = poll();
  EXPECT_EQ(finished.at("state"), "succeeded");
  EXPECT_TRUE(finished.contains("finished_at"));
  // The platform's operation is not the tenant's to see.
  SeededCaller other = seed_tenant_caller("other", "admin");
  EXPECT_EQ(get("/api/v1/operations/" + op_id, {other.bearer()}).status, 404);
}

TEST_F(PlatformRoutes, AuditEventsPageNewestFirstAndFilter) {
  const Uuid a = make_tenant("a-tenant");
  const Uuid b = make_tenant("b-tenant");
  // Suspend and resume have to alternate, since repeating a state records nothing. Three rounds
  // give six events for the first tenant.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(patch(a, R"({"state":"suspended"})").status, 200);
    ASSERT_EQ(patch(a, R"({"state":"active"})").status, 200);
  }
  ASSERT_EQ(patch(b, R"({"display_name":"B"})").status, 200);
  // An event of the system, without a tenant.
  sql("INSERT INTO platform_audit_event (actor_kind, action, object_kind, object_id, hash) "
      "VALUES ('system', 'catalog.import', 'catalog', 'x', '\\x00')");

  // There are eight events: six for the first tenant, one for the second and one of the system.
  // Pages of four therefore split them evenly, and the second page is full yet has no next cursor.
  auto page = json_of(get("/api/v1/platform/audit/events?limit=4", {admin()}));
  auto items = page.at("items").as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("action"), "catalog.import");
  // An event without a user omits actor_name altogether, while its other empty members are present
  // as null.
  EXPECT_FALSE(items[0].as_object().contains("actor_name"));
  EXPECT_TRUE(items[0].at("actor_id").is_null());
  EXPECT_TRUE(items[0].at("tenant_id").is_null());
  EXPECT_TRUE(items[0].at("request_id").is_null());
  EXPECT_TRUE(items[0].at("source_ip").is_null());
  EXPECT_EQ(items[1].at("action"), "tenant.update");
  // Starts at 1 because each id is compared with the one before it; ids must fall strictly, so no
  // event appears twice.
  for (std::size_t i = 1; i < items.size(); ++i)
    EXPECT_LT(items[i].at("id").as_int64(), items[i - 1].at("id").as_int64());
  auto rest = json_of(get("/api/v1/platform/audit/events?limit=4&cursor=" +
                              std::string(page.at("next_cursor").as_string()),
                          {admin()}));
  EXPECT_EQ(rest.at("items").as_array().size(), 4u);
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  struct Case {
    std::string query;
    std::size_t count;
  };
  // Actions match whole and with case, hence the two zeros. The last case shows that the filter
  // comes before the limit: the newest six events contain only two resumes, yet three are
  // returned, and with no cursor.
  for (const Case& c :
       {Case{"?tenant_id=" + a.to_string(), 6}, Case{"?tenant_id=" + b.to_string(), 1},
        Case{"?action=tenant.suspend", 3}, Case{"?action=Tenant.Suspend", 0},
        Case{"?action=tenant.suspended", 0}, Case{"?limit=6&action=tenant.resume", 3}}) {
    auto reply = json_of(get("/api/v1/platform/audit/events" + c.query, {admin()}));
    EXPECT_EQ(reply.at("items").as_array().size(), c.count) << c.query;
    EXPECT_TRUE(reply.at("next_cursor").is_null()) << c.query;
  }
  // Each of these must be refused with 400, not answered with an empty page, which is what a
  // well-formed filter without matches gets.
  for (const char* bad : {"?tenant_id=nope", "?action=a&action=b", "?cursor=bm9wZQ"}) {
    auto reply = get(std::string("/api/v1/platform/audit/events") + bad, {admin()});
    EXPECT_EQ(reply.status, 400) << bad;
  }
  EXPECT_EQ(code_of(get("/api/v1/platform/audit/events?cursor=bm9wZQ", {admin()})),
            "invalid_cursor");
}

}  // namespace
}  // namespace td::api::mgmt::platform
