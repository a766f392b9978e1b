#pragma once
// The tenant jobs, the last step of a tenant pass when jobs are due:
// audit sink delivery, retention (with the forgetting of silent agents),
// the scheduling of connection runs, then the host-derived target sets. A failing job ends the
// step; the jobs after it wait for the next due pass.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-controllers/context.hpp"

namespace td::controllers {

inline constexpr std::string_view CONNECTION_RUN_KIND = "connection.run";
inline constexpr std::int64_t DEFAULT_CONNECTION_INTERVAL_SECONDS = 900;
inline constexpr std::int64_t MIN_CONNECTION_INTERVAL_SECONDS = 60;

// The "interval" of a connection's config in whole seconds: 900 when it is
// missing, not a text or unreadable; at least 60.
std::int64_t connection_run_interval(const boost::json::value& config);

// Blocking: queues a "connection.run" operation for every due connection
// and moves its next run on, in one transaction.
Result<void> schedule_connection_runs(ControllerContext& context, const Uuid& tenant);

boost::asio::awaitable<Result<void>> run_tenant_jobs(ControllerContext& context,
                                                     const Uuid& tenant);

// Fills the steps these jobs provide: status, tenant_jobs, installation_jobs.
void install_job_steps(ControllerSteps& steps);

}  // namespace td::controllers
