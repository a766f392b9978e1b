/*
 * Binds the submit, review, rebase and close endpoints of a change set to their handlers. Each
 * registration here hands the router an operation description, a schema collector and a wrapped
 * handler, whose template arguments name the inputs taken from the request. A route passes either
 * gated_step, which fixes the role action demanded on the way to the tenant context, or the plain
 * state. Merging is registered by a separate function in the same pass.
 */
#include "td-api/mgmt/change_sets/review_routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/change_sets/close.hpp"
#include "td-api/mgmt/change_sets/descriptions.hpp"
#include "td-api/mgmt/change_sets/merge.hpp"
#include "td-api/mgmt/change_sets/rebase.hpp"
#include "td-api/mgmt/change_sets/reviews.hpp"
#include "td-api/mgmt/change_sets/submit.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/openapi/components.hpp"

namespace td::api::mgmt::change_sets {

namespace {

constexpr std::string_view TAG = "change-sets";
constexpr std::string_view SUBMIT = "/api/v1/change-sets/{id}/submit";
constexpr std::string_view REVIEWS = "/api/v1/change-sets/{id}/reviews";
constexpr std::string_view REBASE = "/api/v1/change-sets/{id}/rebase";
constexpr std::string_view CLOSE = "/api/v1/change-sets/{id}/close";

// The tenant context of a route that demands `action` of the caller's
// roles before its handler runs.
auto gated_step(std::shared_ptr<state::AppState> state, auth::Action action) {
  return [state = std::move(state), action](http::Request& request) {
    // A gate already on the request stays as it is, so `action` applies only when no earlier step
    // set one. It has to be in place before the extraction below, which gets nothing but the
    // request and the state.
    if (request.extensions.get<auth::Gated>() == nullptr)
      request.extensions.insert(auth::Gated{action});
    return auth::extract_tenant_context_cached(request, state);
  };
}

}  // namespace

void add_review_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // tenant_read is only the entry bar here: a caller who passes it can still be refused for a
  // single changed file.
  router.route("POST", SUBMIT, describe_submit_change_set_operation(), TAG,
               collect_submit_change_set_schemas,
               script_checked_tenant_work<PathParam<"id">, JsonBody<SubmitBody>>(
                   gated_step(state, auth::Action::tenant_read), submit_change_set));
  router.route("GET", REVIEWS, describe_list_reviews_operation(), TAG, collect_list_reviews_schemas,
               tenant_work<PathParam<"id">>(state, list_reviews));
  router.route("POST", REVIEWS, describe_create_review_operation(), TAG,
               collect_create_review_schemas,
               tenant_work<PathParam<"id">, JsonBody<ReviewBody>>(
                   gated_step(state, auth::Action::tenant_read), create_review));
  // `state` is copied into each call; moving it here would leave the routes below with a null
  // pointer.
  add_merge_route(router, state);
  router.route("POST", REBASE, describe_rebase_change_set_operation(), TAG,
               collect_rebase_change_set_schemas,
               tenant_work<PathParam<"id">, JsonBody<RebaseBody>>(
                   gated_step(state, auth::Action::spec_edit), rebase_change_set));
  // The author-or-administrator rule is the handler's own.
  router.route("POST", CLOSE, describe_close_change_set_operation(), TAG,
               openapi::add_problem_schemas, tenant_work<PathParam<"id">>(state, close_change_set));
}

}  // namespace td::api::mgmt::change_sets
