#pragma once
// How each management operation is called, for its description: an
// operation whose route does not say is called as its access rule has it,
// without credentials when the rule is public, else with the management
// API's credentials (an API token, or the session cookie with its CSRF
// token on unsafe methods).

#include "td-api/http/router.hpp"

namespace td::api::app {

void describe_management_security(http::RouteInfo& route);

}  // namespace td::api::app
