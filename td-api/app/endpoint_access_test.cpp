// The access rules of the management routes: every served route has one,
// a router with an unruled route does not start, and the door marks and
// resolves only the guarded routes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/endpoint_access.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/api_app.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api {
namespace {

namespace asio = boost::asio;
using common::AccessClass;

// Tests on this fixture call `start()` before they read `state_` or seed callers. The
// `RouteAccess` tests build small routers by hand instead and start no application.
class ManagementAccess : public td::testing::ApiAppTest {};

// A path and method that two routers register stops the start, whatever
// the access rules say.
TEST(ManagementRoutes, ARouteRegisteredTwiceIsRefused) {
  const auto handler = [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response{};
  };
  http::Router first;
  // The two operations carry different ids, so the clash lies in the method and path alone.
  first.route("GET", "/api/v1/version", http::Operation{.id = "getVersion"}, handler);
  http::Router second;
  second.route("GET", "/api/v1/version", http::Operation{.id = "getVersionAgain"}, handler);
  // The merge itself lets the duplicate through. It is `check_routes` that finds it, so a router
  // put together by merging has to be checked afterwards.
  first.merge(std::move(second));
  auto checked = app::check_routes(first);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "route GET /api/v1/version is registered twice");
}

TEST_F(ManagementAccess, EveryServedOperationHasARule) {
  start();
  auto checked = app::check_management_routes(state_);
  EXPECT_TRUE(checked) << checked.error().message;
  const auto routes = app::management_routes(state_);
  const auto map = common::build_route_access_map(routes);
  std::size_t ruled = 0;
  for (const auto& route : routes.routes())
    if (map.find(route.method, route.path)) ++ruled;
  // Only the operations that authenticate themselves go without.
  for (const auto& route : routes.routes()) {
    if (!map.find(route.method, route.path)) {
      EXPECT_TRUE(common::authenticates_itself(route.operation.id.value_or(""))) << route.path;
    }
  }
  // Without this, an empty route list would pass: both loops would run zero times and nothing
  // would have been compared.
  EXPECT_GT(ruled, 0u);
}

// The lambda captures nothing, so its coroutine depends on no closure staying alive. The plain 200
// shows a test that the request got past the door to a handler.
http::Handler answer_ok() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, "ok");
  };
}

// Four routes cover the four outcomes: an id with a rule, an id without one, no id at all, and
// `mcpMessage`, which authenticates itself. The error names the second and third, in the order
// they were registered, and leaves out the last although it has no rule either.
TEST(RouteAccess, AnUnruledRouteStopsTheStart) {
  http::Router router;
  router.route("GET", "/api/v1/targets", http::Operation{.id = "listTargetSets"}, answer_ok());
  router.route("GET", "/api/v1/widgets", http::Operation{.id = "listWidgets"}, answer_ok());
  router.route("GET", "/api/v1/anonymous", http::Operation{}, answer_ok());
  router.route("POST", "/mcp", http::Operation{.id = "mcpMessage"}, answer_ok());
  auto checked = common::check_route_access(router);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "management routes without an access rule: GET /api/v1/widgets (listWidgets), "
            "GET /api/v1/anonymous (no operation id)");
  // The map can still be built from a router that fails the check. It holds just `listTargetSets`:
  // the two unruled routes and the self-authenticating one get no entry, hence a size of 1.
  const auto map = common::build_route_access_map(router);
  EXPECT_EQ(map.size(), 1u);
}

TEST(RouteAccess, TheTableGivesTheDoorsAction) {
  struct Case {
    std::string_view id;
    AccessClass access;
    // The action the door itself asks for. It is empty for the classes below that are neither
    // `action` nor `delegated`, where the rule names no action to check at the door.
    std::optional<auth::Action> door;
  };
  const Case cases[] = {
      {"listTargetSetRuns", AccessClass::action, auth::Action::connection_run},
      {"pushTargets", AccessClass::action, auth::Action::connection_run},
      {"getTargetSet", AccessClass::action, auth::Action::tenant_read},
      {"runMonitor", AccessClass::action, auth::Action::host_explore},
      {"createRollout", AccessClass::delegated, auth::Action::tenant_read},
      {"listSecretDeliveries", AccessClass::action, auth::Action::secret_deliveries},
      {"listUsers", AccessClass::action, auth::Action::tenant_admin},
      {"healthLive", AccessClass::public_, std::nullopt},
      {"getMe", AccessClass::personal, std::nullopt},
      {"listAgents", AccessClass::filtered, std::nullopt},
      {"listTenants", AccessClass::platform, std::nullopt},
      {"createToken", AccessClass::owner, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* rule = common::endpoint_access_table(c.id);
    // Stops here on a missing rule, since the next lines dereference the pointer.
    ASSERT_NE(rule, nullptr) << c.id;
    EXPECT_EQ(rule->access, c.access) << c.id;
    EXPECT_EQ(rule->required_action(), c.door) << c.id;
  }
  // An id that is not in the table gives null and no default rule.
  // `describe_management_frame_answers` depends on this, as it tests the pointer before it reads
  // the access class.
  EXPECT_EQ(common::endpoint_access_table("getInstallationMetrics"), nullptr);
  EXPECT_EQ(common::endpoint_access_table("listwidgets"), nullptr);
}

using Seen = std::vector<std::pair<std::string, std::optional<auth::Action>>>;

// Records what the door asks for, and finds no caller: the handler answers.
// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<auth::ContextResult> unresolved(Seen* seen, http::Request* request) {
  // The door leaves `Gated` on the request before it calls the resolver. A missing one is recorded
  // as an empty action, so the test can tell "asked for nothing" from "not called".
  const auto* gated = request->extensions.get<auth::Gated>();
  seen->emplace_back(request->route, gated ? std::optional(gated->action) : std::nullopt);
  // A failed resolution does not end the request at the door. The refusal is left to a handler
  // that asks for the context, and `answer_ok` does not ask, so the calls below still get 200.
  co_return std::unexpected(make_api_error(401, "auth.required", "no credentials"));
}
#pragma GCC diagnostic pop

TEST(RouteAccess, TheDoorResolvesOnlyGuardedRoutes) {
  http::Router router;
  // The rule is found by operation id, so `createRollout` can stand on a GET here. That lets the
  // same route be called with HEAD further down.
  router.route("GET", "/api/v1/rollouts", http::Operation{.id = "createRollout"}, answer_ok());
  router.route("GET", "/healthz", http::Operation{.id = "healthLive"}, answer_ok());
  router.route("GET", "/api/v1/unlisted", http::Operation{.id = "unlisted"}, answer_ok());
  auto map = std::make_shared<const common::RouteAccessMap>(common::build_route_access_map(router));
  Seen seen;
  router.layer(common::require_endpoint_access(
      map, [&](http::Request& request) { return unresolved(&seen, &request); }));
  asio::io_context io;
  auto call = [&](std::string path, std::string method = "GET") {
    http::Request request;
    request.method = std::move(method);
    request.path = path;
    request.target = path;
    // `handle` takes the request by reference and runs only once `io.run()` drives it. The local
    // request outlives that, because `get()` is called before the lambda returns.
    auto answer = asio::co_spawn(io, router.handle(request), asio::use_future);
    // A context that has run out of work stays stopped. Without the restart, the second call's
    // `run()` would return at once and `get()` would wait for ever.
    io.restart();
    io.run();
    return answer.get().status;
  };
  EXPECT_EQ(call("/api/v1/rollouts"), 200);
  EXPECT_EQ(call("/healthz"), 200);
  EXPECT_EQ(call("/api/v1/unlisted"), 200);
  // Three requests, one resolution: the public route and the route without a rule were answered
  // without the resolver being called.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "/api/v1/rollouts");
  EXPECT_EQ(seen[0].second, auth::Action::tenant_read);
  // HEAD, answered by the GET handler, meets the GET's rule.
  EXPECT_EQ(call("/api/v1/rollouts", "HEAD"), 200);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, auth::Action::tenant_read);
}

// A viewer's HEAD of a collection only administrators may list is refused
// as its GET is, before the handler runs.
TEST_F(ManagementAccess, HeadIsDecidedAsItsGet) {
  start();
  // The callers belong to different tenants, so the admin binding in one cannot lend the viewer in
  // the other any access.
  auto viewer = seed_tenant_caller("acme", "viewer");
  auto admin = seed_tenant_caller("beta", "admin");
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(method, "/api/v1/network-zones", {viewer.bearer()}).status, 403);
    EXPECT_EQ(send(method, "/api/v1/network-zones", {admin.bearer()}).status, 200);
  }
}

TEST(RouteAccess, AContextGatedAtTheDoorMeetsTheRoutesOwnAction) {
  asio::io_context io;
  const auto state = td::testing::unit_test_state();
  // Builds a request as the door leaves it: a stored context with the action already decided
  // (`door`), and a `Gated` mark with the action the route asks for (`own`). Extraction compares
  // the two and decides again when they differ, as with `tenant_read` against `tenant_admin`.
  auto take = [&](std::optional<auth::Action> door, auth::Action own) {
    http::Request r;
    auth::TenantAuth stored;
    stored.state = state;
    stored.action = door;
    r.extensions.insert(stored);
    r.extensions.insert(auth::Gated{own});
    auto got = asio::co_spawn(io, auth::extract_tenant_context_cached(r, state), asio::use_future);
    io.restart();
    io.run();
    return got.get();
  };
  // The caller holds no binding: a stronger action than the door's is refused.
  auto refused = take(auth::Action::tenant_read, auth::Action::tenant_admin);
  // Has to come before `error()`, which may not be read from a result that holds a value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "no role grants tenant.admin");
  // The door's own action is not asked again.
  auto same = take(auth::Action::tenant_read, auth::Action::tenant_read);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->action, auth::Action::tenant_read);
}

// A guarded route whose handler takes the door's context, lets `between`
// change the caller's rows, then opens its transaction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> open_after(http::Request& request,
                                           std::shared_ptr<std::shared_ptr<state::AppState>> holder,
                                           std::shared_ptr<std::function<void()>> between) {
  // Read when the request arrives, not when the route is registered, because the holder is filled
  // after `start()`. The local copy keeps the state alive across the awaits below.
  std::shared_ptr<state::AppState> state = *holder;
  auto auth = co_await auth::extract_tenant_context_cached(request, state);
  if (!auth) co_return server::api_error_response(auth.error(), request);
  // The change runs SQL, so it goes to the blocking threads. Awaiting it makes sure it is finished
  // before the transaction opens, which is the order the test is about.
  if (*between) co_await state::run_blocking(*state->blocking, [&] { (*between)(); });
  // Access is decided a second time here. A caller who passed the door can still get a 401 or 403
  // from this step.
  auto tx = co_await auth::begin_tenant_transaction(*auth);
  if (!tx) co_return server::api_error_response(tx.error(), request);
  auto done = co_await state::run_blocking(*state->blocking, [&] { return tx->commit(); });
  // A failed commit gets its own status, so it cannot be mistaken for an access refusal.
  if (!done) co_return http::text_response(500, "commit");
  co_return http::json_response(200, "{}");
}
#pragma GCC diagnostic pop

TEST_F(ManagementAccess, TheTransactionDecidesAgainWhenTheCallersAccessChangedAfterTheDoor) {
  // The route must be handed to `start()` before `state_` can be used, so the handler captures
  // shared holders whose contents are set later: the state once, the change anew for each case.
  auto holder = std::make_shared<std::shared_ptr<state::AppState>>();
  auto between = std::make_shared<std::function<void()>>();
  http::Router extra;
  // listUsers: the door requires tenant.admin.
  extra.route("GET", "/test/door/admin", http::Operation{.id = "listUsers"},
              [holder, between](http::Request& request) {
                // The holders are passed by value, so the coroutine owns its copies and does not
                // lean on the lambda's captures while suspended.
                return open_after(request, holder, between);
              });
  start(std::move(extra));
  *holder = state_;

  struct Case {
    const char* name;
    std::function<void(const Uuid& tenant, const Uuid& user, const Uuid& binding)> change;
    long status;
    // Empty means that the body is not checked, only the status.
    std::string detail;
  };
  const Case cases[] = {
      {"unchanged", nullptr, 200, ""},
      {"binding removed",
       [&](const Uuid&, const Uuid&, const Uuid& binding) {
         sql("DELETE FROM role_binding WHERE id = $1", binding);
       },
       403, "no role grants tenant.admin"},
      {"same binding, weaker role",
       [&](const Uuid&, const Uuid&, const Uuid& binding) {
         // The binding keeps its id and only its role changes, so comparing binding ids alone
         // would miss this case.
         sql("UPDATE role_binding SET role = 'viewer' WHERE id = $1", binding);
       },
       403, "no role grants tenant.admin"},
      {"binding replaced by an equal one",
       [&](const Uuid& tenant, const Uuid& user, const Uuid& binding) {
         sql("DELETE FROM role_binding WHERE id = $1", binding);
         // The new row has another id but grants the same role, and the expected 200 shows that
         // what counts is the access held now, not the row that gave it at the door.
         bind_role(tenant, user, "admin");
       },
       200, ""},
      {"membership disabled",
       [&](const Uuid& tenant, const Uuid& user, const Uuid&) {
         // The role binding stays in place, yet the answer is 401 and not 403: a disabled member
         // is no longer accepted as a caller, whatever roles remain.
         sql("UPDATE tenant_member SET disabled_at = now() WHERE tenant_id = $1 AND user_id = $2",
             tenant, user);
       },
       401, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Uuid tenant = make_tenant("door-" + std::to_string(n));
    // The increment sits on the second use, so both names share a number: the first case gets
    // `door-0` and `door-user-0`. Fresh rows for each case keep one case's change from affecting
    // the next.
    const Uuid user = make_user("door-user-" + std::to_string(n++));
    add_member(tenant, user);
    const Uuid binding = bind_role(tenant, user, "admin");
    // The token is issued while the access is intact, so the door lets each case through and the
    // change comes after it.
    const std::string token = issue_token(tenant, user);
    *between = c.change ? std::function<void()>([&] { c.change(tenant, user, binding); })
                        : std::function<void()>();
    // `get` returns with the reply, so the handler has run while the loop's locals, which
    // `between` captures by reference, still exist.
    const auto reply = get("/test/door/admin", {"Authorization: Bearer " + token});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.detail.empty()) {
      EXPECT_NE(reply.body.find(c.detail), std::string::npos) << c.name << ": " << reply.body;
    }
  }
}

}  // namespace
}  // namespace td::api
