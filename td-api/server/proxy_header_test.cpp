/*
 * Checks the PROXY header functions on hand-built bytes, with no sockets. The builders make a
 * header and its address block, parse() runs the three functions in the order a connection would
 * and folds each outcome into a string, and a table compares these strings. A second test covers
 * the length field alone.
 */
#include "td-api/server/proxy_header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace td::api::server {
namespace {

// `announced` replaces the real block size in the length field, which lets a test claim more bytes
// than it supplies.
std::vector<std::uint8_t> header(std::uint8_t version_command, std::uint8_t family,
                                 std::vector<std::uint8_t> block,
                                 std::optional<std::uint16_t> announced = std::nullopt) {
  std::vector<std::uint8_t> h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  h.push_back(version_command);
  h.push_back(family);
  std::uint16_t len = announced.value_or(static_cast<std::uint16_t>(block.size()));
  h.push_back(static_cast<std::uint8_t>(len >> 8));
  h.push_back(static_cast<std::uint8_t>(len & 0xFF));
  h.insert(h.end(), block.begin(), block.end());
  return h;
}

std::vector<std::uint8_t> v4_block() {
  return {203, 0, 113, 7, 10, 0, 0, 1, 0x10, 0x92, 0x01, 0xBB};
}
std::vector<std::uint8_t> v6_block(std::size_t extra) {
  std::vector<std::uint8_t> b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
  b.resize(32, 0xAA);                           // destination
  b.insert(b.end(), {0xC3, 0x50, 0x01, 0xBB});  // ports 50000, 443
  b.insert(b.end(), extra, 0x04);               // TLVs, read and ignored
  return b;
}

// The signature check must come first: it also proves there are 16 bytes for the fixed span.
// "short" is this helper's own verdict, given before the parser is called, since the parser
// expects a complete block.
std::string parse(const std::vector<std::uint8_t>& bytes) {
  if (!has_proxy_signature(bytes)) return "no header";
  std::span<const std::uint8_t, kProxyFixedSize> fixed(bytes.data(), kProxyFixedSize);
  std::size_t len = proxy_block_length(fixed);
  if (bytes.size() < kProxyFixedSize + len) return "short";
  auto r =
      parse_proxy_header(fixed, std::span<const std::uint8_t>(bytes.data() + kProxyFixedSize, len));
  if (!r) return "error: " + r.error().message;
  return *r ? (*r)->to_string() : "none";
}

TEST(ProxyHeader, GoodAndHostileHeaders) {
  std::vector<std::uint8_t> http = {'G', 'E', 'T', ' ', '/', ' ', 'H',  'T',
                                    'T', 'P', '/', '1', '.', '1', '\r', '\n'};
  std::vector<std::uint8_t> v1 = {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P',
                                  '4', ' ', '1', '.', '2', '.', '3', '.', '4'};
  auto v4_short = v4_block();
  // One byte below the 12 that an IPv4 block needs. The header announces 11, so it is complete,
  // and the result is "none" rather than "short".
  v4_short.pop_back();
  auto fifteen = header(0x21, 0x11, v4_block());
  // Keeps the whole signature but cuts the last length byte, so the size check alone must reject
  // it.
  fifteen.resize(15);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"IPv4 PROXY", header(0x21, 0x11, v4_block()), "203.0.113.7:4242"},
      {"IPv4 with UDP transport", header(0x21, 0x12, v4_block()), "203.0.113.7:4242"},
      {"IPv6 with 4 TLV bytes", header(0x21, 0x21, v6_block(4)), "[2001:db8::9]:50000"},
      {"LOCAL", header(0x20, 0x11, v4_block()), "none"},
      {"family unspecified", header(0x21, 0x00, {}), "none"},
      {"family UNIX", header(0x21, 0x31, std::vector<std::uint8_t>(216, 0)), "none"},
      {"IPv4 block of 11 bytes", header(0x21, 0x11, v4_short), "none"},
      {"IPv6 family with an IPv4-sized block", header(0x21, 0x21, v4_block()), "none"},
      {"version 1 nibble", header(0x11, 0x11, v4_block()),
       "error: invalid PROXY header: version 1"},
      {"version 3", header(0x31, 0x11, v4_block()), "error: invalid PROXY header: version 3"},
      {"command 2", header(0x22, 0x11, v4_block()), "error: invalid PROXY header: command 2"},
      {"text form (v1) is not recognised", v1, "no header"},
      {"plain HTTP", http, "no header"},
      {"fewer than 16 bytes", fifteen, "no header"},
      {"block announced longer than sent", header(0x21, 0x11, {1, 2, 3, 4, 5}, 12), "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.expected) << c.name;
}

TEST(ProxyHeader, BlockLengthIsBigEndianUpTo65535) {
  auto h = header(0x21, 0x11, {}, 0xFFFF);
  EXPECT_EQ(
      proxy_block_length(std::span<const std::uint8_t, kProxyFixedSize>(h.data(), kProxyFixedSize)),
      65535u);
  // 0xFFFF reads the same in either byte order; 0x0102 does not: big-endian gives 1 * 256 + 2 =
  // 258, little-endian would give 513.
  h = header(0x21, 0x11, {}, 0x0102);
  EXPECT_EQ(
      proxy_block_length(std::span<const std::uint8_t, kProxyFixedSize>(h.data(), kProxyFixedSize)),
      258u);
}

}  // namespace
}  // namespace td::api::server
