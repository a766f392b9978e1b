#pragma once
// The checks of a session opening's body, before any database work, and
// the body of the "open" request that goes to the runner.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "td-api/error.hpp"
#include "td-core/api/explore.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::explore {

inline constexpr std::size_t MAX_ALLOW_HOSTS = 32;
inline constexpr std::size_t MAX_APP_BYTES = 200;
inline constexpr std::size_t MAX_COOKIES = 50;

// The first refusal of the body as 422 "explore.invalid", else the "open"
// request's body: start_url, app, allow_hosts, viewport, browser,
// screenshot, then args and secrets when given.
td::Result<boost::json::object, ApiError> check_open_body(const api::OpenBody& body);

// The Viewport wire form: width and height, deviceScaleFactor when set,
// mobile only when true.
boost::json::object write_viewport(const api::Viewport& viewport);

}  // namespace td::api::mgmt::explore
