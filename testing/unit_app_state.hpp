#pragma once
// An application state for unit tests of the API: the policy packages
// built, a pool that opens no session until asked (none is).

#include <memory>
#include <stdexcept>

#include "td-api/state/app_state.hpp"

namespace td::testing {

inline std::shared_ptr<api::state::AppState> unit_test_state(api::Config config = {}) {
  auto options = store::store_connect_options("postgresql://127.0.0.1:1/nowhere");
  if (!options) throw std::runtime_error(options.error().message);
  auto pool = store::Pool::open(*options, store::PoolSettings{});
  if (!pool) throw std::runtime_error(pool.error().message);
  api::state::AppStateInputs inputs{store::StorePool{*options, std::move(*pool)},
                               std::move(config),
                               "test-replica",
                               false,
                               "",
                               nullptr,
                               nullptr};
  auto state = api::state::build_app_state(std::move(inputs));
  if (!state) throw std::runtime_error(state.error().message);
  return *state;
}

}  // namespace td::testing
