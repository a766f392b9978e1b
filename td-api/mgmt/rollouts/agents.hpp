#pragma once
// The agents a rollout has taken, page by page, each as the fleet's
// AgentInstance record with its desired revision's pin or rollout, the
// baseline health of its assignment, the runner work it holds and its
// forget time. Agents on hosts the caller may not read are left out.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/rollout_agents.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"

namespace td::api::mgmt::rollouts {

common::HandlerAnswer list_rollout_agents(auth::TenantAuth& auth, std::string_view reference,
                                          const api::RolloutAgentsQuery& query,
                                          const core::api::PageQuery& page);

// The host ids at the denied positions of `hosts`.
std::unordered_set<core::Uuid> collect_denied_host_ids(std::span<const std::size_t> denied,
                                                       std::span<const store::HostRecord> hosts);

// The agents whose host is known and not denied, in their order.
std::vector<store::AgentInstance> retain_visible_agents(
    std::vector<store::AgentInstance> agents,
    const std::unordered_map<core::Uuid, store::HostRecord>& hosts,
    const std::unordered_set<core::Uuid>& denied);

// The page cursor after the agent; none without one.
std::optional<std::string> encode_agent_cursor(const store::AgentInstance* last);

}  // namespace td::api::mgmt::rollouts
