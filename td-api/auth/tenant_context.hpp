#pragma once
// The tenant context of a management request (TenantAuth): the caller, the
// tenant it works in, its teams and role bindings there, the tenant's
// teams, the assistant chat it speaks for, and what the request's audit
// record needs. Built before a tenant handler runs, in a transaction of its
// own that starts in platform scope, is narrowed to the tenant once the
// caller is known, and is committed before the handler opens its own
// (begin_tenant_transaction, td-api/auth/tenant_tx.hpp).
//
//   auto auth = co_await extract_tenant_context_cached(request, state);
//   if (!auth) co_return api_error_response(auth.error(), request);
//   auto tx = co_await begin_tenant_transaction(*auth);
//   ...

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/access.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-authz/engine.hpp"
#include "td-core/result.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::auth {

using Action = authz::TenantAction;
using state::AppState;

// The ids of the policies that allowed the request's decisions so far, for
// its audit record. Shared by every copy of one request's TenantAuth; ids
// are only ever added.
class DecisionLog {
 public:
  void add(std::span<const std::string> policy_ids);
  // Ascending, each once.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

// Put on a request by the route gate of a route that requires an action.
struct Gated {
  Action action;
};

struct TenantAuth {
  std::shared_ptr<AppState> state;
  Principal principal;  // its scope is the tenant's
  store::TenantRecord tenant;
  // Replaced by a fresh copy when the handler opens its transaction.
  PrincipalAccess access;
  std::vector<store::TeamRecord> teams;  // all of the tenant's, by slug
  std::optional<Uuid> assistant_chat;
  std::optional<McpCall> mcp_call;
  std::string request_id;
  std::optional<IpAddress> client_address;
  std::shared_ptr<DecisionLog> decisions = std::make_shared<DecisionLog>();
  // The route's action when a Gated mark was applied.
  std::optional<Action> action;

  const Uuid& tenant_id() const { return tenant.id; }
};

using ContextResult = td::Result<TenantAuth, ApiError>;

// 403 "auth.no_tenant" "the session is not bound to a tenant; choose one".
ApiError no_tenant_error();
// 400 "assistant.invalid_chat" "X-Assistant-Chat names no chat of yours".
ApiError invalid_chat_error();

// The request step of a tenant handler: the context an outer layer stored
// in the request's extensions (taken out, unchanged, Gated or not), else a
// new one, charged to the tenant's request rate.
boost::asio::awaitable<ContextResult> extract_tenant_context_cached(
    http::Request& request, std::shared_ptr<AppState> state);

// The context step of a tenant route's handler call
// (td-api/common/handler_call.hpp):
//   handler_call<...>(tenant_context_step(state), [](TenantAuth auth, ...) {...})
inline auto tenant_context_step(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](http::Request& request) {
    return extract_tenant_context_cached(request, state);
  };
}

// resolve_principal_and_tenant, then the Gated action of the request if any.
boost::asio::awaitable<ContextResult> extract_tenant_context(http::Request& request,
                                                             std::shared_ptr<AppState> state,
                                                             bool charge);

// Builds the context without the action gate; `charge` counts the request
// against the tenant's request rate.
boost::asio::awaitable<ContextResult> resolve_principal_and_tenant(http::Request& request,
                                                                   std::shared_ptr<AppState> state,
                                                                   bool charge);

// The same, synchronously, for code already on the blocking pool. A
// request is counted against the rate once, however many contexts its
// layers and handler build with `charge`: the later ones meet the first
// one's answer.
ContextResult build_tenant_context(http::Request& request, const std::shared_ptr<AppState>& state,
                                   bool charge);

// The client's x-request-id when acceptable, else a new UUID v7.
std::string read_request_id(const http::Headers& headers);

// The peer address, or behind a trusted proxy (server.management_proxy_from)
// the last x-forwarded-for address that is not itself trusted.
std::optional<IpAddress> read_client_address(const AppState& state, const http::Request& request);

// The chat id of an X-Assistant-Chat value: visible ASCII, a UUID in any
// standard form once trimmed.
std::optional<Uuid> parse_assistant_chat_header(std::string_view value);

}  // namespace td::api::auth
