#pragma once
// Secrets for code nobody has reviewed yet (the cases of a suite run over
// a change set or uploaded files, explore sessions): only Secrets whose
// reviewed head allows unreviewed code, under every other delivery rule,
// each handed-over Secret audited, and a readable reason for each one the
// runner does not get.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents.hpp"
#include "td-store/audit.hpp"

namespace td::api::agent {

inline constexpr std::string_view UNREVIEWED_FILTER_REASON =
    "unreviewed code (a change set or files) gets only secrets with allowInUnreviewed = true";

struct UnreviewedSecretsRequest {
  std::string context;  // "explore_open" or "suite_run_case"
  const store::AgentInstance* agent = nullptr;
  core::Labels host_labels;
  std::set<std::string> names;
  bool desktop = false;  // the code runs on the runner's desktop
  bool request_assurance_high = false;
  bool strict = false;  // one refusal withholds every value
};

struct UnreviewedSecrets {
  // Allowed for unreviewed code but not delivered, in name order.
  std::vector<std::pair<std::string, std::string>> refusals;
  DeliveredSecrets values;
  // Every Secret not delivered, whatever the cause.
  std::map<std::string, std::string> reasons;
};

// "secret <name> was not delivered: <why>".
std::string secret_delivery_refusal_reason(const spec::SpecTree& head, std::string_view name,
                                           const core::Labels& host_labels,
                                           bool request_assurance_high,
                                           const store::AgentInstance& agent, bool desktop);

// An audit event of the system itself (no actor id, no source address).
store::NewAuditEvent build_system_audit_event(std::string_view action, std::string_view object_kind,
                                              std::string_view object_id,
                                              boost::json::object details);

// Runs in the caller's tenant transaction; delivery rows and audit events
// are the caller's to commit or abandon.
td::Result<UnreviewedSecrets, ApiError> resolve_unreviewed_secrets(
    state::AppState& state, store::Tx& tx, const UnreviewedSecretsRequest& request);

}  // namespace td::api::agent
