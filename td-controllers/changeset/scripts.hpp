#pragma once
// The checks of a change that look past the spec files: the scripts of
// changed Tests and TestModules (and of the unchanged Tests that import a
// changed or deleted module), and the Attachments a change enables before
// the Vector agents that should receive them run their pipeline.

#include <string>
#include <string_view>
#include <vector>

#include "td-controllers/changeset/check.hpp"
#include "td-core/diagnostic.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers::changeset {

// An error finding at that level with nothing but its code and message.
core::Diagnostic new_validation_problem(core::Level level, std::string code, std::string message);

// Appends the findings of the changed Tests and TestModules, then of the
// Tests that import a changed or deleted module.
void check_change_scripts(ChangeCheck& check, const spec::SpecTree& base);

// Appends a finding for each new or newly enabled Attachment that no
// Vector agent receives yet, or that some receivers do not run yet.
store::StoreResult<void> check_change_attachments(store::Tx& tx, const core::Uuid& tenant,
                                                  ChangeCheck& check, const spec::SpecTree& base);

}  // namespace td::controllers::changeset
