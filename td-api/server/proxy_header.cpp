/*
 * Decodes the PROXY header in three steps that the caller runs in order: check the signature, take
 * the block length from the fixed part, then parse both once the block is read. Nothing here does
 * I/O or keeps state.
 */
#include "td-api/server/proxy_header.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace td::api::server {

namespace {
constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

bool has_proxy_signature(std::span<const std::uint8_t> first_bytes) {
  return first_bytes.size() >= kProxyFixedSize &&
         std::equal(kSignature.begin(), kSignature.end(), first_bytes.begin());
}

std::size_t proxy_block_length(std::span<const std::uint8_t, kProxyFixedSize> fixed) {
  return be16(fixed.data() + 14);
}

Result<std::optional<http::PeerAddress>> parse_proxy_header(
    std::span<const std::uint8_t, kProxyFixedSize> fixed, std::span<const std::uint8_t> block) {
  // One byte holds both: 0x21 is version 2, command 1.
  unsigned version = fixed[12] >> 4;
  unsigned command = fixed[12] & 0x0F;
  if (version != 2) return fail(fmt::format("invalid PROXY header: version {}", version));
  if (command > 1) return fail(fmt::format("invalid PROXY header: command {}", command));
  if (command == 0) return std::nullopt;  // LOCAL: the balancer's own connection
  unsigned family = fixed[13] >> 4;
  // An IPv4 block is 4 + 4 address bytes and two 2-byte ports, 12 in all, with the source port at
  // offset 8. IPv6 has 16 + 16 + 4 = 36, with it at 32. Longer blocks pass; the rest is ignored.
  if (family == 1 && block.size() >= 12) {
    std::array<std::uint8_t, 4> a{};
    std::copy_n(block.begin(), 4, a.begin());
    return http::PeerAddress{IpAddress::v4(a), be16(block.data() + 8)};
  }
  if (family == 2 && block.size() >= 36) {
    std::array<std::uint8_t, 16> a{};
    std::copy_n(block.begin(), 16, a.begin());
    return http::PeerAddress{IpAddress::v6(a), be16(block.data() + 32)};
  }
  return std::nullopt;
}

}  // namespace td::api::server
