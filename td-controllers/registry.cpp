#include "td-controllers/registry.hpp"

#include "td-api/catalog/operation.hpp"
#include "td-api/connections/queued_run.hpp"
#include "td-controllers/changeset/validation.hpp"
#include "td-controllers/jobs/tenant_deletion.hpp"

namespace td::controllers {

namespace {

// The kind's driver opens what transactions it needs on the blocking pool.
boost::asio::awaitable<store::OperationOutcome> run_connection_operation(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  co_return co_await api::state::run_blocking(*context.blocking, [&] {
    return api::connections::run_queued_connection(*state, operation);
  });
}

boost::asio::awaitable<store::OperationOutcome> run_catalog_import(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  co_return co_await api::state::run_blocking(*context.blocking, [&] {
    return api::catalog::run_catalog_import_operation(*state, operation);
  });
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
  registry.emplace(std::string(api::connections::CONNECTION_RUN_OPERATION),
                   std::bind_front(run_connection_operation, state));
  registry.emplace(std::string(api::catalog::CATALOG_IMPORT_OPERATION),
                   std::bind_front(run_catalog_import, state));
  return registry;
}

}  // namespace td::controllers
