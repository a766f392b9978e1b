#pragma once
// The operation handlers of a replica, by kind. Kinds whose handlers are
// not built yet are absent: their operations end "Unknown operation".

#include <memory>

#include "td-api/state/app_state.hpp"
#include "td-controllers/worker.hpp"

namespace td::controllers {

// The error of an operation that no outside-call thread took.
boost::json::value not_run_error();

OperationRegistry build_operation_registry(const std::shared_ptr<api::state::AppState>& state);

}  // namespace td::controllers
