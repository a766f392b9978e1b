#pragma once
// Byte encodings: base64 (standard and URL-safe alphabets) and hexadecimal.
//
// Decoding is strict everywhere: no white space, no stray characters, and
// the unused low bits of the last base64 symbol must be zero, so every byte
// string has exactly one accepted text form per alphabet and padding mode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::core {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url,       // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  required,   // the text length is a multiple of 4, filled up with "="
  forbidden,  // no "=" at all; a length that leaves one spare symbol is refused
};

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding);
std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// URL-safe alphabet without padding (cursors, ETags, PKCE, tokens).
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);

// Failures describe what is wrong and where, offsets counted in bytes of the
// given text from 0:
//   "invalid length at offset {n}"         the text ends inside a group
//   "invalid symbol {quoted} at offset {n}" a character outside the alphabet
//                                           (or "=" where none may stand)
//   "invalid padding length at offset {n}" a wrong number of "=" characters
//   "non-zero trailing bits at offset {n}" the last symbol's unused bits
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);
std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);

// Standard alphabet, padding required.
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet, no padding.
Result<Bytes> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> data);
std::string hex_encode(std::string_view data);

// Reads digits of either case. Failures: "odd number of hex digits" and
// "invalid hex digit {quoted} at offset {n}".
Result<Bytes> hex_decode(std::string_view text);

}  // namespace td::core
