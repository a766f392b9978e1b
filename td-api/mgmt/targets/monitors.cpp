/*
 * Answers the monitor reads from the tree released for the taldrin_agent kind. A handler opens a
 * tenant transaction, loads that tree, reads runner and state rows, and has build_monitor_views
 * join the three into views, which the JSON builders then turn into the answer. The views hold raw
 * pointers into the tree and both row vectors, so these must outlive them. Listing filters copies
 * of the views and maps the kept ones back by name order. The detail handler also reads artifacts,
 * so its transaction stays open longer. The runs handler delegates to the shared run listing.
 */
#include "td-api/mgmt/targets/monitors.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/tests/runs.hpp"
#include "td-core/duration.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/rollouts.hpp"

namespace td::api::mgmt::targets {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

// Stands in for an interval that does not parse; such a monitor goes stale after 3 * 300 = 900
// seconds.
constexpr std::uint64_t DEFAULT_INTERVAL_SECONDS = 300;

HandlerAnswer json_answer(const json::value& value) {
  return http::json_response(200, core::to_json_text(value));
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value time_or_null(const std::optional<core::Timestamp>& time) {
  return time ? json::value(core::format_rfc3339(*time)) : json::value(nullptr);
}

// JSON has no literal for NaN or infinity, so an estimate that is not finite has to leave as null.
json::value finite_or_null(double value) {
  return std::isfinite(value) ? json::value(value) : json::value(nullptr);
}

// The environment selector of the monitor, when its Environment exists and
// has one.
const core::Selector* environment_selector(const spec::SpecTree& tree, const spec::Monitor& monitor) {
  const auto* env = module::monitor_environment(tree, monitor);
  // The pointer reaches into the tree and lives as long as it does. Null means that no further
  // condition applies, not that the match failed.
  return env && env->selector ? &*env->selector : nullptr;
}

// Both selectors must match the same labels. A monitor that names an Environment missing from the
// tree is matched by its own selector alone, because environment_selector then yields null.
bool runner_matches_monitor(const spec::SpecTree& tree, const spec::Monitor& monitor,
                            const core::Labels& labels) {
  if (!core::selector_matches_labels(monitor.selector, labels)) return false;
  const auto* env = environment_selector(tree, monitor);
  return env == nullptr || core::selector_matches_labels(*env, labels);
}

std::optional<std::string> view_app(const spec::SpecTree& tree, const spec::Monitor& monitor,
                                    const spec::Test* test) {
  if (!test) return std::nullopt;
  if (auto resolved = module::resolve_monitor_run(tree, monitor, *test); resolved) {
    // A run that resolves without a desktop goes on to the Test's own desktop target below, just
    // like a run that does not resolve at all.
    if (resolved->desktop) return resolved->desktop->app;
  }
  auto desktop = spec::resolve_test_desktop_target(*test);
  if (!desktop) return std::nullopt;
  return desktop->app;
}

}  // namespace

bool monitor_state_is_stale(const store::MonitorStateRow* state, std::string_view interval,
                            core::Timestamp now) {
  // Callers may read the state of any match that is not stale without a null check, because a
  // missing state ends here as stale.
  if (!state) return true;
  auto parsed = core::parse_duration(interval);
  const core::Duration every =
      parsed ? *parsed : core::Duration{DEFAULT_INTERVAL_SECONDS, 0};
  // In nanoseconds: three intervals of at most a hundred years fit.
  using ns = std::chrono::nanoseconds;
  // The factor is 3 times the 10^9 nanoseconds of a second: "1m" gives 60 * 3'000'000'000 =
  // 180'000'000'000 ns, or three minutes.
  const auto limit = ns(static_cast<std::int64_t>(every.seconds) * 3'000'000'000LL +
                        static_cast<std::int64_t>(every.nanos) * 3);
  // A start later than now gives a negative age and so counts as fresh. The comparison is strict:
  // with "1m", an age of exactly 180 s is still fresh.
  const auto age = std::chrono::duration_cast<ns>(now - state->started_at);
  return age > limit;
}

// Indexes the states once and parses each runner's labels once, then tests each Monitor against
// each runner. Monitors without a matching runner still get a view, with an empty runner list.
std::vector<MonitorView> build_monitor_views(const spec::SpecTree& tree,
                                             const std::vector<store::MonitorRunnerRow>& runners,
                                             const std::vector<store::MonitorStateRow>& states,
                                             core::Timestamp now) {
  // Both maps key on string views into the state rows and this one points at the rows themselves,
  // so the vector must not change while they are in use.
  std::map<std::pair<std::string_view, core::Uuid>, const store::MonitorStateRow*> by_key;
  std::unordered_map<std::string_view, core::Timestamp> last_run;
  for (const auto& s : states) {
    // If two rows share monitor and agent, the later one in the vector wins.
    by_key[{s.monitor_name, s.agent_instance_id}] = &s;
    // Keeps the newest start per monitor over all its states, including those of agents that match
    // no runner: starts 30 s and 5 s ago give the one 5 s ago.
    auto [it, fresh] = last_run.try_emplace(s.monitor_name, s.started_at);
    if (!fresh && s.started_at > it->second) it->second = s.started_at;
  }
  std::vector<core::Labels> labels;
  labels.reserve(runners.size());
  // The labels share the index of their runner; the loop below relies on labels[i] belonging to
  // runners[i].
  for (const auto& r : runners) labels.push_back(render::labels_from_json(r.host_labels));

  std::vector<MonitorView> views;
  for (const auto& [path, file] : tree.objects) {
    const auto* monitor = std::get_if<spec::Monitor>(&file->object.spec);
    if (!monitor) continue;
    MonitorView view;
    view.object = file.get();
    view.monitor = monitor;
    // A Monitor whose Test is not in the tree keeps its view with a null test, and the summary
    // then shows a null target.
    if (const auto* test_file = spec::find_spec_object_body(tree, core::SpecKind::Test, monitor->test))
      view.test = std::get_if<spec::Test>(&test_file->object.spec);
    const std::string& name = file->object.metadata.name;
    for (std::size_t i = 0; i < runners.size(); ++i) {
      if (!runner_matches_monitor(tree, *monitor, labels[i])) continue;
      MonitorRunnerMatch match;
      match.runner = &runners[i];
      match.labels = labels[i];
      auto found = by_key.find({name, runners[i].agent_id});
      // A runner that has no row for this monitor stays in the view with a null state, which the
      // next line turns into stale.
      match.state = found == by_key.end() ? nullptr : found->second;
      match.stale = monitor_state_is_stale(match.state, monitor->interval, now);
      view.runners.push_back(std::move(match));
    }
    view.app = view_app(tree, *monitor, view.test);
    if (auto found = last_run.find(name); found != last_run.end()) view.last_run_at = found->second;
    views.push_back(std::move(view));
  }
  // Name order is what list_monitors depends on: its cursor is built from a name, and it walks the
  // views in step with the filtered summaries.
  std::ranges::stable_sort(views, {}, [](const MonitorView& v) -> std::string_view { return v.name(); });
  return views;
}

json::object build_monitor_summary(const MonitorView& view, std::int64_t revision) {
  const auto& meta = view.object->object.metadata;
  std::optional<std::string> timeout = view.monitor->timeout;
  // The monitor's own timeout wins; the Test's is used when the monitor sets none.
  if (!timeout && view.test) timeout = view.test->timeout;
  std::uint64_t passed = 0, failed = 0, error = 0, stale = 0;
  for (const auto& m : view.runners) {
    // A stale runner counts as stale whatever its last result was, and skipping it keeps the null
    // state of a runner that never ran from being read below. At interval "1m", a failure 10 s ago
    // and a pass 400 s ago give failed 1, stale 1, passed 0.
    if (m.stale) {
      ++stale;
      continue;
    }
    // Other result texts add to no counter, so the four counts can sum to less than the total.
    if (m.state->result == "passed") ++passed;
    if (m.state->result == "failed") ++failed;
    if (m.state->result == "error") ++error;
  }
  json::object out;
  out["name"] = meta.name;
  out["owner"] = meta.owner;
  out["description"] = text_or_null(meta.description);
  out["test"] = view.monitor->test;
  out["environment"] = text_or_null(view.monitor->environment);
  out["interval"] = view.monitor->interval;
  out["timeout"] = text_or_null(timeout);
  out["target"] = view.test ? json::value(view.test->desktop ? "desktop" : "browser")
                            : json::value(nullptr);
  out["app"] = text_or_null(view.app);
  out["path"] = view.object->path;
  out["revision"] = revision;
  out["runners"] = json::object{{"total", view.runners.size()}, {"passed", passed},
                                {"failed", failed},           {"error", error},
                                {"stale", stale}};
  out["last_run_at"] = time_or_null(view.last_run_at);
  return out;
}

// Copies what the filter needs, with one placement per matched runner. The stale flag is passed on
// as already worked out, so filter and counts judge by the same moment.
store::MonitorSummary monitor_filter_summary(const MonitorView& view) {
  const auto& meta = view.object->object.metadata;
  store::MonitorSummary summary{meta.name, meta.description, meta.owner, view.monitor->test, {}};
  for (const auto& match : view.runners)
    summary.placements.push_back({match.runner->agent_id, match.stale,
                                  match.state ? std::optional(*match.state) : std::nullopt});
  return summary;
}

// An agent without an entry in loads gets null for both load fields; an entry with one non-finite
// half keeps the other half.
json::object build_monitor_runner_state(const MonitorRunnerMatch& match, const RunnerLoads& loads) {
  json::object out;
  auto load = loads.find(match.runner->agent_id);
  if (load == loads.end()) {
    out["load"] = nullptr;
    out["engine_load"] = nullptr;
  } else {
    const auto [browser, desktop] = load->second;
    // The load shown is the larger finite value: (0.25, 1.5) gives 1.5 and (NaN, 0.5) gives 0.5.
    // Zero is a mere start value here, and the result is null when neither half is finite.
    double worst = std::isfinite(browser) ? browser : 0;
    if (std::isfinite(desktop) && (!std::isfinite(browser) || desktop > worst)) worst = desktop;
    out["load"] = std::isfinite(browser) || std::isfinite(desktop) ? json::value(worst)
                                                                   : json::value(nullptr);
    out["engine_load"] =
        json::object{{"browser", finite_or_null(browser)}, {"desktop", finite_or_null(desktop)}};
  }
  out["agent_id"] = match.runner->agent_id.to_string();
  out["host"] = match.runner->host_name;
  json::object labels;
  for (const auto& [k, v] : match.labels) labels[k] = v;
  out["labels"] = std::move(labels);
  const auto* s = match.state;
  out["result"] = s ? json::value(s->result) : json::value(nullptr);
  out["message"] = s ? text_or_null(s->message) : json::value(nullptr);
  out["started_at"] = s ? json::value(core::format_rfc3339(s->started_at)) : json::value(nullptr);
  out["duration_ms"] = s ? json::value(s->duration_ms) : json::value(nullptr);
  out["failing_since"] = s ? time_or_null(s->failing_since) : json::value(nullptr);
  out["last_failed_run_id"] = s && s->last_failed_run_id
                                  ? json::value(s->last_failed_run_id->to_string())
                                  : json::value(nullptr);
  out["stale"] = match.stale;
  // Without a state the counters are 0, while the fields above are null.
  out["runs"] = json::object{{"passed", s ? s->runs_passed : 0},
                             {"failed", s ? s->runs_failed : 0},
                             {"error", s ? s->runs_error : 0},
                             {"skipped", s ? s->runs_skipped : 0}};
  return out;
}

// With no release the result is revision 0 and an empty tree, so the list comes out empty and a
// single monitor is not found, with no special case in the handlers.
td::Result<ReleasedTree, ApiError> load_released_agent_tree(store::Tx& tx, const TenantAuth& auth) {
  auto revision = db(store::select_release_by_agent_kind(tx, auth.tenant_id(),
                                                         core::AgentKind::taldrin_agent));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // Nothing released yet: no monitor is found.
  if (!*revision) return ReleasedTree{0, std::make_shared<const spec::SpecTree>()};
  auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                auth.tenant_id(), **revision);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  // A release that points at a revision without a tree is an internal error, kept apart from
  // having no release.
  if (!*tree) return std::unexpected(make_internal_error("no tree at the release"));
  return ReleasedTree{**revision, std::move(*tree)};
}

HandlerAnswer list_monitors(TenantAuth& auth, const api::MonitorListQuery& query,
                            const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // A cursor that does not decode ends the call before the tree and the rows are read.
  auto cursor = common::decode_page_cursor(page.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto released = load_released_agent_tree(*tx, auth);
  if (!released) return std::unexpected(std::move(released.error()));
  auto runners = db(store::select_monitor_runners(*tx, auth.tenant_id()));
  if (!runners) return std::unexpected(std::move(runners.error()));
  auto states = db(store::fetch_monitor_state_rows(*tx, auth.tenant_id(), std::nullopt));
  if (!states) return std::unexpected(std::move(states.error()));
  // The rest works on the local rows and the tree, so the transaction can end here.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  auto views = build_monitor_views(*released->tree, *runners, *states, core::now());
  std::vector<store::MonitorSummary> summaries;
  summaries.reserve(views.size());
  for (const auto& view : views) summaries.push_back(monitor_filter_summary(view));
  store::MonitorListQuery filter{query.q,      query.owner, query.test,
                                 std::nullopt, *cursor,     page.limit};
  if (query.status) filter.status = std::string(core::enum_text(*query.status));
  const std::size_t size = core::api::page_size(page);
  // The kept summaries come in the views' order.
  std::vector<const MonitorView*> kept;
  // Walks views and kept summaries together, which needs both in the same order. With views
  // eu-only, ghost, lost, shop and kept ghost, shop, it steps over eu-only, takes ghost, steps
  // over lost and takes shop.
  auto view = views.begin();
  for (const auto& summary : store::filter_monitor_summaries(summaries, filter)) {
    while (view->name() != summary.name) ++view;
    kept.push_back(&*view++);
  }
  auto cut = common::finish_page_with_cursor(std::move(kept), size,
                                             [](const MonitorView* v) { return v->name(); });
  json::array items;
  for (const auto* view : cut.items) items.push_back(build_monitor_summary(*view, released->revision));
  return json_answer(
      json::object{{"items", std::move(items)}, {"next_cursor", text_or_null(cut.next_cursor)}});
}

HandlerAnswer get_monitor(TenantAuth& auth, std::string_view name) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto released = load_released_agent_tree(*tx, auth);
  if (!released) return std::unexpected(std::move(released.error()));
  auto runners = db(store::select_monitor_runners(*tx, auth.tenant_id()));
  if (!runners) return std::unexpected(std::move(runners.error()));
  // States are read for this name alone, so the other views built below carry no states; they are
  // dropped once this monitor is found.
  auto states = db(store::fetch_monitor_state_rows(*tx, auth.tenant_id(), std::string(name)));
  if (!states) return std::unexpected(std::move(states.error()));
  const auto& tree = *released->tree;
  auto views = build_monitor_views(tree, *runners, *states, core::now());
  auto view = std::ranges::find_if(views, [&](const auto& v) { return v.name() == name; });
  if (view == views.end()) return std::unexpected(make_not_found_error("monitor"));

  // One read per distinct desired artifact.
  std::map<store::Bytes, std::optional<std::pair<double, double>>> sums;
  RunnerLoads loads;
  for (const auto& match : view->runners) {
    const auto& artifact = match.runner->desired_artifact;
    if (!artifact) continue;
    auto known = sums.find(*artifact);
    if (known == sums.end()) {
      auto row = store::fetch_artifact(*tx, auth.tenant_id(), *artifact);
      if (!row) return std::unexpected(convert_store_error_to_api_error(row.error()));
      // Stays empty when the artifact is not stored or is not valid JSON. The empty result is
      // remembered too, so runners sharing the artifact do not read it again, and their load shows
      // as null.
      std::optional<std::pair<double, double>> sum;
      if (*row) {
        boost::system::error_code ec;
        auto parsed = json::parse(
            std::string_view(reinterpret_cast<const char*>((*row)->content.data()),
                             (*row)->content.size()),
            ec);
        if (!ec) sum = module::estimate_monitor_load(parsed);
      }
      known = sums.emplace(*artifact, sum).first;
    }
    if (!known->second) continue;
    const auto [browser, desktop] = *known->second;
    const auto concurrency = match.runner->concurrency;
    // The browser load is spread over the runner's slots, with 2 taken when the concurrency is
    // absent or not positive, which also avoids dividing by zero: 1.0 over 4 slots is 0.25. The
    // desktop load is not divided.
    const double slots = concurrency && *concurrency > 0 ? *concurrency : 2;
    loads[match.runner->agent_id] = {browser / slots, desktop};
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  auto out = build_monitor_summary(*view, released->revision);
  out["selector"] = core::selector_to_json(view->monitor->selector);
  json::array states_json;
  for (const auto& match : view->runners) states_json.push_back(build_monitor_runner_state(match, loads));
  out["runner_states"] = std::move(states_json);
  out["params"] = view->monitor->params;
  const auto* env = environment_selector(tree, *view->monitor);
  out["environment_selector"] = env ? json::value(core::selector_to_json(*env)) : json::value(nullptr);
  // The reason is null as soon as one runner matches. The longer text needs an Environment that
  // exists and has a selector; naming a missing one gives the shorter text.
  if (!view->runners.empty())
    out["unplaced_reason"] = nullptr;
  else if (env)
    out["unplaced_reason"] = "no Taldrin Agent runner matches both the selector and the environment's";
  else
    out["unplaced_reason"] = "no Taldrin Agent runner matches the selector";
  return json_answer(out);
}

// Fixes the monitor name in the filter and does not look the monitor up, so an unknown name gives
// an empty page instead of a not-found error.
HandlerAnswer list_monitor_runs(TenantAuth& auth, std::string_view name,
                                const api::TestRunsQuery& query, const core::api::PageQuery& page) {
  store::TestRunListFilter filter;
  filter.monitor_name = std::string(name);
  return tests::list_runs_page(auth, std::move(filter), query, page);
}

}  // namespace td::api::mgmt::targets
