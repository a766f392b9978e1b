#pragma once
// The run of a Grafana Cloud connection: the writer Secrets the head spec
// sources from the connection are provisioned with its management
// credential, under the connection's busy lock and one Cloud operation
// permit. From the busy lock on, every failure is a stored "failed" run;
// only store failures around it and a missing connection are answered as
// errors.

#include <optional>
#include <string_view>

#include "td-api/connections/driver.hpp"
#include "td-store/connections.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

// Blocking.
ApiResult<store::ConnectionRunRecord> run_cloud_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& created_by);

}  // namespace td::api::connections
