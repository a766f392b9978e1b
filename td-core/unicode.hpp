#pragma once
// Unicode character properties and UTF-8 helpers (ICU underneath).
//
// Ill-formed UTF-8 is never an error here: each maximal ill-formed
// subsequence counts as one character U+FFFD, which is neither white space,
// alphabetic nor numeric. Trimming therefore stops at such bytes and keeps
// them, and counting counts each as one character.

#include <cstddef>
#include <string>
#include <string_view>

namespace td::core {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);
// The Alphabetic property.
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
bool is_alphanumeric(char32_t cp);

// Decodes the character at `pos` and moves `pos` past it; U+FFFD for an
// ill-formed subsequence. `pos` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`, which must be below 0x110000. Surrogates
// get the same bit pattern, so a reader that lets them through checks its
// result with is_valid_utf8.
void append_utf8(std::string& out, char32_t cp);

// Removes White_Space characters from both ends, the start or the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

bool contains_white_space(std::string_view text);

// Number of characters (Unicode scalar values), not bytes.
std::size_t count_code_points(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Full Unicode lower-case mapping, independent of locale (so "İ" becomes
// "i̇" and a final capital sigma becomes "ς"). Ill-formed input is made
// valid first.
std::string to_lower(std::string_view text);

}  // namespace td::core
