#include "td-core/merge3.hpp"

#include <algorithm>
#include <cstdint>

namespace td::core {

namespace {

using Lines = std::vector<std::string_view>;

enum class Op : std::uint8_t { equal, remove, insert };

// Myers' greedy O(ND) diff of a[lo_a, hi_a) against b[lo_b, hi_b), run to
// completion; the operations in order.
std::vector<Op> myers(const Lines& a, std::size_t lo_a, std::size_t hi_a, const Lines& b,
                      std::size_t lo_b, std::size_t hi_b) {
  const auto n = static_cast<std::ptrdiff_t>(hi_a - lo_a);
  const auto m = static_cast<std::ptrdiff_t>(hi_b - lo_b);
  const std::ptrdiff_t max = n + m;
  std::vector<Op> ops;
  if (max == 0) return ops;
  const std::ptrdiff_t offset = max + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  std::vector<std::vector<std::ptrdiff_t>> trace;
  const auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& {
    return v[static_cast<std::size_t>(k + offset)];
  };
  const auto same = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    return a[lo_a + static_cast<std::size_t>(x)] == b[lo_b + static_cast<std::size_t>(y)];
  };
  std::ptrdiff_t found = -1;
  for (std::ptrdiff_t d = 0; d <= max && found < 0; ++d) {
    trace.push_back(v);
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && same(x, y)) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  // Walk back through the saved rounds, collecting operations in reverse.
  std::ptrdiff_t x = n;
  std::ptrdiff_t y = m;
  for (std::ptrdiff_t d = found; d > 0; --d) {
    const auto& pv = trace[static_cast<std::size_t>(d)];
    const auto prev = [&](std::ptrdiff_t k) { return pv[static_cast<std::size_t>(k + offset)]; };
    const std::ptrdiff_t k = x - y;
    const bool down = k == -d || (k != d && prev(k - 1) < prev(k + 1));
    const std::ptrdiff_t pk = down ? k + 1 : k - 1;
    const std::ptrdiff_t px = prev(pk);
    const std::ptrdiff_t py = px - pk;
    while (x > px + (down ? 0 : 1) && y > py + (down ? 1 : 0)) {
      ops.push_back(Op::equal);
      --x;
      --y;
    }
    ops.push_back(down ? Op::insert : Op::remove);
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) {
    ops.push_back(Op::equal);
    --x;
    --y;
  }
  std::reverse(ops.begin(), ops.end());
  return ops;
}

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
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<MergeHunk> merge_hunks(const Lines& base, const Lines& side) {
  std::size_t prefix = 0;
  while (prefix < base.size() && prefix < side.size() && base[prefix] == side[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < base.size() - prefix && suffix < side.size() - prefix &&
         base[base.size() - 1 - suffix] == side[side.size() - 1 - suffix])
    ++suffix;
  const auto ops = myers(base, prefix, base.size() - suffix, side, prefix, side.size() - suffix);

  std::vector<MergeHunk> hunks;
  std::size_t i = prefix;
  std::size_t j = prefix;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k] == Op::equal) {
      ++i;
      ++j;
      ++k;
      continue;
    }
    MergeHunk hunk{i, i, {}};
    for (; k < ops.size() && ops[k] != Op::equal; ++k) {
      if (ops[k] == Op::remove) {
        ++i;
      } else {
        hunk.lines.push_back(side[j++]);
      }
    }
    hunk.base_end = i;
    if (!hunks.empty() && hunks.back().base_end == hunk.base_start) {
      hunks.back().base_end = hunk.base_end;
      hunks.back().lines.insert(hunks.back().lines.end(), hunk.lines.begin(), hunk.lines.end());
    } else {
      hunks.push_back(std::move(hunk));
    }
  }
  return hunks;
}

MergeResult merge_texts(std::string_view base, std::string_view ours, std::string_view theirs,
                        std::string_view ours_label, std::string_view theirs_label) {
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
    const bool take_ours =
        ti >= theirs_hunks.size() ||
        (oi < ours_hunks.size() && ours_hunks[oi].base_start <= theirs_hunks[ti].base_start);
    const MergeHunk& first = take_ours ? ours_hunks[oi] : theirs_hunks[ti];
    const std::size_t start = first.base_start;
    std::size_t end = first.base_end;
    const std::size_t o_first = oi;
    const std::size_t t_first = ti;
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
    const Lines ours_block = apply_group(base_lines, start, end, ours_hunks, o_first, oi);
    const Lines theirs_block = apply_group(base_lines, start, end, theirs_hunks, t_first, ti);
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
  if (!ends_nl(base) && !ends_nl(ours) && !ends_nl(theirs) && result.conflicts == 0 && ends_nl(out))
    out.pop_back();
  return result;
}

}  // namespace td::core
