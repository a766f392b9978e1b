#pragma once
// The reviews of one change set, oldest first, each marked current when it
// was given at the change set's present digest; not paged. The caller has
// resolved the change set of the request.

#include "td-api/error.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/page.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::views {

td::Result<core::api::ItemList<Review>, ApiError> list_review_views(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ChangeSetRecord& change_set);

}  // namespace td::api::views
