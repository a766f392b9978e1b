#pragma once
// The routes that move a change set through review: submit, reviews,
// rebase and close, added to the change-set router.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::change_sets {

void add_review_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::change_sets
