#pragma once
// POST /mcp: the MCP endpoint. One JSON-RPC 2.0 message per request,
// answered with one JSON document; nothing is kept between requests. The
// caller is checked before the body is read: the Origin (when sent) must be
// this server's, the protocol version (when sent) a supported one, the
// credential a bearer token of a user bound to a tenant with a role there,
// and the tenant must have MCP clients switched on.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mcp {

inline constexpr std::size_t MCP_BODY_LIMIT = 4'194'304;

// Newest first; the first is the default.
inline constexpr std::string_view MCP_PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18",
                                                             "2025-03-26"};

// Whether both read as absolute URLs of one origin.
bool origin_matches_public_url(std::string_view origin, std::string_view public_url);

// The initialize result: the negotiated version, capabilities, server
// info and instructions (with the tenant's addendum after a blank line).
boost::json::value build_mcp_initialize_result(const boost::json::value& params,
                                               std::string_view version,
                                               std::string_view public_url,
                                               const std::optional<std::string>& addendum);

http::Router mcp_endpoint_routes(std::shared_ptr<state::AppState> state);

// Tool calls of this process that wait now for one of the calls that may
// run at once.
std::size_t mcp_tool_calls_waiting();

}  // namespace td::api::mcp
