// The connector's pods as Vector agent instances: their enrollment through
// the connector's credential, and the resolution of the pod a relayed
// request names.

#include <boost/json.hpp>

#include "td-api/agent/connector/checks.hpp"
#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/record/core.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInstanceHeader = "x-taldrin-instance";

// The status travels with the record because the record is enrolled in both cases: 201 when the
// pod may start at once, 202 while it waits for approval.
struct InstanceAnswer {
  ConnectorInstance record;
  int status = 201;
};
using Answer = td::Result<InstanceAnswer, ApiError>;

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// The enrollment token the connector last enrolled with; its labels, owner
// and approval policy apply to the pods.
td::Result<store::EnrollmentToken, ApiError> connector_token(state::AppState& state,
                                                             const ConnectorAuth& auth) {
  // One error serves two cases: the connector row names no token, or it names one that no longer
  // exists.
  const auto missing =
      make_api_error(409, "connector.token_missing",
                     "the connector's enrollment token was deleted; enroll the connector again");
  if (!auth.connector.enrollment_token_id) return std::unexpected(missing);
  // The lookup has a transaction of its own, which is over before the pod's enrollment starts.
  auto tx = store::begin_tenant_tx(state.db, auth.tenant.id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto token =
      store::find_enrollment_token_by_id(*tx, auth.tenant.id, *auth.connector.enrollment_token_id);
  if (!token) return std::unexpected(db_error(token.error()));
  // The commit comes before the look at the row, so the transaction ends the same way whether or
  // not the token was found.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  if (!*token) return std::unexpected(missing);
  return std::move(**token);
}

td::Result<std::uint64_t, ApiError> poll_interval_secs(state::AppState& state,
                                                       const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The interval comes from the Vector settings in the tenant's head spec tree, fetched through
  // the process-wide cache, so it is a tenant setting and not one of the pod or connector.
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, tenant);
  if (!head) return std::unexpected(db_error(head.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return spec::vector_poll_interval(spec::find_vector_settings(*head->tree)).seconds;
}

// Runs in a fixed order: body checks, the connector's authentication, its enrollment token, the
// pod's enrollment, and last the poll interval. Each step needs the result of an earlier one, and
// the first failure is the answer.
Answer enroll_connector_instance_now(state::AppState& state, http::Request& request) {
  auto body = read_connector_body<InstanceBody>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!is_stateful_set_workload(body->workload) || !is_dns_label(body->pod))
    return std::unexpected(
        make_api_error(400, "connector.pod", "pod must be a pod of a StatefulSet/<name>"));

  auto auth = authenticate_connector_request_now(state, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto token = connector_token(state, *auth);
  if (!token) return std::unexpected(std::move(token.error()));

  // Cluster and namespace are taken from the authenticated connector's row, not from the body, so
  // a connector can enroll pods only under its own names.
  const auto& cluster = auth->connector.cluster;
  const auto& namespace_ = auth->connector.namespace_;
  // The workload check above vouches for the prefix, so cutting it off is within range:
  // `StatefulSet/vector` becomes `vector`.
  const std::string workload = body->workload.substr(std::string_view("StatefulSet/").size());
  // For cluster `prod`, namespace `edge` and pod `vector-0` the host name is `prod.edge.vector-0`,
  // while the instance id below joins the same parts with slashes: `prod/edge/vector-0`. The
  // instance id has to be the same on every attempt for a retry to reach the same instance.
  const std::string host = cluster + "." + namespace_ + "." + body->pod;

  EnrollmentInput input;
  input.kind = core::AgentKind::vector;
  input.host_name = host;
  input.instance_id = cluster + "/" + namespace_ + "/" + body->pod;
  input.agent_labels = {
      {"k8s.cluster", cluster}, {"k8s.namespace", namespace_}, {"k8s.workload", workload}};
  boost::json::object facts;
  facts["hostname"] = host;
  facts["os"] = "linux";
  facts["pod"] = body->pod;
  facts["pod_uid"] = body->pod_uid;
  facts["workload"] = workload;
  facts["namespace"] = namespace_;
  facts["cluster"] = cluster;
  facts["service_account"] = body->service_account;
  input.facts = std::move(facts);
  // Ties the instance to this connector. `resolve_connector_instance_now` compares this id later
  // and refuses requests for pods enrolled through another connector.
  input.connector_id = auth->connector.id;

  auto enrolled = enroll_agent_instance_now(state, *token, input);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  // The pod is enrolled from here on; a failure below is answered as it
  // is, and the connector's retry re-binds the same instance.
  auto interval = poll_interval_secs(state, auth->tenant.id);
  if (!interval) return std::unexpected(std::move(interval.error()));

  InstanceAnswer answer;
  answer.record = {enrolled->instance.id.to_string(), host, enrolled->pending_approval, *interval};
  answer.status = enrolled->pending_approval ? 202 : 201;
  return answer;
}

// Space and tab pass, other control characters and DEL do not. Bytes from 0x80 up are refused
// whether `char` is signed or not: they are either negative, hence below 0x20, or above 0x7e.
// Empty text passes and is left to the UUID parser.
bool visible_ascii_or_tab(std::string_view text) {
  for (char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

// Authentication comes first, so a caller without a valid credential gets that error and not a
// remark about the header.
AuthResult<ResolvedInstance> resolve_connector_instance_now(state::AppState& state,
                                                            http::Request& request) {
  auto auth = authenticate_connector_request_now(state, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  // Stays empty in three cases that share the 400 below: the header is missing, it holds a
  // character that is not allowed, or it does not parse as a UUID.
  std::optional<core::Uuid> id;
  if (auto header = request.headers.get(kInstanceHeader); header && visible_ascii_or_tab(*header))
    id = core::Uuid::parse(*header);
  if (!id)
    return std::unexpected(
        make_api_error(400, "connector.instance", "X-Taldrin-Instance must name an instance"));

  auto tx = store::begin_tenant_tx(state.db, auth->tenant.id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto row = store::find_agent_instance_by_id(*tx, auth->tenant.id, *id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  // An unknown id, another connector's instance and an instance that is not Vector all get the
  // same 403, so the answer does not reveal which ids exist. The test for a missing row must stay
  // first, since the other two dereference it.
  if (!*row || (*row)->connector_id != auth->connector.id ||
      (*row)->kind != core::AgentKind::vector)
    return std::unexpected(
        make_api_error(403, "authz.denied", "not an instance of this connector"));
  return ResolvedInstance{std::move(*auth), std::move(**row)};
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<AuthResult<ResolvedInstance>> resolve_connector_instance(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  // The state is held by value, but the request is only referenced: the caller must keep it alive
  // until the awaitable has finished.
  auto work = [&] { return resolve_connector_instance_now(*state, request); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

http::Handler connector_instances_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_connector_body<InstanceBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The lambda refers to locals of this coroutine, which stay in place while it is awaited. The
    // enrollment blocks on the database, so it is handed to the runner instead of being called
    // here.
    auto work = [&] { return enroll_connector_instance_now(*state, request); };
    auto answer = co_await run_blocking_fetching_crls(*state, work);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(answer->record, answer->status);
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
