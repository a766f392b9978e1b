/*
 * Serves the pipeline list and the single pipeline as two GET routes over one shared read. Each
 * handler passes a small function to answer_from_published_state, which loads the head tree and
 * the published state in one transaction on the blocking pool, commits, and then calls that
 * function to build the response. Both reads go through the same transaction, and an error in
 * opening, reading or committing ends the request before the function is called.
 */
#include "td-api/mgmt/published/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/published/descriptions.hpp"
#include "td-api/mgmt/published/pipelines.hpp"
#include "td-api/state/app_state.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::published {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;
using common::PathParam;

// The head revision's tree and the published state, read in the request's
// transaction, which is committed before `answer` builds the record.
template <class F>
asio::awaitable<HandlerAnswer> answer_from_published_state(TenantAuth& auth, F answer) {
  // Capturing by reference works because the coroutine waits here: auth and answer stay in its
  // frame until the blocking work is done.
  co_return co_await state::run_blocking(*auth.state->blocking, [&]() -> HandlerAnswer {
    auto tx = auth::open_tenant_transaction(auth);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto head =
        render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, auth.tenant_id());
    if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
    auto state = load_published_state(*tx, auth.tenant_id());
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto done = tx->commit(); !done)
      return std::unexpected(convert_db_error_to_api_error(done.error()));
    // Used when the head carries no tree, so the answer is still built, from a tree without
    // content, instead of failing. It is static because answer takes a reference, and both
    // branches are lvalues, so no tree is copied.
    static const td::spec::SpecTree empty;
    return answer(head->tree ? *head->tree : empty, *state);
  });
}

}  // namespace

http::Router published_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  auto context = auth::tenant_context_step(state);

  router.route(
      "GET", "/api/v1/pipelines", list_pipelines_operation(), "spec", collect_pipeline_list_schemas,
      common::handler_call<>(context, [](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
        co_return co_await answer_from_published_state(
            auth, [](const td::spec::SpecTree& tree, const PublishedState& published) {
              return HandlerAnswer(
                  common::json_record_response(list_published_pipelines(tree, published)));
            });
      }));

  router.route(
      "GET", "/api/v1/pipelines/{name}", get_pipeline_operation(), "spec",
      collect_get_pipeline_schemas,
      common::handler_call<PathParam<"name">>(
          context, [](TenantAuth auth, PathParam<"name"> name) -> asio::awaitable<HandlerAnswer> {
            co_return co_await answer_from_published_state(
                auth, [&](const td::spec::SpecTree& tree, const PublishedState& published) {
                  // The lookup can fail, for instance on an unknown name; its error is passed on
                  // as the response.
                  auto pipeline = find_published_pipeline(tree, name.value, published);
                  if (!pipeline) return HandlerAnswer(std::unexpected(std::move(pipeline.error())));
                  return HandlerAnswer(common::json_record_response(*pipeline));
                });
          }));
  return router;
}

}  // namespace td::api::mgmt::published
