#pragma once
// Moving a working copy's overlay onto a newer revision: every file merged
// three-way from the base snapshot, the working file and the newer
// revision's file; clashes are written between conflict markers. A
// working file counts as equal to another when its canonical text is, so
// a file whose content the newer revision does not change keeps the
// user's own text (also one the server holds in its canonical form), and
// only files whose content changes are written.

#include <cstdint>
#include <string>
#include <vector>

#include "td-commands/workcopy/tree.hpp"

namespace td::commands {

struct RebaseResult {
  ChangeMap writes;                    // only files whose new state differs from the working copy
  std::vector<std::string> conflicts;  // in path order
};

RebaseResult rebase_files(const FileMap& base, const FileMap& work, const FileMap& latest,
                          std::int64_t latest_revision);

}  // namespace td::commands
