/*
 * Turns stored object versions, each valid from one revision up to another, into a list of changes
 * and serves it in pages. derive_history_steps does this without the store; list_spec_history
 * reads the versions, calls it, cuts out the page, and only then loads revisions, change sets and
 * authors for what is left. The order matters, because both the cut and the removal of repeated
 * revisions rely on steps sorted by falling revision.
 */
#include "td-api/views/spec_history.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "td-api/common/cursor.hpp"
#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/encoding.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/views_lists.hpp"

namespace td::api::views {

// Each version gives a step where it starts, and a deletion where it ends if nothing takes over
// there. Path a valid 3 to 5, a again 5 to 8, then b 8 to 9 gives added 3, modified 5, renamed 8
// and deleted 9, returned from 9 down to 3.
std::vector<HistoryStep> derive_history_steps(std::vector<store::SpecObjectRecord> versions) {
  // Both checks in the loop look only at direct neighbours, so the versions must be in order of
  // their start.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
  std::vector<HistoryStep> steps;
  // A version yields at most two steps, its start and its deletion.
  steps.reserve(versions.size() * 2);
  for (std::size_t k = 0; k < versions.size(); ++k) {
    auto& version = versions[k];
    // The change stays at its default, added, unless the predecessor joins on. The path is copied,
    // not moved, because the deletion below and the next version's comparison still read it.
    HistoryStep step{.revision = version.valid_from, .path = version.path};
    if (k > 0) {
      const auto& previous = versions[k - 1];
      // Only a predecessor that ended exactly here continues into this
      // version; after a gap (or beside a still open one) it is new again.
      if (previous.valid_to && *previous.valid_to == version.valid_from) {
        if (previous.path == version.path) {
          step.change = HistoryChange::modified;
        } else {
          step.change = HistoryChange::renamed;
          step.old_path = previous.path;
        }
      }
    }
    step.hash = std::move(version.blob_hash);
    steps.push_back(std::move(step));
    if (version.valid_to) {
      // Mirrors the check above, so a boundary is not reported twice. Versions 3 to 5 and 5 to 8
      // give no deletion at 5; with 3 to 5 and 7 to 8 there is one at 5 and a new addition at 7.
      const bool continued =
          k + 1 < versions.size() && versions[k + 1].valid_from == *version.valid_to;
      if (!continued)
        steps.push_back(HistoryStep{
            .revision = *version.valid_to, .change = HistoryChange::deleted, .path = version.path});
    }
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto& a, const auto& b) { return a.revision > b.revision; });
  return steps;
}

td::Result<SpecHistoryPage, ApiError> list_spec_history(store::Tx& tx, const core::Uuid& tenant_id,
                                                        const SpecHistoryQuery& query,
                                                        const core::api::PageQuery& page) {
  const bool by_path = query.path.has_value();
  if (!by_path && !(query.kind && query.name))
    return std::unexpected(make_api_error(400, "history.query", "give path, or kind and name"));
  // The cursor is checked before the store is read, so a bad one costs no query.
  auto before = common::parse_numeric_list_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::size_t size = core::api::page_size(page);

  auto versions = by_path ? store::select_spec_object_history_by_path(tx, tenant_id, *query.path,
                                                                      kHistoryPathVersionLimit)
                          : store::select_spec_object_history_by_name(
                                tx, tenant_id, core::enum_text(*query.kind), *query.name);
  if (!versions) return std::unexpected(convert_db_error_to_api_error(versions.error()));
  std::vector<HistoryStep> steps = derive_history_steps(std::move(*versions));

  // The history is derived in full and then cut. With steps 9, 8, 5, 3 and cursor 5, the first
  // revision below 5 is 3, and all before it are erased.
  if (*before) {
    const std::int64_t limit = **before;
    auto first_kept = std::find_if(steps.begin(), steps.end(),
                                   [&](const HistoryStep& s) { return s.revision < limit; });
    steps.erase(steps.begin(), first_kept);
  }
  SpecHistoryPage result;
  if (steps.size() > size) {
    steps.resize(size);
    result.next_cursor = common::encode_number_cursor(steps.back().revision);
  }
  // Nothing to look up, so the queries below are skipped.
  if (steps.empty()) return result;

  // The page's revisions, their change sets and authors: one statement each.
  std::vector<std::int64_t> ids;
  // Equal revisions stand side by side after the sort, so comparing with the last id is enough: 9,
  // 8, 8, 5 becomes 9, 8, 5.
  for (const auto& step : steps)
    if (ids.empty() || ids.back() != step.revision) ids.push_back(step.revision);
  auto revisions = store::select_spec_revisions_by_ids(tx, tenant_id, ids);
  if (!revisions) return std::unexpected(convert_db_error_to_api_error(revisions.error()));
  // Holds pointers into the revisions vector, which must stay unchanged until the items are built.
  std::unordered_map<std::int64_t, const store::SpecRevisionRecord*> by_id;
  std::vector<core::Uuid> authors;
  for (const auto& revision : *revisions) {
    by_id.emplace(revision.id, &revision);
    if (revision.created_by) authors.push_back(*revision.created_by);
  }
  auto merged = store::select_merged_change_set_numbers(tx, tenant_id, ids);
  if (!merged) return std::unexpected(convert_db_error_to_api_error(merged.error()));
  std::unordered_map<std::int64_t, std::int64_t> change_sets;
  for (const auto& [revision, number] : *merged) change_sets.emplace(revision, number);
  auto actors = load_actor_map(tx, authors);
  if (!actors) return std::unexpected(std::move(actors.error()));

  result.items.reserve(steps.size());
  for (auto& step : steps) {
    auto found = by_id.find(step.revision);
    // The page may come out shorter than its size; the cursor is unaffected, since it was taken
    // from the steps.
    if (found == by_id.end()) continue;  // a revision that is gone is left out
    const store::SpecRevisionRecord& revision = *found->second;
    HistoryEntry entry{.revision = step.revision,
                       .change = step.change,
                       .path = std::move(step.path),
                       .old_path = std::move(step.old_path),
                       .message = revision.message,
                       .created_by = resolve_actor(*actors, revision.created_by),
                       .created_at = revision.created_at};
    if (step.hash) entry.hash = core::hex_encode(*step.hash);
    // A revision without a merged change set leaves the field empty.
    if (auto cs = change_sets.find(step.revision); cs != change_sets.end())
      entry.change_set = cs->second;
    result.items.push_back(std::move(entry));
  }
  return result;
}

}  // namespace td::api::views
