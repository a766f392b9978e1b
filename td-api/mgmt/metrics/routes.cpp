#include "td-api/mgmt/metrics/routes.hpp"

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/metrics/tenant.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::mgmt::metrics {

http::Router metrics_routes(std::shared_ptr<state::AppState> state) {
  using namespace openapi;
  http::Router router;
  router.route(
      "GET", "/api/v1/metrics",
      {.id = "getTenantMetrics",
       .summary = "Prometheus metrics of the tenant (agents, change sets, rollouts, secret "
                  "deliveries, monitors, suite runs). Requires `viewer`.",
       .tags = {"tenant"},
       .responses = {{"200", response_with("Prometheus text exposition format.", "text/plain",
                                           typed(Type::string))}}},
      common::handler_call<>(
          auth::tenant_context_step(state),
          [state](auth::TenantAuth auth) -> boost::asio::awaitable<common::HandlerAnswer> {
            co_return co_await state::run_blocking(
                *state->blocking, [&auth] { return collect_tenant_metrics(auth); });
          }));
  return router;
}

}  // namespace td::api::mgmt::metrics
