#pragma once
// The line diff shared by the server's unified diffs and the three-way
// merge: a minimal set of deleted old lines and inserted new lines
// (Myers' linear-space algorithm over interned lines).

#include <span>
#include <string_view>
#include <vector>

namespace td::core {

// The text cut after every line feed; each line keeps its line feed (and a
// carriage return before it), so a last line without one differs from the
// same text with one.
std::vector<std::string_view> split_text_lines(std::string_view text);

struct LineChanges {
  std::vector<bool> deleted;   // per old line
  std::vector<bool> inserted;  // per new line
};

LineChanges diff_lines(std::span<const std::string_view> old_lines,
                       std::span<const std::string_view> new_lines);

}  // namespace td::core
