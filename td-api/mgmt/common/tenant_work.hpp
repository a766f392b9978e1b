#pragma once
// What the handlers of tenant routes share around their database work: a
// store result read as the route's failure, and the work run on the
// blocking pool of the caller's application.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/pg/error.hpp"

namespace td::api::mgmt {

// The store's failure as the API's answer (convert_db_error_to_api_error).
template <class T>
td::Result<T, ApiError> db(store::StoreResult<T> result) {
  if (!result) return std::unexpected(convert_db_error_to_api_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

template <class F>
boost::asio::awaitable<common::HandlerAnswer> blocking(const auth::TenantAuth& auth, F work) {
  co_return co_await state::run_blocking(*auth.state->blocking, std::move(work));
}

}  // namespace td::api::mgmt
