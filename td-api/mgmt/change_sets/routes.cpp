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

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::JsonBody;
using common::PathParam;
using common::QueryParams;
using common::RequestHeaders;

constexpr std::string_view TAG = "change-sets";
constexpr std::string_view COLLECTION = "/api/v1/change-sets";
constexpr std::string_view ONE = "/api/v1/change-sets/{id}";
constexpr std::string_view FILES = "/api/v1/change-sets/{id}/files";
constexpr std::string_view DIFF = "/api/v1/change-sets/{id}/diff";

}  // namespace

http::Router change_set_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", COLLECTION, describe_list_change_sets_operation(), TAG,
               collect_list_change_sets_schemas,
               handler_call<QueryParams<ChangeSetListQuery>, QueryParams<core::api::PageQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, QueryParams<ChangeSetListQuery> query,
                      QueryParams<core::api::PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_change_sets(auth, query.value, page.value); });
                   }));
  router.route(
      "POST", COLLECTION, describe_create_change_set_operation(), TAG,
      collect_create_change_set_schemas,
      handler_call<JsonBody<CreateBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<CreateBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return create_change_set(auth, body.value); });
          }));
  router.route("GET", ONE, describe_get_change_set_operation(), TAG, collect_get_change_set_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return get_change_set(auth, id.value); });
                   }));
  router.route(
      "PATCH", ONE, describe_update_change_set_operation(), TAG, collect_update_change_set_schemas,
      handler_call<PathParam<"id">, RequestHeaders, JsonBody<UpdateBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id, RequestHeaders headers,
             JsonBody<UpdateBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return update_change_set(auth, id.value, headers.value, body.value); });
          }));
  router.route("GET", FILES, describe_list_change_set_files_operation(), TAG,
               collect_list_change_set_files_schemas,
               handler_call<PathParam<"id">, QueryParams<ChangeSetFilesQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      QueryParams<ChangeSetFilesQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_change_set_files(auth, id.value, query.value); });
                   }));
  router.route("PATCH", FILES, describe_update_change_set_files_operation(), TAG,
               collect_update_change_set_files_schemas,
               handler_call<PathParam<"id">, JsonBody<FilesBody>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      JsonBody<FilesBody> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return update_change_set_files(auth, id.value, body.value); });
                   }));
  router.route("GET", DIFF, describe_diff_change_set_operation(), TAG,
               collect_diff_change_set_schemas,
               handler_call<PathParam<"id">, QueryParams<ChangeSetDiffQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      QueryParams<ChangeSetDiffQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return diff_change_set(auth, id.value, query.value); });
                   }));
  add_validate_change_set_route(router, state);
  add_change_set_impact_route(router, state);
  add_review_routes(router, state);
  add_merge_route(router, state);
  return router;
}

}  // namespace td::api::mgmt::change_sets
