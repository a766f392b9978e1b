#pragma once
// The "catalog.import" operation: the bundle a platform administrator
// uploaded ("catalog/{hash}/bundle" in the blob store, the hash being the
// operation's object id) imported by the operation's creator, and the
// upload removed whatever the import's result.
//
// Blocking: the operations worker runs it on the blocking pool.

#include <string_view>

#include "td-api/state/app_state.hpp"
#include "td-store/operations.hpp"

namespace td::api::catalog {

inline constexpr std::string_view CATALOG_IMPORT_OPERATION = "catalog.import";

// Never fails otherwise: succeeded with {"summary": …}, or failed with a
// problem object (422 "catalog.invalid_bundle" for a refused import, 500
// "internal" when the upload cannot be read or removed). An upload whose
// removal fails after a successful import is queued for the blob sweeper
// and the operation still succeeds: the bundle is stored.
store::OperationOutcome run_catalog_import_operation(state::AppState& state,
                                                     const store::ClaimedOperation& operation);

}  // namespace td::api::catalog
