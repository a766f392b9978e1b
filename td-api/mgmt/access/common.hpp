#pragma once
// What the access handlers (tokens, role bindings, service accounts) share:
// the context step of the routes that need tenant administration, the
// caller's own teams and names.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/access.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::access {

using auth::TenantAuth;
using common::HandlerAnswer;
using core::Uuid;
template <class T>
using ApiResult = td::Result<T, ApiError>;

// The context step of a route that needs tenant.admin: the request is
// marked with the action, so the context checks it and the tenant
// transaction checks it again. A context an outer layer prepared without
// the mark is checked here.
boost::asio::awaitable<auth::ContextResult> admin_context(http::Request& request,
                                                          std::shared_ptr<state::AppState> state);
inline auto admin_context_step(std::shared_ptr<state::AppState> state) {
  return
      [state = std::move(state)](http::Request& request) { return admin_context(request, state); };
}

ApiError db_error(const store::StoreError& error);

// The tenant's teams the caller is a member of, by slug.
std::vector<store::TeamRecord> caller_teams(const TenantAuth& auth);
// The id of the caller's team with exactly this slug.
std::optional<Uuid> find_principal_team_by_slug(const TenantAuth& auth, std::string_view slug);

// A token or service-account name: trimmed of white space, then 1 to 255
// characters; none when it breaks that rule.
std::optional<std::string> trimmed_name(std::string_view name);

// 204 without a body.
http::Response no_content();

}  // namespace td::api::mgmt::access
