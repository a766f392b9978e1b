#pragma once
// The unified diff of one file's text, as the spec and change-set views and
// the client's working copy show it: Myers' minimal line diff (no time
// limit), three lines of context, "a/" and "b/" headers that both name the
// path, and the "\ No newline at end of file" marker after a last line
// without one.

#include <string>
#include <string_view>

namespace td::core {

// Empty when the texts are equal (no headers either). An added file is
// diffed against the empty text, a deleted one the other way round.
std::string render_unified_diff(std::string_view path, std::string_view old_text,
                                std::string_view new_text);

}  // namespace td::core
