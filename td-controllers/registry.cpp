/*
 * Builds the table that maps an operation's kind to the handler that runs it. Connection runs and
 * catalog imports go through run_outside_work and share one failure for the case that it returns
 * no outcome; tenant deletion and change set validation go directly to their handlers. Each entry
 * holds its own shared pointer to the state, which therefore lives at least as long as the
 * registry.
 */
#include "td-controllers/registry.hpp"

#include <boost/json/object.hpp>

#include "td-api/catalog/operation.hpp"
#include "td-api/connections/queued_run.hpp"
#include "td-controllers/changeset/validation.hpp"
#include "td-controllers/jobs/tenant_deletion.hpp"

namespace td::controllers {

boost::json::value not_run_error() {
  return operation_problem("Service Unavailable", 503, "overloaded",
                           "not run: the outside calls are busy or the server is stopping");
}

namespace {

// An operation without a tenant gives an empty string.
std::string operation_tenant(const store::ClaimedOperation& operation) {
  return operation.tenant_id ? operation.tenant_id->to_string() : std::string();
}

store::OperationOutcome not_run() {
  return store::OperationOutcome::failure(not_run_error());
}

// A run asks the outside system: it waits on an outside-call thread, and
// the kind's driver opens what transactions it needs there.
boost::asio::awaitable<store::OperationOutcome> run_connection_operation(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  const std::string tenant = operation_tenant(operation);
  // The lambda captures by reference; that holds because this coroutine awaits the work, so its
  // frame and the caller's operation must last until then.
  auto ran = co_await run_outside_work(context, tenant, [&] {
    return api::connections::run_queued_connection(*state, operation);
  });
  // An empty result means that the work did not run, and the operation then ends as a failure
  // instead of without an outcome.
  co_return ran ? std::move(*ran) : not_run();
}

// The bundle is read from object storage.
boost::asio::awaitable<store::OperationOutcome> run_catalog_import(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  const std::string tenant = operation_tenant(operation);
  auto ran = co_await run_outside_work(context, tenant, [&] {
    return api::catalog::run_catalog_import_operation(*state, operation);
  });
  co_return ran ? std::move(*ran) : not_run();
}

}  // namespace

OperationRegistry build_operation_registry(const std::shared_ptr<api::state::AppState>& state) {
  OperationRegistry registry;
  registry.emplace(std::string(TENANT_DELETE_KIND),
                   [state](ControllerContext& context, const store::ClaimedOperation& operation) {
                     return purge_tenant_telemetry(state->telemetry_store, context, operation);
                   });
  registry.emplace(std::string(changeset::VALIDATE_KIND),
                   std::bind_front(changeset::validate_change_set_handler, state));
  // bind_front fixes only the state; context and operation come with each call. The handler takes
  // the pointer by value, so a run in progress keeps the state alive by itself.
  registry.emplace(std::string(api::connections::CONNECTION_RUN_OPERATION),
                   std::bind_front(run_connection_operation, state));
  registry.emplace(std::string(api::catalog::CATALOG_IMPORT_OPERATION),
                   std::bind_front(run_catalog_import, state));
  return registry;
}

}  // namespace td::controllers
