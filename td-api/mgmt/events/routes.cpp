/*
 * Serves three GET routes: a Server-Sent Events stream of changes, one operation by id, and the
 * request's tenant with its usage. The stream and tenant routes start with tenant_read_step, while
 * the operation route finds out inside its handler whether a tenant or a platform credential is
 * asking. Rows are read in transactions that are committed before an answer is built; a store
 * failure becomes an API error, or a refusal when it happens in the stream's recheck. The
 * operation handler and the recheck are coroutines that do their database work through
 * run_blocking. events_routes ties handlers, parameters and schema functions together.
 */
#include "td-api/mgmt/events/routes.hpp"

#include <algorithm>
#include <variant>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-api/mgmt/events/stream.hpp"
#include "td-api/mgmt/platform/tenant_schemas.hpp"
#include "td-api/mgmt/platform/tenant_view.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::events {

namespace {

namespace asio = boost::asio;
using common::HandlerAnswer;
using common::PathParam;
using common::QueryParams;
using core::Uuid;
using StateRef = std::shared_ptr<state::AppState>;

// `topics` is optional so that a request without it still reaches parse_topics, which is given the
// empty value.
struct EventsQuery {
  std::optional<std::string> topics;
  static constexpr auto describe() {
    return core::record<EventsQuery>("EventsQuery", {},
                                     core::field("topics", &EventsQuery::topics));
  }
};

// The tenant context with the routes' action, tenant.read.
auto tenant_read_step(StateRef state) {
  // The mark has to be in the request before the extraction, which receives just the request and
  // the state and so learns the action from there. The closure owns a reference to the state
  // because it runs for requests that come after events_routes has returned.
  return [state = std::move(state)](http::Request& request) {
    request.extensions.insert(auth::Gated{auth::Action::tenant_read});
    return auth::extract_tenant_context_cached(request, state);
  };
}

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// ----------------------------------------------------------- the stream

// The tenant transaction opened again (membership, bindings, the route's
// action), committed, then the policies asked for tenant.read.
bool stream_access_allowed(auth::TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  // A failure to open or to commit counts as no access. The caller gets a plain bool, so a
  // database error during a recheck ends the same way as a withdrawn right.
  if (!tx) return false;
  if (!tx->commit()) return false;
  const auto action = auth::Action::tenant_read;
  // The resource follows from the kind the action is defined on: TenantObject gives
  // tenant_object(), any other kind gives tenant_data().
  const auto resource = authz::action_resource_kind(action) == authz::ResourceKind::TenantObject
                            ? authz::AuthzResource::tenant_object()
                            : authz::AuthzResource::tenant_data();
  auto allowed = auth::check_authz_allowed(auth, action, resource);
  // Both the check itself and its answer must be good; an error gives false without reading the
  // value.
  return allowed && *allowed;
}

// The arguments are taken by value because the coroutine's frame must own them after the route's
// lambda, which just hands on the awaitable, has returned. Topics are parsed first, so a bad list
// is answered with an error before any subscription exists.
asio::awaitable<HandlerAnswer> stream_events(StateRef state, auth::TenantAuth auth,
                                             EventsQuery query) {
  auto topics = parse_topics(query.topics);
  if (!topics) co_return std::unexpected(std::move(topics.error()));
  auto subscription = store::subscribe_notifications(state->notifications, EVENTS_CHANNEL);
  // Copied out before the next line moves `auth` away.
  const Uuid tenant = auth.tenant_id();
  // The stream goes on after this coroutine has returned its response, so the recheck shares
  // ownership of the context. Each recheck works on this same object.
  auto held = std::make_shared<auth::TenantAuth>(std::move(auth));
  AccessRecheck recheck = [state, held]() -> asio::awaitable<bool> {
    // `held` is reached by reference through the outer closure, so that closure must stay in place
    // until the awaited work has ended.
    co_return co_await state::run_blocking(*state->blocking,
                                           [&] { return stream_access_allowed(*held); });
  };
  StreamTimings timings;
  // Just this timing comes from the server's state; whatever else StreamTimings holds keeps its
  // defaults.
  timings.recheck_age = state->stream_recheck_interval;
  http::Response response;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  // The response returns with its headers while this object supplies the body over time. The
  // channel is the same constant for every tenant, so the tenant id and the topics are passed
  // along with the subscription.
  response.stream = std::make_shared<ChangeEventStream>(std::move(subscription), tenant, *topics,
                                                        std::move(recheck), timings);
  co_return response;
}

// ----------------------------------------------------------- operations

td::Result<std::optional<store::OperationRecord>, ApiError> find_platform_operation(
    const state::AppState& state, const Uuid& id) {
  // There are three outcomes: an error when the store fails, an empty value when no platform
  // operation has this id, and otherwise the row. operation_answer makes a 404 of the empty value,
  // so to the caller a tenant's operation looks like an id that does not exist.
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto row = store::find_operation_by_id(*tx, id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  // The platform sees only its own operations here, never a tenant's.
  if (*row && (*row)->tenant_id) return std::optional<store::OperationRecord>();
  return std::move(*row);
}

// `queue` is not part of the stored row, so it is added after the conversion. Platform operations
// are answered without it, hence the default.
HandlerAnswer operation_answer(const std::optional<store::OperationRecord>& row,
                               std::optional<OperationQueue> queue = std::nullopt) {
  if (!row) return std::unexpected(make_not_found_error("operation"));
  Operation operation = operation_from_record(*row);
  operation.queue = queue;
  return common::json_record_response(operation);
}

// What a queued operation of the tenant waits for: the tenant's slots and
// the operations taken before it.
td::Result<std::optional<OperationQueue>, ApiError> queue_of(const state::AppState& state,
                                                             store::Tx& tx,
                                                             const store::OperationRecord& row) {
  // An operation that is no longer queued waits for nothing, and a platform operation has no
  // tenant whose slots it could need. Both give an empty value, not an error. The second test also
  // makes the dereference of tenant_id below valid.
  if (row.state != core::OperationState::queued || !row.tenant_id)
    return std::optional<OperationQueue>();
  auto found = store::find_operation_queue(tx, *row.tenant_id, row);
  if (!found) return std::unexpected(db_error(found.error()));
  // At least one slot is reported whatever the setting: tenant_operations of 0 gives slots 1, and
  // 4 gives 4. With slots 4, running 4 and ahead 2, this operation is third in line for the next
  // free slot.
  return std::optional<OperationQueue>(OperationQueue{
      .running = found->running,
      .slots = std::max<std::int64_t>(1, state.config.controllers.tenant_operations),
      .ahead = found->ahead});
}

// Who reads an operation: the tenant context of a tenant credential (with
// tenant.read allowed), or the platform context of a platform credential.
// Resolved from the request itself, so that an in-process request of an
// MCP tool call is known by its mark like on every other route.
using OperationReader = std::variant<auth::TenantAuth, auth::PlatformAuth>;

td::Result<OperationReader, ApiError> resolve_operation_reader(const StateRef& state,
                                                               http::Request& request) {
  // The tenant context the door built and allowed tenant.read.
  if (auto stored = request.extensions.take<auth::TenantAuth>()) {
    // The context carries the action on to open_tenant_transaction, which checks it, so both
    // tenant paths set it before they return.
    stored->action = auth::Action::tenant_read;
    return OperationReader(std::move(*stored));
  }
  // Without a stored context the caller is identified here, and the scope of the principal decides
  // which kind of context is built.
  auto principal = auth::resolve_platform_principal_now(*state, request);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (principal->scope.is_tenant()) {
    auto context = auth::build_tenant_context(request, state, true);
    if (!context) return std::unexpected(std::move(context.error()));
    context->action = auth::Action::tenant_read;
    // The stored context had its tenant.read check at the door; one built here gets it now, before
    // any operation is looked up.
    if (auto allowed = auth::require_action_allowed(*context, auth::Action::tenant_read); !allowed)
      return std::unexpected(std::move(allowed.error()));
    return OperationReader(std::move(*context));
  }
  auto context = auth::build_platform_context(state, request);
  if (!context) return std::unexpected(std::move(context.error()));
  return OperationReader(std::move(*context));
}

// A tenant credential sees its tenant's operations, a platform credential
// the platform's; a platform administrator with a tenant credential both.
HandlerAnswer get_operation(const state::AppState& state, OperationReader& reader, const Uuid& id) {
  // A null pointer means that the reader holds the platform context, which goes straight to the
  // platform's operations.
  auto* context = std::get_if<auth::TenantAuth>(&reader);
  if (context == nullptr) {
    auto row = find_platform_operation(state, id);
    if (!row) return std::unexpected(std::move(row.error()));
    return operation_answer(*row);
  }
  auto tx = auth::open_tenant_transaction(*context);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = store::find_operation_by_id(*tx, id);
  if (!row) return std::unexpected(db_error(row.error()));
  std::optional<OperationQueue> queue;
  if (*row) {
    // The queue is read in the transaction that read the row, so this has to come before the
    // commit.
    auto found = queue_of(state, *tx, **row);
    if (!found) return std::unexpected(std::move(found.error()));
    queue = *found;
  }
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  if (*row) return operation_answer(*row, queue);
  // Reached when the tenant has no such operation. Anyone but a platform administrator gets the
  // 404 here; for an administrator a second, platform transaction is opened, after the tenant's
  // has been committed.
  if (!context->principal.user.platform_admin) return operation_answer(std::nullopt);
  auto platform_row = find_platform_operation(state, id);
  if (!platform_row) return std::unexpected(std::move(platform_row.error()));
  return operation_answer(*platform_row);
}

// The id is read before anyone is identified; then the caller, from the
// request itself.
http::Handler get_operation_handler(StateRef state) {
  // The coroutine uses `state` from this closure and `request` by reference after it resumes, so
  // both must outlive the call.
  return [state = std::move(state)](http::Request& request) -> asio::awaitable<http::Response> {
    auto id = PathParam<"id", Uuid>::extract(request);
    // A malformed id ends the request here, without credential or database work.
    if (!id) co_return std::move(id.error());
    // Identifying the caller and reading the operation are one blocking job. Its reference
    // captures hold because the coroutine waits for it to end.
    HandlerAnswer answer = co_await state::run_blocking(*state->blocking, [&]() -> HandlerAnswer {
      auto reader = resolve_operation_reader(state, request);
      if (!reader) return std::unexpected(std::move(reader.error()));
      return get_operation(*state, *reader, id->value);
    });
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return std::move(*answer);
  };
}

// ------------------------------------------------------- the tenant

HandlerAnswer get_request_tenant(auth::TenantAuth& auth) {
  // The transaction is needed for the usage alone; the tenant itself comes from the context, and
  // the configured default limits go into the view with it.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto usage = store::read_tenant_usage(*tx, auth.tenant_id());
  if (!usage) return std::unexpected(db_error(usage.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return common::json_record_response(
      platform::tenant_view(auth.tenant, auth.state->config.tenants.default_limits, *usage));
}

// ------------------------------------------------------ descriptions

void event_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema event;
  event.description =
      "A change notification of `GET /api/v1/events`; clients re-fetch what\nthey display.";
  event.properties.set("topic", schema_ref("Topic"));
  ObjectSchema kind = typed(Type::string);
  kind.example = boost::json::value("agent.health_changed");
  event.properties.set("kind", std::move(kind));
  event.properties.set("id", typed(Type::string));
  event.properties.set("ts", typed(Type::string, "date-time"));
  // `data` has no type and is missing from `required`, so clients must accept any shape and its
  // absence.
  event.properties.set("data", ObjectSchema{});
  event.required = {"topic", "kind", "id", "ts"};
  out.emplace_back("Event", std::move(event));
  ObjectSchema topic = typed(Type::string);
  // Filled from the list itself, so a topic added to EVENT_TOPICS appears in the schema without a
  // change here.
  for (auto text : EVENT_TOPICS) topic.enumeration.emplace_back(text);
  out.emplace_back("Topic", std::move(topic));
}

}  // namespace

void operation_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema op;
  op.description =
      "A long-running operation (202 responses); poll it at\n"
      "`/api/v1/operations/{id}`.";
  op.properties.set("id", typed(Type::string, "uuid"));
  ObjectSchema kind = typed(Type::string);
  kind.example = boost::json::value("change_set.validate");
  op.properties.set("kind", std::move(kind));
  ObjectSchema object = typed(Type::string);
  object.description = "What it works on; one operation of a kind runs per object.";
  op.properties.set("object_id", std::move(object));
  op.properties.set("state", schema_ref("OperationState"));
  ObjectSchema progress = typed(Type::number, "float");
  // Progress is a fraction, not a percentage: half done is 0.5.
  progress.minimum = 0;
  progress.maximum = 1;
  op.properties.set("progress", std::move(progress));
  op.properties.set("result", ObjectSchema{});
  op.properties.set("error", schema_ref("Problem"));
  op.properties.set("created_at", typed(Type::string, "date-time"));
  op.properties.set("finished_at", typed(Type::string, "date-time"));
  ObjectSchema queue = typed(Type::object);
  queue.description =
      "While a tenant's operation is queued: the tenant runs at most `slots`\n"
      "operations at once and `running` run now; `ahead` of its queued\n"
      "operations are taken before this one (one caller's after another's,\n"
      "in turn), if none ends meanwhile.";
  queue.properties.set("running", typed(Type::integer, "int64"));
  queue.properties.set("slots", typed(Type::integer, "int64"));
  queue.properties.set("ahead", typed(Type::integer, "int64"));
  queue.required = {"running", "slots", "ahead"};
  op.properties.set("queue", std::move(queue));
  // The fields left out here can be absent: a row may have no progress, for example, and `queue`
  // is set just for a tenant's queued operation.
  op.required = {"id", "kind", "object_id", "state", "created_at"};
  out.emplace_back("Operation", std::move(op));
  // The references above to OperationState and Problem need schemas of those names, so they are
  // added along with Operation.
  out.push_back(named_enum_schema<core::OperationState>());
  add_problem_schemas(out);
}

http::Router events_routes(StateRef state) {
  using namespace openapi;
  http::Router router;
  Response stream{.description = "SSE stream; each event is a JSON `Event`."};
  stream.content.set("text/event-stream", Content{schema_ref("Event")});
  router.route("GET", "/api/v1/events",
               {.id = "streamEvents",
                .summary = "Server-Sent Events with change notifications.",
                .parameters = {{.name = "topics", .schema = typed(Type::string)}},
                .responses = {{"200", stream},
                              {"400", problem_response("`invalid_topic`: `topics` names a topic "
                                                       "that is not one of the stream's.")}}},
               "system", event_schemas,
               common::handler_call<QueryParams<EventsQuery>>(
                   tenant_read_step(state),
                   [state](auth::TenantAuth auth,
                           QueryParams<EventsQuery> query) -> asio::awaitable<HandlerAnswer> {
                     // This lambda is no coroutine itself: it moves its arguments into
                     // stream_events and returns that awaitable.
                     return stream_events(state, std::move(auth), std::move(query.value));
                   }));

  router.route(
      "GET", "/api/v1/operations/{id}",
      {.id = "getOperation",
       .summary = "The tenant's operations for a tenant credential; platform operations for\n"
                  "a platform credential, and for a platform admin of a self-hosted\n"
                  "installation also through its tenant credential.",
       .description = "The tenant's operations for a tenant credential; platform operations for "
                      "a platform credential (and, self-hosted, for a platform admin's tenant "
                      "credential).",
       .parameters = {{.name = "id",
                       .location = ParameterLocation::path,
                       .required = true,
                       .schema = typed(Type::string, "uuid")}},
       .responses = {{"200", response_with("Operation state.", "application/json",
                                           schema_ref("Operation"))},
                     {"404", response_ref(not_found_response().first)}}},
      "system", operation_schemas, get_operation_handler(state));

  // get_request_tenant is a plain function that blocks on the database, so it is wrapped by
  // tenant_work, whereas handler_call above is given a function returning an awaitable.
  router.route("GET", "/api/v1/tenant",
               {.id = "getTenant",
                .responses = {{"200", response_with(
                                          "The request's tenant with its limits and current usage.",
                                          "application/json", schema_ref("Tenant"))}}},
               "tenant", platform::tenant_schemas,
               tenant_work<>(tenant_read_step(state), get_request_tenant));
  return router;
}

}  // namespace td::api::mgmt::events
