#pragma once
// The tenant pass: a tenant's controller steps in their fixed order, each
// observed. A failing step never stops the pass; the pass fails at its end
// with every failure, "label: error" joined by "; " in step order. A group
// runs the passes of one shard's tenants one after another and logs each
// failed pass ("controller pass failed").

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-controllers/context.hpp"

namespace td::controllers {

inline constexpr std::string_view STEP_ROLLOUT = "rollout";
inline constexpr std::string_view STEP_PLACEMENT = "placement";
inline constexpr std::string_view STEP_RECONCILE = "reconcile";
inline constexpr std::string_view STEP_STATUS = "status";
inline constexpr std::string_view STEP_WORKLOADS = "workloads";
inline constexpr std::string_view STEP_SUITE_RUNS = "suite_runs";
inline constexpr std::string_view STEP_TENANT_JOBS = "tenant_jobs";
inline constexpr std::string_view STEP_INSTALLATION_JOBS = "installation_jobs";

// The pass's steps in their order.
inline constexpr std::array<std::string_view, 7> PASS_STEP_ORDER = {
    STEP_ROLLOUT,   STEP_PLACEMENT,  STEP_RECONCILE,  STEP_STATUS,
    STEP_WORKLOADS, STEP_SUITE_RUNS, STEP_TENANT_JOBS};

inline constexpr std::string_view PASS_FAILED_MESSAGE = "controller pass failed";

// Appends "label: message" when the step failed.
template <class T>
void record_step_failure(std::vector<std::string>& failures, std::string_view label,
                         const Result<T>& outcome) {
  if (!outcome) failures.push_back(step_failure_text(label, outcome.error()));
}

boost::asio::awaitable<Result<void>> run_tenant_pass(ControllerContext& context, const Uuid& tenant,
                                                     bool tenant_jobs_due);

// Never fails: failed passes are logged.
boost::asio::awaitable<void> run_tenant_group(ControllerContext& context, std::vector<Uuid> tenants,
                                              bool tenant_jobs_due);

// The log source of the controller framework.
const log::Logger& controller_log();

}  // namespace td::controllers
