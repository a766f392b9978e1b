/*
 * Wraps the blocking rollout pass in an awaitable tenant step and turns its error into text.
 */
#include "td-controllers/rollout/step.hpp"

#include <memory>
#include <utility>

namespace td::controllers {

TenantStep make_rollout_step(render::RolloutStepOptions options) {
  auto shared = std::make_shared<const render::RolloutStepOptions>(std::move(options));
  // The capture lives in the closure, not in the coroutine frame, so the step must outlive the
  // awaitables it returns.
  return [shared](ControllerContext& context, const Uuid& tenant,
                  const log::Span&) -> boost::asio::awaitable<Result<void>> {
    auto moved = co_await api::state::run_blocking(
        *context.blocking, [&] { return render::run_rollout_step(context.db, tenant, *shared); });
    if (!moved) co_return fail(render::rollout_step_error_text(moved.error()));
    co_return Result<void>{};
  };
}

}  // namespace td::controllers
