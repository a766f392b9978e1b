#include "td-api/mgmt/system/routes.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::mgmt::system {

namespace {

http::Operation health_live_operation() {
  return {.id = "healthLive",
          .tags = {"system"},
          .responses = {{"200", openapi::Response{.description = "Process is alive."}}}};
}

http::Operation health_ready_operation() {
  return {.id = "healthReady",
          .tags = {"system"},
          .responses = {{"200", openapi::response_with("Ready to serve.", "application/json",
                                                       openapi::schema_ref("Readiness"))},
                        {"503", openapi::response_with(
                                    "Not ready (database, migrations, secret key).",
                                    "application/json", openapi::schema_ref("Readiness"))}}};
}

http::Operation get_version_operation() {
  return {.id = "getVersion",
          .tags = {"system"},
          .responses = {{"200", openapi::response_with("Version information.", "application/json",
                                                       openapi::schema_ref("VersionInfo"))}}};
}

}  // namespace

std::string write_version_info_json(const SystemInfo& info,
                                    const std::optional<std::string>& postgres) {
  boost::json::object o;
  o["version"] = info.version;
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
    c["detail"] = show_details && check.detail ? boost::json::value(*check.detail)
                                               : boost::json::value(nullptr);
    checks[name] = std::move(c);
  }
  o["checks"] = std::move(checks);
  return core::to_json_text(o);
}

http::Router system_routes(std::shared_ptr<const SystemInfo> info) {
  http::Router router;
  router.route(
      "GET", "/api/v1/health/live", health_live_operation(),
      [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; });
  router.route("GET", "/api/v1/health/ready", health_ready_operation(),
               [info](http::Request&) -> boost::asio::awaitable<http::Response> {
                 Readiness readiness;
                 if (info->startup_checks) readiness.checks = info->startup_checks();
                 if (info->database_check) {
                   auto failure = co_await info->database_check();
                   readiness.checks["database"] = {!failure.has_value(), std::move(failure)};
                 }
                 for (const auto& [name, check] : readiness.checks)
                   readiness.ready = readiness.ready && check.ok;
                 if (info->held_shards) readiness.shards = info->held_shards();
                 std::sort(readiness.shards.begin(), readiness.shards.end());
                 // Request authentication is not built yet, so no caller is
                 // known to be a platform administrator: details stay hidden.
                 const bool platform_admin = false;
                 co_return http::json_response(readiness.ready ? 200 : 503,
                                               write_readiness_json(readiness, platform_admin));
               });
  router.route("GET", "/api/v1/version", get_version_operation(),
               [info](http::Request&) -> boost::asio::awaitable<http::Response> {
                 std::optional<std::string> postgres;
                 if (info->database_version) postgres = co_await info->database_version();
                 co_return http::json_response(200, write_version_info_json(*info, postgres));
               });
  return router;
}

}  // namespace td::api::mgmt::system
