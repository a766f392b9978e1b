/*
 * Quotes, formats, cuts and splits text for messages. Quoting decodes one code point at a time and
 * escapes what would not show clearly. The cutting, trimming and line functions copy no
 * characters: they return views into the caller's text, which must outlive them.
 */
#include "td-core/text.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "td-core/unicode.hpp"

namespace td::core {
namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  // Settles the plain space here; the category switch below would class it as a space separator
  // and have it escaped.
  if (cp < 0x7f) return true;
  // Control, format, separators other than the plain space, unassigned and
  // private-use characters are written escaped.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Moves i past the character it reads; the loop has no other step.
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (printable(cp)) {
          append_utf8(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

std::string shortest_double(double value) {
  char buf[64];
  // to_chars writes no terminating zero, so the string is built from the end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character has at most three continuation bytes: past them the text is
  // not UTF-8 there, and the cut stays where it was asked.
  std::size_t end = max_bytes;
  // text[end] is the first byte cut off; a continuation byte there means the cut splits a
  // character. For "abéz" cut at 3, end steps back to 2 and gives "ab".
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
    --end;
  if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = max_bytes;
  return text.substr(0, end);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Without this, substr would throw on a blank text.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed to finish: npos + 1 wraps to 0, so nothing would be removed and the loop would repeat
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace td::core
