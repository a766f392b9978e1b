/*
 * Turns two versions of a text into a unified diff. Both texts are split into lines, the flags
 * from diff_lines are merged into one list of steps in output order, and that list is cut into
 * hunks. A hunk starts at a change and is widened over its neighbours; its header comes from
 * running counts of the old and new lines before it. The list is walked forward, so hunks come out
 * in order without overlapping.
 */
#include "td-core/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "td-core/line_diff.hpp"

namespace td::core {

namespace {

constexpr std::ptrdiff_t CONTEXT = 3;

enum class Op : std::uint8_t { equal, deleted, inserted };

struct Step {
  Op op;
  std::string_view line;
};

// A range of one line is written without its count, and an empty range names the line before it: a
// new file of five lines gives "@@ -0,0 +1,5 @@".
std::string range_text(std::ptrdiff_t lines_before, std::ptrdiff_t count) {
  if (count == 1) return fmt::format("{}", lines_before + 1);
  if (count == 0) return fmt::format("{},0", lines_before);
  return fmt::format("{},{}", lines_before + 1, count);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out.append(line);
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string render_unified_diff(std::string_view path, std::string_view old_text,
                                std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto old_lines = split_text_lines(old_text);
  const auto new_lines = split_text_lines(new_text);
  const LineChanges diff = diff_lines(old_lines, new_lines);
  const auto& a = old_lines;
  const auto& b = new_lines;

  // Deletions of a change come before its insertions.
  std::vector<Step> steps;
  steps.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && diff.deleted[i]) {
      steps.push_back({Op::deleted, old_lines[i++]});
    } else if (j < b.size() && diff.inserted[j]) {
      steps.push_back({Op::inserted, new_lines[j++]});
    } else {
      // An unmarked line stands on both sides, so both indexes move. This relies on the flags
      // leaving as many unmarked lines in the old text as in the new.
      steps.push_back({Op::equal, old_lines[i]});
      ++i, ++j;
    }
  }

  std::string out;
  const auto total = static_cast<std::ptrdiff_t>(steps.size());
  // Lines of each side before step s, for the hunk ranges.
  std::ptrdiff_t old_before = 0, new_before = 0, s = 0;
  auto advance_to = [&](std::ptrdiff_t target) {
    for (; s < target; ++s) {
      if (steps[s].op != Op::inserted) ++old_before;
      if (steps[s].op != Op::deleted) ++new_before;
    }
  };
  std::ptrdiff_t next = 0;
  while (true) {
    while (next < total && steps[next].op == Op::equal) ++next;
    if (next == total) break;
    // The hunk runs from 3 lines before this change to 3 lines after the
    // last change that follows with at most 6 unchanged lines between.
    std::ptrdiff_t last = next;
    std::ptrdiff_t scan = next + 1;
    while (scan < total) {
      if (steps[scan].op != Op::equal) {
        last = scan++;
        continue;
      }
      std::ptrdiff_t run_end = scan;
      while (run_end < total && steps[run_end].op == Op::equal) ++run_end;
      // Six unchanged lines are the three after one change plus the three before the next, so the
      // hunks join. With seven, one line belongs to neither and a new hunk starts.
      if (run_end == total || run_end - scan > 2 * CONTEXT) break;
      scan = run_end;
    }
    const std::ptrdiff_t begin = std::max<std::ptrdiff_t>(next - CONTEXT, 0);
    const std::ptrdiff_t end = std::min(last + 1 + CONTEXT, total);
    advance_to(begin);
    std::ptrdiff_t old_count = 0, new_count = 0;
    for (auto t = begin; t < end; ++t) {
      if (steps[t].op != Op::inserted) ++old_count;
      if (steps[t].op != Op::deleted) ++new_count;
    }
    if (out.empty()) out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_before, old_count),
                       range_text(new_before, new_count));
    for (auto t = begin; t < end; ++t) {
      const char prefix = steps[t].op == Op::equal ? ' ' : steps[t].op == Op::deleted ? '-' : '+';
      append_line(out, prefix, steps[t].line);
    }
    // The steps between the last change and end are unchanged, so the search can go on from there.
    next = end;
  }
  return out;
}

}  // namespace td::core
