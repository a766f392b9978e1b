/*
 * Opens, joins and reads a tenant's live views of suite cases, sessions and monitors. The opening
 * coroutine checks the body, waits a while for a session that is not stored yet, and hands the
 * store work to the blocking pool. There one transaction finds the target, checks the caller's
 * rights, takes the tenant's lock, purges, joins or inserts the view, and commits it with its
 * audit entry. The record sent back is then read in a second transaction. The two plain reads
 * share one permission check, load_watchable_live_view. A failed step returns its error early,
 * leaving its transaction uncommitted; the refusal at the tenant's limit is the exception and
 * commits first.
 */
#include "td-api/mgmt/live/handlers.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/live/views.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/explore.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::live {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

// The channel told of a new view; the payload is the id of the runner that is to show it.
constexpr std::string_view AGENT_ACTIONS = "agent_actions";
constexpr std::size_t MONITOR_RUNNER_PAGE = 2;

// Answers a target that does not exist and a session of someone else alike, so the caller cannot
// learn from the status that the other session exists.
ApiError unknown_target(std::string detail) {
  return make_api_error_with_detail(404, "live.unknown_target", std::move(detail));
}

ApiError denied(std::string detail) {
  return make_api_error_with_detail(403, "authz.denied", std::move(detail));
}

// An absent value, a value that is no object, a missing key and a member that is no string all
// come back as nullopt; callers cannot tell them apart and fall back to their defaults.
std::optional<std::string> text_member(const std::optional<json::value>& value,
                                       std::string_view key) {
  if (!value) return std::nullopt;
  const auto* object = value->if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// Folds A to Z alone, whatever the locale; other bytes, UTF-8 sequences included, must be equal.
// The length check comes first because the loop indexes both texts by the size of the first.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What the opening decided before it writes.
struct Target {
  std::string kind;
  // The id as text for a case or session, the name for a monitor. With the kind and the runner it
  // is what a later opening must repeat to join the view.
  std::string target;
  core::Uuid runner;
  // Empty for a plain session, which runs no stored test.
  std::optional<std::string> test;
  // False when the test's evidence mode is "off": the view then shows the run without pictures.
  bool frames = true;
};

// `joined` chooses between the answers 200 and 201 and is written to the audit entry.
struct Opened {
  store::LiveView view;
  bool joined = false;
};

// The session of the caller (kinds "try" and "session").
const store::ExploreSession* own_watchable_session(const std::optional<store::ExploreSession>& row,
                                                   const core::Uuid& principal) {
  // The result points into `row`, so the caller must keep that optional alive while it uses the
  // session.
  if (!row || row->created_by != principal) return nullptr;
  // Explore sessions of other kinds, such as "run", are refused even to the user who created them.
  if (row->kind != store::EXPLORE_KIND_TRY && row->kind != store::EXPLORE_KIND_SESSION)
    return nullptr;
  return &*row;
}

td::Result<Target, ApiError> case_target(TenantAuth& auth, store::Tx& tx, const core::Uuid& id) {
  auto row = db(store::select_suite_run_case(tx, auth.tenant_id(), id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(unknown_target("no such case"));
  const auto& c = **row;
  // A case without a runner is either still queued or ended before one claimed it. The two get
  // different details, since waiting helps in the first case and not in the second.
  if (!c.agent_instance_id) {
    if (c.state == store::SuiteCaseState::finished)
      return std::unexpected(
          make_api_error(409, "live.not_started", "the case ended without a runner"));
    return std::unexpected(make_api_error(409, "live.not_started",
                                          "the case is queued: no runner has claimed it yet"));
  }
  // A case can name a runner and still be queued; it counts as not started too.
  if (c.state == store::SuiteCaseState::queued)
    return std::unexpected(make_api_error(409, "live.not_started",
                                          "the case is queued: no runner has claimed it yet"));
  // Owner and evidence come from the file stored with the case, not from the released revision, so
  // a later edit of the test does not change who may watch this case.
  auto content = db(store::select_spec_blob_by_hash(tx, auth.tenant_id(), c.test_blob));
  if (!content) return std::unexpected(std::move(content.error()));
  auto read = read_test_owner_and_evidence(c.test_path, *content);
  // A file that yields neither owner nor evidence is treated as having no owner and the mode
  // "failure": pictures stay on, and the permission is decided on the test's name alone.
  const std::optional<std::string> owner = read ? read->owner : std::nullopt;
  const std::string evidence = read ? read->evidence : "failure";
  auto allowed = authorize_test_evidence(auth, c.test_name, owner);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed)
    return std::unexpected(
        denied(fmt::format("watching a case of {} needs test.evidence on it", c.test_name)));
  return Target{std::string(store::LIVE_TARGET_CASE), id.to_string(), *c.agent_instance_id,
                c.test_name, evidence != "off"};
}

// Permission rests on the creator here, without a test.evidence check; write_opening still asks
// whether the caller may use the runner.
td::Result<Target, ApiError> session_target(TenantAuth& auth, store::Tx& tx,
                                            const core::Uuid& id) {
  auto row = db(store::fetch_explore_session_rows(tx, auth.tenant_id(), id));
  if (!row) return std::unexpected(std::move(row.error()));
  const auto* session = own_watchable_session(*row, auth.principal.id());
  if (!session) return std::unexpected(unknown_target("no such session of yours"));
  Target out{std::string(store::LIVE_TARGET_SESSION), id.to_string(), session->agent_instance_id,
             std::nullopt, true};
  // A trial carries its test in the request it was started with; a plain session keeps no test and
  // keeps its pictures.
  if (session->kind == store::EXPLORE_KIND_TRY) {
    auto test = db(store::select_trial_request_test(tx, auth.tenant_id(), session->id));
    if (!test) return std::unexpected(std::move(test.error()));
    // Compares optionals: a missing request or a missing evidence member is nullopt, which differs
    // from "off", so pictures stay on unless the request turns them off.
    out.frames = text_member(*test, "evidence") != std::optional<std::string>("off");
    out.test = text_member(*test, "name");
  }
  return out;
}

// Resolves the runner first, then the monitor in the released tree, then the test it names, and
// last the right to see that test's evidence. An unknown runner is therefore reported before an
// unknown monitor.
td::Result<Target, ApiError> monitor_target(TenantAuth& auth, store::Tx& tx,
                                            const std::string& name, const std::string& runner) {
  store::AgentQuery query;
  // Takes the runner by host name in any case or by id, and restricts the search to this tenant
  // and to agents of kind taldrin-agent.
  query.where("h.tenant_id = {}", auth.tenant_id())
      .where("a.kind = 'taldrin-agent'")
      .where("(lower(h.name) = lower({}) OR a.id::text = {})", runner, runner);
  auto page = db(store::list_agent_page_default_sort(tx, query, MONITOR_RUNNER_PAGE));
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->empty()) return std::unexpected(unknown_target("no runner " + runner));
  const core::Uuid runner_id = page->front().agent.id;

  // The monitor is looked up in the revision released to taldrin-agent. One that was added in a
  // later, unreleased revision is answered as unknown.
  auto revision =
      db(store::select_release_by_agent_kind(tx, auth.tenant_id(), core::AgentKind::taldrin_agent));
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) return std::unexpected(make_internal_error("no release of taldrin-agent"));
  auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                auth.tenant_id(), **revision);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  // The tree may be null, and the object found may hold another spec type; both end as a null
  // monitor and the 404 below.
  const spec::SpecObjectFile* file =
      *tree ? spec::find_spec_object_body(**tree, core::SpecKind::Monitor, name) : nullptr;
  const auto* monitor = file ? std::get_if<spec::Monitor>(&file->object.spec) : nullptr;
  if (!monitor)
    return std::unexpected(unknown_target("no monitor " + name + " at the release revision"));
  const auto* test_file = spec::find_spec_object_body(**tree, core::SpecKind::Test, monitor->test);
  const auto* test = test_file ? std::get_if<spec::Test>(&test_file->object.spec) : nullptr;
  // When the tree has no such test, pictures stay on and the permission is asked for the name
  // without an owner.
  bool frames = true;
  std::optional<std::string> owner;
  if (test) {
    frames = test->evidence != spec::EvidenceMode::off;
    // An empty owner text means no owner, so it must not be passed on as a name.
    if (!test_file->object.metadata.owner.empty()) owner = test_file->object.metadata.owner;
  }
  auto allowed = authorize_test_evidence(auth, monitor->test, owner);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed)
    return std::unexpected(
        denied(fmt::format("watching {} needs test.evidence on {}", name, monitor->test)));
  return Target{std::string(store::LIVE_TARGET_MONITOR), name, runner_id, monitor->test, frames};
}

// The open views the caller may watch, described, in the query's order.
td::Result<std::vector<std::string>, ApiError> watchable_open_views(
    TenantAuth& auth, store::Tx& tx, const std::vector<store::LiveView>& open) {
  // Feeds the refusal at the limit. A view the caller may not watch is left out silently, while a
  // store error ends the whole listing.
  std::vector<std::string> out;
  for (const auto& view : open) {
    auto resolved = resolve_live_target(tx, view, auth.tenant_id());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto allowed = may_watch_live_view(auth, tx, view, *resolved);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    if (*allowed) out.push_back(describe_open_live_view(view, resolved->runner_name));
  }
  return out;
}

// Expects a checked body: exactly one target, and a runner text whenever the target is a monitor,
// because `*runner_text` is read without a test. open_live_view refuses other bodies before it
// calls this.
td::Result<Opened, ApiError> write_opening(TenantAuth& auth, const LiveViewRequest& body,
                                           const std::optional<std::string>& runner_text) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  td::Result<Target, ApiError> target =
      body.case_id   ? case_target(auth, *tx, *body.case_id)
      : body.session ? session_target(auth, *tx, *body.session)
                     : monitor_target(auth, *tx, *body.monitor, *runner_text);
  if (!target) return std::unexpected(std::move(target.error()));

  // The target names its runner by id only; the row is needed for the permission check below and
  // may be missing by now.
  auto runner = db(store::find_agent_instance_by_id(*tx, auth.tenant_id(), target->runner));
  if (!runner) return std::unexpected(std::move(runner.error()));
  if (!*runner) return std::unexpected(unknown_target("the runner is gone"));
  auto host = db(store::find_agent_host_name(*tx, auth.tenant_id(), target->runner));
  if (!host) return std::unexpected(std::move(host.error()));
  const std::string host_name = host->value_or("");
  // For a case or session the runner text is an extra condition: naming a runner other than the
  // one that has the target gives a 404, not a view elsewhere.
  if (!runner_matches(runner_text, target->runner, host_name))
    return std::unexpected(unknown_target(
        fmt::format("the {} is not on runner {}", target->kind, runner_text.value_or(""))));
  // Seeing the target is not enough: the caller must also be allowed to use the runner itself.
  auto usable = may_use_runner(auth, *tx, **runner);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!*usable) return std::unexpected(denied("watching needs host.explore on " + host_name));

  // The lock comes before the purge, the join and the count. Without it two openings could both
  // find nine views and insert a tenth and an eleventh, or both miss the view they should share.
  if (auto locked = db(store::lock_tenant_live_views(*tx, auth.tenant_id())); !locked)
    return std::unexpected(std::move(locked.error()));
  // Lapsed views have to go before the count, or they would use up the tenant's limit.
  if (auto purged = db(store::purge_tenant_live_views(*tx, auth.tenant_id())); !purged)
    return std::unexpected(std::move(purged.error()));

  Opened opened;
  // Joining is tried before the limit is looked at, so a view that is already open can be joined
  // even when the tenant has no room for another.
  auto joined = db(store::join_live_view(*tx, auth.tenant_id(), target->runner, target->kind,
                                         target->target, WATCH_SECONDS));
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (*joined) {
    opened.view = std::move(**joined);
    opened.joined = true;
  } else {
    auto open = db(store::list_open_live_views(*tx, auth.tenant_id()));
    if (!open) return std::unexpected(std::move(open.error()));
    if (open->size() >= store::LIVE_VIEWS_PER_TENANT) {
      auto watchable = watchable_open_views(auth, *tx, *open);
      if (!watchable) return std::unexpected(std::move(watchable.error()));
      // Commits although the opening is refused, so that the purge above is kept.
      if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
      return std::unexpected(
          make_api_error_with_detail(429, "live.too_many", too_many_detail(*watchable)));
    }
    store::NewLiveView fresh;
    fresh.id = core::Uuid::v7();
    fresh.runner_id = target->runner;
    fresh.target_kind = target->kind;
    fresh.target = target->target;
    fresh.test_name = target->test;
    // Fixed when the view is created: a later join passes neither the test nor this flag, and gets
    // the view as stored.
    fresh.frames = target->frames;
    fresh.created_by = auth.principal.id();
    auto inserted = db(store::insert_live_view(*tx, auth.tenant_id(), fresh, WATCH_SECONDS));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    opened.view = std::move(*inserted);
    // Sent in the inserting transaction, and for a new view only; a join adds nothing for the
    // runner to start.
    if (auto sent = db(store::publish_notification(*tx, AGENT_ACTIONS, target->runner.to_string()));
        !sent)
      return std::unexpected(std::move(sent.error()));
  }

  // Built for openings and joins alike; `joined` tells them apart in the audit log.
  json::object details;
  details["target"] = json::object{{"kind", target->kind}, {"id", target->target}};
  details["runner"] = json::object{{"id", target->runner.to_string()}, {"name", host_name}};
  details["test"] = target->test ? json::value(*target->test) : json::value(nullptr);
  details["joined"] = opened.joined;
  // The audit entry and the view are committed together, so neither is stored without the other.
  // The transaction is moved away here and must not be used afterwards.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "test.watch",
                                                     "live_view", opened.view.id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return opened;
}

// The record of the stored view, read afresh in a transaction of its own.
td::Result<LiveView, ApiError> answer_record(const TenantAuth& auth, const store::LiveView& view) {
  // The opening has already decided that the caller may watch, so the right is not checked again.
  // The view is committed by now: an error here does not undo it, and a repeated request joins it
  // while it is open.
  auto tx = db(store::begin_tenant_tx(auth.state->db, auth.tenant_id()));
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto resolved = resolve_live_target(*tx, view, auth.tenant_id());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto record = build_live_view_record(*tx, auth.tenant_id(), view, *resolved, core::now());
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// Asks only whether the row is there, whoever owns it and whatever its kind; session_target judges
// that later. Each call has its own transaction, so none stays open during the pause between two
// looks.
td::Result<bool, ApiError> session_exists(TenantAuth& auth, const core::Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = db(store::fetch_explore_session_rows(*tx, auth.tenant_id(), id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return row->has_value();
}

// Refuses control characters except tab, and DEL; line breaks would end the header early. The loop
// variable is unsigned on purpose: as a signed char the byte 0xE9 would be -23, fall below 32 and
// be refused.
bool valid_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

}  // namespace

bool runner_matches(const std::optional<std::string>& runner, const core::Uuid& runner_id,
                    std::string_view host_name) {
  // Does not trim: open_live_view has done that, and has turned a blank text into no runner at
  // all.
  if (!runner) return true;
  return ascii_iequal(*runner, host_name) || *runner == runner_id.to_string();
}

std::string describe_open_live_view(const store::LiveView& view, std::string_view host_name) {
  std::string out = fmt::format("{} {} on {}", view.target_kind, view.target, host_name);
  if (view.test_name) out += fmt::format(" ({})", *view.test_name);
  return out;
}

std::string too_many_detail(const std::vector<std::string>& watchable) {
  // Says openly when the list is empty, so the caller learns that views exist without learning
  // which.
  std::string rest = watchable.empty()
                         ? std::string("none of them is one you may watch")
                         : "those you may watch: " + fmt::format("{}", fmt::join(watchable, ", "));
  return fmt::format("{} live views of this tenant are open, the most at once; {}",
                     store::LIVE_VIEWS_PER_TENANT, rest);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> open_live_view(TenantAuth auth, LiveViewRequest body) {
  std::optional<std::string> runner;
  if (body.runner) {
    auto trimmed = core::trim_white_space(*body.runner);
    if (!trimmed.empty()) runner = std::string(trimmed);
  }
  // Adds up the targets given: an empty body makes 0, a case with a session makes 2, and both are
  // refused.
  const int targets = int(body.case_id.has_value()) + int(body.session.has_value()) +
                      int(body.monitor.has_value());
  if (targets != 1 || (body.monitor && !runner))
    co_return std::unexpected(make_api_error(
        400, "live.target",
        "a live view shows exactly one of case, session and monitor; a monitor's on a runner"));

  auto& blocking = *auth.state->blocking;
  if (body.session) {
    // A trial run's session may be written just after this request.
    const auto deadline = std::chrono::steady_clock::now() + SESSION_WAIT;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
      auto found = co_await state::run_blocking(blocking, [&] { return session_exists(auth, *body.session); });
      if (!found) co_return std::unexpected(std::move(found.error()));
      // The clock is read after the look, so at least one look takes place. With 5 s and steps of
      // 100 ms there are at most about 50. When time runs out the loop just ends, and
      // write_opening gives the 404.
      if (*found || std::chrono::steady_clock::now() >= deadline) break;
      pause.expires_after(SESSION_WAIT_STEP);
      // Suspends the coroutine instead of blocking the executor's thread.
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  auto opened =
      co_await state::run_blocking(blocking, [&] { return write_opening(auth, body, runner); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto record = co_await state::run_blocking(blocking, [&] { return answer_record(auth, opened->view); });
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return http::json_response(opened->joined ? 200 : 201, core::to_json(*record));
}

#pragma GCC diagnostic pop

HandlerAnswer get_live_view(TenantAuth& auth, const core::Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Loads the view together with its resolved target and decides whether the caller may watch it.
  auto loaded = load_watchable_live_view(auth, *tx, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto record = build_live_view_record(*tx, auth.tenant_id(), loaded->first, loaded->second,
                                       core::now());
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return http::json_response(200, core::to_json(*record));
}

HandlerAnswer get_live_view_frame(TenantAuth& auth, const core::Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Called for its check alone; the picture is read separately below, in the same transaction.
  auto loaded = load_watchable_live_view(auth, *tx, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto frame = db(store::select_live_view(*tx, auth.tenant_id(), id));
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The caller may watch the view, but the runner has not sent a picture yet; the detail names the
  // picture, not the view.
  if (!*frame) return std::unexpected(make_not_found_error("picture"));
  const std::string type = (*frame)->frame_type.value_or("");
  // The stored type goes into a response header, so it is checked before the header is set.
  if (!valid_header_value(type))
    return std::unexpected(make_internal_error("a stored picture's media type is no header value"));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", type);
  // The same path gives another picture as soon as the runner posts one, so no cache may keep this
  // answer.
  response.headers.set("cache-control", "no-store");
  response.body.assign((*frame)->frame.begin(), (*frame)->frame.end());
  return response;
}

}  // namespace td::api::mgmt::live
