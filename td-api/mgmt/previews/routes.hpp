#pragma once
// The preview routes (tag "preview"): what a proposed change would render,
// where each composed value comes from, which agents it would change and
// which approvals it would need, and what validation finds. Rendering and
// explaining are always offered; impact and validate need the check of a
// proposed change that `serve` installs (AppState::change_preview).

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::previews {

http::Router register_preview_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::previews
