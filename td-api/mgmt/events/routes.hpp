#pragma once
// GET /api/v1/events (streamEvents), GET /api/v1/operations/{id}
// (getOperation) and GET /api/v1/tenant (getTenant).

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::events {

http::Router events_routes(std::shared_ptr<state::AppState> state);

// The Operation schema with what it refers to.
void operation_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::events
