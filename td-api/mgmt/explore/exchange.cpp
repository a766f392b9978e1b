/*
 * Chooses the runner for an exploration request and turns sessions, runner answers and failures
 * into what the API returns. A choice runs in steps on the caller's transaction: list candidates
 * by SQL, drop those that do not explore desktops or are drained, subtract the open sessions from
 * each runner's limit, then pick the best. The later helpers serve the exchange with the runner:
 * waiting for an answer, closing or rereading a session in a transaction of their own, and
 * building the JSON view.
 */
#include "td-api/mgmt/explore/exchange.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>

#include "td-api/common/host_filter.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/explore.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-store/runners.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace json = boost::json;

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Applied to the paired and the shared query alike, so both kinds of runner qualify on the same
// terms.
void add_explore_runner_filters(store::AgentQuery& query, const std::optional<std::string>& runner,
                                bool online_only, bool desktop) {
  // The CASE keeps the numeric cast away from facts that are no number: a text such as "two" would
  // make the cast fail the whole query. A missing fact falls into ELSE and drops the row.
  query.where("a.kind = 'taldrin-agent'")
      .where("a.approved_at IS NOT NULL AND a.quarantined_at IS NULL")
      .where("CASE WHEN jsonb_typeof(a.facts -> 'explore' -> 'sessions') = 'number' "
             "THEN (a.facts -> 'explore' ->> 'sessions')::numeric > 0 ELSE false END");
  // Asks whether the host offers a desktop at all, a different fact from the one
  // agent_explores_desktop reads. Runners that pass here but explore with the browser only are
  // sorted out later, so that the error can name them.
  if (desktop) query.where("a.facts -> 'desktop' -> 'enabled' = 'true'::jsonb");
  if (online_only) query.where("a.last_seen_at > now() - interval '3 minutes'");
  // A blank reference adds no filter and matches like none. Host names compare without regard to
  // case, while the id has to match PostgreSQL's lower-case text form.
  if (runner) {
    const std::string reference(core::trim_white_space(*runner));
    if (!reference.empty())
      query.where("(lower(h.name) = lower({}) OR a.id::text = {})", reference, reference);
  }
}

// The error_code overload reports a missing path through `ec` instead of throwing, and that
// becomes a null pointer.
const json::value* at_pointer(const json::value& facts, std::string_view pointer) {
  std::error_code ec;
  const json::value* found = facts.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace

// Anything but an integer that fits int64 counts as 0: a missing fact, a text, or 2.5, which
// passes the SQL filter yet gives no slot here.
std::int64_t explore_sessions_of(const json::value& facts) {
  const json::value* value = at_pointer(facts, "/explore/sessions");
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return 0;
}

// A missing fact or the string "true" counts as no; only a JSON boolean true is accepted.
bool agent_explores_desktop(const json::value& facts) {
  const json::value* value = at_pointer(facts, "/explore/desktop");
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Runs one query for the runners the caller paired and one for those reached through
// `host.explore`, each with its own limit, and puts the paired ones first. The first failing query
// ends the listing without a partial result.
td::Result<std::vector<ExploreRunnerCandidate>, ApiError> list_explore_runner_candidates(
    const auth::TenantAuth& auth, store::Tx& tx, const std::optional<std::string>& runner,
    bool online_only, bool desktop) {
  std::vector<ExploreRunnerCandidate> out;

  store::AgentQuery paired;
  paired.where("h.tenant_id = {}", auth.tenant_id())
      .where("a.facts ->> 'paired_by' = {}", auth.principal.id().to_string());
  add_explore_runner_filters(paired, runner, online_only, desktop);
  auto own = store::list_agent_page_default_sort(tx, paired, PAIRED_CANDIDATE_LIMIT);
  if (!own) return std::unexpected(db_error(own.error()));
  // The 0 is `free_slots`, which choose_explore_runner fills in later. Until then
  // pick_explore_runner would find nothing in this list, as it skips entries below 1.
  for (auto& row : *own) out.push_back({std::move(row), 0, true});

  auto shared = common::start_host_query_filter<store::AgentRowsTag>(auth, auth::Action::host_explore);
  shared.where("(a.facts -> 'paired_by') IS NULL OR jsonb_typeof(a.facts -> 'paired_by') = 'null'");
  add_explore_runner_filters(shared, runner, online_only, desktop);
  auto rows = store::list_agent_page_default_sort(tx, shared, SHARED_CANDIDATE_LIMIT);
  if (!rows) return std::unexpected(db_error(rows.error()));
  for (auto& row : *rows) out.push_back({std::move(row), 0, false});
  return out;
}

// Returns an index into the list, or nothing when no candidate has a free slot. Pairing outranks
// free slots, which outrank the host name: a paired runner with 1 free slot beats a shared one
// with 5.
std::optional<std::size_t> pick_explore_runner(const std::vector<ExploreRunnerCandidate>& list) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    if (c.free_slots < 1) continue;
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = list[*best];
    if (c.paired != b.paired) {
      if (c.paired) best = i;
      continue;
    }
    // Counts free slots and not held sessions: a limit of 8 with 5 held (3 free) beats a limit of
    // 2 with none held (2 free).
    if (c.free_slots != b.free_slots) {
      if (c.free_slots > b.free_slots) best = i;
      continue;
    }
    // Byte-wise; on a full tie the later candidate wins.
    if (c.row.host_name <= b.row.host_name) best = i;
  }
  return best;
}

// The checks run from the most specific refusal to the most general, so the caller learns why no
// runner was left: browser only, drained, none at all, or all busy.
td::Result<ExploreRunnerCandidate, ApiError> choose_explore_runner(
    const auth::TenantAuth& auth, store::Tx& tx, const std::optional<std::string>& runner,
    bool desktop) {
  auto listed = list_explore_runner_candidates(auth, tx, runner, true, desktop);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<ExploreRunnerCandidate> candidates = std::move(*listed);

  if (desktop) {
    std::vector<std::string> browser_only;
    std::erase_if(candidates, [&](const ExploreRunnerCandidate& c) {
      if (agent_explores_desktop(c.row.agent.facts)) return false;
      browser_only.push_back(c.row.host_name);
      return true;
    });
    // The browser-only names matter only when no desktop runner remains; otherwise they are
    // dropped. The message shows three at most.
    if (candidates.empty() && !browser_only.empty()) {
      if (browser_only.size() > 3) browser_only.resize(3);
      return std::unexpected(make_api_error_with_detail(
          409, "explore.no_runner",
          "desktop exploration needs a runner with explore_desktop = true (or one paired with "
          "--desktop); " +
              join(browser_only, ", ") +
              " explore with the browser only, since their desktops run desktop tests with "
              "secrets (docs/tests.md §9.2)"));
    }
  }

  std::vector<std::string> drained;
  std::erase_if(candidates, [&](const ExploreRunnerCandidate& c) {
    if (!c.row.agent.drained_at) return false;
    drained.push_back(c.row.host_name);
    return true;
  });
  // Drained runners explain the empty list better than a missing one would, so they are reported
  // first.
  if (candidates.empty()) {
    if (!drained.empty())
      return std::unexpected(make_api_error_with_detail(
          409, "explore.runner_drained",
          "every exploration runner you may use is drained (" + join(drained, ", ") +
              "): it opens no sessions or trial runs until it is resumed"));
    // Builds the middle of the sentence: for the runner "pc-7" the text reads "no exploration
    // runner named pc-7 that you may use".
    std::string which;
    if (runner) which += " named " + *runner;
    if (desktop)
      which +=
          " for desktop apps (a Windows runner with explore_desktop = true, or one paired with "
          "--desktop)";
    return std::unexpected(make_api_error_with_detail(
        409, "explore.no_runner",
        "no exploration runner" + which +
            " that you may use (host.explore) checked in within 3 minutes; a runner explores "
            "with explore = true in agent.toml, or you pair your own computer on the Tests page "
            "(docs/tests.md §9.2)"));
  }

  auto open = store::select_explore_session(tx, auth.tenant_id());
  if (!open) return std::unexpected(db_error(open.error()));
  // A runner without an entry in `open` holds no sessions. A limit of 4 with 3 held leaves 1; if
  // the limit was lowered below the held count the result is negative, and the pick skips it.
  for (auto& c : candidates) {
    const auto held = open->find(c.row.agent.id);
    c.free_slots =
        explore_sessions_of(c.row.agent.facts) - (held == open->end() ? 0 : held->second);
  }
  const auto best = pick_explore_runner(candidates);
  if (!best)
    return std::unexpected(make_api_error(
        409, "explore.runner_busy",
        "every exploration runner you may use holds its explore_sessions sessions; stop one "
        "(test explore stop) or wait"));
  return std::move(candidates[*best]);
}

// A runner without a stored name gives an empty string; only a database failure is an error.
td::Result<std::string, ApiError> load_runner_host_name(store::Tx& tx, const core::Uuid& tenant,
                                                        const core::Uuid& runner) {
  auto name = store::select_runner_host_name(tx, tenant, runner);
  if (!name) return std::unexpected(db_error(name.error()));
  return name->value_or("");
}

json::object explore_session_view(const store::ExploreSession& session,
                                  std::string_view runner_name) {
  json::object view;
  view["id"] = session.id.to_string();
  json::object runner;
  runner["id"] = session.agent_instance_id.to_string();
  runner["name"] = runner_name;
  view["runner"] = std::move(runner);
  view["start_url"] = session.start_url;
  json::array hosts;
  for (const auto& host : session.allow_hosts) hosts.emplace_back(host);
  view["allow_hosts"] = std::move(hosts);
  if (session.app)
    view["app"] = *session.app;
  else
    view["app"] = nullptr;
  view["created_at"] = core::format_rfc3339(session.created_at);
  view["last_used_at"] = core::format_rfc3339(session.last_used_at);
  // The earlier of two ends counts: use extends the idle limit but never the lifetime. With, say,
  // 10 minutes idle and 60 in all, a session last used at minute 55 ends at 60 and not at 65.
  view["expires_at"] = core::format_rfc3339(
      std::min(session.last_used_at + SESSION_IDLE, session.created_at + SESSION_LIFETIME));
  return view;
}

json::object explore_observation(json::object session_view, const json::value& answer) {
  json::object out;
  out["session"] = std::move(session_view);
  if (const auto* members = answer.if_object())
    for (const auto& member : *members) {
      // The runner's own `session` member is skipped, since it would overwrite the view the server
      // built.
      if (member.key() == "session") continue;
      out[member.key()] = member.value();
    }
  return out;
}

ApiError explore_invalid_error(std::string message) {
  core::Diagnostic diagnostic;
  diagnostic.level = core::Level::spec;
  diagnostic.code = "explore.invalid";
  // Copied and not moved, because the message is used again in the return statement.
  diagnostic.message = message;
  return make_validation_error_with_detail("explore.invalid", std::move(message),
                                           {std::move(diagnostic)});
}

// An answer counts as a failure only if it is an object whose `error` is a string; other shapes
// give no error.
std::optional<ApiError> runner_answer_error(const json::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* error = object->if_contains("error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return make_api_error_with_detail(502, "explore.runner_error",
                                    std::string(error->get_string()));
}

ApiError explore_closed_error(const std::optional<std::string>& reason) {
  return make_api_error_with_detail(410, "explore.closed",
                                    "the session ended (" + reason.value_or("closed") + ")");
}

// The coroutine keeps references to its arguments, so the caller's `auth` and `request_id` must
// live until the wait has ended.
boost::asio::awaitable<td::Result<json::value, ApiError>> await_runner_answer(
    const auth::TenantAuth& auth, const core::Uuid& request_id, std::chrono::nanoseconds bound) {
  co_return co_await wait::await_explore_answer(auth.state, auth.tenant_id(), request_id, bound);
}

// Opens and commits its own transaction, so the close does not depend on one the caller holds.
// Each failing step returns before the commit.
td::Result<void, ApiError> close_session_alone(const auth::TenantAuth& auth,
                                               const core::Uuid& session_id,
                                               std::string_view reason) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(db_error(tx.error()));
  if (auto closed = store::close_explore_session(*tx, auth.tenant_id(), session_id, reason);
      !closed)
    return std::unexpected(db_error(closed.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return {};
}

// A new transaction sees what others committed since the caller's earlier read, such as a close
// during the wait.
td::Result<std::optional<store::ExploreSession>, ApiError> reread_session(
    const auth::TenantAuth& auth, const core::Uuid& session_id) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto row = store::fetch_explore_session_rows(*tx, auth.tenant_id(), session_id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return std::move(*row);
}

}  // namespace td::api::mgmt::explore
