#include "td-api/mgmt/spec/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace td::api::mgmt::spec {

namespace {

constexpr std::ptrdiff_t CONTEXT = 3;

// Lines keep their line feed (and a carriage return before it), so a last
// line without one differs from the same text with one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Myers' linear-space algorithm over line ids: marks which old lines are
// deleted and which new lines are inserted.
class LineDiff {
 public:
  LineDiff(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false) {
    const std::size_t size = 2 * (a.size() + b.size()) + 3;
    forward_.assign(size, 0);
    backward_.assign(size, 0);
    compare(0, static_cast<std::ptrdiff_t>(a.size()), 0, static_cast<std::ptrdiff_t>(b.size()));
  }

  const std::vector<bool>& deleted() const { return deleted_; }
  const std::vector<bool>& inserted() const { return inserted_; }

 private:
  struct Snake {
    std::ptrdiff_t x0, y0, x1, y1;  // the middle snake, from (x0, y0) to (x1, y1)
  };

  void compare(std::ptrdiff_t alo, std::ptrdiff_t ahi, std::ptrdiff_t blo, std::ptrdiff_t bhi) {
    while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo;
    while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi;
    if (alo == ahi) {
      for (auto j = blo; j < bhi; ++j) inserted_[j] = true;
      return;
    }
    if (blo == bhi) {
      for (auto i = alo; i < ahi; ++i) deleted_[i] = true;
      return;
    }
    // Both sides non-empty with differing first and last lines: at least
    // two edits, so both halves around the middle snake are smaller.
    Snake s = middle_snake(alo, ahi, blo, bhi);
    compare(alo, s.x0, blo, s.y0);
    compare(s.x1, ahi, s.y1, bhi);
  }

  Snake middle_snake(std::ptrdiff_t alo, std::ptrdiff_t ahi, std::ptrdiff_t blo,
                     std::ptrdiff_t bhi) {
    const std::ptrdiff_t n = ahi - alo;
    const std::ptrdiff_t m = bhi - blo;
    const std::ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t off = max_d + 1;
    // forward_[off + k]: furthest x on diagonal k = x - y from the start;
    // backward_[off + k]: furthest x' on diagonal k = x' - y' of the
    // reversed texts, i.e. counted back from the end.
    std::fill(forward_.begin(), forward_.begin() + 2 * off + 1, 0);
    std::fill(backward_.begin(), backward_.begin() + 2 * off + 1, 0);
    auto F = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return forward_[off + k]; };
    auto B = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return backward_[off + k]; };
    for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t x0 = x, y0 = y;
        while (x < n && y < m && a_[alo + x] == b_[blo + y]) ++x, ++y;
        F(k) = x;
        const std::ptrdiff_t rk = delta - k;
        if (odd && rk >= -(d - 1) && rk <= d - 1 && x + B(rk) >= n)
          return {alo + x0, blo + y0, alo + x, blo + y};
      }
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && B(k - 1) < B(k + 1))) ? B(k + 1) : B(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t x0 = x, y0 = y;
        while (x < n && y < m && a_[ahi - 1 - x] == b_[bhi - 1 - y]) ++x, ++y;
        B(k) = x;
        const std::ptrdiff_t fk = delta - k;
        if (!odd && fk >= -d && fk <= d && F(fk) + x >= n)
          return {ahi - x, bhi - y, ahi - x0, bhi - y0};
      }
    }
    // Not reached: the two searches meet by max_d.
    return {alo, blo, alo, blo};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> deleted_;
  std::vector<bool> inserted_;
  std::vector<std::ptrdiff_t> forward_;
  std::vector<std::ptrdiff_t> backward_;
};

enum class Op : std::uint8_t { equal, deleted, inserted };

struct Step {
  Op op;
  std::string_view line;
};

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
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);

  std::unordered_map<std::string_view, int> ids;
  auto id_of = [&](std::string_view line) {
    return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
  };
  std::vector<int> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  for (auto line : old_lines) a.push_back(id_of(line));
  for (auto line : new_lines) b.push_back(id_of(line));
  LineDiff diff(a, b);

  // Deletions of a change come before its insertions.
  std::vector<Step> steps;
  steps.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && diff.deleted()[i]) {
      steps.push_back({Op::deleted, old_lines[i++]});
    } else if (j < b.size() && diff.inserted()[j]) {
      steps.push_back({Op::inserted, new_lines[j++]});
    } else {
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
    next = end;
  }
  return out;
}

}  // namespace td::api::mgmt::spec
