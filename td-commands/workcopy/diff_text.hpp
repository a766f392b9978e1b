#pragma once
// The text forms of the overlay: one file's unified diff, the per-file
// summary with the replacements repeated across files, and the path scope
// that limits both to some files or directories.

#include <string>
#include <string_view>
#include <vector>

#include "td-commands/workcopy/tree.hpp"

namespace td::commands {

// The unified text of one file; empty when no line differs.
std::string format_file_diff(std::string_view path, std::string_view old_text,
                             std::string_view new_text);

// One line per change (" path | +I -D" with " (added)" or " (deleted)"),
// the file count, then the replacements (removed and added lines, trailing
// white space cut) that occur in more than one file.
std::string format_diff_stat(const FileMap& base, const ChangeMap& changes);

// An empty scope, an empty entry, the path itself or a directory above it.
bool path_in_scope(std::string_view path, const std::vector<std::string>& scope);

}  // namespace td::commands
