#pragma once
// The action queue of an Elastic agent as operators see it: its actions
// newest first with their delivery and acknowledgement, and a new SETTINGS,
// REQUEST_DIAGNOSTICS or UPGRADE action, which the agent's Fleet check-in
// hands out. Each runs on the blocking pool in one tenant transaction.

#include <string_view>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/page.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::agents {

// Any kind of agent; the cursor is the id of the last action shown.
common::HandlerAnswer list_agent_actions(auth::TenantAuth& auth, std::string_view id,
                                         const core::api::PageQuery& page);

// 201 with the queued action; needs host.operate, and an Elastic agent.
common::HandlerAnswer post_agent_action(auth::TenantAuth& auth, std::string_view id,
                                        const api::ActionBody& body);

// The data rules of the type: 422 "action.unsupported" with the type's
// rule when `data` breaks them.
td::Result<void, ApiError> check_action_data(api::AgentActionType type,
                                             const boost::json::object& data);

}  // namespace td::api::mgmt::agents
