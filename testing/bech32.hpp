#pragma once
// A Bech32 writer (BIP 173 checksum, no length limit), for tests and fuzz
// targets that make the texts the server's age recipient reader takes: what
// age-keygen prints for a public key under the prefix "age".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td::testing {

// `data` under `hrp`, in lower case.
inline std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  constexpr std::uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                          0x2a1462b3};
  // The data regrouped from 8 into 5 bits, the tail padded with zero bits.
  std::vector<std::uint8_t> groups;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

  std::vector<std::uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
  values.insert(values.end(), groups.begin(), groups.end());
  values.insert(values.end(), 6, 0);
  std::uint32_t checksum = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = checksum >> 25;
    checksum = ((checksum & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) checksum ^= generator[i];
  }
  checksum ^= 1;

  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : groups) out += charset[v];
  for (int i = 0; i < 6; ++i) out += charset[(checksum >> (5 * (5 - i))) & 31];
  return out;
}

}  // namespace td::testing
