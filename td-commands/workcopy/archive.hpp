#pragma once
// A revision's spec files from the server's archive: a gzip-compressed tar
// stream whose regular-file entries are the files at their repository
// paths.

#include <string_view>

#include "td-commands/error.hpp"
#include "td-commands/workcopy/tree.hpp"

namespace td::commands {

// Only regular files count (directories, links and other entries are
// skipped); a path that is no repository path fails the whole archive, and
// a later entry of one path wins.
CommandResult<FileMap> unpack_revision_archive(std::string_view bytes);

}  // namespace td::commands
