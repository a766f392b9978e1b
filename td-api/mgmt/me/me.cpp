#include "td-api/mgmt/me/me.hpp"

#include <boost/json/object.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::me {

TenantRef tenant_ref_from_record(const store::TenantRecord& tenant) {
  return {tenant.id, tenant.slug, tenant.display_name};
}

RoleBindingView build_role_binding_view(const store::RoleBindingRecord& row,
                                        const std::vector<store::TeamRecord>& teams,
                                        core::Timestamp now) {
  RoleBindingView v;
  v.id = row.id;
  if (row.user_id) {
    v.subject_kind = "user";
    v.subject_id = *row.user_id;
  } else {
    v.subject_kind = "team";
    v.subject_id = row.team_id.value_or(Uuid{});
  }
  v.role = std::string(core::enum_text(row.role));
  boost::json::object scope;
  if (row.scope_kind == "tenant") {
    scope["tenant"] = true;
  } else if (row.scope_kind == "owner") {
    const Uuid team = row.scope_team_id.value_or(Uuid{});
    std::string shown = team.to_string();
    for (const auto& t : teams) {
      if (t.id == team) {
        shown = t.slug;
        break;
      }
    }
    scope["owner"] = shown;
  } else {
    scope["selector"] = row.scope_selector.value_or(boost::json::value(nullptr));
  }
  v.scope = std::move(scope);
  v.created_at = row.created_at;
  v.expires_at = row.expires_at;
  v.expired = row.expires_at && now >= *row.expires_at;
  v.review_due = row.review_due;
  v.due = row.review_due && now >= *row.review_due;
  v.reviewed_by = row.reviewed_by;
  v.reviewed_at = row.reviewed_at;
  return v;
}

Me me_of_user(const store::UserRecord& user) {
  Me me;
  me.id = user.id;
  me.kind = user.kind;
  me.issuer = user.issuer;
  me.subject = user.subject;
  me.email = user.email;
  me.display_name = user.display_name;
  me.disabled = user.disabled_at.has_value();
  me.last_login_at = user.last_login_at;
  me.platform_admin = user.platform_admin;
  return me;
}

std::string write_me_json(const Me& me) {
  std::string out;
  core::write_json(out, me);
  return out;
}

}  // namespace td::api::mgmt::me
