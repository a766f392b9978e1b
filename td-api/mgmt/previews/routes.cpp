/*
 * Builds the router for the four preview POST routes under /api/v1/preview. Render, impact and
 * validate go through one wrapper that reads the tenant's identity and the body and then runs the
 * handler with the change-check service as blocking work; explain needs no service and uses the
 * common tenant wrapper. The service is taken from the application state once, at registration, so
 * it must be installed before this runs.
 */
#include "td-api/mgmt/previews/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/previews/descriptions.hpp"
#include "td-api/mgmt/previews/handlers.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::previews {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;

// A handler that needs the check of a proposed change, whose script
// checks wait for a worker off every shared thread.
template <class F>
http::Handler with_service(std::shared_ptr<state::AppState> state,
                           std::shared_ptr<const ChangePreviewService> service, F handler) {
  return common::handler_call<JsonBody<PreviewReq>>(
      auth::tenant_context_step(std::move(state)),
      [service = std::move(service), handler](
          TenantAuth auth, JsonBody<PreviewReq> body) -> asio::awaitable<HandlerAnswer> {
        // The work captures by reference. Awaiting it here keeps auth and body alive in this
        // coroutine until the handler has returned; service and handler live in the closure, which
        // must outlive the call.
        co_return co_await script_checked_blocking(
            auth, [&] { return handler(auth, *service, body.value); });
      });
}

}  // namespace

http::Router register_preview_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  const auto service = state->change_preview;
  // The wrapper dereferences the service without a test, so a route that uses it may only be
  // registered when it is set.
  if (service) {
    router.route("POST", "/api/v1/preview/render", describe_preview_render_operation(), "preview",
                 collect_preview_render_schemas, with_service(state, service, render_preview));
  }
  // Registered with or without the service, since explain_preview is not given one.
  router.route("POST", "/api/v1/preview/explain", describe_preview_explain_operation(), "preview",
               collect_preview_explain_schemas,
               tenant_work<JsonBody<PreviewReq>>(state, explain_preview));
  if (service) {
    router.route("POST", "/api/v1/preview/impact", describe_preview_impact_operation(), "preview",
                 collect_preview_impact_schemas, with_service(state, service, impact_preview));
    router.route("POST", "/api/v1/preview/validate", describe_preview_validate_operation(),
                 "preview", collect_preview_validate_schemas,
                 with_service(state, service, validate_preview));
  }
  return router;
}

}  // namespace td::api::mgmt::previews
