#pragma once
// Root endpoints of the server itself: liveness, readiness and version.
// The metrics endpoints and MCP come with the parts they report on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::system {

struct SystemInfo {
  std::string version;
  std::string commit;  // "unknown" when the build had none
  bool embedded_database = false;
  // The database's `SHOW server_version`; nothing when it does not answer
  // (or when no database is wired).
  std::function<boost::asio::awaitable<std::optional<std::string>>()> database_version;

  // Readiness: the start-up checks (check name to ok and the reason when
  // not), the database check (nothing when it passes, else the failure's
  // text) and the controller shards this replica holds. Unset hooks add
  // no check (or no shard).
  struct Check {
    bool ok = false;
    std::optional<std::string> detail;
    friend bool operator==(const Check&, const Check&) = default;
  };
  std::function<std::map<std::string, Check>()> startup_checks;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> database_check;
  std::function<std::vector<std::int32_t>()> held_shards;
  // Whether the request's credentials resolve to a platform administrator;
  // asked only when some check fails. Unset: nobody sees details.
  std::function<boost::asio::awaitable<bool>(http::Request&)> caller_is_platform_admin;
};

// The VersionInfo record: version, commit, postgres, database_mode, modules.
std::string write_version_info_json(const SystemInfo& info,
                                    const std::optional<std::string>& postgres);

// The Readiness record: ready, shards, checks (by name; `detail` only for
// platform administrators unless it is public, null for everyone else).
struct Readiness {
  bool ready = true;
  std::vector<std::int32_t> shards;
  std::map<std::string, SystemInfo::Check> checks;
};
std::string write_readiness_json(const Readiness& readiness, bool show_details);

// The platform-administrator probe of the server: the caller resolved in a
// platform transaction of its own; any failure (no or bad credentials, a
// database error) is "no".
std::function<boost::asio::awaitable<bool>(http::Request&)> platform_admin_probe(
    std::shared_ptr<state::AppState> state);

// GET /api/v1/health/live (healthLive), GET /api/v1/health/ready
// (healthReady) and GET /api/v1/version (getVersion).
http::Router system_routes(std::shared_ptr<const SystemInfo> info);

}  // namespace td::api::mgmt::system
