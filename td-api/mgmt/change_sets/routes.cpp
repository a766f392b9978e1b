/*
 * Builds the router for the change-set endpoints. Each registration ties a method and path to an
 * OpenAPI description, a schema collector and a handler wrapped by tenant_work, whose template
 * arguments name the request parts to extract. Validation, impact and review routes are added to
 * the same router by helper calls at the end.
 */
#include "td-api/mgmt/change_sets/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/change_sets/descriptions.hpp"
#include "td-api/mgmt/change_sets/diff.hpp"
#include "td-api/mgmt/change_sets/handlers.hpp"
#include "td-api/mgmt/change_sets/impact.hpp"
#include "td-api/mgmt/change_sets/merge.hpp"
#include "td-api/mgmt/change_sets/review_routes.hpp"
#include "td-api/mgmt/change_sets/validate.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"

namespace td::api::mgmt::change_sets {

namespace {

constexpr std::string_view TAG = "change-sets";
constexpr std::string_view COLLECTION = "/api/v1/change-sets";
// The name in braces has to agree with the PathParam<"id"> arguments below.
constexpr std::string_view ONE = "/api/v1/change-sets/{id}";
constexpr std::string_view FILES = "/api/v1/change-sets/{id}/files";
constexpr std::string_view DIFF = "/api/v1/change-sets/{id}/diff";

}  // namespace

// Building the table needs no live state: the description tests pass nullptr and only inspect the
// routes.
http::Router change_set_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // Registration order is observable, since a test compares the routes with a fixed list.
  router.route("GET", COLLECTION, describe_list_change_sets_operation(), TAG,
               collect_list_change_sets_schemas,
               tenant_work<QueryParams<ChangeSetListQuery>, QueryParams<core::api::PageQuery>>(
                   state, list_change_sets));
  router.route("POST", COLLECTION, describe_create_change_set_operation(), TAG,
               collect_create_change_set_schemas,
               tenant_work<JsonBody<CreateBody>>(state, create_change_set));
  router.route("GET", ONE, describe_get_change_set_operation(), TAG, collect_get_change_set_schemas,
               tenant_work<PathParam<"id">>(state, get_change_set));
  // The update is guarded by If-Match, which is why this registration also extracts the request
  // headers.
  router.route(
      "PATCH", ONE, describe_update_change_set_operation(), TAG, collect_update_change_set_schemas,
      tenant_work<PathParam<"id">, RequestHeaders, JsonBody<UpdateBody>>(state, update_change_set));
  router.route(
      "GET", FILES, describe_list_change_set_files_operation(), TAG,
      collect_list_change_set_files_schemas,
      tenant_work<PathParam<"id">, QueryParams<ChangeSetFilesQuery>>(state, list_change_set_files));
  router.route("PATCH", FILES, describe_update_change_set_files_operation(), TAG,
               collect_update_change_set_files_schemas,
               tenant_work<PathParam<"id">, JsonBody<FilesBody>>(state, update_change_set_files));
  router.route(
      "GET", DIFF, describe_diff_change_set_operation(), TAG, collect_diff_change_set_schemas,
      tenant_work<PathParam<"id">, QueryParams<ChangeSetDiffQuery>>(state, diff_change_set));
  // These calls append in place, so their order fixes where their routes appear.
  add_validate_change_set_route(router, state);
  add_change_set_impact_route(router, state);
  add_review_routes(router, state);
  return router;
}

}  // namespace td::api::mgmt::change_sets
