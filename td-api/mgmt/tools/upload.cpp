// The platform's catalog bundle upload: the bytes stored under their
// digest and one "catalog.import" operation queued for them. The
// operations worker verifies and imports the bundle.

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/catalog/operation.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-core/hash.hpp"
#include "td-core/log.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::tools {

// Both comparisons are exact and case-sensitive, so a trailing slash or a query string left in the
// path makes this false.
bool is_catalog_bundle_upload(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/api/v1/platform/catalog/bundles";
}

namespace {

// Shared by the admission step and the handler, so both ask for the same right and cannot drift
// apart.
td::Result<void, ApiError> check_catalog_import(const state::AppState& state,
                                                const auth::Principal& principal) {
  return auth::check_platform_action_allowed(state, principal,
                                             auth::PlatformAction::catalog_import);
}

// The handler's steps up to its check of the right, on the head alone.
boost::asio::awaitable<bool> may_import(std::shared_ptr<state::AppState> state,
                                        http::Request& head) {
  // The lambda borrows state and head by reference. That holds because this coroutine stays
  // suspended, with its own shared_ptr copy in its frame, until the blocking work returns; the
  // caller must keep head alive as long.
  co_return co_await state::run_blocking(*state->blocking, [&] {
    auto auth = auth::build_platform_context(state, head);
    // A failed authentication and a missing right both become false here, so the reason is lost at
    // this point. upload_catalog_bundle runs the same right check again and returns its error in
    // full.
    return auth && check_catalog_import(*state, auth->principal);
  });
}

}  // namespace

server::BodyAdmission catalog_upload_admission(std::shared_ptr<state::AppState> state,
                                               const std::shared_ptr<server::BodyPlaces>& places,
                                               const std::filesystem::path& spool_dir) {
  server::BodyAdmission admission = server::admit_counted(places, CATALOG_BUNDLE_LIMIT);
  // The callback owns a shared_ptr to the state, and each call copies it into the coroutine, so a
  // check in progress does not depend on the callback staying alive.
  admission.admit_head = [state = std::move(state)](http::Request& head) {
    return may_import(state, head);
  };
  admission.spool_dir = spool_dir;
  return admission;
}

// A null result means no folder of its own could be claimed; it is logged as a warning rather than
// raised, so callers must handle null.
std::shared_ptr<server::SpoolFolder> claim_catalog_upload_spool() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto folder = server::SpoolFolder::claim(dir);
  if (folder) return std::move(*folder);
  static const log::Logger logger("td_api::tools");
  logger.warn("catalog uploads spool in the temporary directory",
              {{"error", folder.error().message}});
  return nullptr;
}

common::HandlerAnswer upload_catalog_bundle(state::AppState& state,
                                            const auth::PlatformAuth& auth, UploadBody body) {
  if (auto allowed = check_catalog_import(state, auth.principal); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (!state.blobs) return std::unexpected(make_internal_error("no object storage"));
  // A spooled bundle is hashed as it arrived and copied in pieces; one in
  // memory (an in-process caller's) the same way as a whole.
  std::string digest;
  td::Result<void> stored;
  if (body.spool) {
    // This comes before the digest and the path are used: after a failed write the spool file may
    // not hold the whole upload.
    if (body.spool->failure())
      return std::unexpected(make_internal_error("spooling the upload: " + *body.spool->failure()));
    digest = body.spool->sha256_hex();
    stored = state.blobs->put_file("catalog/" + digest + "/bundle", body.spool->path());
  } else {
    // The digest must be taken first, because the next statement moves the bytes away.
    digest = core::sha256_hex(std::string_view(body.bytes));
    stored = state.blobs->put("catalog/" + digest + "/bundle", std::move(body.bytes));
  }
  // The bytes are stored before the operation is queued, so a committed operation refers to a
  // bundle already in storage. If a later database step fails, the object stays under its digest,
  // and a retry with the same bytes writes to the same key.
  if (!stored) return std::unexpected(make_internal_error(stored.error()));
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto queued = store::enqueue_operation(*tx, std::nullopt, catalog::CATALOG_IMPORT_OPERATION,
                                         digest, auth.principal.id(), boost::json::object());
  if (!queued) return std::unexpected(convert_db_error_to_api_error(queued.error()));
  // The accepted answer is built after the commit succeeds, so a client is not told of an
  // operation that was rolled back.
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return events::accepted_operation_response(events::operation_from_record(queued->operation));
}

}  // namespace td::api::mgmt::tools
