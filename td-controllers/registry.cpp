#include "td-controllers/registry.hpp"

#include "td-controllers/changeset/validation.hpp"
#include "td-controllers/jobs/tenant_deletion.hpp"

namespace td::controllers {

OperationRegistry build_operation_registry(const std::shared_ptr<api::state::AppState>& state) {
  OperationRegistry registry;
  registry.emplace(std::string(TENANT_DELETE_KIND),
                   [state](ControllerContext& context, const store::ClaimedOperation& operation) {
                     return purge_tenant_telemetry(state->telemetry_store, context, operation);
                   });
  registry.emplace(std::string(changeset::VALIDATE_KIND),
                   std::bind_front(changeset::validate_change_set_handler, state));
  return registry;
}

}  // namespace td::controllers
