#pragma once
// Which of the Secrets an artifact references an agent may receive right
// now, and their values: decided per Secret by the tenant's policy
// (action secret.deliver), the version chosen, the sealed value opened
// with the tenant's data key, and each delivery recorded and counted when
// asked to. The one place where that question is answered.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/error.hpp"
#include "td-core/encoding.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-secrets/secure_memory.hpp"
#include "td-store/agents.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// Secret name to version, in byte order of the name; version 0 (or one
// that does not exist) stands for the newest enabled version.
using RequestedSecrets = std::map<std::string, std::int32_t>;
using DeliveredSecrets = std::map<std::string, secrets::SecretText>;

// "name@v3": split at the last "@v"; the tail a signed 32-bit decimal.
std::optional<std::pair<std::string, std::int32_t>> parse_secret_ref(std::string_view text);

// The references the artifact's row lists (none for no hash or no row);
// of a name given twice the later entry wins.
store::StoreResult<RequestedSecrets> load_artifact_secret_refs(
    store::Tx& tx, const core::Uuid& tenant, const std::optional<core::Bytes>& hash);

// The Secrets desktop tests of a host-agent monitors artifact use.
std::set<std::string> collect_desktop_secret_names(std::string_view content);

// What to serve: a quarantined agent keeps what it was last served;
// otherwise its desired artifact, else the served one.
std::optional<core::Bytes> choose_deliverable_artifact(const store::AgentInstance& agent);
// The same, as the instance's own field (for a poll that only compares it).
const std::optional<core::Bytes>& deliverable_artifact_of(const store::AgentInstance& agent);

bool agent_reports_admin_desktop(const store::AgentInstance& agent);

// Why a configuration that references a Secret cannot be filled for the
// agent without it: "secret NAME is not deliverable to this agent".
std::string undeliverable_secret_text(std::string_view reference);

// The owner a Secret version's value is sealed under: "secret/<name>/<n>".
std::string format_secret_value_owner(std::string_view name, std::int32_t version);

struct SecretDeliveryRequest {
  std::string channel;  // config, policy, secretstore, case
  const store::AgentInstance* agent = nullptr;
  core::Labels host_labels;
  RequestedSecrets requested;
  std::set<std::string> desktop_names;
  bool request_assurance_high = false;
  // Write a delivery row per Secret delivered and count the metric.
  bool record = false;
  bool count_requested_as_referenced = false;
};

// The delivered values, in name order; a refused or valueless Secret is
// simply absent. Any failure fails the whole call (rows already written
// belong to the caller's transaction, which the caller then abandons).
td::Result<DeliveredSecrets, ApiError> resolve_deliverable_secrets(
    state::AppState& state, store::Tx& tx, const SecretDeliveryRequest& request);

}  // namespace td::api::agent
