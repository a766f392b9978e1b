#pragma once
// Per-tenant retention: trims the tenant's status events, agent logs,
// secret deliveries, served-class records, finished connection runs,
// unreferenced artifacts, old diagnostics bundles, and test and suite runs
// beyond the kept counts, all in one transaction, queueing the blob
// prefixes of deleted bundles and runs; then, when the tenant's settings
// ask for it, forgets its silent agents.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "td-controllers/context.hpp"
#include "td-core/duration.hpp"

namespace td::controllers {

inline constexpr std::int64_t DEFAULT_FAILED_RUNS_KEPT = 20;
inline constexpr std::int64_t DEFAULT_PASSED_RUNS_KEPT = 200;
inline constexpr std::int64_t DEFAULT_SUITE_RUNS_KEPT = 200;

// Whole days of the duration, at least 1.
std::int32_t retention_days(const core::Duration& period);

// Blocking.
Result<void> run_tenant_retention_now(ControllerContext& context, const Uuid& tenant);

boost::asio::awaitable<Result<void>> run_tenant_retention(ControllerContext& context,
                                                          const Uuid& tenant);

}  // namespace td::controllers
