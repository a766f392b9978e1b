/*
 * Registers the GET routes for revisions, their files and archives, diffs, history and the schema.
 * Apart from the schema route, handlers get a tenant context and do their database work on the
 * blocking pool inside a tenant transaction. Most use read_in_tenant_tx and shape the result as
 * JSON afterwards; archive and diff first load their data that way, then do the heavy work in a
 * second blocking call without a transaction. The file listing manages its own transaction,
 * because whether it commits depends on the answer.
 */
#include "td-api/mgmt/spec/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/spec/archive.hpp"
#include "td-api/mgmt/spec/descriptions.hpp"
#include "td-api/mgmt/spec/diff.hpp"
#include "td-api/mgmt/spec/files.hpp"
#include "td-api/mgmt/spec/references.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-api/mgmt/spec/revisions.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/spec_history.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::spec {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;
using common::PathParam;
using common::QueryParams;
using core::api::PageQuery;
template <class T>
using ApiResult = td::Result<T, ApiError>;

// Runs `reads(tx)` on the blocking pool in the tenant's transaction and
// commits it when they succeed; a failure drops (rolls back) it. The
// connection is back in the pool before the result is used.
template <class F>
auto read_in_tenant_tx(TenantAuth& auth, F reads)
    -> asio::awaitable<std::invoke_result_t<F&, store::Tx&>> {
  using Out = std::invoke_result_t<F&, store::Tx&>;
  // The lambda refers to auth and reads in the suspended caller's frame. That works because the
  // call is awaited at once; running it detached would leave the references dangling.
  co_return co_await state::run_blocking(*auth.state->blocking, [&]() -> Out {
    auto tx = auth::open_tenant_transaction(auth);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto out = reads(*tx);
    // Returning before the commit lets tx go out of scope, which is what rolls it back.
    if (!out) return out;
    // A failed commit replaces a successful result, so the caller never sees data from a
    // transaction that did not complete.
    if (auto done = tx->commit(); !done)
      return std::unexpected(convert_db_error_to_api_error(done.error()));
    return out;
  });
}

// Work that needs no database (compression, diffs) off the I/O threads.
template <class F>
asio::awaitable<HandlerAnswer> off_io_threads(const TenantAuth& auth, F work) {
  // The work often refers to locals of the calling handler, which must therefore await this call
  // before it returns.
  co_return co_await state::run_blocking(*auth.state->blocking, std::move(work));
}

template <class T>
HandlerAnswer json_answer(const ApiResult<T>& record) {
  // The record is const, so the error is copied here and not moved.
  if (!record) return std::unexpected(record.error());
  return common::json_record_response(*record);
}

// The reference index of the tenant's tree at the revision, read through
// the process's tree cache in the request's transaction.
ReferenceIndexSource reference_index(store::Tx& tx, const core::Uuid& tenant) {
  // Holds the transaction by reference and the tenant by value, so the returned source must be
  // called while that transaction is still open. Nothing is read until it is called.
  return [&tx, tenant](std::int64_t revision) -> td::Result<SpecReferenceIndex, ApiError> {
    auto tree =
        render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, tenant, revision);
    if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
    // A revision without a tree gives an empty index, not an error.
    if (!*tree) return SpecReferenceIndex{};
    return build_spec_references(**tree);
  };
}

bool is_toml_answer(const http::Response& response) {
  // Compares the whole header value, so a content type with parameters added, such as a charset,
  // would not count as TOML and the request would commit.
  auto type = response.headers.get("content-type");
  return type && *type == "application/toml";
}

}  // namespace

http::Router spec_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // One context step is built here and handed to the tenant routes below.
  auto context = auth::tenant_context_step(state);

  router.route(
      "GET", "/api/v1/spec/revisions", list_revisions_operation(), "spec",
      collect_revision_page_schemas,
      common::handler_call<QueryParams<PageQuery>>(
          context,
          [](TenantAuth auth, QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            // auth and page are parameters of the coroutine and so live in its frame; capturing
            // them by reference holds across the await.
            auto listed = co_await read_in_tenant_tx(auth, [&](store::Tx& tx) {
              return list_revisions(tx, auth.tenant_id(), page.value);
            });
            co_return json_answer(listed);
          }));

  router.route(
      "GET", "/api/v1/spec/revisions/{rev}", get_revision_operation(), "spec",
      collect_revision_schemas,
      common::handler_call<PathParam<"rev">>(
          context, [](TenantAuth auth, PathParam<"rev"> rev) -> asio::awaitable<HandlerAnswer> {
            // An unreadable or unknown reference comes back as an error in the result, and
            // json_answer passes it on.
            auto revision = co_await read_in_tenant_tx(
                auth, [&](store::Tx& tx) { return get_revision(tx, auth.tenant_id(), rev.value); });
            co_return json_answer(revision);
          }));

  router.route(
      "GET", "/api/v1/spec/revisions/{rev}/files", list_revision_files_operation(), "spec",
      collect_revision_files_schemas,
      common::handler_call<PathParam<"rev">, QueryParams<SpecFilesQuery>, common::RequestHeaders>(
          context,
          [](TenantAuth auth, PathParam<"rev"> rev, QueryParams<SpecFilesQuery> query,
             common::RequestHeaders headers) -> asio::awaitable<HandlerAnswer> {
            // Done by hand instead of with read_in_tenant_tx, which would commit after every
            // success, the bare file included.
            co_return co_await state::run_blocking(*auth.state->blocking, [&]() -> HandlerAnswer {
              auto tx = auth::open_tenant_transaction(auth);
              if (!tx) return std::unexpected(std::move(tx.error()));
              // The answer is built while the transaction is open, because the reference index
              // passed in reads the tree through the same transaction.
              auto answer =
                  list_revision_files(*tx, auth.tenant_id(), rev.value, query.value, headers.value,
                                      reference_index(*tx, auth.tenant_id()));
              // The bare file ends the request without a commit.
              if (!answer || is_toml_answer(*answer)) return answer;
              // The answer is already complete at this point, but a failed commit still turns it
              // into an error.
              if (auto done = tx->commit(); !done)
                return std::unexpected(convert_db_error_to_api_error(done.error()));
              return answer;
            });
          }));

  router.route(
      "GET", "/api/v1/spec/revisions/{rev}/archive", get_revision_archive_operation(), "spec",
      collect_revision_archive_schemas,
      common::handler_call<PathParam<"rev">>(
          context, [](TenantAuth auth, PathParam<"rev"> rev) -> asio::awaitable<HandlerAnswer> {
            // The files are loaded completely first, so that building the archive does not hold a
            // database connection.
            auto snapshot = co_await read_in_tenant_tx(auth, [&](store::Tx& tx) {
              return load_revision_snapshot(tx, auth.tenant_id(), rev.value);
            });
            if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
            // snapshot stays in this handler's frame until the archive is built, so the lambda can
            // use it by reference.
            co_return co_await off_io_threads(auth,
                                              [&] { return get_revision_archive(*snapshot); });
          }));

  router.route(
      "GET", "/api/v1/spec/diff", diff_revisions_operation(), "spec", collect_spec_diff_schemas,
      common::handler_call<QueryParams<SpecDiffQuery>>(
          context,
          [](TenantAuth auth, QueryParams<SpecDiffQuery> query) -> asio::awaitable<HandlerAnswer> {
            // Both sides are read in one transaction; the comparison itself runs after it has
            // ended.
            auto sides = co_await read_in_tenant_tx(auth, [&](store::Tx& tx) {
              return load_spec_diff_sides(tx, auth.tenant_id(), query.value);
            });
            if (!sides) co_return std::unexpected(std::move(sides.error()));
            // The format matters only at this stage, when the loaded sides are turned into an
            // answer.
            co_return co_await off_io_threads(
                auth, [&] { return diff_spec_revisions(*sides, query.value.format); });
          }));

  router.route("GET", "/api/v1/spec/history", spec_history_operation(), "spec",
               collect_spec_history_page_schemas,
               common::handler_call<QueryParams<SpecHistoryQuery>, QueryParams<PageQuery>>(
                   context,
                   [](TenantAuth auth, QueryParams<SpecHistoryQuery> query,
                      QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     // The filter and the page position arrive as two separate sets of query
                     // parameters and are both applied by list_spec_history.
                     auto history = co_await read_in_tenant_tx(auth, [&](store::Tx& tx) {
                       return views::list_spec_history(tx, auth.tenant_id(), query.value,
                                                       page.value);
                     });
                     co_return json_answer(history);
                   }));

  // Editors fetch it before anyone signs in: no caller, tenant or database.
  router.route(
      "GET", "/api/v1/spec/schema", get_spec_schema_operation(), "spec", collect_any_object_schema,
      [](http::Request&) -> asio::awaitable<http::Response> { co_return serve_spec_schema(); });
  return router;
}

}  // namespace td::api::mgmt::spec
