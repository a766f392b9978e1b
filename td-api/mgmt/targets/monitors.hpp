#pragma once
// Monitors as the management API shows them: read from the revision
// released for taldrin-agent (a monitor merged but not released is not
// found), matched to the runners by their selectors, each runner's latest
// state, its engine loads, and the monitor's kept runs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/api/tests.hpp"
#include "td-core/time.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::targets {

struct MonitorRunnerMatch {
  const store::MonitorRunnerRow* runner = nullptr;
  core::Labels labels;
  const store::MonitorStateRow* state = nullptr;
  bool stale = true;
};

struct MonitorView {
  const spec::SpecObjectFile* object = nullptr;
  const spec::Monitor* monitor = nullptr;
  const spec::Test* test = nullptr;  // none when the tree has no such Test
  std::vector<MonitorRunnerMatch> runners;
  std::optional<std::string> app;
  std::optional<core::Timestamp> last_run_at;

  const std::string& name() const { return object->object.metadata.name; }
};

// Stale: no state, or a state older than three intervals (an interval
// that does not read counts as 300 s).
bool monitor_state_is_stale(const store::MonitorStateRow* state, std::string_view interval,
                            core::Timestamp now);

// One view per Monitor of the tree, by name; the views point into the tree
// and the rows.
std::vector<MonitorView> build_monitor_views(const spec::SpecTree& tree,
                                             const std::vector<store::MonitorRunnerRow>& runners,
                                             const std::vector<store::MonitorStateRow>& states,
                                             core::Timestamp now);

boost::json::object build_monitor_summary(const MonitorView& view, std::int64_t revision);
// What the list filter reads of a view: its metadata, Test and placements.
store::MonitorSummary monitor_filter_summary(const MonitorView& view);

// (browser, desktop) load per agent.
using RunnerLoads = std::map<core::Uuid, std::pair<double, double>>;
boost::json::object build_monitor_runner_state(const MonitorRunnerMatch& match,
                                               const RunnerLoads& loads);

// The release revision for taldrin-agent and its tree.
struct ReleasedTree {
  std::int64_t revision = 0;
  std::shared_ptr<const spec::SpecTree> tree;
};
td::Result<ReleasedTree, ApiError> load_released_agent_tree(store::Tx& tx,
                                                            const auth::TenantAuth& auth);

common::HandlerAnswer list_monitors(auth::TenantAuth& auth, const api::MonitorListQuery& query,
                                    const core::api::PageQuery& page);
common::HandlerAnswer get_monitor(auth::TenantAuth& auth, std::string_view name);
common::HandlerAnswer list_monitor_runs(auth::TenantAuth& auth, std::string_view name,
                                        const api::TestRunsQuery& filter,
                                        const core::api::PageQuery& page);

}  // namespace td::api::mgmt::targets
