#pragma once
// What every reader of a live view shares: the facts about its target and
// runner (resolve_live_target), who may watch on a runner and see a view,
// the view as the LiveView record, and when a view has nothing more to show.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents.hpp"
#include "td-store/explore.hpp"
#include "td-store/live.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::mgmt::live {

// A view whose runner was seen longer ago than this is offline.
inline constexpr std::chrono::seconds RUNNER_OFFLINE_AFTER{180};
// A posted end of a case or monitor run is shown this long before the view
// counts as over without its stored run.
inline constexpr std::chrono::seconds ENDED_GRACE{10};

enum class LiveTargetKind { case_, session, monitor };

struct ResolvedLiveTarget {
  std::optional<store::AgentInstance> runner;
  std::string runner_name;
  std::optional<std::string> test_owner;  // team slug
  LiveTargetKind kind = LiveTargetKind::monitor;
  bool monitor_exists = false;
  bool monitor_runs_here = false;
  std::optional<store::SuiteRunCaseRecord> case_row;
  std::optional<store::ExploreSession> session_row;
};

// "case" and "session" exactly; anything else is a monitor.
LiveTargetKind live_target_kind(std::string_view text);

td::Result<ResolvedLiveTarget, ApiError> resolve_live_target(store::Tx& tx,
                                                             const store::LiveView& view,
                                                             const core::Uuid& tenant);

// The owner team slug (when set) and evidence mode of a stored test file;
// nothing when there is no content, it does not parse or is not a test.
struct TestOwnerAndEvidence {
  std::optional<std::string> owner;
  std::string evidence;
};
std::optional<TestOwnerAndEvidence> read_test_owner_and_evidence(
    std::string_view path, const std::optional<std::string>& content);

// The monitor's selector matches the labels, and so does its environment's
// selector when the environment exists and has one.
bool monitor_runs_on_labels(const spec::SpecTree& tree, const spec::Monitor& monitor,
                            const core::Labels& labels);

// Paired by the caller, or on a host where the caller holds host.explore.
td::Result<bool, ApiError> may_use_runner(const auth::TenantAuth& auth, store::Tx& tx,
                                          const store::AgentInstance& runner);

// test.evidence on the test of that name, owned by the team of that slug
// when the tenant has one.
td::Result<bool, ApiError> authorize_test_evidence(const auth::TenantAuth& auth,
                                                   std::string_view test,
                                                   const std::optional<std::string>& owner);

// The watch rule: the runner exists and may be used; a session view is its
// creator's; a case or monitor view needs test.evidence on its test.
td::Result<bool, ApiError> may_watch_live_view(const auth::TenantAuth& auth, store::Tx& tx,
                                               const store::LiveView& view,
                                               const ResolvedLiveTarget& resolved);

// 404 "not_found" "live view not found".
ApiError live_view_not_found();

bool live_view_is_open(const store::LiveView& view, core::Timestamp now);

// The open view the caller may watch, or live_view_not_found.
td::Result<std::pair<store::LiveView, ResolvedLiveTarget>, ApiError> load_watchable_live_view(
    const auth::TenantAuth& auth, store::Tx& tx, const core::Uuid& view_id);

std::optional<TestResult> parse_case_result(const std::optional<std::string>& text);

std::pair<LiveViewState, std::optional<std::string>> live_view_state_and_reason(
    const store::LiveView& view, const std::optional<LiveState>& state,
    const ResolvedLiveTarget& resolved, core::Timestamp now);

td::Result<LiveView, ApiError> build_live_view_record(store::Tx& tx, const core::Uuid& tenant,
                                                      const store::LiveView& view,
                                                      const ResolvedLiveTarget& resolved,
                                                      core::Timestamp now);

bool live_view_is_over(const store::LiveView& view, const LiveView& record,
                       const ResolvedLiveTarget& resolved, core::Timestamp now);

}  // namespace td::api::mgmt::live
