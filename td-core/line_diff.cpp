#include "td-core/line_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace td::core {

namespace {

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

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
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

LineChanges diff_lines(std::span<const std::string_view> old_lines,
                       std::span<const std::string_view> new_lines) {
  std::unordered_map<std::string_view, int> ids;
  const auto id_of = [&](std::string_view line) {
    return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
  };
  std::vector<int> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  for (auto line : old_lines) a.push_back(id_of(line));
  for (auto line : new_lines) b.push_back(id_of(line));
  LineDiff diff(a, b);
  return {diff.deleted(), diff.inserted()};
}

}  // namespace td::core
