#pragma once
// A monitor run started by hand reaches its runner as an exploration
// request: one session of kind "run" per runner with a request "run" whose
// body names the monitor, and the runner's wake-up (delivered at commit).
// Runs on the caller's transaction, never commits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

struct MonitorRunTargets {
  std::string start_url;  // empty without a browser target
  std::vector<std::string> allow_hosts;
  std::optional<std::string> app;  // the desktop target's app
};

struct DispatchedMonitorRun {
  Uuid session_id;
  Uuid request_id;
};

StoreResult<DispatchedMonitorRun> dispatch_monitor_run(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& runner_id,
                                                       const Uuid& created_by,
                                                       std::string_view monitor,
                                                       const MonitorRunTargets& targets);

}  // namespace td::store
