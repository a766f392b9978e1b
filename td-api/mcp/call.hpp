#pragma once
// `tools/call`: the tool by its name, run with the caller's in-process
// transport, its outcome as one tool result. Blocks: run it on a thread of
// its own.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/mcp/inproc.hpp"
#include "td-commands/error.hpp"

namespace td::api::mcp {

// None when no tool has that name; otherwise the tool result, failures
// included (as results with isError).
std::optional<boost::json::value> call_mcp_tool(const std::shared_ptr<McpInprocTransport>& transport,
                                                std::string_view name,
                                                const boost::json::value& arguments);

// The spec file tools.
commands::CommandResult<boost::json::value> spec_list_tool(commands::ApiTransport& transport,
                                                           const boost::json::value& arguments);
commands::CommandResult<boost::json::value> spec_read_tool(commands::ApiTransport& transport,
                                                           const boost::json::value& arguments);
commands::CommandResult<boost::json::value> spec_write_tool(commands::ApiTransport& transport,
                                                            const boost::json::value& arguments);

// The module trial tools.
commands::CommandResult<boost::json::value> vector_vrl_tool(commands::ApiTransport& transport,
                                                            const boost::json::value& arguments);
commands::CommandResult<boost::json::value> telegraf_parse_tool(commands::ApiTransport& transport,
                                                                const boost::json::value& arguments);

}  // namespace td::api::mcp
