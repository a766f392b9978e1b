#pragma once
// The tenant's own scrape, GET /api/v1/metrics: its agents, change sets,
// active and latest rollouts with their stages and guardrails, secret
// deliveries, runners and suite runs, counted afresh in one tenant
// transaction on every request.

#include <string>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"

namespace td::api::mgmt::metrics {

inline constexpr std::string_view TENANT_METRICS_CONTENT_TYPE =
    "text/plain; version=0.0.4; charset=utf-8";

// Blocks on the database: run it on the blocking pool.
common::HandlerAnswer collect_tenant_metrics(auth::TenantAuth& auth);

}  // namespace td::api::mgmt::metrics
