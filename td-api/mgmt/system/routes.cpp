/*
 * Serves liveness, readiness and version, and describes each route for the OpenAPI document.
 * system_routes ties every handler to its operation and, where there is a JSON body, to the
 * function that registers its schemas. The handlers collect values through the optional hooks of
 * the shared SystemInfo and pass them to the two JSON writers. Schemas and writers are separate
 * code for the same records, so a changed member has to be changed in both.
 */
#include "td-api/mgmt/system/routes.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/json/value.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_write.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::mgmt::system {

namespace {

// One empty requirement: the route answers without credentials.
std::vector<openapi::SecurityRequirement> anyone() { return {openapi::SecurityRequirement{}}; }

http::Operation health_live_operation() {
  return {.id = "healthLive",
          .tags = {"system"},
          .responses = {{"200", openapi::Response{.description = "Process is alive."}}},
          .security = anyone()};
}

http::Operation health_ready_operation() {
  return {.id = "healthReady",
          .tags = {"system"},
          .responses = {{"200", openapi::response_with("Ready to serve.", "application/json",
                                                       openapi::schema_ref("Readiness"))},
                        {"503", openapi::response_with(
                                    "Not ready (database, migrations, secret key).",
                                    "application/json", openapi::schema_ref("Readiness"))}},
          .security = anyone()};
}

// Leaves `security` unset, whereas the two health operations state the empty requirement
// explicitly.
http::Operation get_version_operation() {
  return {.id = "getVersion",
          .tags = {"system"},
          .responses = {{"200", openapi::response_with("Version information.", "application/json",
                                                       openapi::schema_ref("VersionInfo"))}}};
}

// Takes the schema by value and hands it back, so a description can be added inside a larger
// expression.
openapi::ObjectSchema described(openapi::ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

// The names registered here must match the schema_ref texts in health_ready_operation and in
// `checks` below, or those references point at nothing.
void readiness_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema readiness;
  readiness.properties.set("ready", typed(Type::boolean));
  // A shard number is unsigned, over its type's whole range.
  ObjectSchema shard = integer_schema<std::uint32_t>();
  readiness.properties.set("shards",
                           ArraySchema{std::move(shard), "Controller shards this replica runs."});
  // Check names are not fixed in the schema: any key is allowed, and each value must be a `Check`.
  ObjectSchema checks;
  checks.additional_properties = schema_ref("Check");
  readiness.properties.set("checks", std::move(checks));
  readiness.required = {"ready", "shards", "checks"};
  out.emplace_back("Readiness", std::move(readiness));

  ObjectSchema check;
  check.properties.set("ok", typed(Type::boolean));
  ObjectSchema detail = typed(Type::string);
  // A second type next to string makes the member nullable, matching the null the writer puts
  // there when details are withheld.
  detail.types.push_back(Type::null);
  check.properties.set(
      "detail", described(std::move(detail),
                          "Why the check fails; only for platform admins."));
  check.required = {"ok"};
  out.emplace_back("Check", std::move(check));
}

void version_info_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema info;
  info.properties.set("version", typed(Type::string));
  info.properties.set(
      "commit", described(typed(Type::string),
                          "The git commit the server was built from; `unknown` when the build "
                          "had none."));
  ObjectSchema postgres = typed(Type::string);
  postgres.types.push_back(Type::null);
  info.properties.set("postgres",
                      described(std::move(postgres), "Null when the database does not answer."));
  info.properties.set("database_mode", schema_ref("DatabaseMode"));
  info.properties.set("modules", ArraySchema{schema_ref(core::enum_schema_name<core::AgentKind>()),
                                             "The agent kinds this server manages."});
  info.required = {"version", "commit", "database_mode", "modules"};
  out.emplace_back("VersionInfo", std::move(info));

  ObjectSchema mode = typed(Type::string);
  // These are the same two texts write_version_info_json chooses between; a new mode needs both
  // places.
  for (const char* text : {"embedded", "external"}) mode.enumeration.emplace_back(text);
  out.emplace_back("DatabaseMode", std::move(mode));
  // Registers the enum that `modules` refers to. Name and schema both derive from core::AgentKind,
  // so they stay in step.
  out.push_back(named_enum_schema<core::AgentKind>());
}

}  // namespace

std::string write_version_info_json(const SystemInfo& info,
                                    const std::optional<std::string>& postgres) {
  boost::json::object o;
  o["version"] = info.version;
  // An empty commit is replaced here, so callers may pass on whatever the build supplied.
  o["commit"] = info.commit.empty() ? std::string("unknown") : info.commit;
  o["postgres"] = postgres ? boost::json::value(*postgres) : boost::json::value(nullptr);
  o["database_mode"] = info.embedded_database ? "embedded" : "external";
  boost::json::array modules;
  // Every agent kind, in the kinds' own order.
  for (std::string_view m : core::EnumText<core::AgentKind>::texts) modules.emplace_back(m);
  o["modules"] = std::move(modules);
  return core::to_json_text(o);
}

std::string write_readiness_json(const Readiness& readiness, bool show_details) {
  boost::json::object o;
  o["ready"] = readiness.ready;
  boost::json::array shards;
  for (auto shard : readiness.shards) shards.emplace_back(shard);
  o["shards"] = std::move(shards);
  boost::json::object checks;
  for (const auto& [name, check] : readiness.checks) {
    boost::json::object c;
    c["ok"] = check.ok;
    // The key is written in every case. Null can mean that the check has no detail or that the
    // caller may not see it, and the answer does not tell which.
    c["detail"] = show_details && check.detail
                      ? boost::json::value(*check.detail)
                      : boost::json::value(nullptr);
    checks[name] = std::move(c);
  }
  o["checks"] = std::move(checks);
  return core::to_json_text(o);
}

std::function<boost::asio::awaitable<bool>(http::Request&)> platform_admin_probe(
    std::shared_ptr<state::AppState> state) {
  // The probe holds the state weakly, so storing it in something the state itself owns creates no
  // cycle. Once the state is gone the answer is no.
  std::weak_ptr<state::AppState> weak = state;
  return [weak](http::Request& request) -> boost::asio::awaitable<bool> {
    auto s = weak.lock();
    if (!s) co_return false;
    // Resolving the caller is blocking work, so it is moved off the coroutine's thread. The lambda
    // borrows `s` and `request`; `s` lives in the suspended coroutine and keeps the state alive
    // until the result is back, while the request must be kept alive by the caller.
    co_return co_await state::run_blocking(*s->blocking, [&] {
      auto principal = auth::resolve_platform_principal_now(*s, request);
      // A disabled account does not count, even if it still carries the administrator flag.
      return principal && principal->user.platform_admin && !principal->user.disabled_at;
    });
  };
}

// The handlers are coroutine lambdas, and their captured `info` lives in the lambda object, not in
// the coroutine. The stored handler must therefore outlive every request still running through it.
http::Router system_routes(std::shared_ptr<const SystemInfo> info) {
  http::Router router;
  // Liveness consults no hook, so a failing database changes readiness but not this answer.
  router.route(
      "GET", "/api/v1/health/live", health_live_operation(),
      [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; });
  router.route("GET", "/api/v1/health/ready", health_ready_operation(), {}, readiness_schemas,
               [info](http::Request& request) -> boost::asio::awaitable<http::Response> {
                 Readiness readiness;
                 if (info->startup_checks) readiness.checks = info->startup_checks();
                 if (info->database_check) {
                   auto failure = co_await info->database_check();
                   // The hook returns the failure's text, so an empty result means the check
                   // passed. Assigning by key replaces a start-up check that is also called
                   // `database`.
                   readiness.checks["database"] = {!failure.has_value(), std::move(failure)};
                 }
                 // `ready` starts as true and one failed check turns it false for good. With no
                 // hooks set there are no checks, and the answer is 200.
                 for (const auto& [name, check] : readiness.checks)
                   readiness.ready = readiness.ready && check.ok;
                 if (info->held_shards) readiness.shards = info->held_shards();
                 // Shards do not affect the verdict. Sorting makes the output independent of the
                 // order the hook returns: 3, 0, 2 is written as 0, 2, 3.
                 std::sort(readiness.shards.begin(), readiness.shards.end());
                 // Details only for a platform administrator, and only
                 // when there are any: a healthy server never looks at the
                 // caller.
                 bool platform_admin = false;
                 if (!readiness.ready && info->caller_is_platform_admin)
                   platform_admin = co_await info->caller_is_platform_admin(request);
                 // A probe that answers no only hides the details; the 503 and the names of the
                 // failed checks still go out.
                 co_return http::json_response(readiness.ready ? 200 : 503,
                                               write_readiness_json(readiness, platform_admin));
               });
  router.route("GET", "/api/v1/version", get_version_operation(), {}, version_info_schemas,
               [info](http::Request&) -> boost::asio::awaitable<http::Response> {
                 // Stays empty when the hook is unset or the database gives no answer. The route
                 // then still answers 200, with `postgres` as null.
                 std::optional<std::string> postgres;
                 if (info->database_version) postgres = co_await info->database_version();
                 co_return http::json_response(200, write_version_info_json(*info, postgres));
               });
  return router;
}

}  // namespace td::api::mgmt::system
