/*
 * Tests a secret's value against its constraints in one pass over the text, decoding UTF-8 to
 * count characters and look for forbidden ones. Both findings are collected first and judged
 * afterwards, so a value that breaks both rules is refused for its charset.
 */
#include "td-spec/objects/secret_value.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace td::spec {

namespace {

// The next scalar value of well-formed UTF-8 at `at`, which moves past it.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the sequence length, and the mask below strips its length bits. For C3 A9,
  // 0xC3 & 0x1F is 3, then 3 << 6 | 0x29 gives 0xE9.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened to the bytes that remain, so the loop
  // does not read past the view.
  if (at + length > text.size()) length = text.size() - at;
  char32_t value = length == 1   ? lead
                   : length == 2 ? lead & 0x1F
                   : length == 3 ? lead & 0x0F
                                 : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return value;
}

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return c != U'"' && c != U'\\';
}

}  // namespace

std::optional<std::string> check_secret_value(const SecretConstraints& constraints,
                                              std::string_view value) {
  std::uint64_t count = 0;
  bool bad_char = false;
  for (std::size_t at = 0; at < value.size(); ++count) {
    const char32_t c = next_scalar(value, at);
    if (constraints.charset == Charset::printable && !printable(c)) bad_char = true;
  }
  if (bad_char) return std::string("value contains characters outside the printable charset");
  // A value of exactly max_length characters passes.
  if (constraints.max_length && count > *constraints.max_length)
    return fmt::format("value longer than {} characters", *constraints.max_length);
  return std::nullopt;
}

}  // namespace td::spec
