#include "td-api/mgmt/system/routes.hpp"

#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"

namespace td::api::mgmt::system {

namespace {

// AgentKind order.
constexpr const char* kModules[] = {"telegraf", "elastic-agent", "taldrin-agent", "vector", "logstash", "alloy"};

http::Operation health_live_operation() {
  return {"healthLive", "", {"system"}, {{"200", "Process is alive.", "", ""}}};
}

http::Operation get_version_operation() {
  return {"getVersion", "", {"system"}, {{"200", "Version information.", "application/json", "VersionInfo"}}};
}

}  // namespace

std::string write_version_info_json(const SystemInfo& info, const std::optional<std::string>& postgres) {
  boost::json::object o;
  o["version"] = info.version;
  o["commit"] = info.commit.empty() ? std::string("unknown") : info.commit;
  o["postgres"] = postgres ? boost::json::value(*postgres) : boost::json::value(nullptr);
  o["database_mode"] = info.embedded_database ? "embedded" : "external";
  boost::json::array modules;
  for (const char* m : kModules) modules.emplace_back(m);
  o["modules"] = std::move(modules);
  return core::to_json_text(o);
}

http::Router system_routes(std::shared_ptr<const SystemInfo> info) {
  http::Router router;
  router.route("GET", "/api/v1/health/live", health_live_operation(),
               [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; });
  router.route("GET", "/api/v1/version", get_version_operation(),
               [info](http::Request&) -> boost::asio::awaitable<http::Response> {
                 std::optional<std::string> postgres;
                 if (info->database_version) postgres = co_await info->database_version();
                 co_return http::json_response(200, write_version_info_json(*info, postgres));
               });
  return router;
}

}  // namespace td::api::mgmt::system
