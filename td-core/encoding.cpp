/*
 * Converts bytes to and from base64 and hexadecimal text. The short overloads only choose an
 * alphabet and a padding mode, or view text as bytes, and pass on to one base64 encoder, one
 * base64 decoder and one hex routine for each direction. Both decoders check all symbols before
 * they build any output, so a failure names the first offending place and no partial result is
 * returned.
 */
#include "td-core/encoding.hpp"

#include <array>

#include <fmt/format.h>

#include "td-core/text.hpp"

namespace td::core {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its place in the alphabet, or to -1 when it is not in it. The index goes
// through unsigned char because a plain char may be negative for bytes from 0x80 on.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlReverse = reverse_table(kUrl);

// Only a view of the caller's characters: nothing is copied, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole UTF-8 character starting at `i`, quoted for a message, so that a
// stray "é" shows as itself rather than as half a character.
std::string quote_char_at(std::string_view text, std::size_t i) {
  // The high bits of the first byte give the length: 0xc3 starts with 110, so two bytes are taken.
  // A stray continuation byte counts as one, and substr cuts a character that runs past the end.
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 1;
  return debug_quote(text.substr(i, len));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view table = alphabet == Base64Alphabet::standard ? kStandard : kUrl;
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes give 6 / 3 * 4 = 8. Without padding this
  // can be slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as a sum because data.size() - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two symbols and two bytes give three. The missing low bits stay zero,
    // which is what the decoder demands: "f" is 0x66, giving 25 and 32, or "Zg".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (padding == Base64Padding::required) out.append(3 - rest, '=');
  }
  return out;
}

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(as_bytes(data), alphabet, padding);
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return base64_encode(data, Base64Alphabet::standard, Base64Padding::required);
}
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return base64_encode(data, Base64Alphabet::url, Base64Padding::forbidden);
}
std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& reverse = alphabet == Base64Alphabet::standard ? kStandardReverse : kUrlReverse;
  const std::size_t n = text.size();

  // Symbols first, so that a stray character is reported where it stands.
  std::size_t symbols = n;  // count of data symbols before any padding
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Ends the data symbols only when padding is in use. In the other mode "=" falls through to
    // the table, is not found there and is refused like any stray character.
    if (c == '=' && padding == Base64Padding::required) {
      symbols = i;
      break;
    }
    if (reverse[static_cast<unsigned char>(c)] < 0) {
      return fail(fmt::format("invalid symbol {} at offset {}", quote_char_at(text, i), i));
    }
  }

  if (padding == Base64Padding::required) {
    for (std::size_t j = symbols; j < n; ++j) {
      if (text[j] == '=') continue;
      // A symbol after the padding means the padding stood in the middle;
      // anything else is wrong in itself.
      if (reverse[static_cast<unsigned char>(text[j])] >= 0) {
        // Blames the first "=" and not the symbol after it: "YQ=A" fails at offset 2.
        return fail(fmt::format("invalid symbol \"=\" at offset {}", symbols));
      }
      return fail(fmt::format("invalid symbol {} at offset {}", quote_char_at(text, j), j));
    }
    if (n % 4 != 0) return fail(fmt::format("invalid length at offset {}", n));
    std::size_t pads = n - symbols;
    // Two symbols need two pads and three need one. In "Zm9v====" the total length fits, but four
    // pads follow a complete group, so it is refused.
    bool pads_fit = pads == 0 || (pads == 1 && symbols % 4 == 3) || (pads == 2 && symbols % 4 == 2);
    if (!pads_fit) return fail(fmt::format("invalid padding length at offset {}", symbols));
  } else if (n % 4 == 1) {
    // One spare symbol carries 6 bits, too few for a byte.
    return fail(fmt::format("invalid length at offset {}", n));
  }

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Every symbol was checked above, so the table gives 0 to 63 here. Old bits may shift out at
    // the top of acc without harm, since they have already been written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(reverse[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // 2 or 4 bits are left over after a partial group; they must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "YR==" ends here: R is 17, or 010001, and its low four bits are not zero, whereas the Q of
    // "YQ==" is 010000. Leftover bits mean that there was at least one symbol, so symbols - 1
    // cannot wrap.
    return fail(fmt::format("non-zero trailing bits at offset {}", symbols - 1));
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::standard, Base64Padding::required);
}

Result<Bytes> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::url, Base64Padding::forbidden);
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

Result<Bytes> hex_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Checks all digits before the length, so " 00" is refused for its space rather than for being
  // odd. It also keeps the -1 of digit out of the shift below.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      return fail(fmt::format("invalid hex digit {} at offset {}", quote_char_at(text, i), i));
    }
  }
  if (text.size() % 2 != 0) return fail("odd number of hex digits");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "9f" gives 9 * 16 + 15 = 159.
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return out;
}

}  // namespace td::core
