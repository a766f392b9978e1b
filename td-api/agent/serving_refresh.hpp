#pragma once
// Keeping a replica's serving view (serving_view.hpp) in step: the cache
// channel's announcements drop entries, and the refresher re-reads the
// entries in use before they age out, many in one round trip.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "td-api/agent/serving_view.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// Re-reads the due entries of the state's view in one platform
// transaction; returns how many were stored again.
std::size_t refresh_serving_view_now(
    state::AppState& state,
    AgentServingView::Clock::time_point now = AgentServingView::Clock::now());

// Subscribes to the cache channel now and, on `executor`, applies its
// payloads to the state's view (and to its credential cache, an instance's
// announcement dropping that instance's credentials too, ahead of the
// view) and runs the refresher, for as long as the state lives. A receiver
// that fell behind clears both.
void start_agent_serving_view(const boost::asio::any_io_executor& executor,
                              const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent
