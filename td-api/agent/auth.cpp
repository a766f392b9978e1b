/*
 * Turns the bearer token of a request into the agent, connector or enrollment token it stands for.
 * The functions ending in _now block on the database; the awaitable ones run them off the
 * coroutine. For agents and connectors, the token's digest leads to a tenant and owner id, through
 * the credential cache or the store, then the rows are read within that tenant, and a bound
 * certificate identity is proven last. Agent polls first ask the serving view, which can answer
 * without the database and is filled by the remember functions after a full authentication.
 */
#include "td-api/agent/auth.hpp"

#include "td-api/agent/credentials.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/anchors.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-store/agent_credentials.hpp"
#include "td-store/agent_request.hpp"

namespace td::api::agent {

namespace {

// Refusals made through refuse share this one error, so a client can't tell an unknown credential
// from a deleted agent or a failed identity proof.
ApiError refused() { return auth::unauthenticated_error(); }

template <class T>
AuthResult<T> refuse() {
  return std::unexpected(refused());
}

// Keeps a failing database apart from a bad credential: the store's error is mapped, not turned
// into a refusal.
template <class T>
AuthResult<T> db_failure(const store::StoreError& error) {
  return std::unexpected(convert_db_error_to_api_error(error));
}

// The credential cache, the serving view and the holder lookup are given this digest, not the
// credential's text.
CredentialDigest digest_of(std::string_view text) { return core::sha256(text); }

// Whether the presented chain still proves the identity bound at
// enrollment; the anchor is read in a transaction of its own and the
// revocation lists fetched after it ended.
AuthResult<bool> bound_identity_proven(state::AppState& state, const http::Request& request,
                                       const core::Uuid& tenant_id,
                                       const std::optional<core::Bytes>& fingerprint,
                                       const std::optional<core::Uuid>& anchor_id,
                                       const std::optional<core::Timestamp>& not_after) {
  // Without a client certificate there is nothing to prove. False means the identity is not
  // proven, and callers refuse; an error means that the check itself could not be completed.
  if (!request.client_certs || request.client_certs->empty()) return false;
  BoundIdentity bound{fingerprint, anchor_id, not_after};
  return load_trust_anchor_by_id(state, tenant_id, bound, *request.client_certs);
}

}  // namespace

// Gives only the ids the credential belongs to. A cache hit skips the database, so it doesn't show
// that the tenant or owner still exists: callers must read those rows themselves before they
// accept the request.
AuthResult<CredentialOwnerIds> lookup_agent_credential(state::AppState& state,
                                                       std::string_view text,
                                                       std::string_view prefix) {
  // A token of another kind is refused before it is hashed or looked up. The same prefix then
  // decides whether connectors or agent instances are searched.
  if (!text.starts_with(prefix)) return refuse<CredentialOwnerIds>();
  const auto owner = prefix == CONNECTOR_TOKEN_PREFIX ? store::CredentialOwner::connector
                                                      : store::CredentialOwner::agent_instance;
  const CredentialDigest digest = digest_of(text);
  if (auto hit = state.credential_cache->lookup(digest)) return *hit;
  const core::Bytes hash(digest.begin(), digest.end());
  // The tenant is not known until the holder is found, so this lookup runs in platform scope
  // rather than in a tenant's.
  auto holder = store::transact(state.db, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::find_credential_holder(tx, owner, hash);
  });
  if (!holder) return db_failure<CredentialOwnerIds>(holder.error());
  if (!*holder) {
    // What the credential proved before is no longer true.
    state.credential_cache->erase(digest);
    return refuse<CredentialOwnerIds>();
  }
  CredentialOwnerIds ids{(*holder)->tenant_id, (*holder)->owner_id};
  state.credential_cache->insert(digest, ids);
  return ids;
}

AuthResult<store::TenantRecord> open_agent_tenant_scope(state::AppState& state,
                                                        const core::Uuid& tenant_id) {
  auto tenant = store::transact(state.db, store::TxScope::tenant(tenant_id), [&](store::Tx& tx) {
    return store::find_tenant_by_id(tx, tenant_id);
  });
  if (!tenant) return db_failure<store::TenantRecord>(tenant.error());
  // A tenant that is being deleted is refused in the same way as one that doesn't exist.
  if (!*tenant || (*tenant)->state == core::TenantState::deleting)
    return refuse<store::TenantRecord>();
  return std::move(**tenant);
}

// Works in three stages: the credential gives the ids, one transaction reads tenant and agent and
// may run the step, and a bound identity is proven after that transaction has ended. The step_done
// flag in the result tells whether the step ran; it stays false when no step was given or when an
// identity proof was due first.
AuthResult<AgentAuth> authenticate_agent_credential_now(state::AppState& state,
                                                        http::Request& request,
                                                        std::string_view text, core::AgentKind kind,
                                                        IdentityCheck check,
                                                        const AgentAuthStep* step) {
  auto ids = lookup_agent_credential(state, text, agent_credential_prefix(kind));
  if (!ids) return std::unexpected(std::move(ids.error()));
  auth::record_principal_on_span(request, ids->tenant_id, ids->owner_id);
  // Both rows are read on every request, cache hit or not, in one short
  // transaction: a deleted agent, a changed credential or a tenant being
  // deleted is refused at once.
  struct Rows {
    std::optional<store::TenantRecord> tenant;
    std::optional<store::AgentInstance> agent;
    bool step_done = false;
  };
  // The step's own refusal, which rolls the transaction back.
  std::optional<ApiError> step_error;
  auto rows = store::transact(
      state.db, store::TxScope::tenant(ids->tenant_id),
      [&](store::Tx& tx) -> store::StoreResult<Rows> {
        auto read = store::find_tenant_and_agent_instance(tx, ids->tenant_id, ids->owner_id);
        if (!read) return std::unexpected(std::move(read.error()));
        // Empty rows are returned as a success, not as a store error, so that the check after the
        // transaction can refuse the request and drop the cached credential.
        if (!read->tenant || read->tenant->state == core::TenantState::deleting) return Rows{};
        Rows found{std::move(read->tenant), std::move(read->agent)};
        // A bound identity is proven outside any transaction first: the
        // step then runs on its own.
        const bool proof_due =
            found.agent && check == IdentityCheck::required && found.agent->identity_fingerprint;
        // The step may be a null pointer or an empty function; both mean that there is nothing to
        // run.
        if (step && *step && found.agent && !proof_due) {
          if (auto done = (*step)(tx, *found.agent); !done) {
            // The transaction can only fail with a store error, so the step's own error is carried
            // out in step_error and the store error returned here serves just to end the
            // transaction.
            step_error = std::move(done.error());
            return std::unexpected(store::StoreError::database("authentication step refused"));
          }
          found.step_done = true;
        }
        return found;
      });
  // Must come before the check of rows, which also holds an error now: otherwise the step's
  // refusal would be reported as a database failure.
  if (step_error) return std::unexpected(std::move(*step_error));
  if (!rows) return db_failure<AgentAuth>(rows.error());
  if (!rows->tenant || !rows->agent) {
    // The credential led to a tenant or agent that can't be used, so its cached ids go too, and
    // the next request with it asks the store again.
    state.credential_cache->erase(digest_of(text));
    return refuse<AgentAuth>();
  }
  // Refers into rows, so the agent may be moved out only in the final return, after the identity
  // check has read its fields.
  const auto& row = *rows->agent;
  if (check == IdentityCheck::required && row.identity_fingerprint) {
    auto proven = bound_identity_proven(state, request, ids->tenant_id, row.identity_fingerprint,
                                        row.identity_anchor_id, row.identity_not_after);
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return refuse<AgentAuth>();
  }
  return AgentAuth{std::move(*rows->tenant), std::move(*rows->agent), rows->step_done};
}

// Takes the credential from the request's bearer header; a request without one is refused before
// the database is touched.
AuthResult<AgentAuth> authenticate_agent_request_now(state::AppState& state, http::Request& request,
                                                     core::AgentKind kind, IdentityCheck check,
                                                     const AgentAuthStep* step) {
  auto text = auth::read_bearer_token(request.headers);
  if (!text) return refuse<AgentAuth>();
  return authenticate_agent_credential_now(state, request, *text, kind, check, step);
}

// Follows the agent's path with separate transactions for tenant and connector. There is no
// IdentityCheck to choose here: a connector with a bound fingerprint has to prove it on each
// request.
AuthResult<ConnectorAuth> authenticate_connector_request_now(state::AppState& state,
                                                             http::Request& request) {
  auto text = auth::read_bearer_token(request.headers);
  if (!text) return refuse<ConnectorAuth>();
  auto ids = lookup_agent_credential(state, *text, CONNECTOR_TOKEN_PREFIX);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auth::record_principal_on_span(request, ids->tenant_id, ids->owner_id);
  auto tenant = open_agent_tenant_scope(state, ids->tenant_id);
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  auto connector =
      store::transact(state.db, store::TxScope::tenant(ids->tenant_id), [&](store::Tx& tx) {
        return store::find_connector_by_id(tx, ids->tenant_id, ids->owner_id);
      });
  if (!connector) return db_failure<ConnectorAuth>(connector.error());
  if (!*connector) return refuse<ConnectorAuth>();
  const auto& row = **connector;
  if (row.identity_fingerprint) {
    auto proven = bound_identity_proven(state, request, ids->tenant_id, row.identity_fingerprint,
                                        row.identity_anchor_id, row.identity_not_after);
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return refuse<ConnectorAuth>();
  }
  return ConnectorAuth{std::move(*tenant), std::move(**connector)};
}

// Enrollment tokens don't go through the credential cache. The store is asked each time, so a
// revocation counts from the next request on, and in platform scope, since the token itself tells
// the tenant.
AuthResult<store::EnrollmentToken> authenticate_enrollment_token_now(state::AppState& state,
                                                                     const http::Request& request) {
  auto text = auth::read_bearer_token(request.headers);
  if (!text || !text->starts_with(ENROLLMENT_TOKEN_PREFIX)) return refuse<store::EnrollmentToken>();
  const auto hash = credential_digest(*text);
  auto token = store::transact(state.db, store::TxScope::platform(), [&](store::Tx& tx) {
    return store::find_enrollment_token_by_hash(tx, hash);
  });
  if (!token) return db_failure<store::EnrollmentToken>(token.error());
  // A token expires at its exact expiry time, not after it: one that ends at 12:00:00 is already
  // refused at 12:00:00. A token without an expiry time is refused only once it is revoked.
  if (!*token || (*token)->revoked_at ||
      ((*token)->expires_at && *(*token)->expires_at <= core::now()))
    return refuse<store::EnrollmentToken>();
  return std::move(**token);
}

boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_agent_request(
    std::shared_ptr<state::AppState> state, http::Request& request, core::AgentKind kind,
    IdentityCheck check) {
  // The lambda refers to the parameters, which live in the coroutine frame until the awaited work
  // is done. The state is held by a shared pointer, but the request is only a reference, so the
  // caller must keep it alive meanwhile.
  auto work = [&] { return authenticate_agent_request_now(*state, request, kind, check); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

// The text is taken by value because the work runs after a suspension; a view into the caller's
// buffer could be gone by then.
boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_agent_credential(
    std::shared_ptr<state::AppState> state, http::Request& request, std::string text,
    core::AgentKind kind, IdentityCheck check) {
  auto work = [&] { return authenticate_agent_credential_now(*state, request, text, kind, check); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

boost::asio::awaitable<AuthResult<ConnectorAuth>> authenticate_connector_request(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  auto work = [&] { return authenticate_connector_request_now(*state, request); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

boost::asio::awaitable<AuthResult<store::EnrollmentToken>> authenticate_enrollment_token(
    std::shared_ptr<state::AppState> state, const http::Request& request) {
  // No certificate identity is proven for an enrollment token, so the plain blocking runner is
  // enough, without the one that fetches revocation lists.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return authenticate_enrollment_token_now(*state, request); });
}

namespace {

// The view's entry for the request's credential, if it may answer.
std::shared_ptr<const ServingEntry> find_serving_entry(state::AppState& state,
                                                       const http::Request& request,
                                                       core::AgentKind kind, bool any_tap) {
  auto text = auth::read_bearer_token(request.headers);
  if (!text || !text->starts_with(agent_credential_prefix(kind))) return nullptr;
  const CredentialDigest digest = digest_of(*text);
  // The view is searched by owner, and only the credential cache can name the owner without a
  // database call. A null result here or below is not a refusal: the caller goes on to full
  // authentication.
  auto ids = state.credential_cache->peek(digest);
  if (!ids) return nullptr;
  auto entry = state.serving_view->lookup(ids->owner_id, digest);
  // An entry must agree with the credential on kind and tenant. An agent with a bound identity is
  // left out because its certificates have to be checked on each request. An entry whose tap_idle
  // is false answers only callers that pass any_tap.
  if (!entry || entry->agent.kind != kind || entry->agent.tenant_id != ids->tenant_id ||
      entry->agent.identity_fingerprint || entry->tenant.state == core::TenantState::deleting ||
      !(entry->tap_idle || any_tap))
    return nullptr;
  return entry;
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<AuthResult<AgentPoll>> authenticate_agent_poll(
    std::shared_ptr<state::AppState> state, http::Request& request, core::AgentKind kind,
    AgentAuthStep step, bool any_tap, AgentPollRows rows) {
  // On this path the step is not run and step_done stays false; the poll is marked as coming from
  // the view, so the remember functions leave it alone.
  if (auto entry = find_serving_entry(*state, request, kind, any_tap)) {
    auth::record_principal_on_span(request, entry->tenant.id, entry->agent.id);
    // Shared rows avoid copying tenant and agent: auth stays empty and the entry is handed over,
    // so the rows must be read through agent() and tenant().
    if (rows == AgentPollRows::shared) co_return AgentPoll{AgentAuth{}, true, 0, std::move(entry)};
    co_return AgentPoll{AgentAuth{entry->tenant, entry->agent, false}, true, 0};
  }
  // Read before the database work starts, so the epoch later handed to the view is no newer than
  // the rows stored with it. Taken afterwards, it could hide a change made while the rows were
  // being read.
  const std::uint64_t epoch = state->serving_view->epoch();
  auto work = [&] {
    return authenticate_agent_request_now(*state, request, kind, IdentityCheck::required, &step);
  };
  auto auth = co_await run_blocking_fetching_crls(*state, work);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_return AgentPoll{std::move(*auth), false, epoch};
}
#pragma GCC diagnostic pop

// The entry comes first because auth is empty when one is held. The reference points into the poll
// or its entry, so it must not outlive the poll.
const store::AgentInstance& AgentPoll::agent() const { return entry ? entry->agent : auth.agent; }
const store::TenantRecord& AgentPoll::tenant() const { return entry ? entry->tenant : auth.tenant; }

void remember_agent_serving(state::AppState& state, const http::Request& request,
                            const AgentPoll& poll) {
  // Only rows read in the same transaction as a completed step are kept. Agents with a bound
  // identity are skipped, as find_serving_entry would reject their entries anyway.
  if (poll.from_view || !poll.auth.step_done || poll.auth.agent.identity_fingerprint) return;
  auto text = auth::read_bearer_token(request.headers);
  if (!text) return;
  state.serving_view->insert(ServingEntry{poll.auth.tenant, poll.auth.agent, digest_of(*text)},
                             poll.view_epoch);
}

// Unlike remember_agent_serving, this doesn't ask for a completed step, and it marks the entry
// with false as its last member.
void remember_agent_rows(state::AppState& state, const http::Request& request,
                         const AgentPoll& poll) {
  if (poll.from_view || poll.auth.agent.identity_fingerprint) return;
  auto text = auth::read_bearer_token(request.headers);
  if (!text) return;
  state.serving_view->insert(
      ServingEntry{poll.auth.tenant, poll.auth.agent, digest_of(*text), false}, poll.view_epoch);
}

// Drops the agent from the serving view but leaves the cached credential, so its next poll reads
// the rows from the database again.
void forget_agent_serving(state::AppState& state, const core::Uuid& agent_id) {
  state.serving_view->evict_agent(agent_id);
}

// Forgets the ids cached for this owner's credentials. As find_serving_entry needs them, the view
// can't answer for those credentials either until a full lookup has stored them again.
void evict_agent_cache_entries(state::AppState& state, const core::Uuid& owner_id) {
  state.credential_cache->evict_owner(owner_id);
}

}  // namespace td::api::agent
