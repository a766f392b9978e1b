/*
 * Answers one page of a connection's runs, continuing from the run id in the cursor. The
 * connection, the runs and their views are read in one transaction, which is committed once the
 * views are built. The id of the last run kept becomes the next cursor, and `parse_list_cursor`
 * turns it back into an id on the following request.
 */
#include "td-api/mgmt/connections/runs.hpp"

#include <utility>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-store/connection_admin.hpp"

namespace td::api::mgmt::connections {

td::Result<std::optional<core::Uuid>, ApiError> parse_list_cursor(
    const core::api::PageQuery& page) {
  auto text = common::decode_page_cursor(page.cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer result holds a decoding error, the inner optional is empty when no cursor was sent;
  // that is the first page, not a failure.
  if (!*text) return std::optional<core::Uuid>();
  auto id = core::parse_uuid_any_form(**text);
  if (!id) return std::unexpected(common::invalid_cursor_error());
  return std::optional<core::Uuid>(*id);
}

common::HandlerAnswer list_connection_runs(auth::TenantAuth& auth, std::string_view id,
                                           const core::api::PageQuery& page) {
  auto work = open_connection_work(auth, id, false);
  if (!work) return std::unexpected(std::move(work.error()));
  auto* tx = &work->tx;
  const auto* connection = &work->connection;
  const std::size_t size = core::api::page_size(page, RUN_PAGE_BOUNDS);
  auto before = parse_list_cursor(page);
  if (!before) return std::unexpected(std::move(before.error()));

  auto rows =
      db(store::list_connection_runs_before(*tx, auth.tenant_id(), connection->id, *before,
                                            static_cast<std::int64_t>(common::fetch_limit(size))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<std::string> next;
  // A row beyond the page shows that more follow: with a size of 50 and 51 rows, the last is
  // dropped and the 50th run's id becomes the cursor. Otherwise `next` stays empty.
  if (rows->size() > size) {
    rows->resize(size);
    next = common::encode_id_cursor(rows->back().id);
  }
  auto runs = views::load_connection_run_views(*tx, *rows);
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(
      ConnectionRunPage{.items = std::move(*runs), .next_cursor = std::move(next)});
}

}  // namespace td::api::mgmt::connections
