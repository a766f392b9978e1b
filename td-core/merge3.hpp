#pragma once
// Line-based three-way merge of two edited versions of one text against
// their common ancestor: changes of both sides that do not overlap are
// combined, overlapping changes that differ are written between conflict
// markers. A pure function: it reads nothing and never fails. The client's
// rebase of a working copy uses it, and the server's rebase can share it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace td::core {

// One change of one side: base lines [base_start, base_end) replaced by
// `lines` (an empty range is a pure insertion, no lines a pure deletion).
struct MergeHunk {
  std::size_t base_start = 0;
  std::size_t base_end = 0;
  std::vector<std::string_view> lines;
};

struct MergeResult {
  std::string text;
  std::size_t conflicts = 0;

  friend bool operator==(const MergeResult&, const MergeResult&) = default;
};

// The text cut after every line feed; each line keeps its line feed, the
// last one may lack it; a carriage return stays part of its line.
std::vector<std::string_view> split_merge_lines(std::string_view text);

// The sorted, disjoint, never touching changes that turn `base` into
// `side` (a minimal line diff).
std::vector<MergeHunk> merge_hunks(const std::vector<std::string_view>& base,
                                   const std::vector<std::string_view>& side);

MergeResult merge_texts(std::string_view base, std::string_view ours, std::string_view theirs,
                        std::string_view ours_label, std::string_view theirs_label);

}  // namespace td::core
