#pragma once
// The caller's own view (GET /api/v1/me): the user, and for a tenant
// caller its tenant, role bindings and effective roles; for a platform
// caller the platform mark; for a session that has chosen nothing yet the
// mark that it must choose.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/access.hpp"
#include "td-core/api/tenant_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/identity.hpp"

namespace td::api::mgmt::me {

using api::RoleBinding;
using api::TenantRef;
using core::Uuid;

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
  std::optional<std::vector<RoleBinding>> bindings;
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
