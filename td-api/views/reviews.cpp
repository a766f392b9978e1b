/*
 * Loads the reviews of a change set, then their reviewers in one lookup, and builds each view from
 * the two.
 */
#include "td-api/views/reviews.hpp"

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-api/views/review.hpp"

namespace td::api::views {

td::Result<core::api::ItemList<Review>, ApiError> list_review_views(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ChangeSetRecord& change_set) {
  auto rows = store::list_change_set_reviews(tx, tenant_id, change_set.id);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  // Someone who reviewed twice appears twice here; the ids only serve as lookup keys for the actor
  // map.
  std::vector<core::Uuid> reviewers;
  reviewers.reserve(rows->size());
  for (const auto& row : *rows) reviewers.push_back(row.reviewer_id);
  auto actors = load_actor_map(tx, reviewers);
  if (!actors) return std::unexpected(std::move(actors.error()));

  core::api::ItemList<Review> list;
  list.items.reserve(rows->size());
  // Keeps the order of the rows, so the order of the answer is the one the store query gives.
  for (const auto& row : *rows) list.items.push_back(build_review_view(row, change_set, *actors));
  return list;
}

}  // namespace td::api::views
