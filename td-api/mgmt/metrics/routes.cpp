/*
 * Binds the tenant scrape to its route, pairing the OpenAPI description with a handler that
 * tenant_work makes from the shared state and collect_tenant_metrics.
 */
#include "td-api/mgmt/metrics/routes.hpp"

#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/metrics/tenant.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::mgmt::metrics {

// The answer is described as a plain string because the exposition format is text, not JSON; the
// summary's list of contents has to be kept up by hand.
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
      tenant_work<>(state, collect_tenant_metrics));
  return router;
}

}  // namespace td::api::mgmt::metrics
