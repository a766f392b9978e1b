#pragma once
// Small shared checks of enrollment: host names an agent may report, the
// canonical form of free-form agent version texts, tenant quotas, and the
// audit event of something an agent did.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/uuid.hpp"
#include "td-store/audit.hpp"
#include "td-store/tenant.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// 1 to 253 bytes of ASCII letters, digits, '-', '.' and '_'.
bool is_valid_host_name(std::string_view name);

// The first semantic version the text holds, as a whole or as one of its
// words (trimmed of anything but letters, digits and dots at both ends),
// in canonical form: "Alloy, version v1.5.1 (branch: HEAD)" is "1.5.1".
std::optional<std::string> parse_agent_version_text(const std::optional<std::string>& raw);

// The tenant's own quota for the key, else the configured default; none:
// no quota.
std::optional<std::int64_t> tenant_limit(const state::AppState& state,
                                         const store::TenantRecord& tenant, std::string_view key);

store::NewAuditEvent build_agent_audit_event(const core::Uuid& agent_id, std::string_view action,
                                             boost::json::value details);

}  // namespace td::api::agent
