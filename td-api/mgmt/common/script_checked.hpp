#pragma once
// Tenant routes whose work checks users' scripts: the work runs as
// `blocking` runs it, but in passes, with its script checks made on the
// application's script check pool in between under the caller's flow (its
// tenant, and within it the user or token), so that no thread of the
// blocking pool and no database connection waits for a worker
// (state/script_checks.hpp). When the checks are busy (the caller's or
// its tenant's share of the queue is full, or no worker was free in time)
// the answer is 503 "overloaded" with a retry-after.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/state/script_checks.hpp"

namespace td::api::mgmt {

// The script checks of the caller: its tenant, and the principal within.
inline core::WorkFlow script_check_flow(const auth::TenantAuth& auth) {
  return {auth.tenant_id().to_string(), auth.principal.id().to_string()};
}

// 503 "overloaded", "the script checks are busy; try again later", with
// the retry-after of every overloaded answer.
inline ApiError script_checks_busy_error() {
  ApiError error = make_overloaded_error();
  error.detail = "the script checks are busy; try again later";
  return error;
}

template <class F>
boost::asio::awaitable<common::HandlerAnswer> script_checked_blocking(const auth::TenantAuth& auth,
                                                                      F work) {
  // A named value: GCC 12 destroys a temporary made in a co_await
  // expression wrongly.
  const core::WorkFlow flow = script_check_flow(auth);
  auto out = co_await state::run_blocking_with_script_checks(
      *auth.state->blocking, auth.state->script_checks, flow, std::move(work));
  if (!out) co_return std::unexpected(script_checks_busy_error());
  co_return std::move(*out);
}

namespace script_checked_detail {

template <class F, class... Vs>
boost::asio::awaitable<common::HandlerAnswer> run(auth::TenantAuth auth, F work, Vs... values) {
  co_return co_await script_checked_blocking(auth, [&] { return work(auth, values...); });
}

}  // namespace script_checked_detail

// tenant_work for work that checks scripts, after `step` (a step whose
// context is the caller's TenantAuth) or the tenant step.
template <common::Extractor... Es, class Step, class F>
  requires(!std::is_convertible_v<Step, std::shared_ptr<state::AppState>>)
http::Handler script_checked_tenant_work(Step step, F work) {
  return common::handler_call<Es...>(
      std::move(step), [work = std::move(work)](auth::TenantAuth auth, Es... parts) {
        return script_checked_detail::run(std::move(auth), work,
                                          tenant_work_detail::part_value(parts)...);
      });
}

template <common::Extractor... Es, class F>
http::Handler script_checked_tenant_work(std::shared_ptr<state::AppState> state, F work) {
  return script_checked_tenant_work<Es...>(auth::tenant_context_step(std::move(state)),
                                           std::move(work));
}

}  // namespace td::api::mgmt
