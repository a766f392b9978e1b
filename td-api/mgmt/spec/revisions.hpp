#pragma once
// The revision list (keyset pages, newest first) and one revision's
// metadata, read in the request's tenant transaction.

#include <cstdint>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/views/revisions.hpp"
#include "td-core/api/page.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::spec {

using RevisionPage = core::api::Page<views::Revision>;

// The revisions below the cursor, highest first; 100 per page without a
// limit, otherwise the limit held to 1 … 1000. A cursor that does not read
// is 400 invalid_cursor.
td::Result<RevisionPage, ApiError> list_revisions(store::Tx& tx, const core::Uuid& tenant_id,
                                                  const core::api::PageQuery& query);

// The revision the reference names; "latest" of a tenant without
// revisions is 404 "revision not found" like any unknown number.
td::Result<views::Revision, ApiError> get_revision(store::Tx& tx, const core::Uuid& tenant_id,
                                                   std::string_view rev);

}  // namespace td::api::mgmt::spec
