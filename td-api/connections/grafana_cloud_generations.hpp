#pragma once
// Credential generations of a managed Grafana Cloud connection: each is one
// access policy the connection owns in its stack and one token of it, whose
// text is sealed with the tenant's data key (owner "grafana/{row id}").
// Numbering, the scopes of each signal, the check that a policy found in
// the Cloud is the one a generation owns, the readers of Cloud answers,
// the audit event of every credential change, the opening of the
// management credential, and the two operations that make a generation
// ready and retire it.
//
// Blocking. Database work is done in short transactions of its own; no
// Cloud call is made while one is open. Serialising the work on one
// connection is the callers' task. Tokens are held only in wiping buffers
// and appear in no failure text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"
#include "td-store/grafana_cloud.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

inline constexpr std::string_view GRAFANA_CREDENTIAL_CREATED = "connection.grafana_credential_created";
inline constexpr std::string_view GRAFANA_CREDENTIAL_RETIRED = "connection.grafana_credential_retired";
inline constexpr std::string_view GRAFANA_MANAGEMENT_PROMOTED =
    "connection.grafana_management_promoted";
inline constexpr std::string_view OWNED_POLICY_DIFFERS =
    "Owned Cloud policy differs from its expected scope/realm; reconcile it before resuming";
inline constexpr std::size_t CLOUD_TOKEN_LIMIT = 16384;

// "grafana/" and the row id: the owner of a generation's sealed token.
std::string grafana_cloud_value_owner(const core::Uuid& resource_id);

// 0 for a new (signal, secret name) series, else the highest number plus
// one (retired rows count); "Generation exhausted" past 2147483647.
td::Result<std::int32_t> next_grafana_cloud_generation(
    std::span<const store::GrafanaCloudResource> rows, std::string_view signal,
    const std::optional<std::string>& secret_name);

std::vector<std::string> cloud_policy_scopes(std::string_view signal);

// The policy is exactly the generation's own: its scopes (in any order),
// its name, one stack realm of the target without label policies, no
// conditions.
td::Result<void> check_owned_cloud_policy(const boost::json::value& policy,
                                          const store::GrafanaCloudResource& row,
                                          const api::CloudTarget& target);

// Member `id` as a UUID: "Cloud returned an invalid resource ID".
td::Result<core::Uuid> cloud_resource_id(const boost::json::value& answer);

// A number as its decimal text, a non-empty string as it is, else "Cloud
// response missing expected metadata".
td::Result<std::string> cloud_metadata_string(const boost::json::value& answer,
                                              std::string_view member);

// One system audit event about the row, in the caller's transaction.
store::StoreResult<void> record_grafana_cloud_credential_audit(
    store::Tx& tx, const core::Uuid& tenant_id, std::string_view action,
    const store::GrafanaCloudResource& row);

// The Cloud client authorised with the connection's management credential
// ("Cloud management credential is required" without one).
td::Result<CloudClient> open_grafana_cloud_management_client(
    state::AppState& state, const core::Uuid& tenant_id,
    const store::ConnectionRecord& connection);

// The same client carrying another token.
CloudClient cloud_client_with_token(const CloudClient& client, core::WipedText token);

// Brings a pending row to ready (a ready row comes back untouched, without
// any call); an interrupted attempt is resumed by finding its objects by
// the generation's name and the stored policy id.
td::Result<store::GrafanaCloudResource> ensure_grafana_cloud_generation(
    state::AppState& state, const core::Uuid& tenant_id, const CloudClient& client,
    const api::CloudTarget& target, const store::GrafanaCloudResource& row);

// Deletes the generation's token and owned policies in the Cloud and its
// sealed value, and marks the row retired. Refuses the current row.
td::Result<void> retire_grafana_cloud_generation(state::AppState& state,
                                                 const core::Uuid& tenant_id,
                                                 const CloudClient& client,
                                                 const api::CloudTarget& target,
                                                 const store::GrafanaCloudResource& row);

}  // namespace td::api::connections
