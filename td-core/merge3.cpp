/*
 * Merges two edited versions of a text line by line against their common base. Each side's diff
 * becomes a list of hunks in base order; merge_texts walks both lists together, gathers hunks that
 * overlap or touch into groups, and copies the base lines between groups unchanged. A group is
 * written once if only one side changed it or both agree, otherwise as a conflict between markers.
 * Hunks hold views into the input texts, which must outlive them; the result owns its text.
 */
#include "td-core/merge3.hpp"

#include <algorithm>
#include <cstdint>

#include "td-core/line_diff.hpp"

namespace td::core {

namespace {

using Lines = std::vector<std::string_view>;

// Keeps a last line without a line feed from running into a marker or the next block. Empty output
// stays empty.
void end_line(std::string& out) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

void append_lines(std::string& out, const Lines& lines, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) out.append(lines[i]);
}

// The base lines of [start, end) with the group's hunks applied.
Lines apply_group(const Lines& base, std::size_t start, std::size_t end,
                  const std::vector<MergeHunk>& hunks, std::size_t first, std::size_t last) {
  Lines block;
  std::size_t pos = start;
  for (std::size_t h = first; h < last; ++h) {
    // Copies the base lines before the hunk; `pos` then jumps to base_end, past the lines it
    // replaces. For base A B C and a hunk [1, 2) with X, the block is A X C.
    for (; pos < hunks[h].base_start; ++pos) block.push_back(base[pos]);
    block.insert(block.end(), hunks[h].lines.begin(), hunks[h].lines.end());
    pos = hunks[h].base_end;
  }
  for (; pos < end; ++pos) block.push_back(base[pos]);
  return block;
}

void append_block(std::string& out, const Lines& block) {
  for (auto line : block) out.append(line);
  end_line(out);
}

}  // namespace

std::vector<std::string_view> split_merge_lines(std::string_view text) {
  return split_text_lines(text);
}

// Walks base and side in step. Base a b c against side a X c d gives two hunks: [1, 2) with X, and
// the pure insertion [3, 3) with d.
std::vector<MergeHunk> merge_hunks(const Lines& base, const Lines& side) {
  const LineChanges changes = diff_lines(base, side);
  std::vector<MergeHunk> hunks;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < base.size() || j < side.size()) {
    const bool removed = i < base.size() && changes.deleted[i];
    const bool added = j < side.size() && changes.inserted[j];
    // Neither deleted nor inserted means the two lines are equal partners, so both positions move
    // together.
    if (!removed && !added) {
      ++i;
      ++j;
      continue;
    }
    // One hunk per run of changes between equal lines.
    MergeHunk hunk{i, i, {}};
    while ((i < base.size() && changes.deleted[i]) || (j < side.size() && changes.inserted[j])) {
      if (i < base.size() && changes.deleted[i]) {
        ++i;
      } else {
        hunk.lines.push_back(side[j++]);
      }
    }
    hunk.base_end = i;
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

MergeResult merge_texts(std::string_view base, std::string_view ours, std::string_view theirs,
                        std::string_view ours_label, std::string_view theirs_label) {
  // These shortcuts return one input byte for byte, so a missing final line feed is kept.
  if (ours == theirs || theirs == base) return {std::string(ours), 0};
  if (ours == base) return {std::string(theirs), 0};

  const Lines base_lines = split_merge_lines(base);
  const auto ours_hunks = merge_hunks(base_lines, split_merge_lines(ours));
  const auto theirs_hunks = merge_hunks(base_lines, split_merge_lines(theirs));

  MergeResult result;
  std::string& out = result.text;
  std::size_t pos = 0;
  std::size_t oi = 0;
  std::size_t ti = 0;
  while (oi < ours_hunks.size() || ti < theirs_hunks.size()) {
    // Takes the hunk that starts earlier in the base, ours on a tie, or whichever list still has
    // hunks.
    const bool take_ours =
        ti >= theirs_hunks.size() ||
        (oi < ours_hunks.size() && ours_hunks[oi].base_start <= theirs_hunks[ti].base_start);
    const MergeHunk& first = take_ours ? ours_hunks[oi] : theirs_hunks[ti];
    const std::size_t start = first.base_start;
    std::size_t end = first.base_end;
    const std::size_t o_first = oi;
    const std::size_t t_first = ti;
    // Repeats until neither side adds a hunk, since one side's hunk can reach the next of the
    // other: ours [0, 2), theirs [1, 5) and ours [4, 6) form the group [0, 6). With <=, touching
    // counts too, so ours [1, 2) and theirs [2, 3) are judged together. The first round takes at
    // least the starting hunk, so the outer loop advances.
    for (bool grew = true; grew;) {
      grew = false;
      while (oi < ours_hunks.size() && ours_hunks[oi].base_start <= end) {
        end = std::max(end, ours_hunks[oi++].base_end);
        grew = true;
      }
      while (ti < theirs_hunks.size() && theirs_hunks[ti].base_start <= end) {
        end = std::max(end, theirs_hunks[ti++].base_end);
        grew = true;
      }
    }
    append_lines(out, base_lines, pos, start);
    end_line(out);
    // Both sides are rebuilt over the same base range; only then can the two blocks be compared.
    const Lines ours_block = apply_group(base_lines, start, end, ours_hunks, o_first, oi);
    const Lines theirs_block = apply_group(base_lines, start, end, theirs_hunks, t_first, ti);
    // An unmoved index means that side has no hunk in this group, so the other side's block
    // stands.
    if (t_first == ti || ours_block == theirs_block) {
      append_block(out, ours_block);
    } else if (o_first == oi) {
      append_block(out, theirs_block);
    } else {
      out.append("<<<<<<< ").append(ours_label).push_back('\n');
      append_block(out, ours_block);
      out.append("=======\n");
      append_block(out, theirs_block);
      out.append(">>>>>>> ").append(theirs_label).push_back('\n');
      ++result.conflicts;
    }
    pos = end;
  }
  append_lines(out, base_lines, pos, base_lines.size());
  end_line(out);

  const auto ends_nl = [](std::string_view t) { return !t.empty() && t.back() == '\n'; };
  // end_line has closed the last line, so that line feed is taken off again when none of the three
  // texts ended in one. After a conflict it stays, as the output may end in a marker line.
  if (!ends_nl(base) && !ends_nl(ours) && !ends_nl(theirs) && result.conflicts == 0 && ends_nl(out))
    out.pop_back();
  return result;
}

}  // namespace td::core
