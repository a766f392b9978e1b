/*
 * Makes token text from random bytes, five bits to a character: 32 bytes are 256 bits, so 52
 * characters follow the prefix.
 */
#include "td-api/auth/token_text.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "td-secrets/aead.hpp"

namespace td::api::auth {

std::string base32_lower(std::string_view bytes) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // At most 4 bits wait here from the byte before; older ones shift off the top, and the mask
    // below ignores them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. The byte 0xFF gives 31 ('7'), then 111
  // becomes 11100, 28 ('4'): "74".
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string generate_prefixed_token(std::string_view prefix) {
  std::array<std::uint8_t, 32> random{};
  secrets::random_bytes(std::span<std::uint8_t>(random));
  return std::string(prefix) + base32_lower(std::string_view(
                                   reinterpret_cast<const char*>(random.data()), random.size()));
}

}  // namespace td::api::auth
