/*
 * Checks submitted Infoblox settings and writes the checked record back as JSON, so field order
 * and explicit defaults come from the record, not from the input.
 */
#include "td-api/connections/config.hpp"

#include <string>
#include <string_view>

#include "td-api/connections/infoblox/config.hpp"
#include "td-core/record/core.hpp"

namespace td::api::connections {

td::Result<boost::json::value, ApiError> normalize_infoblox_config(
    const SettingsInput& submitted) {
  auto config = check_infoblox_config(submitted);
  if (!config)
    return std::unexpected(make_validation_error_with_detail("connection.config", config.error(), {}));
  return core::to_json_value(*config);
}

}  // namespace td::api::connections
