#pragma once
// The chat routes of the assistant API under /api/v1/assistant/chats:
// the caller's chats listed and read, opened for writing, committed to,
// renamed, deleted, and their logs paged for replay. There is no route
// that creates a chat by itself; opening a new id does.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::assistant {

// Registers the seven chat routes on the assistant router, after its own.
void add_chat_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::assistant
