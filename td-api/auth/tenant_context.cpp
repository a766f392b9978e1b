/*
 * Turns a request into the tenant context its handler works with. build_tenant_context does the
 * blocking work in one transaction: it resolves the credential, narrows to the tenant, counts the
 * request, loads access and teams, checks the assistant chat and commits. The coroutines around it
 * move that work to the blocking pool, then require the action of a Gated mark, and reuse a
 * context an outer layer left in the request's extensions. Those extensions are the shared state
 * between layers: they carry the stored context, the mark and the rate answer.
 */
#include "td-api/auth/tenant_context.hpp"

#include "td-api/auth/checks.hpp"
#include "td-api/config/server.hpp"
#include "td-api/error_map.hpp"
#include "td-api/limits.hpp"
#include "td-api/observe.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/chats.hpp"
#include "td-store/request_auth.hpp"

namespace td::api::auth {

namespace {

// Bytes of a multi-byte UTF-8 character are above 126, so they fail here too.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

ContextResult db_failure(const store::StoreError& error) {
  return std::unexpected(convert_db_error_to_api_error(error));
}

// The request rate's answer to a request, kept in the request once it
// was counted: every later context built for the same request (by another
// layer or the handler) meets that answer without counting it again.
struct RateCounted {
  td::Result<void, ApiError> answer;
};

}  // namespace

void DecisionLog::add(std::span<const std::string> policy_ids) {
  if (policy_ids.empty()) return;
  // Copies of a request's context share one log through a shared_ptr, so adding and reading both
  // take the lock.
  std::lock_guard lock(mutex_);
  ids_.insert(policy_ids.begin(), policy_ids.end());
}

std::vector<std::string> DecisionLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

ApiError no_tenant_error() {
  return make_api_error(403, "auth.no_tenant", "the session is not bound to a tenant; choose one");
}

ApiError invalid_chat_error() {
  return make_api_error(400, "assistant.invalid_chat", "X-Assistant-Chat names no chat of yours");
}

std::string read_request_id(const http::Headers& headers) {
  return choose_request_id(headers.get(REQUEST_ID_HEADER));
}

// Without a peer address the result is empty, whatever x-forwarded-for says; the header counts
// only through a peer in the configured networks.
std::optional<IpAddress> read_client_address(const AppState& state, const http::Request& request) {
  std::optional<IpAddress> peer;
  if (request.peer) peer = request.peer->ip;
  return client_address(peer, state.config.server.management_proxy_from,
                        request.headers.get("x-forwarded-for"));
}

std::optional<Uuid> parse_assistant_chat_header(std::string_view value) {
  // Runs before trimming, so a control byte at either end refuses the value instead of being cut
  // off.
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // For a 36-character id with a space before and a tab after, first is 1 and the last kept
  // position 36, which leaves 36 characters.
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  return core::parse_uuid_any_form(value);
}

ContextResult build_tenant_context(http::Request& request, const std::shared_ptr<AppState>& state,
                                   bool charge) {
  // The tenant is known only once the credential is resolved, so the transaction cannot start in
  // tenant scope.
  auto tx = store::begin_platform_tx(state->db);
  if (!tx) return db_failure(tx.error());
  // Every refusal below drops the transaction: the credential's last-use
  // stamp is kept only for a request that gets its context.
  auto principal = resolve_principal(*tx, request);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (!principal->scope.is_tenant()) return std::unexpected(no_tenant_error());
  const Uuid tenant_id = principal->scope.tenant;
  auto tenant = store::scope_tx_and_find_tenant(*tx, tenant_id);
  if (!tenant) return db_failure(tenant.error());
  // A credential bound to a tenant that is gone gets the same 401 as an unknown credential.
  if (!*tenant) return std::unexpected(unauthenticated_error());
  switch ((*tenant)->state) {
    case core::TenantState::suspended:
      return std::unexpected(make_api_error(403, "tenant.suspended", "the tenant is suspended"));
    case core::TenantState::deleting: return std::unexpected(make_not_found_error("tenant"));
    default: break;
  }
  // Counting comes after the credential and tenant state checks, so requests refused there use up
  // none of the tenant's rate, and before the access and team reads, so a request over the rate
  // does not cost them.
  if (charge) {
    const RateCounted* counted = request.extensions.get<RateCounted>();
    if (counted == nullptr) {
      request.extensions.insert(
          RateCounted{enforce_tenant_api_rate(*state->rate_table, tenant_id, (*tenant)->limits,
                                              state->config.tenants.default_limits)});
      counted = request.extensions.get<RateCounted>();
    }
    if (!counted->answer) return std::unexpected(counted->answer.error());
  }
  auto access = load_member_access(*tx, principal->allowed_roles, *principal, tenant_id);
  if (!access) return std::unexpected(std::move(access.error()));
  auto teams = store::list_teams(*tx, tenant_id);
  if (!teams) return db_failure(teams.error());

  std::optional<Uuid> chat_id;
  if (auto header = request.headers.get("x-assistant-chat")) {
    auto id = parse_assistant_chat_header(*header);
    if (!id) return std::unexpected(invalid_chat_error());
    auto chat = store::select_chat(*tx, tenant_id, *id, false);
    if (!chat) return db_failure(chat.error());
    // A missing, a deleted and another user's chat get one answer, so the header does not reveal
    // which chats exist.
    if (!*chat || (*chat)->deleted_at || (*chat)->owner_id != principal->id())
      return std::unexpected(invalid_chat_error());
    chat_id = (*chat)->id;
  }
  // Makes the last-use stamp durable. A failed commit refuses the request even though all checks
  // passed.
  if (auto done = tx->commit(); !done) return db_failure(done.error());

  TenantAuth auth;
  // The records are moved out only from here on; the chat check above still needs the principal.
  // The action stays unset, as no action has been decided yet.
  auth.state = state;
  auth.principal = std::move(*principal);
  auth.tenant = std::move(**tenant);
  auth.access = std::move(*access);
  auth.teams = std::move(*teams);
  auth.assistant_chat = chat_id;
  if (const auto* mark = request.extensions.get<McpCall>()) auth.mcp_call = *mark;
  auth.request_id = read_request_id(request.headers);
  auth.client_address = read_client_address(*state, request);
  return auth;
}

boost::asio::awaitable<ContextResult> resolve_principal_and_tenant(http::Request& request,
                                                                   std::shared_ptr<AppState> state,
                                                                   bool charge) {
  // The lambda holds references, which is sound because this coroutine's frame keeps state alive
  // until the awaited work ends; the caller must keep the request alive as long.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return build_tenant_context(request, state, charge); });
}

boost::asio::awaitable<ContextResult> extract_tenant_context(http::Request& request,
                                                             std::shared_ptr<AppState> state,
                                                             bool charge) {
  auto auth = co_await resolve_principal_and_tenant(request, std::move(state), charge);
  if (!auth) co_return auth;
  if (const auto* gated = request.extensions.get<Gated>()) {
    // On refusal the whole context is discarded, so a context returned with an action was allowed
    // it.
    auth->action = gated->action;
    if (auto allowed = require_action_allowed(*auth, gated->action); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  co_return auth;
}

boost::asio::awaitable<ContextResult> extract_tenant_context_cached(
    http::Request& request, std::shared_ptr<AppState> state) {
  // take removes the context from the request, so a second call builds a new one.
  if (auto stored = request.extensions.take<TenantAuth>()) {
    // A context gated at the door, for a route whose step marks an action
    // of its own: that action is required too. A context stored ungated is
    // taken over as it is.
    if (const auto* gated = request.extensions.get<Gated>();
        gated && stored->action && *stored->action != gated->action) {
      if (auto allowed = require_action_allowed(*stored, gated->action); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
      stored->action = gated->action;
    }
    co_return std::move(*stored);
  }
  co_return co_await extract_tenant_context(request, std::move(state), true);
}

}  // namespace td::api::auth
