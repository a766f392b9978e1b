#pragma once
// Following a long-running server operation until it ends, and finding
// the one agent of a host that a command acts on.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/context.hpp"
#include "td-commands/error.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::commands {

// Polls the operation that `started` reports until its state is
// "succeeded" or "failed" and returns that record (a failed operation is
// the caller's to judge). Progress lines go to the error stream, each
// only when it changed.
CommandResult<boost::json::value> wait_for_operation(CommandContext& ctx,
                                                     const boost::json::value& started);

// The agents of a host's "agents" array, all or those of one kind.
std::vector<boost::json::value> filter_agents_by_kind(const boost::json::value& agents,
                                                      std::optional<core::AgentKind> kind);

CommandResult<boost::json::value> resolve_host_agent(CommandContext& ctx, std::string_view host,
                                                     std::optional<core::AgentKind> kind);

}  // namespace td::commands
