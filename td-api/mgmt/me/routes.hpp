#pragma once
// GET /api/v1/me (getMe): who the caller is. It is not charged to the
// tenant's request rate.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::me {

http::Router me_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::me
