#pragma once
// The answers that the request frame gives before, around or instead of an
// operation's own: the readers of the query string, the path and the body,
// the caller's identification and its tenant (with the tenant's request
// rate), the endpoint access rules, idempotency keys, the agent listener's
// body limits and the server's own failures. The assembly adds them to the
// descriptions of the routes it serves, so that the API document lists every
// answer a route can give; a status that an operation already describes
// keeps its own description.

#include <string_view>

#include "td-api/http/router.hpp"

namespace td::api::app {

// Whether a management operation counts its request against the tenant's
// request rate (`api_rate`): every operation that builds the caller's
// tenant context does, except the few that build it uncounted (the
// caller's own view, the MCP consent pages) and the sign-in session
// routes, which build none.
bool charges_tenant_rate(std::string_view operation_id);

// The frame's answers for a management route and for an agent route.
void describe_management_frame_answers(http::RouteInfo& route);
void describe_agent_frame_answers(http::RouteInfo& route);

}  // namespace td::api::app
