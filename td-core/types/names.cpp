/*
 * Checks names byte by byte against ASCII rules, except label texts, which are decoded as UTF-8 so
 * that the limit counts characters.
 */
#include "td-core/types/names.hpp"

#include <cstdint>

#include <unicode/utf8.h>

namespace td::core {
namespace {

// Bytes of multi-byte UTF-8 characters fall outside both ranges, so they fail.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (!is_lower_or_digit(text.front())) return false;
  for (char c : text) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_valid_label_text(std::string_view text) {
  // A character takes at most four bytes, so a longer text is over the limit.
  if (text.size() > 256 * 4) return false;
  std::size_t chars = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // Moves i past one character and sets c negative for an ill-formed sequence, which still
    // counts as one character.
    U8_NEXT(s, i, n, c);
    if (++chars > 256) return false;
    // Without c >= 0, an ill-formed sequence would pass for a control character.
    if (c >= 0 && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) return false;
  }
  return true;
}

bool is_valid_object_name(SpecKind kind, std::string_view text) {
  if (kind == SpecKind::Secret) return is_identifier(text);
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    if (!is_lower_or_digit(c) && c != '-' && c != '.') return false;
  }
  // The empty text was rejected above, so front() and back() are defined here.
  return is_lower_or_digit(text.front()) && is_lower_or_digit(text.back());
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace td::core
