#pragma once
// The check of a proposed change as the merge reads it: the change set's
// overlay over its base, with its staged secret values planned.

#include "td-controllers/changeset/check.hpp"
#include "td-controllers/workflow/merge.hpp"

namespace td::controllers::workflow {

// The merge's view of a finished check.
ProposedChange proposed_change_of(changeset::ChangeCheck check);

ChangeChecker proposed_change_checker(changeset::CheckSettings settings);

}  // namespace td::controllers::workflow
