#include "td-api/mgmt/tools/routes.hpp"

#include <utility>

#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/tools/descriptions.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-api/state/run_outside.hpp"

namespace td::api::mgmt::tools {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using common::JsonBody;

namespace {

// A bundle over the upload's limit is refused by the listener before the
// handler runs; that refusal is its plain-text answer, which the frame
// leaves as it is.
http::Layer plain_body_limit() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      if (request.refused != 413 || !is_catalog_bundle_upload(request.method, request.route))
        co_return co_await next(request);
      http::Response refused = http::text_response(
          413, "the bundle is larger than " + std::to_string(CATALOG_BUNDLE_LIMIT) + " bytes");
      refused.plain_by_design = true;
      co_return refused;
    };
  };
}

}  // namespace

http::Router tools_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  http::Router upload;
  // The listener lets the upload's body in only for a caller with the
  // right to import (catalog_upload_admission), then reads it under its own
  // limit into a spool on disk before the handler runs; the handler checks
  // the caller's right again before it uses the bytes. A caller refused
  // before the body reaches the handler with the body unread, and its
  // context step answers.
  upload.route(
      "POST", "/api/v1/platform/catalog/bundles", describe_upload_catalog_bundle_operation(),
      "platform", collect_upload_catalog_bundle_schemas,
      handler_call<UploadBody>(auth::platform_context_step(state),
                               [state](auth::PlatformAuth auth,
                                       UploadBody body) -> asio::awaitable<HandlerAnswer> {
                                 // The bundle goes to object storage: an
                                 // outside wait.
                                 const core::WorkFlow flow{"(platform)",
                                                           auth.principal.id().to_string()};
                                 co_return co_await state::run_outside(*state, flow, [&] {
                                   return upload_catalog_bundle(*state, auth, std::move(body));
                                 });
                               }));
  upload.layer(plain_body_limit());
  router.merge(std::move(upload));
  router.route("POST", "/api/v1/tools/telegraf/parse", describe_telegraf_parse_operation(),
               "tools", collect_telegraf_parse_schemas,
               handler_call<JsonBody<api::TelegrafParseRequest>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, JsonBody<api::TelegrafParseRequest> body)
                       -> asio::awaitable<HandlerAnswer> {
                     co_return co_await telegraf_parse(std::move(auth), std::move(body.value));
                   }));
  router.route("POST", "/api/v1/tools/import", describe_import_config_operation(), "tools",
               collect_import_config_schemas,
               handler_call<JsonBody<api::ConfigImportBody>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, JsonBody<api::ConfigImportBody> body)
                       -> asio::awaitable<HandlerAnswer> {
                     co_return co_await state::run_blocking(
                         *auth.state->blocking, [&] { return import_config(body.value); });
                   }));
  router.route("POST", "/api/v1/tools/vector/vrl", describe_vector_vrl_operation(), "tools",
               collect_vector_vrl_schemas,
               handler_call<JsonBody<api::VectorVrlRequest>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth,
                      JsonBody<api::VectorVrlRequest> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await vector_vrl(std::move(auth), std::move(body.value));
                   }));
  return router;
}

}  // namespace td::api::mgmt::tools
