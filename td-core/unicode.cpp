/*
 * Classifies code points with ICU's property tables and walks UTF-8 text one character at a time.
 * The forward scans go through next_code_point, which turns ill-formed bytes into U+FFFD and moves
 * the position on, so their loops end. Lower-casing first repairs the text and then runs ICU's
 * case map, with an ASCII fallback.
 */
#include "td-core/unicode.hpp"

#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace td::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ICU's UTF-8 macros expect unsigned bytes; a signed char would make bytes from 0x80 up negative.
const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

bool is_numeric(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

// The lead byte carries the length and the top bits, and each later byte six more bits. U+00E4
// becomes 0xc0 | 3 and 0x80 | 0x24, that is c3 a4.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// ICU works on a signed 32-bit offset, so the position is copied in and written back. For the two
// bytes e4 b8 at the end of a text, c is negative, pos moves by 2 and the result is U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes from a copy, so pos still points at the first character to keep when the loop
    // breaks.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t start = end;
    UChar32 c;
    // Steps start back to the beginning of the character before end. Since end follows only after
    // white space, the kept text is never cut inside a character.
    U8_PREV(bytes(text), 0, start, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool contains_white_space(std::string_view text) {
  // No step in the loop header: next_code_point advances pos.
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

bool is_valid_utf8(std::string_view text) {
  auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(bytes(text), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes, so each lone bad byte adds two. The spare eight cover four of them;
  // beyond that the string grows by itself.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_code_point(text, pos));
  return out;
}

std::string to_lower(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  // The root locale: no Turkish or Lithuanian special cases.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &err));
  }();
  // Lower-casing can lengthen the text: U+0130 goes from two bytes to three.
  std::string out(valid.size() + 16, '\0');
  // Two attempts are enough, as an overflow reports the length needed. Seventeen times U+0130 is
  // 34 bytes, so the buffer has 50; the result needs 51 and fits the second time.
  for (int attempt = 0; map && attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU does nothing when passed an error code that already
    // holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                             valid.data(), static_cast<std::int32_t>(valid.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    // A result that fills the buffer exactly gives only a warning about the missing terminator,
    // which does not count as failure.
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  // Only missing ICU data gets here; ASCII lowering is the best left.
  for (char& c : valid) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return valid;
}

}  // namespace td::core
