#pragma once
// Root endpoints that need nothing but what the server knows of itself:
// liveness and version. Readiness, the metrics endpoints and MCP come with
// the parts they report on.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td-api/http/router.hpp"

namespace td::api::mgmt::system {

struct SystemInfo {
  std::string version;
  std::string commit;  // "unknown" when the build had none
  bool embedded_database = false;
  // The database's `SHOW server_version`; nothing when it does not answer
  // (or when no database is wired).
  std::function<boost::asio::awaitable<std::optional<std::string>>()> database_version;
};

// The VersionInfo record: version, commit, postgres, database_mode, modules.
std::string write_version_info_json(const SystemInfo& info, const std::optional<std::string>& postgres);

// GET /api/v1/health/live (healthLive) and GET /api/v1/version (getVersion).
http::Router system_routes(std::shared_ptr<const SystemInfo> info);

}  // namespace td::api::mgmt::system
