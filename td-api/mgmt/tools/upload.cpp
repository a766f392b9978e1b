// The platform's catalog bundle upload: the bytes stored under their
// digest and one "catalog.import" operation queued for them. The
// operations worker verifies and imports the bundle.

#include <utility>

#include <boost/json/object.hpp>

#include "td-api/catalog/operation.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-core/hash.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::tools {

common::HandlerAnswer upload_catalog_bundle(state::AppState& state,
                                            const auth::PlatformAuth& auth, std::string body) {
  if (auto allowed = auth::check_platform_action_allowed(state, auth.principal,
                                                         auth::PlatformAction::catalog_import);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (!state.blobs) return std::unexpected(make_internal_error("no object storage"));
  const std::string digest = core::sha256_hex(std::string_view(body));
  if (auto stored = state.blobs->put("catalog/" + digest + "/bundle", std::move(body)); !stored)
    return std::unexpected(make_internal_error(stored.error()));
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto queued = store::enqueue_operation(*tx, std::nullopt, catalog::CATALOG_IMPORT_OPERATION,
                                         digest, auth.principal.id(), boost::json::object());
  if (!queued) return std::unexpected(convert_db_error_to_api_error(queued.error()));
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return events::accepted_operation_response(events::operation_from_record(queued->operation));
}

}  // namespace td::api::mgmt::tools
