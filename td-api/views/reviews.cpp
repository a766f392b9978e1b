#include "td-api/views/reviews.hpp"

#include <fmt/format.h>

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/encoding.hpp"

namespace td::api::views {

td::Result<core::api::ItemList<Review>, ApiError> list_review_views(
    store::Tx& tx, const core::Uuid& tenant_id, const store::ChangeSetRecord& change_set) {
  auto rows = store::list_change_set_reviews(tx, tenant_id, change_set.id);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  std::vector<core::Uuid> reviewers;
  reviewers.reserve(rows->size());
  for (const auto& row : *rows) reviewers.push_back(row.reviewer_id);
  auto actors = load_actor_map(tx, reviewers);
  if (!actors) return std::unexpected(std::move(actors.error()));

  core::api::ItemList<Review> list;
  list.items.reserve(rows->size());
  for (auto& row : *rows) {
    auto decision = core::enum_from_text<Decision>(row.decision);
    if (!decision)
      return std::unexpected(make_internal_error(
          fmt::format("review {} has the unknown decision {}", row.id.to_string(), row.decision)));
    list.items.push_back(Review{.id = row.id,
                                .reviewer = resolve_actor(*actors, row.reviewer_id),
                                .decision = *decision,
                                .digest = core::hex_encode(row.digest),
                                .current = row.digest == change_set.digest,
                                .acting_teams = std::move(row.acting_teams),
                                .comment = std::move(row.comment),
                                .created_at = row.created_at});
  }
  return list;
}

}  // namespace td::api::views
