#include "td-api/connections/config.hpp"

#include <string>
#include <string_view>

#include "td-api/connections/git_config.hpp"
#include "td-api/connections/infoblox/config.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/record/core.hpp"

namespace td::api::connections {

td::Result<boost::json::value, ApiError> normalize_git_config(const SettingsInput& submitted) {
  auto config = read_git_config(submitted);
  if (!config)
    return std::unexpected(make_validation_error_with_detail("connection.config", config.error(), {}));
  return write_git_config(*config);
}

td::Result<boost::json::value, ApiError> normalize_grafana_config(
    const SettingsInput& submitted) {
  auto config = read_grafana_config(submitted);
  if (!config)
    return std::unexpected(make_validation_error_with_detail("connection.config", config.error(), {}));
  return write_grafana_config(*config);
}

td::Result<boost::json::value, ApiError> normalize_infoblox_config(
    const SettingsInput& submitted) {
  auto config = check_infoblox_config(submitted);
  if (!config)
    return std::unexpected(make_validation_error_with_detail("connection.config", config.error(), {}));
  return core::to_json_value(*config);
}

}  // namespace td::api::connections
