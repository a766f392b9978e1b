#pragma once
// The wait for a runner's answer to an exploration request: the request
// row is read again after every wake-up of its id, until it holds an
// answer, the time-out passes, or no runner picked it up within the
// pickup window (the row is then withdrawn).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::wait {

// Counted from the start of the wait, not from the row's creation.
inline constexpr std::chrono::seconds EXPLORE_PICKUP_WINDOW{15};

// The stored answer exactly as the runner (or the session's closing) left
// it; or 404 "not_found" "request not found", 504
// "explore.runner_unavailable" (the row was withdrawn unclaimed), 504
// "explore.timeout", or a database error. Holds no transaction while it
// waits; writes nothing but the withdrawal of an unclaimed row.
boost::asio::awaitable<td::Result<boost::json::value, ApiError>> await_explore_answer(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& request_id, std::chrono::nanoseconds timeout);
// The same with another pickup window.
boost::asio::awaitable<td::Result<boost::json::value, ApiError>> await_explore_answer(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& request_id, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds pickup_window);

// 504 "explore.timeout", "the exploration runner did not answer within {}
// s" with the whole seconds of `timeout`.
ApiError make_explore_timeout_error(std::chrono::nanoseconds timeout);

}  // namespace td::api::wait
