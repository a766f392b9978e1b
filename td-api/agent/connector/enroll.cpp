// Enrollment of a connector for its cluster namespace: one row per tenant,
// cluster and namespace, re-bound (same id, fresh credential) every time.

#include <boost/json.hpp>

#include "td-api/agent/connector/checks.hpp"
#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/anchors.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-store/audit.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/credentials.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

// Decoding comes before parsing and is given the request's headers. A decoding error is passed on
// unchanged, and `repeatable` is consulted only while the decoded text is parsed.
td::Result<boost::json::value, ApiError> read_connector_json(
    const http::Request& request, RecordObjectTest repeatable) {
  auto decoded = decode_agent_request_body(request.headers, request.body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return body_detail::read_record_json(*decoded, repeatable);
}

namespace {

// Actor and object are the same connector, because the connector acts on its own record. The
// source address is left for the caller to set.
store::NewAuditEvent build_connector_audit_event(const store::ConnectorRecord& connector,
                                                 std::string_view action,
                                                 boost::json::value details) {
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "agent";
  event.actor_id = connector.id.to_string();
  event.action = std::string(action);
  event.object_kind = "connector";
  event.object_id = connector.id.to_string();
  event.details = std::move(details);
  return event;
}

// A binding counts only with both a fingerprint and an end time, and the end is exclusive: a
// certificate whose not-after equals `now` is already expired.
bool bound_and_unexpired(const store::ConnectorRecord& row, core::Timestamp now) {
  return row.identity_fingerprint && row.identity_not_after && *row.identity_not_after > now;
}

}  // namespace

td::Result<ConnectorEnrollResponse, ApiError> enroll_connector_now(state::AppState& state,
                                                                   const http::Request& request) {
  using Answer = td::Result<ConnectorEnrollResponse, ApiError>;
  // The body is read and its names and URL are checked before the token is looked at, so a
  // malformed request gets its 400 without any token use being spent.
  auto body = read_connector_body<EnrollBody>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!is_cluster_name(body->cluster) || !is_dns_label(body->namespace_))
    return std::unexpected(
        make_api_error(400, "connector.name", "cluster and namespace must be DNS labels"));
  if (!is_local_url(body->local_url))
    return std::unexpected(
        make_api_error(400, "connector.local_url", "local_url must be an http(s) URL"));

  auto token = authenticate_enrollment_token_now(state, request);
  if (!token) return std::unexpected(std::move(token.error()));
  // A token made for another mode gets the same answer as a failed authentication, so the caller
  // cannot tell the two apart.
  if (token->mode != "connector") return std::unexpected(auth::unauthenticated_error());
  auto tenant = open_agent_tenant_scope(state, token->tenant_id);
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  const core::Uuid tenant_id = tenant->id;

  // The certificate is judged before the transaction opens: matching may
  // fetch revocation lists, and no fetch runs while a transaction is open.
  std::optional<CertIdentity> identity;
  if (request.client_certs && !request.client_certs->empty()) {
    auto matched = load_tenant_trust_anchors(state, tenant_id, *request.client_certs,
                                             body->cluster + "." + body->namespace_);
    if (!matched) return std::unexpected(std::move(matched.error()));
    identity = std::move(*matched);
  }

  auto db = [](const store::StoreError& e) -> Answer {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  // The token use, the connector row, its binding, the credential digest and the audit event share
  // this transaction. Every return before the commit leaves the enrollment uncommitted, so a
  // request refused with 409 below does not use up the token.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return db(tx.error());

  // There are two layers of failure: an error means the store failed, while a false value means
  // the token had no use left to give and is answered as unauthenticated.
  auto spent = store::consume_enrollment_token_use(*tx, token->id);
  if (!spent) return db(spent.error());
  if (!*spent) return std::unexpected(auth::unauthenticated_error());

  auto existing = store::find_connector_by_name(*tx, tenant_id, body->cluster, body->namespace_);
  if (!existing) return db(existing.error());
  // While a binding is live, only its own certificate may enroll again: a different one, or none
  // at all, gets 409. Once the binding has expired this check lets any request through.
  // `bound_and_unexpired` comes first because it establishes that the row's fingerprint may be
  // dereferenced.
  if (*existing && bound_and_unexpired(**existing, core::now()) &&
      (!identity || identity->fingerprint != *(*existing)->identity_fingerprint))
    return std::unexpected(make_api_error(409, "enroll.identity_mismatch",
                                          "the connector is bound to a different certificate"));

  // The fresh UUID is just a candidate for a new row. A known connector keeps its id, so the steps
  // below use the id returned here and not the candidate.
  auto id = store::upsert_enrolled_connector(*tx, tenant_id, core::Uuid::v7(), body->cluster,
                                             body->namespace_, token->id);
  if (!id) return db(id.error());
  // A certificate without a not-after time cannot be stored as a binding
  // (the four identity columns go together); real certificates have one.
  if (identity && identity->not_after) {
    auto bound = store::bind_connector_identity(*tx, tenant_id, *id, identity->subject,
                                                identity->fingerprint, identity->anchor_id,
                                                *identity->not_after);
    if (!bound) return db(bound.error());
  }
  auto reported = store::update_connector_report(*tx, tenant_id, *id, body->version,
                                                 body->local_url, boost::json::object());
  if (!reported) return db(reported.error());

  // The store receives only the digest; the plain credential leaves in the response and cannot be
  // read back later. A connector that loses it has to enroll again.
  std::string credential = generate_connector_token();
  if (auto set = store::set_credential_hash(*tx, store::CredentialOwner::connector, tenant_id, *id,
                                            credential_digest(credential));
      !set)
    return db(set.error());

  // The row is read again inside the transaction so that the audit event and the answer show the
  // assurance as it stands after the writes above. A missing row at this point is an internal
  // error, not a client's mistake.
  auto row = store::find_connector_by_id(*tx, tenant_id, *id);
  if (!row) return db(row.error());
  if (!*row) return std::unexpected(make_internal_error("enrolled connector vanished"));
  const store::ConnectorRecord& connector = **row;

  boost::json::object details;
  details["name"] = connector.cluster + "/" + connector.namespace_;
  details["enrollment_token"] = token->id.to_string();
  details["assurance"] = core::enum_text(connector.assurance);
  auto event = build_connector_audit_event(connector, "connector.enroll", std::move(details));
  // The source address is optional: when none can be determined, the event is written without it.
  if (auto address = fleet::agent_client_address(state, request))
    event.source_ip = store::InetAddress::parse(address->to_string());
  if (auto appended = store::append_audit_event(*tx, tenant_id, event); !appended)
    return db(appended.error());
  if (auto notified = store::notify_reconcile(*tx, tenant_id); !notified)
    return db(notified.error());
  if (auto committed = tx->commit(); !committed) return db(committed.error());

  // Eviction waits for the commit. Done earlier, a concurrent request could reload the old state
  // into the cache and keep it there after the credential had changed. The event is likewise
  // published only for an enrollment that was really stored.
  evict_agent_cache_entries(state, connector.id);
  common::publish_tenant_event_now(state, tenant_id, "connectors", "connector.enrolled",
                                   connector.id);
  return ConnectorEnrollResponse{connector.id.to_string(), std::move(credential),
                                 connector.assurance};
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_connector_body<EnrollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // `work` captures by reference, which holds because this coroutine awaits it to the end and
    // its frame keeps `state` and `request` usable meanwhile.
    auto work = [&] { return enroll_connector_now(*state, request); };
    auto answer = co_await run_blocking_fetching_crls(*state, work);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(*answer, 201);
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
