/*
 * Serves the filtered, paged list of rollouts and the single rollout. Both read the records and
 * build their progress views in one tenant transaction, then commit before answering; an error on
 * the way returns at once without a commit. Paging goes by rollout number: the number of a page's
 * last row becomes the cursor, which the next request brings back as before_number.
 */
#include "td-api/mgmt/rollouts/read.hpp"

#include <utility>
#include <vector>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/find.hpp"
#include "td-api/views/rollouts.hpp"

namespace td::api::mgmt::rollouts {

std::optional<std::string> encode_rollout_cursor(const std::optional<store::RolloutRecord>& last) {
  if (!last) return std::nullopt;
  return common::encode_number_cursor(last->number);
}

common::HandlerAnswer list_rollouts(auth::TenantAuth& auth, const api::RolloutListQuery& query,
                                    const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));

  store::RolloutFilter filter;
  // One unreadable value refuses the whole request before the query runs, rather than being
  // dropped from the filter.
  for (const auto& piece : split_filter_values(query.agent_kind)) {
    auto kind = parse_agent_kind_filter(piece);
    if (!kind) return std::unexpected(std::move(kind.error()));
    filter.agent_kinds.push_back(*kind);
  }
  for (const auto& piece : split_filter_values(query.state)) {
    auto state = parse_rollout_state(piece);
    if (!state) return std::unexpected(make_api_error(400, "invalid_state", state.error().message));
    filter.states.push_back(*state);
  }
  auto before = common::parse_numeric_list_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::size_t size = core::api::page_size(page);
  filter.revision = query.revision;
  filter.before_number = *before;
  filter.limit = static_cast<std::int64_t>(common::fetch_limit(size));

  auto rows = db(store::list_rollouts(*tx, auth.tenant_id(), filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::api::Page<views::RolloutView> answer;
  // A row beyond the page size only tells that more follow. With a size of 20 and 21 rows, the
  // last is cut off and the cursor is taken from the 20th, so the next page can begin with the
  // 21st. The cut must come before back().
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor = encode_rollout_cursor(rows->back());
  }
  // Runs after the cut, so no view is loaded for the surplus row.
  for (const auto& row : *rows) {
    auto view = views::load_rollout_progress_view(*tx, auth.tenant_id(), row);
    if (!view) return std::unexpected(std::move(view.error()));
    answer.items.push_back(std::move(*view));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

common::HandlerAnswer get_rollout(auth::TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = find_rollout(*tx, auth.tenant_id(), id, false);
  if (!row) return std::unexpected(std::move(row.error()));
  auto view = views::load_rollout_progress_view(*tx, auth.tenant_id(), *row);
  if (!view) return std::unexpected(std::move(view.error()));
  // The view is complete by now; a failed commit still turns the answer into an error.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*view);
}

}  // namespace td::api::mgmt::rollouts
