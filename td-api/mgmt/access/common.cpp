#include "td-api/mgmt/access/common.hpp"

#include <algorithm>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-core/unicode.hpp"
#include "td-store/audit.hpp"

namespace td::api::mgmt::access {

boost::asio::awaitable<auth::ContextResult> admin_context(http::Request& request,
                                                          std::shared_ptr<server::AppState> state) {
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

ApiResult<void> record_audit_event(const TenantAuth& auth, store::Tx& tx, std::string_view action,
                                   std::string_view object_kind, const Uuid& object_id,
                                   boost::json::value details) {
  if (!details.is_object()) return std::unexpected(make_internal_error("audit details"));
  const store::NewAuditEvent event =
      auth::build_audit_event(auth, action, object_kind, object_id, std::move(details));
  if (auto appended = store::append_audit_event(tx, auth.tenant_id(), event); !appended)
    return std::unexpected(db_error(appended.error()));
  if (auto done = tx.commit(); !done) return std::unexpected(db_error(done.error()));
  return {};
}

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
  const std::size_t length = core::count_code_points(trimmed);
  if (length < 1 || length > 255) return std::nullopt;
  return std::string(trimmed);
}

RoleBinding role_binding_from_row(const store::RoleBindingRecord& row,
                                  const std::vector<store::TeamRecord>& teams,
                                  core::Timestamp now) {
  RoleBinding out;
  out.id = row.id;
  if (row.user_id) {
    out.subject_kind = SubjectKind::user;
    out.subject_id = *row.user_id;
  } else if (row.team_id) {
    out.subject_kind = SubjectKind::team;
    out.subject_id = *row.team_id;
  } else {
    out.subject_kind = SubjectKind::user;
    out.subject_id = Uuid{};
  }
  out.role = row.role;
  if (row.scope_kind == "tenant") {
    out.scope = BindingScope::whole_tenant();
  } else if (row.scope_kind == "owner") {
    std::string shown = row.scope_team_id ? row.scope_team_id->to_string() : std::string();
    for (const auto& team : teams)
      if (row.scope_team_id && team.id == *row.scope_team_id) shown = team.slug;
    out.scope = BindingScope::of_owner(std::move(shown));
  } else {
    out.scope = BindingScope::of_selector(row.scope_selector.value_or(boost::json::value()));
  }
  out.created_at = row.created_at;
  out.expires_at = row.expires_at;
  out.expired = row.expires_at && now >= *row.expires_at;
  out.review_due = row.review_due;
  out.due = row.review_due && now >= *row.review_due;
  out.reviewed_by = row.reviewed_by;
  out.reviewed_at = row.reviewed_at;
  return out;
}

http::Response no_content() {
  http::Response response;
  response.status = 204;
  return response;
}

}  // namespace td::api::mgmt::access
