#pragma once
// The installation's own scrape: the whole installation as the database
// counts it (agents, failed validations, rollouts, live views, tenants,
// operations, the database) and what only this replica knows (its shards
// and their lag, its pool, its liveness backlog, its uptime). Computed
// afresh on every request.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::platform {

// The exposition text: the recorder's rendering, then the installation
// families. Blocks on the database: run it on the blocking pool. A failed
// statement gives the mapped error, never a partial text.
td::Result<std::string, ApiError> collect_installation_metrics(state::AppState& state);

// The answer: 200 with the exposition text, or the error's problem answer.
boost::asio::awaitable<td::Result<http::Response, ApiError>> installation_metrics_answer(
    std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::platform
