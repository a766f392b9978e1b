#pragma once
// Small text helpers shared by every message writer.

#include <string>
#include <string_view>
#include <vector>

namespace td::core {

// Quotes a value for a message: double quotes; \" \\ \0 \t \r \n escaped;
// other non-printable characters as \u{hex} (lower-case hex, no leading
// zeros); printable non-ASCII kept as is. Invalid UTF-8 bytes are written
// as U+FFFD.
std::string debug_quote(std::string_view text);

// Shortest decimal digits that read back as the same double, in the plain
// form std::to_chars gives ("0.1", "1e+16", "inf", "nan"). Whole numbers get
// no fraction ("1"); writers that need "1.0" add it themselves.
std::string shortest_double(double value);

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8
// character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at
// either end, as tools and files write it around a value.
std::string_view trim_ascii_space(std::string_view text);

// The lines of a text file: cut at "\n", a "\r" before it dropped; an empty
// remainder after the last line feed is no line.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace td::core
