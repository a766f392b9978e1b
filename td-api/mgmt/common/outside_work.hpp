#pragma once
// What the handlers of tenant routes do around a wait on an outside party:
// the wait runs on the outside-call threads (td-api/state/outside_calls.hpp)
// with the caller's tenant and principal as its flow, never on the blocking
// pool that the database work of every tenant needs.
//
//   auto checked = co_await outside(auth, [&] { return verify(...); });
//   co_return co_await blocking(auth, [&] { return write(...); });
//
// A call that could not run is answered 503 "overloaded" with a
// retry-after.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/state/run_outside.hpp"

namespace td::api::mgmt {

inline core::WorkFlow caller_flow(const auth::TenantAuth& auth) {
  return {auth.tenant_id().to_string(), auth.principal.id().to_string()};
}

// The work by reference: it lives in the awaiting expression (and is to be
// a named object or a lambda that captures by reference, see
// td-api/state/fair_work.hpp).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> outside(const auth::TenantAuth& auth, F&& work) {
  const core::WorkFlow flow = caller_flow(auth);
  co_return co_await state::run_outside(*auth.state, flow, work);
}

namespace outside_work_detail {

template <class F, class... Vs>
boost::asio::awaitable<common::HandlerAnswer> run(auth::TenantAuth auth, F work, Vs... values) {
  co_return co_await outside(auth, [&] { return work(auth, values...); });
}

}  // namespace outside_work_detail

// The handler of a tenant route whose work waits on an outside party
// before it opens its transaction: as tenant_work, but the work runs on an
// outside-call thread.
template <common::Extractor... Es, class Step, class F>
http::Handler outside_work(Step step, F work) {
  return common::handler_call<Es...>(
      std::move(step), [work = std::move(work)](auth::TenantAuth auth, Es... parts) {
        return outside_work_detail::run(std::move(auth), work,
                                        tenant_work_detail::part_value(parts)...);
      });
}

}  // namespace td::api::mgmt
