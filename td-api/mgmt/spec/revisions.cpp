/*
 * Reads revision rows from the store and turns them into API views, as a page or as a single
 * record. Both functions work inside the caller's transaction and end in build_revision_views.
 * Database errors are converted on the way, while errors from reading the page request, resolving
 * the reference and building the views pass through unchanged.
 */
#include "td-api/mgmt/spec/revisions.hpp"

#include <string>
#include <utility>
#include <vector>

#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-api/views/pages.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::spec {

td::Result<RevisionPage, ApiError> list_revisions(store::Tx& tx, const core::Uuid& tenant_id,
                                                  const core::api::PageQuery& query) {
  auto page = views::read_numeric_page_request(query);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto limit = static_cast<std::int64_t>(common::fetch_limit(page->size));
  // Keyset order below the cursor: the cost of a page does not depend on
  // how deep it lies.
  auto rows = store::list_spec_revisions(tx, tenant_id, page->before, limit);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));

  // The cursor text is a row's id in decimal. Cutting the page comes before building the views, so
  // views are built for the page's own items only.
  auto cut = common::finish_page_with_cursor(
      std::move(*rows), page->size, [](const auto& row) { return std::to_string(row.id); });
  auto views = views::build_revision_views(tx, tenant_id, cut.items);
  if (!views) return std::unexpected(std::move(views.error()));
  return RevisionPage{std::move(*views), std::move(cut.next_cursor)};
}

td::Result<views::Revision, ApiError> get_revision(store::Tx& tx, const core::Uuid& tenant_id,
                                                   std::string_view rev) {
  auto number = resolve_revision_ref(tx, tenant_id, rev);
  if (!number) return std::unexpected(std::move(number.error()));
  auto row = store::select_spec_revision(tx, tenant_id, *number);
  if (!row) return std::unexpected(convert_db_error_to_api_error(row.error()));
  // "latest" resolves to 0 without a check when the tenant has no revisions, so this is where that
  // case becomes a 404.
  if (!*row) return std::unexpected(make_not_found_error("revision"));
  auto views = views::build_revision_views(tx, tenant_id, {std::move(**row)});
  if (!views) return std::unexpected(std::move(views.error()));
  // Relies on one view coming back for the one row passed in.
  return std::move(views->front());
}

}  // namespace td::api::mgmt::spec
