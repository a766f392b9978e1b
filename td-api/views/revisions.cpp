/*
 * Turns stored revision rows into views by collecting the ids of all rows first, running each
 * lookup once for the whole batch, and joining the results in memory by revision id. An error in
 * any lookup ends the call with no partial list.
 */
#include "td-api/views/revisions.hpp"

#include <unordered_map>

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/encoding.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::views {

td::Result<std::vector<Revision>, ApiError> build_revision_views(
    store::Tx& tx, const core::Uuid& tenant_id,
    const std::vector<store::SpecRevisionRecord>& rows) {
  std::vector<core::Uuid> authors;
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    ids.push_back(row.id);
    // A revision may have no author; it then adds no id here and its view has no created_by.
    if (row.created_by) authors.push_back(*row.created_by);
  }
  auto actors = load_actor_map(tx, authors);
  if (!actors) return std::unexpected(std::move(actors.error()));
  auto merged = store::select_merged_change_set_numbers(tx, tenant_id, ids);
  if (!merged) return std::unexpected(convert_db_error_to_api_error(merged.error()));
  auto counts = store::count_changed_paths_by_revision(tx, tenant_id, ids);
  if (!counts) return std::unexpected(convert_db_error_to_api_error(counts.error()));

  // Maps keyed by revision id, because the lookups need not return an entry for each row or follow
  // the order of the rows.
  std::unordered_map<std::int64_t, std::int64_t> change_sets;
  for (const auto& [revision, number] : *merged) change_sets.emplace(revision, number);
  std::unordered_map<std::int64_t, std::int64_t> files_changed(counts->begin(), counts->end());

  std::vector<Revision> views;
  views.reserve(rows.size());
  for (const auto& row : rows) {
    Revision view{.revision = row.id,
                  .tree_hash = core::hex_encode(row.tree_hash),
                  .message = row.message,
                  .created_by = resolve_actor(*actors, row.created_by),
                  .created_at = row.created_at};
    // A revision missing from a map keeps the default of its view: no change set, and 0 files
    // changed.
    if (auto cs = change_sets.find(row.id); cs != change_sets.end()) view.change_set = cs->second;
    if (auto n = files_changed.find(row.id); n != files_changed.end())
      view.files_changed = n->second;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace td::api::views
