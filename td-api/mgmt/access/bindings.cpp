/*
 * Serves the role binding routes of a tenant: list, create, delete and review. Each handler opens
 * a tenant transaction, works through the store and answers with a view built from the stored row.
 * The three that change something don't commit themselves: they hand the transaction and that view
 * to append_audit_and_commit, so the change and its audit entry go together. An error returned
 * earlier leaves the transaction without a commit. Routes are registered at the end, where
 * tenant_work binds request parts to handler parameters.
 */
#include "td-api/mgmt/access/bindings.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "td-api/auth/access.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/access/schemas.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/actors.hpp"
#include "td-authz/engine.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"

namespace td::api::mgmt::access {

namespace {

// Both filters are optional, and an absent one filters nothing. The names given in describe() are
// those of the query parameters.
struct BindingQuery {
  std::optional<Uuid> subject_id;
  std::optional<bool> due;
  static constexpr auto describe() {
    return core::record<BindingQuery>("BindingQuery", {},
                                      core::field("subject_id", &BindingQuery::subject_id),
                                      core::field("due", &BindingQuery::due));
  }
};

ApiError invalid(std::string_view code, std::string detail) {
  return make_validation_error_with_detail(code, std::move(detail), {});
}

// What a binding's scope resolves to before it is stored.
struct ResolvedScope {
  // One of "owner", "selector" or "tenant". The team is set only for "owner" and the selector only
  // for "selector"; a tenant-wide scope has neither.
  std::string kind;
  std::optional<Uuid> team;
  std::optional<boost::json::value> selector;  // long form
  auth::BindingScope rule;                     // as the authorization rules see it
};

// Turns the request's scope object into the columns to store and the rule to check, both from one
// parse, so they can't disagree. A key with a value of the wrong type, such as a number for owner,
// falls through to the general error at the end.
ApiResult<ResolvedScope> resolve_scope(const TenantAuth& auth, const boost::json::object& scope) {
  // Must come first: begin() of an empty object can't be dereferenced, and with two keys the
  // result would depend on which came first.
  if (scope.size() != 1)
    return std::unexpected(invalid("role_binding.invalid_scope",
                                   "scope has exactly one of tenant, owner or selector"));
  const auto& entry = *scope.begin();
  const std::string_view key(entry.key().data(), entry.key().size());
  const auto& value = entry.value();
  if (key == "owner" && value.is_string()) {
    const std::string slug(value.get_string());
    // The request names the team by slug, but the binding stores and checks its id.
    auto team = find_principal_team_by_slug(auth, slug);
    if (!team) return std::unexpected(invalid("role_binding.unknown_team", "no team " + slug));
    return ResolvedScope{"owner", *team, std::nullopt, authz::OwnerScope{*team}};
  }
  if (key == "selector") {
    auto selector = core::parse_label_selector_value(value);
    if (!selector)
      return std::unexpected(invalid("role_binding.invalid_selector", selector.error().message));
    // Goes through every label key the parsed selector uses, so owner is refused wherever it
    // occurs in it. Scoping by owner has its own form, which carries a team id.
    for (std::string_view label : core::selector_label_keys(*selector))
      if (label == "owner")
        return std::unexpected(
            invalid("role_binding.invalid_selector",
                    "a binding selector may not reference owner; use an owner scope"));
    // Stores the parsed selector written back as JSON, not the caller's own spelling of it.
    return ResolvedScope{"selector", std::nullopt,
                         boost::json::value(core::selector_to_json(*selector)),
                         authz::SelectorScope{*selector}};
  }
  // Only the boolean true is accepted: {tenant: false} and {tenant: "true"} both end in the error
  // below.
  if (key == "tenant" && value == boost::json::value(true))
    return ResolvedScope{"tenant", std::nullopt, std::nullopt, authz::TenantWideScope{}};
  return std::unexpected(invalid("role_binding.invalid_scope",
                                 "scope is {tenant: true}, {owner: <team slug>} or {selector: …}"));
}

HandlerAnswer list_role_bindings(TenantAuth& auth, const BindingQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_role_bindings(*tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  // The rows are already in memory, so the transaction ends before the views are built and
  // filtered.
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  const auto teams = caller_teams(auth);
  // Taken once, so every binding in the answer is judged due or expired against the same moment.
  const core::Timestamp now = core::now();
  core::api::ItemList<RoleBinding> list;
  for (const auto& row : *rows) {
    // The wanted id may be a user's or a team's; a row is skipped only when it matches neither of
    // its two subject fields.
    if (query.subject_id && row.user_id != query.subject_id && row.team_id != query.subject_id)
      continue;
    // Built before the next filter because due and expired are worked out in the view from the
    // current time.
    RoleBinding binding = views::build_role_binding_view(row, teams, now);
    // due=true keeps bindings that are due and also those already expired. due=false acts like
    // leaving the parameter out: it doesn't select the ones that are not due.
    if (query.due.value_or(false) && !binding.due && !binding.expired) continue;
    list.items.push_back(std::move(binding));
  }
  return common::json_record_response(list);
}

// Checks run from the request inwards: expiry, scope, role against scope, then the subject.
// Nothing is written until all have passed.
HandlerAnswer create_role_binding(TenantAuth& auth, const BindingCreate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // An expiry equal to the current time is refused too, since the binding would be over as soon as
  // it was made.
  if (body.expires_at && *body.expires_at <= core::now())
    return std::unexpected(invalid("role_binding.expired", "expires_at is in the past"));
  auto scope = resolve_scope(auth, body.scope);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The check returns a text only when it refuses, and that text becomes the error detail. It
  // needs the resolved rule, so it can't move above resolve_scope.
  if (auto refused =
          auth::check_role_binding_scope(static_cast<authz::Role>(body.role), scope->rule))
    return std::unexpected(invalid("role_binding.invalid", *refused));
  if (body.subject_kind == SubjectKind::team) {
    // Teams are looked up in the ids already held in the caller's access data, without a query; a
    // user's membership is read in the transaction below.
    if (!std::any_of(auth.access.team_ids.begin(), auth.access.team_ids.end(),
                     [&](const Uuid& id) { return id == body.subject_id; }))
      return std::unexpected(invalid("role_binding.unknown_subject", "no such team"));
  } else {
    auto member = store::find_tenant_member(*tx, auth.tenant_id(), body.subject_id);
    // Two separate failures: the outer result is a database error, the inner empty value means
    // that no such member exists.
    if (!member) return std::unexpected(db_error(member.error()));
    if (!*member)
      return std::unexpected(
          invalid("role_binding.unknown_subject", "the user is not a member of this tenant"));
  }
  store::NewRoleBinding binding;
  binding.id = Uuid::v7();
  // Exactly one of the two subject fields is set, and which one is set tells the kind of subject.
  if (body.subject_kind == SubjectKind::user)
    binding.user_id = body.subject_id;
  else
    binding.team_id = body.subject_id;
  binding.role = body.role;
  binding.scope_kind = scope->kind;
  binding.scope_team_id = scope->team;
  binding.scope_selector = scope->selector;
  binding.created_by = auth.principal.id();
  binding.expires_at = body.expires_at;
  binding.review_due = body.review_due;
  auto row = store::insert_role_binding(*tx, auth.tenant_id(), binding);
  if (!row) return std::unexpected(db_error(row.error()));
  // Uses the row the insert returned, not the values sent in, so answer and audit entry show what
  // was stored.
  RoleBinding view = views::build_role_binding_view(*row, caller_teams(auth), core::now());
  // The transaction is moved away here, so nothing after this call may use it. The 201 answer is
  // sent only once this has succeeded.
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "role_binding.create",
                                          "role_binding", row->id, core::to_json_value(view));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(view, 201);
}

// Reads all of the tenant's bindings and scans them for the id, so the cost grows with their
// number. An id belonging to another tenant is not in the list and gives the same not-found error
// as an unknown one.
ApiResult<store::RoleBindingRecord> find_binding(store::Tx& tx, const TenantAuth& auth,
                                                 const Uuid& id) {
  auto rows = store::list_role_bindings(tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  for (auto& row : *rows)
    if (row.id == id) return std::move(row);
  return std::unexpected(make_not_found_error("role binding"));
}

HandlerAnswer delete_role_binding(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Read before the removal, because the audit entry needs the binding's content and not just its
  // id.
  auto row = find_binding(*tx, auth, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto removed = store::remove_role_binding(*tx, auth.tenant_id(), id); !removed)
    return std::unexpected(db_error(removed.error()));
  const RoleBinding view = views::build_role_binding_view(*row, caller_teams(auth), core::now());
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "role_binding.delete",
                                                     "role_binding", id, core::to_json_value(view));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

HandlerAnswer review_role_binding(TenantAuth& auth, const Uuid& id, const BindingReview& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = find_binding(*tx, auth, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Someone named directly as the binding's user gets 403 here, before any of the submitted dates
  // are looked at.
  if (row->user_id && *row->user_id == auth.principal.id())
    return std::unexpected(
        make_api_error(403, "authz.denied", "a binding is not reviewed by its own subject"));
  const core::Timestamp now = core::now();
  // Separates a field left out from one sent without a value: the first passes false, the second
  // passes true with no time. Passing expires_at alone would make the two look alike.
  const bool set_expiry = body.expires_at.present;
  const std::optional<core::Timestamp> expires_at = body.expires_at.value;
  // Only a time that was actually given is checked; as in creation, one equal to now is refused.
  if (expires_at && *expires_at <= now)
    return std::unexpected(invalid("role_binding.expired", "expires_at is in the past"));
  if (body.review_due && *body.review_due <= now)
    return std::unexpected(invalid("role_binding.review_due", "review_due is in the past"));
  auto updated = store::review_role_binding(*tx, auth.tenant_id(), id, auth.principal.id(),
                                            body.review_due, set_expiry, expires_at);
  if (!updated) return std::unexpected(db_error(updated.error()));
  // The update can come back without a row even though find_binding saw one, so this is checked
  // before the value is dereferenced below.
  if (!*updated) return std::unexpected(make_not_found_error("role binding"));
  // Shows the row as the update left it; the one read earlier still has the old dates.
  const RoleBinding view =
      views::build_role_binding_view(**updated, caller_teams(auth), core::now());
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "role_binding.review",
                                                     "role_binding", id, core::to_json_value(view));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(view);
}

}  // namespace

void add_role_binding_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  // One admin context step is shared by all four routes, so they have the same entry conditions.
  auto context = admin_context_step(state);
  // The template arguments of tenant_work follow the handler's parameters after auth, in the same
  // order; a new parameter needs its entry there.
  router.route("GET", "/api/v1/role-bindings", list_role_bindings_operation(), "access",
               role_binding_list_schemas,
               tenant_work<QueryParams<BindingQuery>>(context, list_role_bindings));
  router.route("POST", "/api/v1/role-bindings", create_role_binding_operation(), "access",
               role_binding_create_schemas,
               tenant_work<JsonBody<BindingCreate>>(context, create_role_binding));
  // Has no schemas because it takes no body and a successful delete answers without content.
  router.route("DELETE", "/api/v1/role-bindings/{id}", delete_role_binding_operation(), "access",
               no_schemas, tenant_work<PathParam<"id", Uuid>>(context, delete_role_binding));
  // Takes two request parts, the id from the path and then the body, matching the order in
  // review_role_binding.
  router.route(
      "POST", "/api/v1/role-bindings/{id}/review", review_role_binding_operation(), "access",
      role_binding_review_schemas,
      tenant_work<PathParam<"id", Uuid>, JsonBody<BindingReview>>(context, review_role_binding));
}

}  // namespace td::api::mgmt::access
