// Credentials through the real management application: GET /api/v1/me and
// a few test routes that take the tenant or platform context the way
// handlers do.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::me {
namespace {

namespace asio = boost::asio;
using state::AppState;
using testing::HttpReply;
using testing::SeededCaller;

// The test routes share this one operation description, so they differ from each other in method,
// path and Probe kind alone.
const http::Operation kTestOp{.id = "test", .tags = {"test"}};

// Chooses what probe puts into the request and which context it then asks for. tenant adds
// nothing, in_process adds an McpCall, gated adds a Gated for tenant_admin, and platform leaves
// the tenant path altogether.
enum class Probe { tenant, in_process, gated, platform };

// What a tenant handler does first (its context, then its transaction), or
// a platform handler (its context). `holder` holds the state once the
// application is built.
asio::awaitable<http::Response> probe(http::Request& request,
                                      std::shared_ptr<std::shared_ptr<AppState>> holder,
                                      Probe kind) {
  // The holder is read when a request runs, not when the route is registered, because at
  // registration the inner pointer is still null. The local copy keeps the state alive across the
  // suspensions below.
  std::shared_ptr<AppState> state = *holder;
  // The platform branch opens no transaction, so its 200 with an empty object says just that the
  // platform context was granted.
  if (kind == Probe::platform) {
    auto auth = co_await auth::extract_platform_context(state, request);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    co_return http::json_response(200, "{}");
  }
  // Both markers must be in the request before the tenant context is extracted, because that is
  // where the credential table expects their effect: an MCP token is accepted away from /mcp with
  // the first, and a viewer is refused for tenant.admin with the second.
  if (kind == Probe::in_process) request.extensions.insert(auth::McpCall{core::Uuid::v7()});
  if (kind == Probe::gated) request.extensions.insert(auth::Gated{auth::Action::tenant_admin});
  auto auth = co_await auth::extract_tenant_context_cached(request, state);
  if (!auth) co_return server::api_error_response(auth.error(), request);
  auto tx = co_await auth::begin_tenant_transaction(*auth);
  if (!tx) co_return server::api_error_response(tx.error(), request);
  // The query names no tenant, so the count is whatever the transaction lets it see;
  // TheHandlerTransactionSeesOnlyItsTenant depends on that. The lambda may capture by reference
  // because this coroutine stays suspended, with tx in its frame, until the blocking work is done.
  auto visible = co_await state::run_blocking(*state->blocking, [&] {
    return tx->query_value<std::int64_t>("SELECT count(*) FROM tenant_member");
  });
  // The commit is tried even when the count failed, and the two results are judged together
  // afterwards. Either failure gives a plain-text 500, which problem_of turns into an empty code
  // and detail.
  auto done = co_await state::run_blocking(*state->blocking, [&] { return tx->commit(); });
  if (!done || !visible) co_return http::text_response(500, "commit");
  boost::json::object o;
  o["tenant"] = auth->tenant.slug;
  o["user"] = auth->principal.id().to_string();
  o["members_visible"] = *visible;
  o["mcp"] = auth->mcp_call.has_value();
  co_return http::json_response(200, core::to_json_text(o));
}

// The parts of an error reply that the tests compare. code and detail stay empty when the body is
// not a JSON object or lacks the member, so a comparison with an expected code fails with a
// readable message instead of an exception.
struct Problem {
  long status;
  std::string code;
  std::string detail;
};

Problem problem_of(const HttpReply& reply) {
  Problem p{reply.status, "", ""};
  // Passing an error code keeps parse from throwing on a body that is not JSON; the status is
  // already stored in p, so it is still returned.
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_object()) return p;
  if (auto* c = v.as_object().if_contains("code")) p.code = c->as_string().c_str();
  if (auto* d = v.as_object().if_contains("detail")) p.detail = d->as_string().c_str();
  return p;
}

// Starts the application with the probe routes added before the test body runs. A test therefore
// seeds its rows while the application is already up, and what it changes in the database between
// two requests must show in the second answer.
class MeRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start_with_test_routes();
  }
  void start_with_test_routes() {
    // The routes reach the state start() builds through a holder filled
    // afterwards.
    auto holder = std::make_shared<std::shared_ptr<AppState>>();
    // Takes the probe routes alone; the tests reach /api/v1/me although it is not registered here,
    // so that route comes from the application itself.
    http::Router r;
    struct Route {
      const char* method;
      const char* path;
      Probe kind;
    };
    // GET and POST of /test/tenant run the same probe, so the CSRF rows differ by method and
    // header and by nothing in the handler. /mcp is also a plain tenant probe with no McpCall
    // added, so an MCP token accepted there is accepted because of the path.
    for (const Route& route :
         {Route{"POST", "/test/tenant", Probe::tenant}, Route{"GET", "/test/tenant", Probe::tenant},
          Route{"GET", "/mcp", Probe::tenant}, Route{"GET", "/test/in-process", Probe::in_process},
          Route{"GET", "/test/gated/tenant-admin", Probe::gated},
          Route{"GET", "/test/platform", Probe::platform}}) {
      // The captures live in the closure, not in the coroutine's frame, so the handler passes the
      // holder on by value and probe owns a reference of its own. kind is copied out because the
      // route list is gone once the loop ends.
      r.route(route.method, route.path, kTestOp,
              [holder, kind = route.kind](http::Request& q) -> asio::awaitable<http::Response> {
                co_return co_await probe(q, holder, kind);
              });
    }
    // The router has to be handed over before there is a state to share, so the holder is filled
    // right after this call. A request sent between the two steps would make probe work with a
    // null state.
    start(std::move(r));
    *holder = state_;
  }

  // Builds the stored session document by joining text. tenant and platform together give the
  // three bindings used here: a tenant, the platform (null and true), or nothing chosen yet (null
  // and false). The CSRF value goes in unescaped, so it must hold no quote or backslash. For no
  // tenant, platform true and "k" the middle reads "tenant":null,"platform":true,"csrf":"k".
  std::string session_doc(const Uuid& user, std::optional<Uuid> tenant, bool platform,
                          std::string_view csrf) {
    return R"({"user":")" + user.to_string() + R"(","tenant":)" +
           (tenant ? "\"" + tenant->to_string() + "\"" : std::string("null")) + R"(,"platform":)" +
           (platform ? "true" : "false") + R"(,"csrf":")" + std::string(csrf) +
           R"(","created":"2026-01-01T00:00:00Z"})";
  }

  // An MCP access token of a grant for the user in the tenant.
  std::string issue_mcp_token(const Uuid& tenant, const Uuid& user, std::string_view expires_in) {
    // A fresh client for each call also makes the access and refresh texts unique, since both are
    // built from its id.
    const Uuid client = Uuid::v7();
    sql("INSERT INTO oauth_client (id, name, redirect_uris) VALUES ($1, 'c', ARRAY['http://x'])",
        client);
    const std::string text = "tdo_" + client.to_string();
    // The row gets the digest, while the caller gets the text it has to send as the bearer.
    const auto digest = core::sha256(text);
    const auto refresh = core::sha256("tdr_" + client.to_string());
    // expires_in is added to now() as a PostgreSQL interval, so "-1 second" stores a grant whose
    // access token has already run out while its refresh token is good for another day.
    sql("INSERT INTO oauth_grant (id, tenant_id, client_id, user_id, access_hash, "
        "access_expires_at, refresh_hash, refresh_expires_at) VALUES ($1, $2, $3, $4, $5, "
        "now() + $6::interval, $7, now() + interval '1 day')",
        Uuid::v7(), tenant, client, user, store::Bytes(digest.begin(), digest.end()),
        std::string(expires_in), store::Bytes(refresh.begin(), refresh.end()));
    return text;
  }
};

// Prepares credentials in many states first and then sends one request for each row of the table.
// Failures of the credential itself share one code and text; a tenant's state, a missing role and
// a CSRF failure each have an answer of their own.
TEST_F(MeRoutes, CredentialTableGivesTheExactAnswers) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  const Uuid acme = *alice.tenant;
  const Uuid other = make_tenant("other");
  const Uuid suspended = make_tenant("sleepy", "suspended");
  const Uuid deleting = make_tenant("gone", "deleting");
  add_member(suspended, alice.user);
  add_member(deleting, alice.user);
  // Alice has a role in the suspended tenant but none in the deleting one. The answers expected
  // for them, tenant.suspended and not_found, tell of the tenant's state, and neither is
  // authz.denied.
  bind_role(suspended, alice.user, "viewer");

  const Uuid bob = make_user("bob");  // a member with no binding
  add_member(acme, bob);

  // issue_token writes the new row's id through its last argument, which lets the updates below
  // change exactly that token.
  Uuid expired_id, revoked_id;
  const std::string expired = issue_token(acme, alice.user, {}, &expired_id);
  // Expired, it is refused as any other credential: the answer does not
  // say which check failed.
  sql("UPDATE api_token SET expires_at = '2026-01-02T03:04:05Z' WHERE id = $1", expired_id);
  const std::string revoked = issue_token(acme, alice.user, {}, &revoked_id);
  sql("UPDATE api_token SET revoked_at = now() WHERE id = $1", revoked_id);
  // expired_id is used again for a third token. That works because the update that expired the
  // first one has already run.
  const std::string future = issue_token(acme, alice.user, {}, &expired_id);
  sql("UPDATE api_token SET expires_at = now() + interval '1 hour' WHERE id = $1", expired_id);

  // A token whose membership was disabled, a disabled user's token, and a
  // session bound to a tenant the user is no member of.
  const Uuid carol = make_user("carol");
  add_member(other, carol);
  // The token is issued while the membership is live and the membership is disabled afterwards.
  // The token row itself stays untouched, so the refusal has to come from the membership.
  const std::string carol_token = issue_token(other, carol);
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", carol);
  const Uuid dave = make_user("dave");
  add_member(other, dave);
  // Dave keeps a live membership and an admin role, so the disabled flag on the user is the one
  // thing that can refuse his token.
  bind_role(other, dave, "admin");
  const std::string dave_token = issue_token(other, dave);
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", dave);
  // Alice was never added to this tenant. The session document is well formed and names a real
  // user and a real tenant, so it is the missing membership that makes it invalid.
  const std::string wrong_tenant = open_session(session_doc(alice.user, other, false, "w"));

  const std::string session = open_session(session_doc(alice.user, acme, false, "csrf-1"));
  const std::string mcp = issue_mcp_token(acme, alice.user, "1 hour");
  // Same user, tenant and route as the valid MCP token; the two rows on /mcp differ by the access
  // expiry alone.
  const std::string mcp_expired = issue_mcp_token(acme, alice.user, "-1 second");

  const std::string cookie = "Cookie: td_session=" + session;
  // code and detail are compared just for refusals, which is why the rows that expect 200 leave
  // them empty.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::string detail;
  };
  const std::string unauth = "missing or invalid credentials";
  // A bearer token that is present decides alone: a wrong one gives 401 even beside a valid
  // session, while a Basic header is passed over and the cookie counts. A session needs the CSRF
  // header for POST but not for GET, and the value is compared with case, so CSRF-1 does not match
  // csrf-1. Tokens issued inside the table are created while the vector is built, before the first
  // request is sent.
  const std::vector<Case> cases = {
      {"token", "GET", "/api/v1/me", {alice.bearer()}, 200, "", ""},
      {"token before a future expiry",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + future},
       200,
       "",
       ""},
      {"no credential", "GET", "/api/v1/me", {}, 401, "auth.unauthenticated", unauth},
      {"unknown token",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer tdk_nope"},
       401,
       "auth.unauthenticated",
       unauth},
      {"empty token",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer "},
       401,
       "auth.unauthenticated",
       unauth},
      {"expired token",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + expired},
       401,
       "auth.unauthenticated",
       unauth},
      {"revoked token",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + revoked},
       401,
       "auth.unauthenticated",
       unauth},
      {"token of a disabled membership",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + carol_token},
       401,
       "auth.unauthenticated",
       unauth},
      {"token of a disabled user",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + dave_token},
       401,
       "auth.unauthenticated",
       unauth},
      {"session of a tenant without membership",
       "GET",
       "/api/v1/me",
       {"Cookie: td_session=" + wrong_tenant},
       401,
       "auth.unauthenticated",
       unauth},
      {"invalid bearer beside a valid session",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer tdk_nope", cookie},
       401,
       "auth.unauthenticated",
       unauth},
      {"basic scheme beside a valid session",
       "GET",
       "/api/v1/me",
       {"Authorization: Basic eDp5", cookie},
       200,
       "",
       ""},
      {"session GET without CSRF", "GET", "/test/tenant", {cookie}, 200, "", ""},
      {"session POST without CSRF",
       "POST",
       "/test/tenant",
       {cookie},
       403,
       "auth.csrf",
       "missing or wrong X-CSRF-Token"},
      {"session POST with CSRF of another case",
       "POST",
       "/test/tenant",
       {cookie, "X-CSRF-Token: CSRF-1"},
       403,
       "auth.csrf",
       "missing or wrong X-CSRF-Token"},
      {"session POST with CSRF",
       "POST",
       "/test/tenant",
       {cookie, "X-CSRF-Token: csrf-1"},
       200,
       "",
       ""},
      {"unknown session",
       "GET",
       "/api/v1/me",
       {"Cookie: td_session=nope"},
       401,
       "auth.unauthenticated",
       unauth},
      {"MCP token off /mcp",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + mcp},
       401,
       "auth.unauthenticated",
       unauth},
      {"MCP token on /mcp", "GET", "/mcp", {"Authorization: Bearer " + mcp}, 200, "", ""},
      {"MCP token in an in-process call",
       "GET",
       "/test/in-process",
       {"Authorization: Bearer " + mcp},
       200,
       "",
       ""},
      {"expired MCP token on /mcp",
       "GET",
       "/mcp",
       {"Authorization: Bearer " + mcp_expired},
       401,
       "auth.unauthenticated",
       unauth},
      {"API token on /mcp", "GET", "/mcp", {alice.bearer()}, 200, "", ""},
      {"missing binding on a gated route",
       "GET",
       "/test/gated/tenant-admin",
       {"Authorization: Bearer " + issue_token(acme, bob)},
       403,
       "authz.denied",
       "no role grants tenant.admin"},
      {"viewer on a gated route",
       "GET",
       "/test/gated/tenant-admin",
       {alice.bearer()},
       403,
       "authz.denied",
       "no role grants tenant.admin"},
      {"suspended tenant",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + issue_token(suspended, alice.user)},
       403,
       "tenant.suspended",
       "the tenant is suspended"},
      {"deleting tenant",
       "GET",
       "/api/v1/me",
       {"Authorization: Bearer " + issue_token(deleting, alice.user)},
       404,
       "not_found",
       "tenant not found"},
  };
  // EXPECT is used throughout the loop so that one wrong row does not hide the rows after it; the
  // trace puts the row's name into each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = send(c.method, c.target, c.headers);
    const Problem p = problem_of(reply);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(p.code, c.code);
      EXPECT_EQ(p.detail, c.detail);
      // Refusals must carry the problem media type too, whichever check made them.
      EXPECT_EQ(reply.header("content-type"), "application/problem+json");
    }
  }
}

// Alice starts with a seeded viewer role. Three bindings are added: one through a team she is in,
// one of her own that has expired, and one of a team she is not in. The first alone may join the
// viewer role in the answer, which leaves two bindings and the roles viewer and operator.
TEST_F(MeRoutes, TenantCallerSeesItsTenantTeamsBindingsAndRoles) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  const Uuid acme = *alice.tenant;
  const Uuid ops = Uuid::v7(), web = Uuid::v7(), other_team = Uuid::v7();
  sql("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES "
      "($1, $4, 'ops', 'Ops', 'local'), ($2, $4, 'web', 'Web', 'local'), "
      "($3, $4, 'zzz', 'Z', 'local')",
      ops, web, other_team, acme);
  // The memberships go in as web and then ops, while the answer is expected as ops and then web,
  // so the list does not follow the order of insertion.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $4), ($1, $3, $4)",
      acme, web, ops, alice.user);
  const Uuid team_binding = Uuid::v7();
  // The team that holds the binding (ops) and the team that limits its scope (web) differ, so an
  // answer that mixed the two up would fail on {"owner":"web"}.
  sql("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'operator', 'owner', $4)",
      team_binding, acme, ops, web);
  // Expired by one second, this binding must be missing from both lists: neither the author role
  // nor a third binding marked as expired may appear.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, expires_at) "
      "VALUES ($1, $2, $3, 'author', 'tenant', now() - interval '1 second')",
      Uuid::v7(), acme, alice.user);
  // Alice is in ops and web but not in zzz, so its admin role must not reach her.
  sql("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind) "
      "VALUES ($1, $2, $3, 'admin', 'tenant')",
      Uuid::v7(), acme, other_team);

  const HttpReply reply = get("/api/v1/me", {alice.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto me = boost::json::parse(reply.body).as_object();
  // A Boost.JSON object keeps its members in the order they were parsed, so this compares the
  // order of the fields as well as their names. Moving a field in the answer breaks the test.
  std::vector<std::string> keys;
  for (const auto& kv : me) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "issuer", "subject", "email",
                                            "display_name", "teams", "disabled", "last_login_at",
                                            "tenant", "platform_admin", "bindings", "roles"}));
  EXPECT_EQ(me["id"], boost::json::value(alice.user.to_string()));
  // A user without an email gets a null member; the key is still there, as the list of keys above
  // requires.
  EXPECT_EQ(me["email"], nullptr);
  EXPECT_EQ(me["teams"], boost::json::parse(R"(["ops","web"])"));
  EXPECT_EQ(me["tenant"], boost::json::parse(R"({"id":")" + acme.to_string() +
                                             R"(","slug":"acme","display_name":"acme"})"));
  EXPECT_EQ(me["roles"], boost::json::parse(R"(["viewer","operator"])"));
  const auto& bindings = me["bindings"].as_array();
  ASSERT_EQ(bindings.size(), 2u);
  // The order of the bindings is left open. The team's one is found by its id, and what remains
  // must be the tenant-wide viewer role.
  for (const auto& b : bindings) {
    if (b.at("id") == boost::json::value(team_binding.to_string())) {
      EXPECT_EQ(b.at("subject_kind"), "team");
      EXPECT_EQ(b.at("scope"), boost::json::parse(R"({"owner":"web"})"));
      EXPECT_EQ(b.at("expired"), false);
    } else {
      EXPECT_EQ(b.at("scope"), boost::json::parse(R"({"tenant":true})"));
      EXPECT_EQ(b.at("role"), "viewer");
    }
  }

  // The tenant's new name shows at once.
  sql("UPDATE tenant SET display_name = 'Acme Inc' WHERE id = $1", acme);
  auto again = boost::json::parse(get("/api/v1/me", {alice.bearer()}).body).as_object();
  EXPECT_EQ(again["tenant"].at("display_name"), "Acme Inc");
}

// None of these sessions has a tenant. The platform flag and the user's admin flag decide between
// a platform answer, a refusal, and an answer that asks the user to choose.
TEST_F(MeRoutes, SessionsBoundToThePlatformOrToNothing) {
  const Uuid admin = make_user("root", true);
  const Uuid plain = make_user("plain");
  struct Case {
    const char* name;
    Uuid user;
    bool platform;
    long status;
    std::string expected;  // the answer after the user fields, or the problem code
  };
  const Case cases[] = {
      {"platform admin", admin, true, 200,
       R"("platform":true,"platform_admin":true,"csrf_token":"k")"},
      {"platform session of a non-admin", plain, true, 403, "authz.denied"},
      {"nothing chosen", plain, false, 200,
       R"("choose":true,"platform_admin":false,"csrf_token":"k")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tenant is null in each row, so the rows vary just in the user and the platform flag.
    const std::string session = open_session(session_doc(c.user, std::nullopt, c.platform, "k"));
    const HttpReply reply = get("/api/v1/me", {"Cookie: td_session=" + session});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_NE(reply.body.find(R"("teams":[])"), std::string::npos) << reply.body;
      // The tail is compared as text, with the closing brace added, which fixes the order of the
      // last fields and lets nothing follow csrf_token. The user fields before it vary with the id
      // and are not compared.
      EXPECT_TRUE(reply.body.ends_with(c.expected + "}")) << reply.body;
    } else {
      EXPECT_EQ(problem_of(reply).code, c.expected);
      EXPECT_EQ(problem_of(reply).detail, "platform admins only");
    }
    // A tenant route refuses both.
    const HttpReply tenant = get("/test/tenant", {"Cookie: td_session=" + session});
    // The platform admin is refused here as well: the answer is about what the session is bound
    // to, not about what the user may do.
    EXPECT_EQ(tenant.status, 403);
    EXPECT_EQ(problem_of(tenant).code, "auth.no_tenant");
    EXPECT_EQ(problem_of(tenant).detail, "the session is not bound to a tenant; choose one");
  }
}

// Root is a platform admin and also a member with the admin role in acme, so a refusal of one of
// root's credentials comes from the credential and not from missing rights.
TEST_F(MeRoutes, PlatformRoutesRefuseTenantScopedCredentials) {
  const Uuid root = make_user("root", true);
  const Uuid acme = make_tenant("acme");
  add_member(acme, root);
  bind_role(acme, root, "admin");
  const Uuid plain = make_user("plain");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string code;
  };
  // Tokens are held to their own scope: an admin's token passes if it has no tenant and no role
  // limit, and gets 403 with either. Sessions are treated differently: the admin's session bound
  // to a tenant passes, while one bound to nothing is asked for a platform session.
  const std::vector<Case> cases = {
      {"platform token of an admin",
       {"Authorization: Bearer " + issue_token(std::nullopt, root)},
       200,
       ""},
      {"tenant token of an admin",
       {"Authorization: Bearer " + issue_token(acme, root)},
       403,
       "authz.denied"},
      {"platform token limited to roles",
       {"Authorization: Bearer " +
        issue_token(std::nullopt, root, std::vector<std::string>{"admin"})},
       403,
       "authz.denied"},
      {"MCP token of an admin",
       {"Authorization: Bearer " + issue_mcp_token(acme, root, "1 hour")},
       401,
       "auth.unauthenticated"},  // not on /mcp: never resolved
      {"platform token of a non-admin",
       {"Authorization: Bearer " + issue_token(std::nullopt, plain)},
       403,
       "authz.denied"},
      {"platform session of an admin",
       {"Cookie: td_session=" + open_session(session_doc(root, std::nullopt, true, "k"))},
       200,
       ""},
      {"tenant session of an admin",
       {"Cookie: td_session=" + open_session(session_doc(root, acme, false, "k"))},
       200,
       ""},
      {"session bound to nothing",
       {"Cookie: td_session=" + open_session(session_doc(root, std::nullopt, false, "k"))},
       403,
       "auth.platform_session_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = get("/test/platform", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(problem_of(reply).code, c.code);
    }
  }
  // A disabled administrator with a platform session.
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", root);
  // The session is opened after the user was disabled, and the answer is 401 rather than 403: a
  // disabled user fails as a credential before any question of admin rights.
  const HttpReply disabled =
      get("/test/platform",
          {"Cookie: td_session=" + open_session(session_doc(root, std::nullopt, true, "k"))});
  EXPECT_EQ(disabled.status, 401);
}

TEST_F(MeRoutes, MeIsNeverChargedToTheTenantRateWhileTenantRoutesAre) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  // A rate of 1 makes a second charged request in the same second go over, so two quick calls are
  // enough to see the limit.
  sql("UPDATE tenant SET limits = '{\"api_rate\": 1}' WHERE id = $1", *alice.tenant);
  // Five calls in a row would pass a limit of one if they were charged. They run before the tenant
  // route is tried, so a 429 here could come from nothing else.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/v1/me", {alice.bearer()}).status, 200);
  // Two requests within one second: the second is over the quota, unless
  // the second boundary fell between them; a third try then settles it.
  int refused = 0;
  // Sends up to three pairs and stops at the first refusal. The first reply of a pair is not
  // looked at, since it is sent just to use up the quota for the second.
  for (int i = 0; i < 3 && refused == 0; ++i) {
    get("/test/tenant", {alice.bearer()});
    const HttpReply second = get("/test/tenant", {alice.bearer()});
    if (second.status == 429) {
      ++refused;
      EXPECT_EQ(problem_of(second).code, "tenant.limit_exceeded");
    }
  }
  // The loop ends with the first 429, so refused is 0 or 1, and 1 means that some pair did reach
  // the limit.
  EXPECT_EQ(refused, 1);
}

TEST_F(MeRoutes, TokenUseIsStampedOnlyWhenTheContextIsBuilt) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  // Reads the stamp from the database, since no reply shows it. The result has two layers: the
  // outer one is the success of the query, which callers unwrap with *, and the inner optional is
  // empty while the column is NULL. Alice has a single token here, so her user id picks one row.
  auto last_used = [&] {
    auto tx = store::begin_platform_tx(*pool_);
    return tx->query_value<std::optional<core::Timestamp>>(
        "SELECT last_used_at FROM api_token WHERE user_id = $1", alice.user);
  };
  sql("UPDATE tenant SET state = 'suspended' WHERE id = $1", *alice.tenant);
  // The token is valid but the tenant is suspended, so the context is refused and the column must
  // still be NULL afterwards.
  EXPECT_EQ(get("/test/tenant", {alice.bearer()}).status, 403);
  EXPECT_EQ(*last_used(), std::nullopt);

  sql("UPDATE tenant SET state = 'active' WHERE id = $1", *alice.tenant);
  EXPECT_EQ(get("/test/tenant", {alice.bearer()}).status, 200);
  // The stamp of the first accepted request is kept, so that the next request can be shown to
  // leave it exactly as it was.
  const auto first = *last_used();
  ASSERT_TRUE(first);
  EXPECT_EQ(get("/test/tenant", {alice.bearer()}).status, 200);
  EXPECT_EQ(*last_used(), first);  // within the minute: not written again
}

TEST_F(MeRoutes, TheHandlerTransactionSeesOnlyItsTenant) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  // A second tenant with a member of its own puts a row into tenant_member that the count must
  // leave out; without it, a count of 1 would prove nothing.
  seed_tenant_caller("other", "admin");
  const HttpReply reply = get("/test/tenant", {alice.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(boost::json::parse(reply.body).at("members_visible"), 1);
}

// The X-Assistant-Chat header has to name a chat that exists, belongs to the caller and is not
// deleted. Each failure gets the same 400, so the answer does not tell whether another user's chat
// exists.
TEST_F(MeRoutes, AssistantChatMustBeTheCallersLiveChat) {
  const SeededCaller alice = seed_tenant_caller("acme", "viewer");
  const Uuid acme = *alice.tenant;
  const Uuid bob = make_user("bob");
  add_member(acme, bob);
  const Uuid mine = Uuid::v7(), bobs = Uuid::v7(), deleted = Uuid::v7();
  sql("INSERT INTO chat (id, tenant_id, owner_id) VALUES ($1, $4, $5), ($2, $4, $6), ($3, $4, $5)",
      mine, bobs, deleted, acme, alice.user, bob);
  // This chat belongs to alice like the first one, so its deletion is all that sets them apart.
  sql("UPDATE chat SET deleted_at = now() WHERE id = $1", deleted);
  struct Case {
    std::string value;
    long status;
  };
  // Blanks around the id and braces about it are accepted. The four refusals are a colleague's
  // chat, a deleted one, an id that no row has, and text that is no id at all.
  const Case cases[] = {
      {mine.to_string(), 200},
      {"  " + mine.to_string() + "\t", 200},
      {"{" + mine.to_string() + "}", 200},
      {bobs.to_string(), 400},
      {deleted.to_string(), 400},
      {Uuid::v7().to_string(), 400},
      {"not-a-uuid", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const HttpReply reply = get("/api/v1/me", {alice.bearer(), "X-Assistant-Chat: " + c.value});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(problem_of(reply).code, "assistant.invalid_chat");
      EXPECT_EQ(problem_of(reply).detail, "X-Assistant-Chat names no chat of yours");
    }
  }
}

}  // namespace
}  // namespace td::api::mgmt::me
