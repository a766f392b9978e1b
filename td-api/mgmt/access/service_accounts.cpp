/*
 * Serves the list, create and delete routes of a tenant's service accounts. Each handler opens a
 * tenant transaction, makes its store calls through it, commits and only then answers; a failure
 * on the way returns as an unexpected value before the commit. The two writes commit through
 * append_audit_and_commit, which ties the audit entry to the change. The last function binds the
 * handlers to their paths, together with the operations and collectors from schemas.cpp.
 */
#include "td-api/mgmt/access/service_accounts.hpp"

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/access/schemas.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::access {

namespace {

HandlerAnswer list_service_accounts(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_service_accounts(*tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  // The rows are already in hand, so the transaction ends before the answer is built; if the
  // commit fails, the caller gets the error and not the rows.
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  // Looked up once and shared by the views of all rows.
  const auto teams = caller_teams(auth);
  core::api::ItemList<ServiceAccountView> list;
  for (const auto& row : *rows) list.items.push_back(views::build_service_account_view(row, teams));
  return common::json_record_response(list);
}

// The checks run in a fixed order and the first failure answers: a request with a bad name and an
// unknown team gets only service_account.invalid_name. From there on the result of trimmed_name is
// used for the comparison and the insert, not body.name.
HandlerAnswer create_service_account(TenantAuth& auth, const SaCreate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto name = trimmed_name(body.name);
  if (!name)
    return std::unexpected(make_validation_error("service_account.invalid_name",
                                                 "name must be 1 to 255 characters", {}));
  // Stays empty when the body names no owner. A slug that is given but not found is refused, so a
  // mistyped team never turns into an account without one.
  std::optional<Uuid> owner_team;
  if (body.owner) {
    owner_team = find_principal_team_by_slug(auth, *body.owner);
    if (!owner_team)
      return std::unexpected(make_validation_error_with_detail("service_account.unknown_team",
                                                               "no team " + *body.owner, {}));
  }
  auto existing = store::list_service_accounts(*tx, auth.tenant_id());
  if (!existing) return std::unexpected(db_error(existing.error()));
  // Names are compared exactly, so "ci" and "CI" count as two accounts.
  for (const auto& account : *existing)
    if (account.name == *name)
      return std::unexpected(make_api_error_with_detail(409, "service_account.exists",
                                                        "service account " + *name + " exists"));
  // The id is made here and not by the database. Version 7 ids begin with a timestamp, so they
  // sort roughly by creation time.
  auto row = store::insert_service_account(*tx, auth.tenant_id(), Uuid::v7(), *name,
                                           body.description, owner_team, auth.principal.id());
  if (!row) return std::unexpected(db_error(row.error()));
  const ServiceAccountView view = views::build_service_account_view(*row, caller_teams(auth));
  boost::json::object details;
  details["name"] = row->name;
  // The audit entry records the owner as the slug that was sent. The key is written in both cases,
  // with null for no owner.
  if (body.owner)
    details["owner"] = *body.owner;
  else
    details["owner"] = nullptr;
  // Moving the transaction hands it over for good: no store call may follow, and the 201 is sent
  // only once this has succeeded.
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "service_account.create",
                                          "service_account", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(view, 201);
}

HandlerAnswer delete_service_account(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto account = store::find_service_account_by_id(*tx, auth.tenant_id(), id);
  // Two levels to unwrap: the outer one is empty when the query failed, the inner one when no such
  // account exists in this tenant, which gives the 404.
  if (!account) return std::unexpected(db_error(account.error()));
  if (!*account) return std::unexpected(make_not_found_error("service account"));
  const std::string name = (*account)->name;
  // Whether the account is in use is left to the database: a foreign key violation becomes the
  // 409, and other errors go through db_error.
  if (auto deleted = store::delete_service_account(*tx, auth.tenant_id(), id); !deleted) {
    if (deleted.error().is_foreign_key_violation())
      return std::unexpected(make_api_error_with_detail(
          409, "service_account.in_use",
          "service account " + name +
              " has acted and is referenced; revoke its tokens and role bindings instead"));
    return std::unexpected(db_error(deleted.error()));
  }
  boost::json::object details;
  // Together with the id this keeps the account recognisable in the audit entry after its row is
  // gone.
  details["name"] = name;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "service_account.delete",
                                                     "service_account", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

}  // namespace

// The template arguments of tenant_work name the parts of the request a handler takes after auth,
// in order: none for the list, the parsed body for create, the id for delete. The "id" there has
// to match {id} in the path, and each collector has to cover what the operation beside it refers
// to.
void add_service_account_routes(http::Router& router,
                                const std::shared_ptr<state::AppState>& state) {
  auto context = admin_context_step(state);
  router.route("GET", "/api/v1/service-accounts", list_service_accounts_operation(), "access",
               service_account_list_schemas, tenant_work<>(context, list_service_accounts));
  router.route("POST", "/api/v1/service-accounts", create_service_account_operation(), "access",
               service_account_create_schemas,
               tenant_work<JsonBody<SaCreate>>(context, create_service_account));
  router.route("DELETE", "/api/v1/service-accounts/{id}", delete_service_account_operation(),
               "access", no_schemas,
               tenant_work<PathParam<"id", Uuid>>(context, delete_service_account));
}

}  // namespace td::api::mgmt::access
