#pragma once
// The Grafana Cloud kind of connection: its settings, the checks of a
// create or update (verified with Grafana Cloud before the request's
// transaction opens), its busy lock and delete guard, and the discovery of
// the stacks an access-policy token sees, which both the checks and the
// discovery route use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/connections/driver.hpp"
#include "td-api/permits.hpp"
#include "td-core/api/grafana_cloud.hpp"

namespace td::api::connections {

const ConnectionDriver& grafana_cloud_connection_driver();

inline constexpr std::string_view GRAFANA_CLOUD_LABEL_KEYS_REFUSAL =
    "Grafana Cloud uses reviewed writer Secrets and owns no label keys";

// The stacks of the organisation, each with its IAM check's problem; takes
// one Cloud operation permit for the whole work. Failures are plain texts
// (busy, "Invalid Cloud organization", egress, the Cloud's answers, "Cloud
// organization not found", list and metadata failures).
td::Result<std::vector<api::CloudDiscovery>> discover_cloud_stacks(state::AppState& state,
                                                                    const WorkFlow& flow,
                                                                    std::string_view org_id,
                                                                    std::string_view token);

// Verifies the settings with Grafana Cloud: ok without management and
// without a credential, else the 422 of the failing step.
ApiResult<void> verify_cloud_config(state::AppState& state, const WorkFlow& flow,
                                    const api::CloudConfig& config,
                                    std::optional<std::string_view> credential);

}  // namespace td::api::connections
