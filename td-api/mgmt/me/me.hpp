#pragma once
// The caller's own view (GET /api/v1/me): the user, and for a tenant
// caller its tenant, role bindings and effective roles; for a platform
// caller the platform mark; for a session that has chosen nothing yet the
// mark that it must choose.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/identity.hpp"
#include "td-store/tenant.hpp"

namespace td::api::mgmt::me {

using core::Uuid;

struct TenantRef {
  Uuid id;
  std::string slug;
  std::string display_name;

  friend bool operator==(const TenantRef&, const TenantRef&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TenantRef>("TenantRef", {}, field("id", &TenantRef::id),
                                   field("slug", &TenantRef::slug),
                                   field("display_name", &TenantRef::display_name));
  }
};

TenantRef tenant_ref_from_record(const store::TenantRecord& tenant);

// A role binding as management answers show it: the scope as an object
// with one key (`tenant`: true, `owner`: the team's slug, `selector`: the
// stored selector), and whether it has expired or is due for review.
struct RoleBindingView {
  Uuid id;
  std::string subject_kind;  // "user" or "team"
  Uuid subject_id;
  std::string role;
  boost::json::value scope;
  core::Timestamp created_at{};
  std::optional<core::Timestamp> expires_at;
  bool expired = false;
  std::optional<core::Timestamp> review_due;
  bool due = false;
  std::optional<Uuid> reviewed_by;
  std::optional<core::Timestamp> reviewed_at;

  static constexpr auto describe() {
    using core::field;
    using V = RoleBindingView;
    return core::record<V>(
        "RoleBinding", {}, field("id", &V::id), field("subject_kind", &V::subject_kind),
        field("subject_id", &V::subject_id), field("role", &V::role), field("scope", &V::scope),
        field("created_at", &V::created_at), field("expires_at", &V::expires_at).always(),
        field("expired", &V::expired), field("review_due", &V::review_due).always(),
        field("due", &V::due), field("reviewed_by", &V::reviewed_by).always(),
        field("reviewed_at", &V::reviewed_at).always());
  }
};

// An owner scope whose team is not in `teams` shows the team id's text.
RoleBindingView build_role_binding_view(const store::RoleBindingRecord& row,
                                        const std::vector<store::TeamRecord>& teams,
                                        core::Timestamp now);

struct Me {
  // The user, as the users API writes one.
  Uuid id;
  std::string kind;
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  std::string display_name;
  std::vector<std::string> teams;  // slugs
  bool disabled = false;
  std::optional<core::Timestamp> last_login_at;

  std::optional<TenantRef> tenant;
  bool platform = false;
  bool choose = false;
  bool platform_admin = false;
  std::optional<std::vector<RoleBindingView>> bindings;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> csrf_token;

  static constexpr auto describe() {
    using core::field;
    return core::record<Me>(
        "Me", {}, field("id", &Me::id), field("kind", &Me::kind), field("issuer", &Me::issuer),
        field("subject", &Me::subject), field("email", &Me::email).always(),
        field("display_name", &Me::display_name), field("teams", &Me::teams),
        field("disabled", &Me::disabled), field("last_login_at", &Me::last_login_at).always(),
        field("tenant", &Me::tenant).omit_absent(), field("platform", &Me::platform).omit_default(),
        field("choose", &Me::choose).omit_default(), field("platform_admin", &Me::platform_admin),
        field("bindings", &Me::bindings).omit_absent(), field("roles", &Me::roles).omit_absent(),
        field("csrf_token", &Me::csrf_token).omit_absent());
  }
};

// The user fields of the answer (no teams).
Me me_of_user(const store::UserRecord& user);

std::string write_me_json(const Me& me);

}  // namespace td::api::mgmt::me
