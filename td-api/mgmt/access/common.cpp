/*
 * Settles a request's tenant context for tenant administration, narrows the context's teams to the
 * caller's own, and checks names. The context step marks the request before extraction and returns
 * either a context whose action is tenant_admin or the error. The slug lookup goes through
 * caller_teams, so a team the caller is not in is reported like one that does not exist.
 */
#include "td-api/mgmt/access/common.hpp"

#include <algorithm>

#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-authz/engine.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::access {

boost::asio::awaitable<auth::ContextResult> admin_context(http::Request& request,
                                                          std::shared_ptr<state::AppState> state) {
  // A mark that is already there is kept, so the context may come back with another action; the
  // comparison below catches that.
  if (request.extensions.get<auth::Gated>() == nullptr)
    request.extensions.insert(auth::Gated{auth::Action::tenant_admin});
  auto context = co_await auth::extract_tenant_context_cached(request, std::move(state));
  if (!context) co_return context;
  if (context->action != auth::Action::tenant_admin) {
    if (auto allowed = auth::require_action_allowed(*context, auth::Action::tenant_admin); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    context->action = auth::Action::tenant_admin;
  }
  co_return context;
}

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

std::vector<store::TeamRecord> caller_teams(const TenantAuth& auth) {
  std::vector<store::TeamRecord> out;
  for (const auto& team : auth.teams) {
    if (std::find(auth.access.team_ids.begin(), auth.access.team_ids.end(), team.id) !=
        auth.access.team_ids.end())
      out.push_back(team);
  }
  return out;
}

std::optional<Uuid> find_principal_team_by_slug(const TenantAuth& auth, std::string_view slug) {
  for (const auto& team : caller_teams(auth))
    if (team.slug == slug) return team.id;
  return std::nullopt;
}

std::optional<std::string> trimmed_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  // Length is taken after trimming and in code points: 255 two-byte letters pass although they
  // fill 510 bytes.
  const std::size_t length = core::count_code_points(trimmed);
  if (length < 1 || length > 255) return std::nullopt;
  return std::string(trimmed);
}

http::Response no_content() {
  http::Response response;
  response.status = 204;
  return response;
}

}  // namespace td::api::mgmt::access
