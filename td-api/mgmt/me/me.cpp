/*
 * Copies a stored user row into the caller's record and turns a record into JSON; teams, tenant,
 * bindings, roles and the CSRF token stay unset for the route's code to fill.
 */
#include "td-api/mgmt/me/me.hpp"

#include "td-core/record/core.hpp"

namespace td::api::mgmt::me {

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
