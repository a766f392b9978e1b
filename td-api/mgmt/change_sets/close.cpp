/*
 * Ends a change set without merging it, inside one tenant transaction. The row is looked up by its
 * reference, must still be open, and the caller must be its author or pass the tenant admin check.
 * It is then marked closed, its per-agent impact rows and staged secrets are removed, and an audit
 * entry goes in together with the commit. An early return never reaches that commit, and the event
 * is published only after it succeeded.
 */
#include "td-api/mgmt/change_sets/close.hpp"

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::change_sets {

common::HandlerAnswer close_change_set(auth::TenantAuth& auth, std::string_view ref) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  // A merged or closed change set answers 409 even to its author.
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));
  if (row->author_id != auth.principal.id()) {
    auto admin = auth::check_authz_allowed(auth, auth::Action::tenant_admin,
                                           authz::AuthzResource::tenant_object());
    // The outer result is an error of the check itself, the inner `false` a plain refusal, so each
    // needs its own answer.
    if (!admin) return std::unexpected(std::move(admin.error()));
    if (!*admin)
      return change_set_fail(
          ChangeSetError::denied("only the author or an admin closes a change set"));
  }

  if (auto closed = db(store::mark_change_set_closed(*tx, tenant_id, row->id)); !closed)
    return std::unexpected(std::move(closed.error()));
  // The summary on the row stays for reading; the per-agent rows go.
  if (auto dropped = db(store::replace_change_set_impact(*tx, tenant_id, row->id, {})); !dropped)
    return std::unexpected(std::move(dropped.error()));
  auto staged = db(store::list_staged_secrets(*tx, tenant_id, row->id));
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Secret names are gathered while the staged values go, because the audit entry lists them; just
  // the name is recorded.
  boost::json::array discarded;
  for (const auto& value : *staged) {
    if (auto gone = db(store::discard_staged_secret(*tx, tenant_id, row->id, value)); !gone)
      return std::unexpected(std::move(gone.error()));
    discarded.emplace_back(value.secret_name);
  }

  boost::json::object details;
  details["discarded_secret_values"] = std::move(discarded);
  // The transaction is moved into this call, so nothing below may use `tx`.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.close",
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  common::publish_tenant_event_now(*auth.state, tenant_id, "change-sets", "closed", row->id);
  return http::Response{.status = 204};
}

}  // namespace td::api::mgmt::change_sets
