#pragma once
// The published pipelines (tag "spec"): every Pipeline of the latest
// revision, and one by name, with the agents that receive its inputs and
// send through its Attachments. Read-only; each request reads in one
// tenant transaction on the blocking pool and commits it before answering.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::published {

http::Router published_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::published
