/*
 * Starts a monitor of the released tree on its runners at once and answers with what each of them
 * reported. dispatch picks the runners, writes a request for each plus one audit event, and
 * commits; then the waits on those request ids run as a parallel group; then each answer becomes a
 * result item, and the session behind a failed wait is closed. The index of a run in
 * Dispatch::runs ties these stages together, since waits, answers and items share it. Database
 * work goes through run_blocking, while the waits stay in the coroutine.
 */
#include "td-api/mgmt/targets/run_now.hpp"

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/targets/monitors.hpp"
#include "td-api/wait/explore.hpp"
#include "td-core/duration.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/audit.hpp"
#include "td-store/explore.hpp"
#include "td-store/monitor_runs.hpp"

namespace td::api::mgmt::targets {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

// Bounds the agent rows read for the host.explore check. An agent that is not among the rows read
// counts as not allowed.
constexpr std::int64_t AGENT_LIMIT = 10000;

// One run written by dispatch. The request id is what the wait listens on; the session id is what
// gets closed when that wait fails.
struct Dispatched {
  std::string host;
  core::Uuid agent_id;
  core::Uuid session_id;
  core::Uuid request_id;
};

struct Dispatch {
  std::vector<Dispatched> runs;
  std::chrono::seconds wait{120};
};

// Folds only A to Z, so Web-01 equals web-01 while bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Picks the browser and desktop targets stored with the run. When the monitor run does not
// resolve, the test's own default targets are used instead of failing the request.
store::MonitorRunTargets run_targets(const spec::SpecTree& tree, const spec::Monitor& monitor,
                                     const spec::Test& test) {
  std::optional<spec::Browser> browser;
  std::optional<spec::Desktop> desktop;
  if (auto resolved = module::resolve_monitor_run(tree, monitor, test); resolved) {
    browser = resolved->browser;
    desktop = resolved->desktop;
  } else {
    browser = spec::default_browser_target(test);
    desktop = spec::resolve_test_desktop_target(test);
  }
  store::MonitorRunTargets out;
  if (browser) {
    out.start_url = browser->start_url;
    out.allow_hosts = browser->allow_hosts;
  }
  if (desktop) out.app = desktop->app;
  return out;
}

// Everything up to the commit: nothing is dispatched when it fails.
td::Result<Dispatch, ApiError> dispatch(TenantAuth& auth, std::string_view name,
                                        const api::RunNowBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto released = load_released_agent_tree(*tx, auth);
  if (!released) return std::unexpected(std::move(released.error()));
  auto runners = db(store::select_monitor_runners(*tx, auth.tenant_id()));
  if (!runners) return std::unexpected(std::move(runners.error()));
  const auto& tree = *released->tree;
  auto views = build_monitor_views(tree, *runners, {}, core::now());
  auto view = std::ranges::find_if(views, [&](const auto& v) { return v.name() == name; });
  if (view == views.end()) return std::unexpected(make_not_found_error("monitor"));
  if (!view->test) return std::unexpected(make_not_found_error("test"));

  // A runner given as blanks trims to an empty text and so means all runners, the same as no
  // runner at all.
  std::string wanted;
  if (body.runner) wanted = std::string(core::trim_white_space(*body.runner));
  // Holds pointers into view->runners, so views must stay unchanged until the dispatch loop has
  // run. The order of view->runners is kept and becomes the order of the answer.
  std::vector<const MonitorRunnerMatch*> chosen;
  for (const auto& match : view->runners)
    if (wanted.empty() || ascii_iequal(match.runner->host_name, wanted) ||
        match.runner->agent_id.to_string() == wanted)
      chosen.push_back(&match);
  // Decided before the permission check, so 409 means that no runner matched, while the 403 below
  // means that runners matched but none may be used.
  if (chosen.empty()) {
    std::string detail;
    if (!wanted.empty())
      detail = wanted + " is not a runner of " + std::string(name);
    else if (!view->monitor->environment)
      detail = "no runner matches the selector of " + std::string(name);
    else
      detail = "no runner matches both the selector of " + std::string(name) +
               " and its environment's";
    return std::unexpected(make_api_error(409, "monitor.no_runner", detail));
  }

  // host.explore on each runner's host.
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, auth::Action::host_explore);
  query.where("a.kind = 'taldrin-agent'");
  auto admitted = db(store::list_agent_page_default_sort(*tx, query, AGENT_LIMIT));
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  std::set<core::Uuid> allowed;
  for (const auto& row : *admitted) allowed.insert(row.agent.id);
  // Runners the caller may not explore are dropped without an error as long as one remains: with
  // three chosen and two allowed, two runs are sent.
  std::erase_if(chosen, [&](const auto* m) { return !allowed.contains(m->runner->agent_id); });
  if (chosen.empty())
    return std::unexpected(make_api_error(
        403, "authz.denied", "running " + std::string(name) + " needs host.explore on its runners"));

  const auto targets = run_targets(tree, *view->monitor, *view->test);
  Dispatch out;
  json::array hosts;
  for (const auto* match : chosen) {
    auto sent = db(store::dispatch_monitor_run(*tx, auth.tenant_id(), match->runner->agent_id,
                                               auth.principal.id(), name, targets));
    if (!sent) return std::unexpected(std::move(sent.error()));
    out.runs.push_back({match->runner->host_name, match->runner->agent_id, sent->session_id,
                        sent->request_id});
    hosts.emplace_back(match->runner->host_name);
  }
  json::object details{{"revision", released->revision},
                       {"test", view->monitor->test},
                       {"runners", std::move(hosts)}};
  auto event = auth::build_audit_event(auth, "monitor.run", "monitor", core::Uuid{}, details);
  event.object_id = std::string(name);
  if (auto appended = db(store::append_audit_event(*tx, auth.tenant_id(), event)); !appended)
    return std::unexpected(std::move(appended.error()));
  // The commit has to come before the waits, since the requests are not visible outside this
  // transaction until then.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  // The monitor's timeout takes precedence over the test's. With 20 seconds on the monitor and 50
  // on the test, the wait is 20 + 60 = 80 seconds.
  std::optional<std::string_view> timeout;
  if (view->monitor->timeout)
    timeout = *view->monitor->timeout;
  else
    timeout = view->test->timeout;
  out.wait = run_now_wait_limit(timeout);
  return out;
}

// Closes a failed runner's session in its own transaction and wakes the
// waiters of the requests the closing answered.
td::Result<void, ApiError> close_failed_session(const TenantAuth& auth, const core::Uuid& session) {
  auto tx = db(store::begin_tenant_tx(auth.state->db, auth.tenant_id()));
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto closed = db(store::close_explore_session(*tx, auth.tenant_id(), session, "failed"));
      !closed)
    return std::unexpected(std::move(closed.error()));
  return db(tx->commit());
}

json::value text_member(const json::object& o, std::string_view key) {
  auto found = o.find(key);
  if (found != o.end() && found->value().is_string()) return found->value();
  return nullptr;
}

}  // namespace

// A timeout of 30 seconds gives 90, 1.5 seconds rounds up to 2 and gives 62, and exactly 60 gives
// 120. At 60.5 the leftover fraction selects the longest wait, as does a text that does not parse.
std::chrono::seconds run_now_wait_limit(const std::optional<std::string_view>& timeout) {
  constexpr std::chrono::seconds longest{120};
  if (!timeout) return longest;
  auto parsed = core::parse_duration(*timeout);
  if (!parsed) return longest;
  if (parsed->seconds > 60 || (parsed->seconds == 60 && parsed->nanos > 0)) return longest;
  // Whole seconds: a fraction rounds up.
  return std::chrono::seconds(parsed->seconds + (parsed->nanos > 0 ? 1 : 0) + 60);
}

// Starts from a complete error result and overwrites only members of the expected type, so the
// four keys are present whatever the runner sent. An answer that is not an object returns the
// starting result.
json::object read_run_answer(const json::value& answer) {
  json::object out{{"result", "error"}, {"message", nullptr}, {"run_id", nullptr},
                   {"duration_ms", nullptr}};
  const auto* o = answer.if_object();
  if (!o) return out;
  // An error member ends the reading: result stays error, and a run_id or duration_ms next to it
  // is ignored.
  if (auto error = o->find("error"); error != o->end()) {
    out["message"] = error->value().is_string() ? error->value() : json::value(nullptr);
    return out;
  }
  if (auto result = text_member(*o, "result"); !result.is_null()) out["result"] = result;
  out["message"] = text_member(*o, "message");
  // The id is parsed and written again, so it leaves in the form to_string gives; a text that is
  // no UUID leaves run_id null.
  if (auto id = text_member(*o, "run_id"); !id.is_null())
    if (auto parsed = core::parse_uuid_any_form(id.get_string()))
      out["run_id"] = parsed->to_string();
  if (auto d = o->find("duration_ms"); d != o->end()) {
    if (d->value().is_int64()) out["duration_ms"] = d->value().get_int64();
    // An unsigned number is taken only up to the int64 maximum; above it, and for a floating-point
    // value, duration_ms stays null.
    if (d->value().is_uint64() &&
        d->value().get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out["duration_ms"] = static_cast<std::int64_t>(d->value().get_uint64());
  }
  return out;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in this function (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HandlerAnswer> run_monitor_now(TenantAuth auth, std::string_view name,
                                               const api::RunNowBody& body) {
  // The lambda captures by reference, which holds because the coroutine waits here for it to
  // finish. name and body belong to the caller and must stay alive until then.
  auto sent = co_await state::run_blocking(*auth.state->blocking,
                                           [&] { return dispatch(auth, name, body); });
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  using Answer = td::Result<json::value, ApiError>;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<Answer>>(),
                                     asio::deferred));
  // Deferred operations start nothing when they are created; the parallel group launches them
  // together, so the runners share one period of waiting instead of adding theirs up.
  std::vector<Op> waits;
  for (const auto& run : sent->runs)
    waits.push_back(asio::co_spawn(
        executor, wait::await_explore_answer(auth.state, auth.tenant_id(), run.request_id, sent->wait),
        asio::deferred));
  std::vector<Answer> answers(sent->runs.size());
  if (!waits.empty()) {
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(waits))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Results come in the order the waits were added, so index i matches runs[i]; order holds the
    // order of completion and is not needed.
    for (std::size_t i = 0; i < results.size(); ++i) {
      // An exception in one wait becomes that runner's error, so the answers of the other runners
      // are still used.
      if (failures[i])
        answers[i] = std::unexpected(make_internal_error("the wait for a runner failed"));
      else
        answers[i] = std::move(results[i]);
    }
  }

  json::array items;
  for (std::size_t i = 0; i < sent->runs.size(); ++i) {
    const auto& run = sent->runs[i];
    json::object result;
    if (answers[i]) {
      result = read_run_answer(*answers[i]);
    } else {
      // Reached for every failed wait, not only one that ran out of time. If the closing itself
      // fails, the whole request answers with that error.
      auto closed = co_await state::run_blocking(
          *auth.state->blocking, [&] { return close_failed_session(auth, run.session_id); });
      if (!closed) co_return std::unexpected(std::move(closed.error()));
      const auto& error = answers[i].error();
      result = json::object{{"result", "unreachable"},
                            {"message", error.detail ? *error.detail : error.title},
                            {"run_id", nullptr},
                            {"duration_ms", nullptr}};
    }
    json::object item{{"runner", json::object{{"id", run.agent_id.to_string()}, {"name", run.host}}}};
    for (auto& member : result) item[member.key()] = std::move(member.value());
    items.push_back(std::move(item));
  }
  // The status is 200 even if no runner succeeded; the outcome is in each item's result.
  co_return http::json_response(200, core::to_json_text(json::object{{"items", std::move(items)}}));
}
#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::targets
