/*
 * Adapts the change-set check to the callback the merge workflow calls. The returned closure loads
 * the change set's staged files in the caller's transaction, checks them against its base revision
 * and repacks the result into the merge's own types. Store failures and outstanding script checks
 * come back as errors, so a caller gets a result only from a pass made in full.
 */
#include "td-controllers/workflow/check.hpp"

#include <utility>

#include "td-runner/check/answers.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::controllers::workflow {

ProposedChange proposed_change_of(changeset::ChangeCheck check) {
  ProposedChange out;
  out.diagnostics = std::move(check.diagnostics);
  out.proposed = std::move(check.proposed);
  out.changed_paths.insert(check.changed_files.begin(), check.changed_files.end());
  // An entry without an object stays in the map as null; the merge turns that null into a
  // `nullopt` write for the path.
  for (auto& [path, object] : check.changed_objects)
    out.changes[path] = object ? std::move(*object) : nullptr;
  out.impact.reserve(check.impact.size());
  for (auto& entry : check.impact)
    out.impact.push_back({entry.host_id, std::move(entry.host_name), entry.owner_team_id,
                          std::move(entry.labels), std::move(entry.agent_kind)});
  out.requirements = std::move(check.requirements);
  return out;
}

ChangeChecker proposed_change_checker(changeset::CheckSettings settings) {
  // The closure owns its settings, so it can be kept and called after this function returned.
  return [settings = std::move(settings)](
             store::Tx& tx, const Uuid& tenant_id, const store::ChangeSetRecord& change_set,
             const render::SharedSpecTree&) -> ChangeSetResult<ProposedChange> {
    auto overlay = store::select_change_set_file_contents(tx, tenant_id, change_set.id);
    if (!overlay) return std::unexpected(ChangeSetError::store(std::move(overlay.error())));
    changeset::ProposedChange change;
    change.tenant = tenant_id;
    change.base_revision = change_set.base_revision_id;
    change.files = changeset::change_files_of(*overlay);
    change.change_set = change_set.id;  // its staged values are planned
    auto check = changeset::check_proposed_change(tx, change, settings);
    if (!check) return std::unexpected(ChangeSetError::store(std::move(check.error())));
    // A pass whose script checks are still to be made decides nothing: its
    // caller's transaction is rolled back and the pass run again.
    if (runner::script_checks_pending())
      return std::unexpected(ChangeSetError::state("the script checks are still to be made"));
    return proposed_change_of(std::move(*check));
  };
}

}  // namespace td::controllers::workflow
