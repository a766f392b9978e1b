#pragma once
// The assistant API under /api/v1/assistant: the tenant's language-model
// providers (administrators), the models they offer, and the stream that
// relays the assistant client's model calls to the providers.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::assistant {

http::Router assistant_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::assistant
