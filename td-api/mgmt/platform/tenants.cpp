/*
 * Serves the platform tenant calls and the platform audit list. Each handler factory at the end of
 * the file runs the platform context step, takes its typed inputs and passes one of the
 * synchronous functions above to the blocking pool. Those functions share a shape: open a platform
 * transaction, return the first error without committing, commit, then answer. Changes put their
 * audit event on the same transaction, so the change and its record stand or fall together. Entity
 * tags come from the tenant row, which ties a read to the later If-Match of an update.
 */
#include "td-api/mgmt/platform/tenants.hpp"

#include "td-api/mgmt/platform/handlers.hpp"

#include <algorithm>

#include "td-api/auth/audit_record.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/field_checks.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/limits.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-api/mgmt/platform/tenant_view.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/audit_sinks.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/tenant_update.hpp"
#include "td-core/api/tenants.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-store/operations.hpp"
#include "td-store/tenant.hpp"

namespace td::api::mgmt::platform {

namespace asio = boost::asio;
using common::HandlerAnswer;
using common::JsonBody;
using common::PathParam;
using common::QueryParams;
using common::RequestHeaders;
using core::Uuid;
using StateRef = std::shared_ptr<state::AppState>;

namespace {

// The keys merge_tenant_limits accepts. They match the ones effective_tenant_limits reads, so a
// key added here alone would be stored but never show up in a tenant's limits.
constexpr std::string_view LIMIT_KEYS[] = {"agents", "object_bytes", "chat_bytes", "api_rate"};

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Two layers of failure: the outer result is a database error, the inner optional is empty when no
// tenant has this id, which becomes the not-found error.
td::Result<store::TenantRecord, ApiError> load_tenant(store::Tx& tx, const Uuid& id) {
  auto row = store::find_tenant_by_id(tx, id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("tenant"));
  return std::move(**row);
}

// Writes on the caller's transaction and does not commit. A failure here has to be returned by the
// caller before its commit, or the change would stand without its event.
td::Result<void, ApiError> append_audit(store::Tx& tx, const auth::PlatformAuth& auth,
                                        std::string_view action, const Uuid& tenant,
                                        boost::json::value details) {
  auto event = build_platform_audit_record(auth, action, "tenant", tenant, std::move(details));
  if (auto r = store::append_platform_audit_event(tx, event, tenant); !r)
    return std::unexpected(db_error(r.error()));
  return {};
}

td::Result<void, ApiError> commit(store::Tx& tx) {
  if (auto r = tx.commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

td::Result<store::Tx, ApiError> platform_tx(const state::AppState& state) {
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  return std::move(*tx);
}

// ------------------------------------------------------------------ list

HandlerAnswer list_tenants(const state::AppState& state, const TenantListQuery& query,
                           const core::api::PageQuery& paging) {
  const std::size_t size = core::api::page_size(paging);
  // The cursor and the state filter are checked before a transaction is opened, so a malformed
  // query is refused without touching the database.
  auto after = common::decode_page_cursor(paging.cursor);
  if (!after) return std::unexpected(std::move(after.error()));

  store::TenantPageQuery page;
  if (query.state) {
    std::string_view rest = *query.state;
    // Splits the comma-separated states. For "active, ,suspended" the first turn adds active, the
    // second trims its piece to nothing and skips it, and the third finds no comma, takes the rest
    // and ends the loop. A filter of nothing but commas and blanks leaves page.states empty, the
    // same as no filter.
    while (true) {
      auto comma = rest.find(',');
      // With no comma left, `comma` is npos and substr(0, npos) yields the whole remainder, so the
      // last state needs no code of its own.
      auto piece = core::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) {
        auto parsed = core::parse_tenant_state(piece);
        if (!parsed)
          return std::unexpected(
              make_api_error_with_detail(400, "invalid_query", parsed.error().message));
        page.states.push_back(*parsed);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An empty q is treated as no search and leaves the pattern unset.
  if (query.q && !query.q->empty()) page.pattern = tenant_search_pattern(*query.q);
  page.after = std::move(*after);
  // The fetch limit and the cut after the query must come from the same `size`, since
  // finish_page_with_cursor trims the fetched rows to that page.
  page.limit = static_cast<std::int64_t>(common::fetch_limit(size));

  auto tx = platform_tx(state);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_tenants_page(*tx, page);
  if (!rows) return std::unexpected(db_error(rows.error()));
  // The slug is the paging key: the last argument picks it from a row for the cursor, and a
  // following request brings it back as page.after.
  auto cut = common::finish_page_with_cursor(std::move(*rows), size,
                                             [](const store::TenantRecord& r) { return r.slug; });
  core::api::Page<Tenant> out;
  out.next_cursor = std::move(cut.next_cursor);
  for (const auto& row : cut.items) {
    // Usage is read per row on the open transaction, so a page of 50 tenants makes 50 usage reads.
    // The commit therefore has to wait until after this loop.
    auto view = build_tenant_view(*tx, row, state.config.tenants.default_limits);
    if (!view) return std::unexpected(std::move(view.error()));
    out.items.push_back(std::move(*view));
  }
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  return common::json_record_response(out);
}

// ------------------------------------------------------------------ read

HandlerAnswer get_tenant(const state::AppState& state, const Uuid& id) {
  auto tx = platform_tx(state);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_tenant(*tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto view = build_tenant_view(*tx, *row, state.config.tenants.default_limits);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  // Built by the same function that update_tenant checks If-Match against, so the tag a client
  // gets here can be sent back with its change.
  return common::set_etag_header(common::json_record_response(*view), compute_tenant_etag(*row));
}

// ---------------------------------------------------------------- update

HandlerAnswer update_tenant(const state::AppState& state, const auth::PlatformAuth& auth,
                            const Uuid& id, const http::Headers& headers,
                            const TenantUpdate& body) {
  // Decided before the tenant is looked up, so a caller without the right gets the same answer
  // whether or not the id exists.
  if (auto allowed = auth::check_platform_action_allowed(state, auth.principal,
                                                         auth::PlatformAction::tenants_manage);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto tx = platform_tx(state);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_tenant(*tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Compared before the body is looked at: a request with both an outdated tag and a bad slug is
  // answered for the tag.
  if (auto r = common::check_if_match_header(headers, compute_tenant_etag(*row)); !r)
    return std::unexpected(std::move(r.error()));
  if (row->state == core::TenantState::deleting)
    return std::unexpected(make_api_error(409, "tenant.deleting", "the tenant is being deleted"));

  // From here through the slug lookup the request is only checked. All refusals of its content
  // come before the first write.
  if (body.slug) {
    if (auto r = check_tenant_slug(*body.slug); !r) return std::unexpected(std::move(r.error()));
  }
  std::optional<std::string> display_name;
  if (body.display_name) {
    // The trimmed name is what gets stored: "  Acme " becomes "Acme", and a name of blanks alone
    // is refused.
    auto trimmed = core::trim_white_space(*body.display_name);
    if (trimmed.empty())
      return std::unexpected(make_validation_error("tenant.invalid_display_name",
                                                   "display_name must not be empty", {}));
    display_name = std::string(trimmed);
  }
  // Checked as text, so "deleting" is refused here although it is a tenant state: only
  // delete_tenant sets it, together with the operation that carries it out.
  if (body.state && *body.state != "active" && *body.state != "suspended")
    return std::unexpected(make_validation_error(
        "tenant.invalid_state", "state is active or suspended; deletion is DELETE", {}));
  std::optional<boost::json::value> limits;
  if (body.limits) {
    // The merge yields the complete new limits object, not just the changed keys, and that whole
    // object is handed to the update. Without limits in the body the optional stays empty.
    auto merged = merge_tenant_limits(row->limits, *body.limits);
    if (!merged) return std::unexpected(std::move(merged.error()));
    limits = boost::json::value(std::move(*merged));
  }

  // Skipped when the slug is unchanged. Otherwise the lookup would find this very tenant, and a
  // client that sends back its current slug would get a 409.
  if (body.slug && *body.slug != row->slug) {
    auto taken = store::find_tenant_by_slug(*tx, *body.slug);
    if (!taken) return std::unexpected(db_error(taken.error()));
    if (*taken)
      return std::unexpected(
          make_api_error_with_detail(409, "tenant.exists", "tenant " + *body.slug + " exists"));
  }
  // Fields the request left out are passed as empty optionals, which keeps "not given" apart from
  // any given value.
  if (auto r = store::update_tenant(*tx, id, display_name, limits, body.slug); !r)
    return std::unexpected(db_error(r.error()));

  // A state equal to the current one is no change: suspending a suspended tenant writes neither
  // the state nor a tenant.suspend event.
  if (body.state && *body.state != core::enum_text(row->state)) {
    if (auto r = store::set_tenant_state(*tx, id, *body.state); !r)
      return std::unexpected(db_error(r.error()));
    // The check above let through just two values, so anything that is not "suspended" is "active"
    // and means a resume.
    const bool suspend = *body.state == "suspended";
    if (auto r = append_audit(*tx, auth, suspend ? "tenant.suspend" : "tenant.resume", id,
                              boost::json::object());
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // Read again on the same transaction, which sees its own uncommitted writes. The answer and its
  // tag thus describe the row as stored, not as the request asked for it.
  auto after = load_tenant(*tx, id);
  if (!after) return std::unexpected(std::move(after.error()));
  auto view = build_tenant_view(*tx, *after, state.config.tenants.default_limits);
  if (!view) return std::unexpected(std::move(view.error()));

  // What the request gave, as it gave it: the display name untrimmed and
  // the limits patch with its nulls.
  boost::json::object details;
  if (body.slug) details["slug"] = *body.slug;
  if (body.display_name) details["display_name"] = *body.display_name;
  if (body.limits) details["limits"] = *body.limits;
  // A request that gives only a state leaves details empty and writes no tenant.update event. One
  // that gives a slug and a new state writes two events, the state change first.
  if (!details.empty()) {
    if (auto r = append_audit(*tx, auth, "tenant.update", id, std::move(details)); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  // The tag is that of the changed row, so the client can send its next update without reading the
  // tenant again. Using `row` here would hand out the tag from before the change.
  return common::set_etag_header(common::json_record_response(*view), compute_tenant_etag(*after));
}

// ---------------------------------------------------------------- delete

HandlerAnswer delete_tenant(const state::AppState& state, const auth::PlatformAuth& auth,
                            const Uuid& id) {
  // Same right as for an update, and likewise decided before the tenant is looked up.
  if (auto allowed = auth::check_platform_action_allowed(state, auth.principal,
                                                         auth::PlatformAction::tenants_manage);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto tx = platform_tx(state);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_tenant(*tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  boost::json::object details;
  // Keeps the slug in the audit event, where the object is otherwise named by its id alone.
  details["slug"] = row->slug;
  // The platform's own operation: no tenant, so the tenant's callers never
  // see it.
  auto queued = store::enqueue_operation(*tx, std::nullopt, "tenant.delete", id.to_string(),
                                         auth.principal.id(), boost::json::object());
  if (!queued) return std::unexpected(db_error(queued.error()));
  // A repeated DELETE of a tenant that is already deleting skips the state write and the audit
  // event, but is still answered with an accepted operation. So the log holds one tenant.delete
  // event for the move into that state, not one per request.
  if (row->state != core::TenantState::deleting) {
    if (auto r = store::set_tenant_state(*tx, id, "deleting"); !r)
      return std::unexpected(db_error(r.error()));
    if (auto r = append_audit(*tx, auth, "tenant.delete", id, std::move(details)); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Covers the queued operation, the state and the audit event at once: the tenant is not marked
  // as deleting without an operation to do it, nor the other way round.
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  return events::accepted_operation_response(events::operation_from_record(queued->operation));
}

// ------------------------------------------------------------ audit list

HandlerAnswer list_audit_events(const state::AppState& state, const PlatformAuditQuery& query,
                                const core::api::PageQuery& paging) {
  const std::size_t size = core::api::page_size(paging);
  // This list pages by the numeric event id, unlike the tenant list with its slugs. The parsed
  // value becomes before_id, so following pages go on to lower ids.
  auto before = common::parse_numeric_list_cursor(paging.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  auto tx = platform_tx(state);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::PlatformAuditFilter filter{.tenant_id = query.tenant_id,
                                    .action = query.action,
                                    .before_id = *before,
                                    .limit = static_cast<std::int64_t>(common::fetch_limit(size))};
  auto rows = store::list_platform_audit_events(*tx, filter);
  if (!rows) return std::unexpected(db_error(rows.error()));
  // Can commit before the page is built, as the rows are already in memory and nothing below reads
  // the database, while list_tenants still needs its transaction for the usage.
  if (auto r = commit(*tx); !r) return std::unexpected(std::move(r.error()));
  auto cut = common::finish_page_with_cursor(
      std::move(*rows), size,
      [](const store::PlatformAuditRow& r) { return std::to_string(r.id); });
  core::api::Page<PlatformAuditEvent> out;
  out.next_cursor = std::move(cut.next_cursor);
  // Iterates by non-const reference so that the strings and details can be moved out. The rows in
  // cut.items are not used again afterwards.
  for (auto& row : cut.items) {
    PlatformAuditEvent e;
    e.id = row.id;
    e.ts = row.ts;
    e.actor_kind = std::move(row.actor_kind);
    e.actor_id = std::move(row.actor_id);
    e.actor_name = std::move(row.actor_name);
    e.action = std::move(row.action);
    e.object_kind = std::move(row.object_kind);
    e.object_id = std::move(row.object_id);
    e.tenant_id = row.tenant_id;
    e.request_id = std::move(row.request_id);
    // An event without a source address leaves the field unset instead of giving an empty text.
    if (row.source_ip) e.source_ip = store::format_ip_address(*row.source_ip);
    e.details = std::move(row.details);
    // The hash is raw bytes in the row and goes out as hex text, since JSON strings can't carry
    // arbitrary bytes.
    e.hash = core::hex_encode(row.hash);
    out.items.push_back(std::move(e));
  }
  return common::json_record_response(out);
}

}  // namespace

// ------------------------------------------------------------- helpers

td::Result<void, ApiError> check_tenant_slug(std::string_view slug) {
  // Mind the sense: the helper answers true for a slug that breaks the rule.
  if (!common::is_invalid_tenant_slug(slug)) return {};
  return std::unexpected(make_validation_error(
      "tenant.invalid_slug", "slug must match ^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$", {}));
}

// Works on a copy, so a refused patch leaves `stored` as it was. Stored
// {"agents":5,"chat_bytes":9} with the patch {"chat_bytes":null,"api_rate":2} first loses
// chat_bytes, then gains api_rate, and gives {"agents":5,"api_rate":2}.
td::Result<boost::json::object, ApiError> merge_tenant_limits(const boost::json::value& stored,
                                                              const boost::json::object& patch) {
  boost::json::object merged;
  if (const auto* object = stored.if_object()) merged = *object;
  for (const auto& [key, value] : patch) {
    if (value.is_null()) {
      // Boost.JSON's plain erase moves the last member into the gap. The order has to survive,
      // because the check below names the first limit that fails. Removing an absent key changes
      // nothing.
      core::remove_member(merged, key);
    } else {
      merged[key] = value;
    }
  }
  // Checks the stored keys as well as the patched ones. A stored {"bad":1} therefore fails a patch
  // of agents, until a patch sets "bad" to null.
  for (const auto& [key, value] : merged) {
    if (std::find(std::begin(LIMIT_KEYS), std::end(LIMIT_KEYS), std::string_view(key)) ==
        std::end(LIMIT_KEYS))
      return std::unexpected(make_api_error_with_detail(422, "tenant.invalid_limits",
                                                        "unknown limit " + core::debug_quote(key)));
    // The number serves the check only. The value is kept as given, so "10GiB" stays that text in
    // the stored limits and is turned into a number when the view is built.
    auto number = read_limit_value(value);
    if (!number || *number < 0)
      return std::unexpected(make_api_error_with_detail(
          422, "tenant.invalid_limits",
          "limit " + std::string(key) + " must be a non-negative integer"));
  }
  return merged;
}

// Puts a backslash before each character that has a meaning in a LIKE pattern, the backslash
// included, then adds a wildcard at both ends: 50%_\x becomes %50\%\_\\x%. Going byte by byte is
// fine for UTF-8, as the bytes of a multi-byte character never equal these ASCII ones.
std::string tenant_search_pattern(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

store::NewAuditEvent build_platform_audit_record(const auth::PlatformAuth& auth,
                                                 std::string_view action,
                                                 std::string_view object_kind,
                                                 const core::Uuid& object_id,
                                                 boost::json::value details) {
  // Starts from the store's default event, so a field not set below keeps its default. The tenant
  // is not set here: append_audit passes it to the store on its own.
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "user";
  event.actor_id = auth.principal.id().to_string();
  event.action = std::string(action);
  event.object_kind = std::string(object_kind);
  event.object_id = object_id.to_string();
  event.request_id = auth.request_id;
  // With no client address known, source_ip keeps its default.
  if (auth.client_address) event.source_ip = auth::audit_address(*auth.client_address);
  event.details = std::move(details);
  return event;
}

// ---------------------------------------------------------------- routes

namespace {

// Runs `work` on the state's blocking pool, so that the synchronous database calls don't hold up
// the thread that serves connections. Both parameters are taken by value because a coroutine
// outlives the call that started it: they live in its frame, and `state` keeps the pool alive
// until the work is done.
template <class F>
asio::awaitable<HandlerAnswer> blocking(StateRef state, F work) {
  co_return co_await state::run_blocking(*state->blocking, std::move(work));
}

}  // namespace

// Two typed views of one query string: the filter and the paging are read separately. The
// principal goes unused, as listing makes no check beyond the context step.
http::Handler list_tenants_handler(StateRef state) {
  return common::handler_call<QueryParams<TenantListQuery>, QueryParams<core::api::PageQuery>>(
      auth::platform_context_step(state),
      [state](auth::PlatformAuth, QueryParams<TenantListQuery> query,
              QueryParams<core::api::PageQuery> paging) -> asio::awaitable<HandlerAnswer> {
        // The work captures `state` again by value, because list_tenants takes a plain reference
        // that has to stay valid on the pool thread.
        return blocking(state, [state, q = std::move(query.value), p = std::move(paging.value)] {
          return list_tenants(*state, q, p);
        });
      });
}

http::Handler get_tenant_handler(StateRef state) {
  return common::handler_call<PathParam<"id", Uuid>>(
      auth::platform_context_step(state),
      [state](auth::PlatformAuth, PathParam<"id", Uuid> id) -> asio::awaitable<HandlerAnswer> {
        return blocking(state, [state, id = id.value] { return get_tenant(*state, id); });
      });
}

// The inputs named as template arguments arrive in the same order as the lambda's parameters,
// after the auth that the context step yields. Changing one list means changing the other.
http::Handler update_tenant_handler(StateRef state) {
  return common::handler_call<PathParam<"id", Uuid>, RequestHeaders, JsonBody<TenantUpdate>>(
      auth::platform_context_step(state),
      [state](auth::PlatformAuth auth, PathParam<"id", Uuid> id, RequestHeaders headers,
              JsonBody<TenantUpdate> body) -> asio::awaitable<HandlerAnswer> {
        // Everything the work needs is moved into its closure, since the parameters of this lambda
        // are gone once it has returned the awaitable.
        return blocking(state, [state, auth = std::move(auth), id = id.value,
                                headers = std::move(headers.value), body = std::move(body.value)] {
          return update_tenant(*state, auth, id, headers, body);
        });
      });
}

http::Handler delete_tenant_handler(StateRef state) {
  return common::handler_call<PathParam<"id", Uuid>>(
      auth::platform_context_step(state),
      [state](auth::PlatformAuth auth, PathParam<"id", Uuid> id) -> asio::awaitable<HandlerAnswer> {
        // `auth` travels along because delete_tenant needs the principal twice, for the right and
        // as the operation's requester, and the request data for the audit event.
        return blocking(state, [state, auth = std::move(auth), id = id.value] {
          return delete_tenant(*state, auth, id);
        });
      });
}

// Same form as the tenant list: filter and paging come from the query, and the context step is the
// sole check of the caller.
http::Handler list_platform_audit_handler(StateRef state) {
  return common::handler_call<QueryParams<PlatformAuditQuery>, QueryParams<core::api::PageQuery>>(
      auth::platform_context_step(state),
      [state](auth::PlatformAuth, QueryParams<PlatformAuditQuery> query,
              QueryParams<core::api::PageQuery> paging) -> asio::awaitable<HandlerAnswer> {
        return blocking(state, [state, q = std::move(query.value), p = std::move(paging.value)] {
          return list_audit_events(*state, q, p);
        });
      });
}

}  // namespace td::api::mgmt::platform
