/*
 * Serves the connectors, live, restart and workloads routes. Each request passes a gate that asks
 * for an action, and the handler then checks the caller against the actual object, does its work
 * in one tenant transaction and commits before it answers. Live and restart do not reach the pod
 * themselves: they queue a session row for the agent's connector. Restart answers with the
 * session's id at once, while live commits the row and then rereads it in short transactions until
 * it is finished or the wait runs out. Errors travel back as values, and a step that fails returns
 * before the commit.
 */
#include "td-api/mgmt/connectors/routes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connectors/descriptions.hpp"
#include "td-api/mgmt/connectors/records.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/connectors.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::mgmt::connectors {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// The session expires after the wait ends, 15 seconds against 10, so a request that gives up can
// still report it as queued or running. A restart is not waited for and gets 60 seconds.
constexpr auto kLiveWait = std::chrono::seconds(10);
constexpr auto kLiveReread = std::chrono::milliseconds(500);
constexpr auto kLiveExpiry = std::chrono::seconds(15);
constexpr auto kRestartExpiry = std::chrono::seconds(60);

http::Response json_answer(int status, const json::value& value) {
  return http::json_response(status, core::to_json_text(value));
}

json::object items(json::array list) {
  json::object o;
  o["items"] = std::move(list);
  return o;
}

// The route gate: some binding of the caller grants the action before the
// handler runs.
auto gated(std::shared_ptr<state::AppState> state, Action action) {
  return [state = std::move(state), action](http::Request& request) {
    // A marker that is already on the request is kept. It has to be in place before the context is
    // extracted from the same request.
    if (request.extensions.get<auth::Gated>() == nullptr)
      request.extensions.insert(auth::Gated{action});
    return auth::extract_tenant_context_cached(request, state);
  };
}

// The gate is satisfied by any binding that grants the action. This asks for it on the tenant as a
// whole, which the connector and workload lists need because they span the tenant.
td::Result<void, ApiError> may_read_connectors(const TenantAuth& auth) {
  return auth::authorize_or_forbid(auth, Action::connector_read, authz::AuthzResource::tenant_object());
}

// Carries the open transaction along with the row, so that the caller's further reads and writes
// belong to the same one. The caller has to commit it.
struct LoadedConnector {
  store::Tx tx;
  store::ConnectorRecord row;
};

// Loads a connector for the routes that take its id. Permission is checked before the id is even
// parsed, so a caller without it gets the same refusal whether or not the connector exists.
td::Result<LoadedConnector, ApiError> load_connector_for_read(TenantAuth& auth,
                                                              std::string_view id_text) {
  if (auto allowed = may_read_connectors(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Any standard text form of the id: hyphenated, 32 digits, in braces or
  // as a URN.
  auto id = core::parse_uuid_any_form(id_text);
  // An id that does not parse gets the same 404 as one that matches no row.
  if (!id) return std::unexpected(make_not_found_error("connector"));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = db(store::find_connector_by_id(*tx, auth.tenant_id(), *id));
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers: the check above handles a failed query, this one a query that worked and found
  // nothing.
  if (!*row) return std::unexpected(make_not_found_error("connector"));
  return LoadedConnector{std::move(*tx), std::move(**row)};
}

HandlerAnswer list_connectors(TenantAuth& auth) {
  if (auto allowed = may_read_connectors(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_connectors(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::array list;
  for (const auto& row : *rows) {
    // One query per connector, in the same transaction as the list. Only the number of instances
    // is used here.
    auto instances = db(store::list_agent_instances_of_connector(*tx, auth.tenant_id(), row.id));
    if (!instances) return std::unexpected(std::move(instances.error()));
    list.push_back(connector_view(row, static_cast<std::int64_t>(instances->size()), core::now()));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(200, items(std::move(list)));
}

HandlerAnswer get_connector(TenantAuth& auth, std::string_view id) {
  auto loaded = load_connector_for_read(auth, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  store::Tx& tx = loaded->tx;
  auto instances =
      db(store::list_agent_instances_of_connector(tx, auth.tenant_id(), loaded->row.id));
  if (!instances) return std::unexpected(std::move(instances.error()));
  json::array list;
  for (const auto& agent : *instances) {
    // A host that is not found leaves the name as an empty string and does not fail the request;
    // only a failed query does.
    auto host = db(store::find_host_by_id(tx, auth.tenant_id(), agent.host_id));
    if (!host) return std::unexpected(std::move(host.error()));
    json::object item;
    item["id"] = agent.id.to_string();
    item["host"] = *host ? (*host)->name : std::string();
    // Pod and workload come from the facts the agent reported, so they are null for an agent that
    // reported none or reported something other than text.
    auto pod = fact_text(agent, "pod");
    auto workload = fact_text(agent, "workload");
    item["pod"] = pod ? json::value(*pod) : json::value(nullptr);
    item["workload"] = workload ? json::value(*workload) : json::value(nullptr);
    item["health"] = core::enum_text(agent.health);
    item["sync"] = core::enum_text(agent.sync);
    json::array flags;
    for (const auto& flag : agent.flags) flags.emplace_back(flag);
    item["flags"] = std::move(flags);
    item["version"] = agent.version ? json::value(*agent.version) : json::value(nullptr);
    list.push_back(std::move(item));
  }
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  // The count has to be taken before the list is moved into the view below, since a moved-from
  // list no longer has its size.
  json::object view =
      connector_view(loaded->row, static_cast<std::int64_t>(list.size()), core::now());
  view["instance_list"] = std::move(list);
  return json_answer(200, view);
}

// Removes a connector with all it enrolled, in one transaction, so a failure at any step before
// the commit leaves everything in place. The route's gate asks for tenant_admin, and the shared
// loader asks for connector_read on the tenant as well.
HandlerAnswer forget_connector(TenantAuth& auth, std::string_view id) {
  auto loaded = load_connector_for_read(auth, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  store::Tx& tx = loaded->tx;
  const core::Uuid tenant = auth.tenant_id();
  const store::ConnectorRecord& connector = loaded->row;
  auto instances = db(store::list_agent_instances_of_connector(tx, tenant, connector.id));
  if (!instances) return std::unexpected(std::move(instances.error()));
  for (const auto& agent : *instances) {
    if (auto gone = db(store::delete_agent_instance(tx, tenant, agent.id)); !gone)
      return std::unexpected(std::move(gone.error()));
    if (auto sent = db(store::notify_credential_revoked(tx, agent.id)); !sent)
      return std::unexpected(std::move(sent.error()));
    // Looks at the host after its instance is deleted. With two instances of this connector on one
    // host, the first pass finds one left and keeps the host, the second finds none and deletes
    // it. A host that still has an instance from elsewhere stays.
    auto left = db(store::list_agent_instances_of_host(tx, tenant, agent.host_id));
    if (!left) return std::unexpected(std::move(left.error()));
    if (left->empty())
      if (auto host = db(store::delete_host(tx, tenant, agent.host_id)); !host)
        return std::unexpected(std::move(host.error()));
  }
  // The credential is cleared while the connector's row still exists, then the row itself is
  // deleted.
  if (auto cleared = db(store::clear_credential_hash(tx, store::CredentialOwner::connector, tenant,
                                                     connector.id));
      !cleared)
    return std::unexpected(std::move(cleared.error()));
  if (auto gone = db(store::delete_connector(tx, tenant, connector.id)); !gone)
    return std::unexpected(std::move(gone.error()));
  if (auto sent = db(store::notify_reconcile(tx, tenant)); !sent)
    return std::unexpected(std::move(sent.error()));
  // Uses the instances read before the deletion, so the audit entry tells how many went with the
  // connector.
  json::object details;
  details["name"] = connector.cluster + "/" + connector.namespace_;
  details["instances"] = static_cast<std::int64_t>(instances->size());
  // Takes over the transaction and commits it together with the audit entry, so nothing may use tx
  // after this. The connector reference stays valid, because it points at the row in loaded, which
  // is not moved.
  if (auto audited = common::append_audit_and_commit(std::move(tx), auth, "connector.delete",
                                                     "connector", connector.id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Done after the commit, so a failed deletion neither empties the cache nor announces anything.
  // Evicting earlier would let a request that arrives in between cache the old entry again.
  agent::evict_agent_cache_entries(*auth.state, connector.id);
  common::publish_tenant_event_now(*auth.state, tenant, "connectors", "connector.deleted",
                                   connector.id);
  http::Response answer;
  answer.status = 204;
  return answer;
}

HandlerAnswer list_workloads(TenantAuth& auth) {
  if (auto allowed = may_read_connectors(auth); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = db(store::list_workloads(*tx, auth.tenant_id()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The rows are already in memory, so the transaction ends before the answer is built.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  json::array list;
  for (const auto& row : *rows) list.push_back(workload_view(row));
  return json_answer(200, items(std::move(list)));
}

// The open transaction, the agent and the connector that enrolled it, for the routes that queue a
// session. As with LoadedConnector, the caller commits.
struct ConnectorAgent {
  store::Tx tx;
  store::AgentPageRow agent;
  store::ConnectorRecord connector;
};

// Shared by two cases in load_connector_agent: an agent with no connector id, and one whose
// connector row is no longer found.
ApiError no_connector_error() {
  return make_api_error(409, "agent.no_connector",
                        "the agent was not enrolled through a Kubernetes connector");
}

td::Result<ConnectorAgent, ApiError> load_connector_agent(TenantAuth& auth,
                                                          std::string_view id_text) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The id in any of the text forms a connector's id is read in.
  auto id = core::parse_uuid_any_form(id_text);
  if (!id) return std::unexpected(make_not_found_error("agent"));
  // The loader gets the id as to_string writes it, so an id sent in braces or as a URN works here
  // too. It also takes the caller's auth, and its error is passed on unchanged.
  auto row = views::load_agent_instance_for_caller(auth, *tx, id->to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->agent.connector_id) return std::unexpected(no_connector_error());
  auto connector = db(store::find_connector_by_id(*tx, auth.tenant_id(), *row->agent.connector_id));
  if (!connector) return std::unexpected(std::move(connector.error()));
  if (!*connector) return std::unexpected(no_connector_error());
  return ConnectorAgent{std::move(*tx), std::move(*row), std::move(**connector)};
}

// Inserts a session with an empty body, addressed to the agent's connector, and does not commit.
// Each caller decides what else belongs in the same transaction: live adds nothing, restart adds
// the audit entry.
td::Result<store::AgentSessionRecord, ApiError> queue_session(TenantAuth& auth,
                                                              ConnectorAgent& loaded,
                                                              core::SessionKind kind,
                                                              std::chrono::seconds expiry) {
  store::NewAgentSession session;
  session.agent_instance_id = loaded.agent.agent.id;
  session.connector_id = loaded.connector.id;
  session.kind = kind;
  session.body = json::object();
  session.created_by = auth.principal.id();
  // Counted from this server's clock at the time of the insert, so time spent loading the agent
  // does not shorten it.
  session.expires_at = core::now() + expiry;
  return db(store::insert_agent_session(loaded.tx, auth.tenant_id(), session));
}

td::Result<core::Uuid, ApiError> start_live_session(TenantAuth& auth, std::string_view id) {
  auto loaded = load_connector_agent(auth, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto session = queue_session(auth, *loaded, core::SessionKind::components, kLiveExpiry);
  if (!session) return std::unexpected(std::move(session.error()));
  // The commit has to come before the wait: other transactions cannot see the row until then,
  // neither the connector's nor the ones read_session opens.
  if (auto done = db(loaded->tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return session->id;
}

// The session as it stands; none when it is gone.
td::Result<std::optional<store::AgentSessionRecord>, ApiError> read_session(
    const TenantAuth& auth, const core::Uuid& id) {
  // Opens a fresh transaction for each read, so every call sees the newest committed state. The
  // error is converted by hand because this call reports a database error and not an ApiError.
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto row = db(store::find_agent_session_by_id(*tx, auth.tenant_id(), id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return std::move(*row);
}

// Writes all three keys whatever the state. A session that is still queued gives its state with a
// null error and a null result.
json::object live_components(const store::AgentSessionRecord& session) {
  json::object o;
  o["state"] = core::enum_text(session.state);
  o["error"] = session.error ? json::value(*session.error) : json::value(nullptr);
  o["result"] = session.result ? *session.result : json::value(nullptr);
  return o;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> get_agent_live(TenantAuth auth, std::string_view id) {
  // The database calls block, so they run through run_blocking while the coroutine is suspended.
  // Capturing by reference works because the frame stays alive until the call returns.
  auto started = co_await state::run_blocking(*auth.state->blocking,
                                              [&] { return start_live_session(auth, id); });
  if (!started) co_return std::unexpected(std::move(started.error()));
  const core::Uuid session = *started;
  // Counted from the moment the session is committed, so loading the agent and queuing come on top
  // of the 10 seconds.
  const wait::Instant deadline = wait::Clock::now() + kLiveWait;
  // No transaction is held between the reads.
  auto check = [&](bool last) -> asio::awaitable<wait::CheckResult<json::object>> {
    auto row = co_await state::run_blocking(*auth.state->blocking,
                                            [&] { return read_session(auth, session); });
    if (!row) co_return std::unexpected(std::move(row.error()));
    // The session can disappear during the wait, for example if its rows are deleted; the request
    // then ends with a 404.
    if (!*row) co_return std::unexpected(make_not_found_error("session"));
    // The last check answers with whatever is there. Running out of time is therefore a 200 with a
    // state such as running and a null result, not an error.
    if (last || (*row)->finished_at)
      co_return wait::PollStep<json::object>::done(live_components(**row));
    // Asks for another look in 500 milliseconds, which makes about 20 rereads at most from this
    // timer over a full wait of 10 seconds.
    co_return wait::PollStep<json::object>::wait_until(wait::Clock::now() + kLiveReread);
  };
  auto answer =
      co_await wait::wait_with_deadline<json::object>(*auth.state->waiters, session, deadline, check);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json_answer(200, *answer);
}

#pragma GCC diagnostic pop

HandlerAnswer restart_agent(TenantAuth& auth, std::string_view id) {
  auto loaded = load_connector_agent(auth, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The gate only showed that some binding allows host_operate; this checks it for the host of
  // this very agent. It has to follow the load, because the resource is made from the loaded row.
  if (auto allowed = auth::authorize_or_forbid(auth, Action::host_operate,
                                               views::agent_host_resource(loaded->agent));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto session = queue_session(auth, *loaded, core::SessionKind::restart, kRestartExpiry);
  if (!session) return std::unexpected(std::move(session.error()));
  json::object details;
  details["session"] = session->id.to_string();
  // The session and its audit entry are committed together, so a connector cannot pick up a
  // restart that has no entry. The transaction is moved away here and loaded->tx must not be used
  // afterwards.
  if (auto audited = common::append_audit_and_commit(std::move(loaded->tx), auth, "agent.restart",
                                                     "agent", loaded->agent.agent.id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // The id is that of the session, not of the agent. The 202 says that the restart is queued, not
  // that the pod has restarted.
  json::object answer;
  answer["id"] = session->id.to_string();
  return json_answer(202, answer);
}

}  // namespace

// Builds the route table. Each gate holds its own copy of the state pointer, so the state lives at
// least as long as the router's handlers. Descriptions_test.cpp compares the routes by position,
// so adding or moving one means changing its list too.
http::Router connectors_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/connectors", describe_list_connectors_operation(), "connectors",
               collect_list_connectors_schemas,
               tenant_work<>(gated(state, Action::connector_read), list_connectors));
  router.route("GET", "/api/v1/connectors/{id}", describe_get_connector_operation(), "connectors",
               collect_get_connector_schemas,
               tenant_work<PathParam<"id">>(gated(state, Action::connector_read), get_connector));
  // Passes no schema collector, as the answer has no body. The action is stricter than for
  // reading: tenant_admin instead of connector_read.
  router.route("DELETE", "/api/v1/connectors/{id}", describe_forget_connector_operation(),
               "connectors", nullptr,
               tenant_work<PathParam<"id">>(gated(state, Action::tenant_admin), forget_connector));
  // Uses handler_call and a coroutine where the other routes use tenant_work with a plain
  // function, because this one suspends while it waits for the connector.
  router.route("GET", "/api/v1/agents/{id}/live", describe_get_agent_live_operation(), "agents",
               collect_get_agent_live_schemas,
               common::handler_call<PathParam<"id">>(
                   gated(state, Action::host_read),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     // Awaiting here, and not just handing the inner coroutine on, keeps the id
                     // parameter alive in this frame until get_agent_live has finished with its
                     // view of it.
                     co_return co_await get_agent_live(std::move(auth), id.value);
                   }));
  router.route("POST", "/api/v1/agents/{id}/restart", describe_restart_agent_operation(), "agents",
               collect_restart_agent_schemas,
               tenant_work<PathParam<"id">>(gated(state, Action::host_operate), restart_agent));
  router.route("GET", "/api/v1/workloads", describe_list_workloads_operation(), "connectors",
               collect_list_workloads_schemas,
               tenant_work<>(gated(state, Action::connector_read), list_workloads));
  return router;
}

}  // namespace td::api::mgmt::connectors
