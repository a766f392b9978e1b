/*
 * Decides who may watch a live view, what its record says and when it has nothing more to show. A
 * stored row names a runner and a target; resolve_live_target gathers the data behind both, and
 * access, record and end are worked out from that one resolved value. The record has to be built
 * before live_view_is_over is asked, because the end depends on the record's state. A runner, case
 * or session that is absent stays an empty field and shapes the answer, whereas failed database
 * work is returned as an error.
 */
#include "td-api/mgmt/live/views.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/inventory.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::live {

namespace {

namespace json = boost::json;

// Null when the tree has no such monitor or its body is of another type. The pointer reaches into
// the tree and is good only while the tree is held.
const spec::Monitor* monitor_of(const spec::SpecTree& tree, std::string_view name) {
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Monitor, name);
  return file ? std::get_if<spec::Monitor>(&file->object.spec) : nullptr;
}

// Gives the whole file, not just the test, because the caller needs the owner from the metadata
// beside it.
const spec::SpecObjectFile* test_file_of(const spec::SpecTree& tree, std::string_view name) {
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Test, name);
  return file && std::holds_alternative<spec::Test>(file->object.spec) ? file : nullptr;
}

// The live fact of the runner: true, false, or not a boolean (absent).
std::optional<bool> live_fact(const json::value& facts) {
  const auto* object = facts.if_object();
  if (!object) return std::nullopt;
  const auto* live = object->if_contains("live");
  if (!live || !live->is_bool()) return std::nullopt;
  return live->as_bool();
}

// A missing row counts as over just like a finished or closed one. A monitor is never over, even
// when target_over_message has a reason for it, since a later release can bring it back.
bool target_over(const ResolvedLiveTarget& resolved) {
  switch (resolved.kind) {
    case LiveTargetKind::case_:
      return !resolved.case_row || resolved.case_row->state == store::SuiteCaseState::finished;
    case LiveTargetKind::session:
      return !resolved.session_row || resolved.session_row->closed_at.has_value();
    case LiveTargetKind::monitor:
      return false;
  }
  return false;
}

// Why the target has nothing more to show, when it has not.
std::optional<std::string> target_over_message(const store::LiveView& view,
                                               const ResolvedLiveTarget& resolved) {
  switch (resolved.kind) {
    case LiveTargetKind::case_:
      if (!resolved.case_row) return "the case is gone";
      // A case with the result passed gives "the case ended (passed)"; one without a result gives
      // "the case ended (finished)".
      if (resolved.case_row->state == store::SuiteCaseState::finished)
        return fmt::format("the case ended ({})",
                           resolved.case_row->result
                               ? std::string(core::enum_text(*resolved.case_row->result))
                               : std::string("finished"));
      return std::nullopt;
    case LiveTargetKind::session:
      if (!resolved.session_row) return "the session is gone";
      if (resolved.session_row->closed_at)
        return fmt::format("the session ended ({})",
                           resolved.session_row->close_reason.value_or("closed"));
      return std::nullopt;
    case LiveTargetKind::monitor:
      if (!resolved.monitor_exists)
        return fmt::format("monitor {} does not exist at the release revision", view.target);
      if (!resolved.monitor_runs_here)
        return fmt::format("monitor {} does not run on {}", view.target, resolved.runner_name);
      return std::nullopt;
  }
  return std::nullopt;
}

// The checks run from the most lasting cause to the most passing one, and the first that holds
// gives the message. A runner with live views switched off is therefore reported as such even when
// it is offline too.
std::optional<std::string> runner_message(const ResolvedLiveTarget& resolved,
                                          core::Timestamp now) {
  const auto& name = resolved.runner_name;
  if (!resolved.runner) return fmt::format("{} is gone", name);
  const auto& runner = *resolved.runner;
  auto live = live_fact(runner.facts);
  if (!live)
    return fmt::format("taldrin-agent {} on {} has no live view; upgrade it",
                       runner.version.value_or("of an older version"), name);
  if (!*live) return fmt::format("{} shows no live views (live_view = false in its agent.toml)", name);
  if (!runner.last_seen_at) return fmt::format("{} is offline: never seen", name);
  // The comparison is strict, so a runner seen exactly at the limit is still online. Whole seconds
  // divided by 60 drop the rest: 239 s reads as 3 minutes.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *runner.last_seen_at);
  if (elapsed > RUNNER_OFFLINE_AFTER)
    return fmt::format("{} is offline: last seen {} minutes ago", name,
                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 60);
  return std::nullopt;
}

// Asked only after the target and runner checks found nothing wrong and no state was posted. For a
// case, the runner's own note goes first because it says what the wait is for.
std::string waiting_message(const store::LiveView& view, const ResolvedLiveTarget& resolved) {
  switch (resolved.kind) {
    case LiveTargetKind::monitor:
      return fmt::format("waiting for the next run of {} on {}", view.target, resolved.runner_name);
    case LiveTargetKind::session:
      return fmt::format("waiting for {} to show the session", resolved.runner_name);
    case LiveTargetKind::case_:
      if (resolved.case_row && resolved.case_row->runner_note) return *resolved.case_row->runner_note;
      return fmt::format("waiting for the case to start on {}", resolved.runner_name);
  }
  return {};
}

}  // namespace

// The match is exact, and any other text falls back to monitor.
LiveTargetKind live_target_kind(std::string_view text) {
  if (text == store::LIVE_TARGET_CASE) return LiveTargetKind::case_;
  if (text == store::LIVE_TARGET_SESSION) return LiveTargetKind::session;
  return LiveTargetKind::monitor;
}

// A missing blob, a file that does not parse and a file that is not a test all give nothing, so
// callers need no error path.
std::optional<TestOwnerAndEvidence> read_test_owner_and_evidence(
    std::string_view path, const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  auto file = spec::parse_spec_file(path, *content);
  if (!file) return std::nullopt;
  const auto* test = std::get_if<spec::Test>(&file->object.spec);
  if (!test) return std::nullopt;
  TestOwnerAndEvidence out;
  // An empty owner is left out, so that the access check does not look for a team with an empty
  // slug.
  if (!file->object.metadata.owner.empty()) out.owner = file->object.metadata.owner;
  out.evidence = std::string(core::enum_text(test->evidence));
  return out;
}

// The monitor's selector has to match first; an environment can only narrow that further. No
// environment, one not found in the tree, or one without a selector adds no limit.
bool monitor_runs_on_labels(const spec::SpecTree& tree, const spec::Monitor& monitor,
                            const core::Labels& labels) {
  if (!core::selector_matches_labels(monitor.selector, labels)) return false;
  if (!monitor.environment) return true;
  const auto* file =
      spec::find_spec_object_body(tree, core::SpecKind::Environment, *monitor.environment);
  const auto* env = file ? std::get_if<spec::Environment>(&file->object.spec) : nullptr;
  if (!env || !env->selector) return true;
  return core::selector_matches_labels(*env->selector, labels);
}

// Fills in what can be found and returns early once a link in the chain is missing, leaving the
// later fields at their defaults. An empty field thus means gone, and only failed work or a tenant
// without a release is an error.
td::Result<ResolvedLiveTarget, ApiError> resolve_live_target(store::Tx& tx,
                                                             const store::LiveView& view,
                                                             const core::Uuid& tenant) {
  ResolvedLiveTarget out;
  auto runner = db(store::find_agent_instance_by_id(tx, tenant, view.agent_instance_id));
  if (!runner) return std::unexpected(std::move(runner.error()));
  out.runner = std::move(*runner);
  auto name = db(store::find_agent_host_name(tx, tenant, view.agent_instance_id));
  if (!name) return std::unexpected(std::move(name.error()));
  out.runner_name = name->value_or("");
  out.kind = live_target_kind(view.target_kind);

  switch (out.kind) {
    case LiveTargetKind::case_: {
      auto id = core::Uuid::parse(view.target);
      // A target that is not a uuid cannot name a row, so it is treated like a case that is gone.
      if (!id) return out;
      auto row = db(store::select_suite_run_case(tx, tenant, *id));
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      out.case_row = std::move(*row);
      auto content = db(store::select_spec_blob_by_hash(tx, tenant, out.case_row->test_blob));
      if (!content) return std::unexpected(std::move(content.error()));
      // When the test file cannot be read the owner stays empty, and access is then decided
      // without a team.
      if (auto read = read_test_owner_and_evidence(out.case_row->test_path, *content))
        out.test_owner = read->owner;
      return out;
    }
    case LiveTargetKind::session: {
      auto id = core::Uuid::parse(view.target);
      if (!id) return out;
      auto row = db(store::fetch_explore_session_rows(tx, tenant, *id));
      if (!row) return std::unexpected(std::move(row.error()));
      out.session_row = std::move(*row);
      return out;
    }
    case LiveTargetKind::monitor:
      break;
  }

  // Only monitors get this far: cases and sessions have their own rows, while a monitor exists
  // only in the spec of the released revision.
  auto revision = db(store::select_release_by_agent_kind(tx, tenant, core::AgentKind::taldrin_agent));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // A tenant without a release of the host agent's kind has nothing to
  // resolve a monitor against.
  if (!*revision) return std::unexpected(make_internal_error("no release of taldrin-agent"));
  auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, tenant,
                                                **revision);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  const spec::Monitor* monitor = *tree ? monitor_of(**tree, view.target) : nullptr;
  if (!monitor) return out;
  out.monitor_exists = true;
  // Set before the runner and host are looked at, so the owner is known even when the function
  // returns early below.
  if (const auto* test = test_file_of(**tree, monitor->test);
      test && !test->object.metadata.owner.empty())
    out.test_owner = test->object.metadata.owner;
  // Without a runner there is no host whose labels could match, so monitor_runs_here stays false.
  if (!out.runner) return out;
  auto host = db(store::find_host_by_id(tx, tenant, out.runner->host_id));
  if (!host) return std::unexpected(std::move(host.error()));
  if (!*host) return out;
  out.monitor_runs_here =
      monitor_runs_on_labels(**tree, *monitor, render::labels_from_json((*host)->labels));
  return out;
}

// Two ways lead to true: the caller paired this agent, or the caller's rights for exploring hosts
// cover it. Pairing is tried first because it needs no query.
td::Result<bool, ApiError> may_use_runner(const auth::TenantAuth& auth, store::Tx& tx,
                                          const store::AgentInstance& runner) {
  if (const auto* facts = runner.facts.if_object())
    if (const auto* paired = facts->if_contains("paired_by");
        paired && paired->is_string() && paired->as_string() == auth.principal.id().to_string())
      return true;
  // The filter already limits the rows to what the caller may explore. Narrowed to this one agent,
  // a page of one row answers the question: any row means yes.
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, auth::Action::host_explore);
  query.where("a.kind = 'taldrin-agent'").where("a.id = {}", runner.id);
  auto page = db(store::list_agent_page_default_sort(tx, query, 1));
  if (!page) return std::unexpected(std::move(page.error()));
  return !page->empty();
}

// The owner is a team slug. Without an owner, or when the lookup finds no team, the right is
// checked for the test alone.
td::Result<bool, ApiError> authorize_test_evidence(const auth::TenantAuth& auth,
                                                   std::string_view test,
                                                   const std::optional<std::string>& owner) {
  std::optional<core::Uuid> team;
  if (owner) team = common::find_principal_team_by_slug(auth, *owner);
  return auth::check_authz_allowed(auth, auth::Action::test_evidence,
                                   authz::AuthzResource::test(std::string(test), team));
}

td::Result<bool, ApiError> may_watch_live_view(const auth::TenantAuth& auth, store::Tx& tx,
                                               const store::LiveView& view,
                                               const ResolvedLiveTarget& resolved) {
  // With the runner gone there is nothing to check a right against, so the view cannot be watched
  // by anyone.
  if (!resolved.runner) return false;
  auto usable = may_use_runner(auth, tx, *resolved.runner);
  // Passes on both outcomes that end the check here: an error as an error, a refusal as false.
  if (!usable || !*usable) return usable;
  if (resolved.kind == LiveTargetKind::session) {
    // A session is for its creator only. When its row is gone, the creator of the view stands in,
    // so that person can still be told that the session is gone.
    const auto& creator = resolved.session_row ? resolved.session_row->created_by : view.created_by;
    return creator == auth.principal.id();
  }
  // Cases and monitors are judged by the right to the test's evidence, with an empty test name
  // when the view has none.
  return authorize_test_evidence(auth, view.test_name.value_or(""), resolved.test_owner);
}

// Missing, lapsed and refused views all get this same error, so the answer does not tell a caller
// whether a view exists.
ApiError live_view_not_found() { return make_not_found_error("live view"); }

// The end is exclusive: a view watched until exactly now is no longer open.
bool live_view_is_open(const store::LiveView& view, core::Timestamp now) {
  return view.watched_until > now;
}

// Row, resolved target and right are read in the caller's transaction, and both values are handed
// back so that the caller need not fetch them again.
td::Result<std::pair<store::LiveView, ResolvedLiveTarget>, ApiError> load_watchable_live_view(
    const auth::TenantAuth& auth, store::Tx& tx, const core::Uuid& view_id) {
  auto row = db(store::fetch_live_view_rows(tx, auth.tenant_id(), view_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !live_view_is_open(**row, core::now())) return std::unexpected(live_view_not_found());
  auto resolved = resolve_live_target(tx, **row, auth.tenant_id());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto allowed = may_watch_live_view(auth, tx, **row, *resolved);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(live_view_not_found());
  return std::pair{std::move(**row), std::move(*resolved)};
}

// Suite results know more words than test results: "passed" maps, "cancelled" gives nothing.
std::optional<TestResult> parse_case_result(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::enum_from_text<TestResult>(*text);
}

// The first match wins: a posted end, then a target that is over, then a trouble with the runner,
// then live, and waiting when nothing was posted.
std::pair<LiveViewState, std::optional<std::string>> live_view_state_and_reason(
    const store::LiveView& view, const std::optional<LiveState>& state,
    const ResolvedLiveTarget& resolved, core::Timestamp now) {
  if (state && state->ended) return {LiveViewState::ended, std::nullopt};
  if (auto over = target_over_message(view, resolved)) {
    // A case or session that has shown something ends normally, without a reason. A monitor keeps
    // its reason, because being removed or moved is not the end of a run.
    if (state && view.target_kind != store::LIVE_TARGET_MONITOR)
      return {LiveViewState::ended, std::nullopt};
    return {LiveViewState::unavailable, std::move(over)};
  }
  if (auto message = runner_message(resolved, now))
    return {LiveViewState::unavailable, std::move(message)};
  if (state) return {LiveViewState::live, std::nullopt};
  return {LiveViewState::waiting, waiting_message(view, resolved)};
}

td::Result<LiveView, ApiError> build_live_view_record(store::Tx& tx, const core::Uuid& tenant,
                                                      const store::LiveView& view,
                                                      const ResolvedLiveTarget& resolved,
                                                      core::Timestamp now) {
  std::optional<LiveState> state;
  if (view.state)
    if (auto read = core::from_json<LiveState>(*view.state)) state = std::move(*read);

  // The case can be finished before the runner posts an end. The end is then taken from the case
  // row: a finished case with the result failed gives an end of failed with the row's message. A
  // result without a matching test result leaves the state as posted.
  if (state && !state->ended && resolved.kind == LiveTargetKind::case_ && resolved.case_row &&
      resolved.case_row->state == store::SuiteCaseState::finished) {
    std::optional<std::string> text;
    if (resolved.case_row->result) text = std::string(core::enum_text(*resolved.case_row->result));
    if (auto result = parse_case_result(text)) {
      state->ended = LiveEnd{*result, resolved.case_row->message};
      // An ended run is no longer doing anything, so the last action must not show as current.
      state->action.reset();
    }
  }

  LiveView out;
  out.id = view.id;
  out.runner = RunnerRef{view.agent_instance_id, resolved.runner_name};
  switch (resolved.kind) {
    case LiveTargetKind::case_:
      out.target.case_id = core::Uuid::parse(view.target);
      if (resolved.case_row) out.target.suite_run = resolved.case_row->run_id;
      break;
    case LiveTargetKind::session:
      out.target.session = core::Uuid::parse(view.target);
      break;
    case LiveTargetKind::monitor:
      out.target.monitor = view.target;
      break;
  }
  out.test = view.test_name;
  if (!out.test && state) out.test = state->test;
  // Has to follow the step that may have filled in the end, since a posted end is the first thing
  // it looks at.
  std::tie(out.state, out.reason) = live_view_state_and_reason(view, state, resolved, now);
  out.frames = view.frames;
  // A negative sequence would turn into a huge number when made unsigned; -1 is therefore shown as
  // 0.
  out.frame_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(view.frame_seq, 0));
  out.frame_at = view.frame_at;
  if (state && state->ended) {
    // Looked up only once the run has ended. live_view_is_over uses the answer to close a case's
    // view without waiting out the grace.
    auto run = db(store::fetch_test_run_rows(tx, tenant, state->run_id));
    if (!run) return std::unexpected(std::move(run.error()));
    out.run_stored = run->has_value();
  }
  // Moved last because the test name, the state and the run lookup above all read it.
  out.run = std::move(state);
  return out;
}

// True means that watchers can be let go for good, so anything that may still recover has to
// answer false.
bool live_view_is_over(const store::LiveView& view, const LiveView& record,
                       const ResolvedLiveTarget& resolved, core::Timestamp now) {
  if (view.target_kind == store::LIVE_TARGET_MONITOR) return false;
  const bool over = target_over(resolved);
  // Unavailable alone is not enough: an offline runner can return. It is over only when the target
  // is finished, closed or gone as well.
  if (record.state != LiveViewState::ended)
    return record.state == LiveViewState::unavailable && over;
  if (view.target_kind == store::LIVE_TARGET_SESSION || record.run_stored || over) return true;
  // Without an end time the grace cannot be measured, so the view stays until its run is stored or
  // the case is over.
  if (!view.ended_at) return false;
  // Strictly more than the grace: a view that ended exactly that long ago is kept for one more
  // look.
  return now - *view.ended_at > ENDED_GRACE;
}

}  // namespace td::api::mgmt::live
