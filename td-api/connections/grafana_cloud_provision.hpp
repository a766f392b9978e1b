#pragma once
// The provisioning of a managed Grafana Cloud connection: the refresh of
// its management credential (replaced when seven days or less of it
// remain, the older generations retired), the writer credential of every
// Secret sourced from the connection (created, made ready and written into
// the Secret as a new version when the Secret does not hold it), and the
// retirement of writer generations that no Secret and no agent needs.
//
// Blocking; the caller serialises the work on one connection and bounds
// Cloud work (busy lock, permit). Each database step is a short
// transaction of its own and no Cloud call is made while one is open.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"
#include "td-store/grafana_cloud.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

// A credential is kept only while it expires later than this from now.
inline constexpr std::chrono::seconds CLOUD_RENEWAL_WINDOW{604800};

// One Secret of the head spec whose source names the connection.
struct CloudWriterSecret {
  std::string name;
  std::string owner;   // the Secret's owner team
  std::string signal;  // its source path: "metrics" or "logs"
};

struct CloudProvisionOutcome {
  std::vector<SecretResult> results;  // one per writer, in order
  std::uint64_t written = 0;
};

// The refusal text when `owner` may not have a `signal` writer of the
// connection, else none.
std::optional<std::string> check_grafana_cloud_writer(std::string_view connection_name,
                                                      const boost::json::value& config,
                                                      std::string_view owner,
                                                      std::string_view signal);

// Creates (or finds) one generation and makes it ready.
td::Result<store::GrafanaCloudResource> start_grafana_cloud_generation(
    state::AppState& state, const core::Uuid& tenant_id, const store::ConnectionRecord& connection,
    const CloudClient& client, const api::CloudTarget& target, std::string_view signal,
    const std::optional<std::string>& secret_name, const std::optional<std::string>& owner,
    std::int32_t generation);

// Keeps the current management credential when it is fresh (and `rotate`
// is false), else finishes or starts the next generation, checks its
// token, makes it the connection's credential and the current generation;
// then retires every other management generation that is not retired.
// Answers the client every later call must use.
td::Result<CloudClient> refresh_grafana_cloud_management(CloudClient client,
                                                         state::AppState& state,
                                                         const core::Uuid& tenant_id,
                                                         const store::ConnectionRecord& connection,
                                                         bool rotate);

// Writes the ready writer generation's token into its Secret as a new
// version ("synced", the generation number as source version) with its
// audit event and the reconcile notice, in one transaction.
td::Result<void> write_grafana_cloud_writer_secret(state::AppState& state,
                                                   const core::Uuid& tenant_id,
                                                   const store::ConnectionRecord& connection,
                                                   const store::GrafanaCloudResource& row);

td::Result<CloudProvisionOutcome> provision_grafana_cloud(
    CloudClient client, state::AppState& state, const core::Uuid& tenant_id,
    const store::ConnectionRecord& connection, const std::vector<CloudWriterSecret>& writers);

}  // namespace td::api::connections
