#pragma once
// Grafana connections: the alert and recording rule groups the spec implies
// kept in one folder of a Grafana instance through its Prometheus
// conversion API. A run owns exactly the folder's groups whose names begin
// with "taldrin:"; others are never touched.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "td-api/connections/driver.hpp"

namespace td::api::connections {

// Credential first, then the settings, then no other Grafana connection of
// the tenant on the same url and folder.
ApiResult<void> check_grafana_connection(store::Tx& tx, const core::Uuid& tenant_id,
                                         const ConnectionSave& save);

// The wait after a failed run: the interval's whole seconds (at least 60,
// 900 when it does not read) doubled once per failure in a row beyond the
// first, at most six times, never above 3600.
std::int64_t grafana_retry_delay_seconds(std::string_view interval, std::int64_t failures_before);

// Blocking; holds no transaction while Grafana is asked.
ApiResult<store::ConnectionRunRecord> run_grafana_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& actor);

const ConnectionDriver& grafana_connection_driver();

// The address of a request to Grafana: `base`, then `pieces` cut at "/"
// (empty, "." and ".." pieces skipped), then each of `whole_segments` as
// one segment of its own, whatever it holds: a folder titled "." or ".."
// or holding a "/" stays that folder and never names another path.
boost::urls::url grafana_request_url(const boost::urls::url_view& base,
                                     std::span<const std::string_view> pieces,
                                     std::span<const std::string_view> whole_segments);

}  // namespace td::api::connections
