#pragma once
// What the handlers of tenant routes share around their database work: a
// store result read as the route's failure, the work run on the blocking
// pool of the caller's application, and the route whose handler is only
// that work.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/pg/error.hpp"

namespace td::api::mgmt {

// The extractors that the routes' parts are written with.
using common::JsonBody;
using common::PathParam;
using common::QueryParams;
using common::RequestHeaders;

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

namespace tenant_work_detail {

// What the work takes of an extracted part: its value, or the part itself
// where it has no single value (RawBody: the text and its content type).
template <class E>
decltype(auto) part_value(E& part) {
  if constexpr (requires { part.value; })
    return std::move(part.value);
  else
    return std::move(part);
}

// A coroutine of its own, so that the work and the values live in its frame
// however long the blocking pool takes to run them.
template <class F, class... Vs>
boost::asio::awaitable<common::HandlerAnswer> run(auth::TenantAuth auth, F work, Vs... values) {
  co_return co_await blocking(auth, [&] { return work(auth, values...); });
}

}  // namespace tenant_work_detail

// The handler of a tenant route that runs `work(auth, values...)` on the
// blocking pool after `step` (a step whose context is the caller's
// TenantAuth), with the value of each extracted part in order (a body's or
// a query's record, a path parameter's value, a RawBody as it is):
//
//   router.route("GET", "/api/v1/agents/{id}", describe_get_agent_operation(), TAG,
//                collect_get_agent_schemas,
//                tenant_work<PathParam<"id">>(state, get_agent));
template <common::Extractor... Es, class Step, class F>
  requires(!std::is_convertible_v<Step, std::shared_ptr<state::AppState>>)
http::Handler tenant_work(Step step, F work) {
    return common::handler_call<Es...>(
        std::move(step), [work = std::move(work)](auth::TenantAuth auth, Es... parts) {
          return tenant_work_detail::run(std::move(auth), work,
                                         tenant_work_detail::part_value(parts)...);
        });
}

// The same after the tenant step.
template <common::Extractor... Es, class F>
http::Handler tenant_work(std::shared_ptr<state::AppState> state, F work) {
  return tenant_work<Es...>(auth::tenant_context_step(std::move(state)), std::move(work));
}

}  // namespace td::api::mgmt
