#pragma once
// The reads of one agent, addressed by the id in the path: its record with
// why its configuration fails to render, its recorded state transitions,
// its reported log lines, the component states an Elastic agent reported,
// and one of its rendered configurations as a person may read it. An agent
// the caller may not read is answered like one that does not exist (404
// "agent not found"). Each runs on the blocking pool in one tenant
// transaction and writes nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/agent_instance.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"

namespace td::api::mgmt::agents {

common::HandlerAnswer get_agent_detail(auth::TenantAuth& auth, std::string_view id);

common::HandlerAnswer list_agent_events(auth::TenantAuth& auth, std::string_view id,
                                        const core::api::PageQuery& page);

common::HandlerAnswer list_agent_logs(auth::TenantAuth& auth, std::string_view id,
                                      const api::AgentLogQuery& query,
                                      const core::api::PageQuery& page);

common::HandlerAnswer list_agent_components(auth::TenantAuth& auth, std::string_view id);

common::HandlerAnswer get_agent_config(auth::TenantAuth& auth, std::string_view id,
                                       const api::AgentConfigQuery& query);

// The render failure a status event recorded: `error` when it is text, and
// `diagnostics` when it is a list of findings that all read; what does not
// read stays absent.
void apply_render_failure(const boost::json::value& detail, api::AgentInstance& record);

// A log cursor's position: the time in microseconds since the epoch within
// the years -9999 to 9999, and the id; both signed 64-bit decimals (an
// optional sign, then digits). Anything else is 400 "invalid_cursor".
td::Result<std::optional<std::pair<core::Timestamp, std::int64_t>>, ApiError> decode_log_cursor(
    const std::optional<std::string>& cursor);

}  // namespace td::api::mgmt::agents
