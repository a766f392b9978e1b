#pragma once
// The live-view routes under /api/v1/live-views: open or join a view, read
// it, its latest picture and its event stream.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/openapi/model.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::live {

http::Router live_routes(std::shared_ptr<state::AppState> state);

// The schemas of the records, each followed by those it refers to.
void add_live_view_schemas(openapi::NamedSchemas& out);
void add_live_state_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::live
