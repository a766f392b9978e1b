#pragma once
// Credentials a managed Grafana Cloud connection created in the customer's
// organisation: one row per credential generation. The token itself is a
// sealed secret value; a row only points to it (value_id).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

inline constexpr std::string_view GRAFANA_SIGNAL_MANAGEMENT = "management";
inline constexpr std::string_view GRAFANA_SIGNAL_METRICS = "metrics";
inline constexpr std::string_view GRAFANA_SIGNAL_LOGS = "logs";

inline constexpr std::string_view GRAFANA_STATE_PENDING = "pending";
inline constexpr std::string_view GRAFANA_STATE_READY = "ready";
inline constexpr std::string_view GRAFANA_STATE_RETIRED = "retired";

struct GrafanaCloudResource {
  Uuid id;
  Uuid connection_id;
  std::string signal;
  std::int32_t generation = 0;
  std::string name;  // "taldrin-" and the id
  std::optional<Uuid> policy_id;
  std::optional<Uuid> token_id;
  std::optional<Uuid> value_id;            // the sealed token
  std::optional<std::string> secret_name;  // none exactly for management rows
  std::optional<std::string> owner;
  std::optional<std::int32_t> secret_version;
  std::string state;
  bool current = false;
  Timestamp expires_at{};
};

template <>
struct RowShape<GrafanaCloudResource> {
  using T = GrafanaCloudResource;
  static constexpr std::string_view table = "grafana_cloud_resource";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("connection_id", &T::connection_id), col("signal", &T::signal),
      col("generation", &T::generation), col("name", &T::name), col("policy_id", &T::policy_id),
      col("token_id", &T::token_id), col("value_id", &T::value_id),
      col("secret_name", &T::secret_name), col("owner", &T::owner),
      col("secret_version", &T::secret_version), col("state", &T::state),
      col("current", &T::current), col("expires_at", &T::expires_at));
};

// The key text of a connection's provisioning lock: "grafana/{tenant}/{connection}".
std::string grafana_cloud_provisioning_key(const Uuid& tenant_id, const Uuid& connection_id);

// Tries the connection's transaction lock without waiting: false when
// another transaction holds it. Released when the transaction ends.
StoreResult<bool> try_lock_grafana_cloud_provisioning(Tx& tx, const Uuid& tenant_id,
                                                      const Uuid& connection_id);

// All rows of the connection by signal, secret name, generation.
StoreResult<std::vector<GrafanaCloudResource>> list_grafana_cloud_resources(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id);

// The row of that generation (signal, secret name, generation; no secret
// name for management), made pending with a new id and a 30-day expiry
// when there is none. A concurrent creation of the same writer generation
// fails with a unique violation.
StoreResult<GrafanaCloudResource> ensure_grafana_cloud_resource(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, std::string_view signal,
    std::int32_t generation, const std::optional<std::string>& secret_name,
    const std::optional<std::string>& owner);

// Sets exactly these five columns (an absent value stores null).
StoreResult<void> update_grafana_cloud_resource(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                                const std::optional<Uuid>& policy_id,
                                                const std::optional<Uuid>& token_id,
                                                const std::optional<Uuid>& value_id,
                                                const std::optional<std::int32_t>& secret_version,
                                                std::string_view state);

// Clears the connection's current row, then makes the given row (of that
// connection) current; without an id the connection is left with none.
StoreResult<void> promote_grafana_cloud_resource(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& connection_id,
                                                 const std::optional<Uuid>& id);

// Agents of the tenant whose desired, applied or served artifact names the
// secret reference.
StoreResult<std::int64_t> count_agents_using_secret(Tx& tx, const Uuid& tenant_id,
                                                    std::string_view secret_name);

}  // namespace td::store
