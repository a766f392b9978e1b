#pragma once
// Signed 32-bit decimal numbers as key ids and versions are written: an
// optional "+" or "-", then ASCII digits only.

#include <cstdint>
#include <optional>
#include <string_view>

namespace td::secrets {

inline std::optional<std::int32_t> parse_decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace td::secrets
