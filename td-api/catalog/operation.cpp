/*
 * Runs a queued import: it fetches the uploaded bundle from the blob store, imports it, deletes
 * the upload and turns the result into an operation outcome. The upload is deleted whether or not
 * the import worked, and a failed deletion is handed to a queue for later.
 */
#include "td-api/catalog/operation.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "td-api/catalog/import.hpp"
#include "td-core/log.hpp"
#include "td-store/catalog.hpp"

namespace td::api::catalog {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("td_api::catalog");
  return instance;
}

// Builds the error in the "problem details" JSON form; the status is a field of that object.
store::OperationOutcome failed(int status, std::string_view code, std::string detail) {
  boost::json::object problem;
  problem["type"] = "about:blank";
  problem["title"] = "Import failed";
  problem["status"] = status;
  problem["code"] = code;
  problem["detail"] = std::move(detail);
  return store::OperationOutcome::failure(std::move(problem));
}

store::OperationOutcome internal(std::string detail) {
  return failed(500, "internal", std::move(detail));
}

// Puts the key on the queue the installation job works off; true when it
// is queued (or already was).
bool queue_blob_delete(state::AppState& state, const std::string& key) {
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return false;
  if (auto queued = store::insert_blob_delete(*tx, key); !queued) return false;
  return static_cast<bool>(tx->commit());
}

}  // namespace

store::OperationOutcome run_catalog_import_operation(state::AppState& state,
                                                     const store::ClaimedOperation& operation) {
  if (!state.blobs) return internal("no object storage");
  const std::string key = fmt::format("catalog/{}/bundle", operation.object_id);
  auto bytes = state.blobs->get(key);
  if (!bytes) return internal(bytes.error().message);
  // Two layers: the outer result fails when storage cannot be read, the inner optional is empty
  // when the object does not exist.
  if (!*bytes) return internal("the uploaded bundle is gone");

  auto imported = import_catalog_bundle(state.db, *state.blobs, state.config.catalog, **bytes,
                                        operation.created_by);
  // Must run before the import's error is returned, or rejected uploads would stay behind.
  if (auto removed = state.blobs->delete_object(key); !removed) {
    const bool queued = queue_blob_delete(state, key);
    logger().warn("removing an imported catalog upload failed",
                  {{"key", key},
                   {"error", removed.error().message},
                   {"queued_for_deletion", std::string_view(queued ? "true" : "false")}});
    // When both steps fail, the removal error is reported. After a successful import a failed
    // removal is logged and the outcome stays a success.
    if (!imported) return internal(removed.error().message);
  }
  if (!imported) return failed(422, "catalog.invalid_bundle", imported.error().message);
  boost::json::object result;
  result["summary"] = std::move(*imported);
  return store::OperationOutcome::success(std::move(result));
}

}  // namespace td::api::catalog
