/*
 * Checks how addresses and networks are parsed, printed and matched, with text as the way in and
 * out. Networks are judged by which texts parse takes and by what to_string writes back.
 * Membership and the embedded IPv4 form are then asked of addresses that a small helper builds
 * from text. The tests share no state, so they may run in any order.
 */
#include "td-api/config/ip.hpp"

#include <gtest/gtest.h>

namespace td::api {
namespace {

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

TEST(IpNetwork, ParsesOnlyAddressSlashPrefix) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept as written
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::1/128", "::1/128"},
      {"fe80::/10", "fe80::/10"},
      {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"192.168.1.0/024", "192.168.1.0/24"},
  };
  for (const auto& [text, written] : accepted) {
    auto n = IpNetwork::parse(text);
    ASSERT_TRUE(n.has_value()) << text;
    EXPECT_EQ(n->to_string(), written);
  }
  // The last entry gives its length because a view made from the plain literal would end at the
  // embedded NUL and only repeat the case without a slash.
  const std::string_view refused[] = {"10.0.0.1",
                                      "10.0.0.0/33",
                                      "fe80::/129",
                                      "10.0.0.0/8 ",
                                      " 10.0.0.0/8",
                                      "10.0.0.0/",
                                      "10.0.0.0/+8",
                                      "10.0.0.0/-1",
                                      "10.0.0/8",
                                      "010.0.0.0/8",
                                      "256.0.0.0/8",
                                      "[::1]/128",
                                      "fe80::1%eth0/64",
                                      "10.0.0.0/8/8",
                                      "localhost/8",
                                      "",
                                      "/8",
                                      std::string_view("10.0.0.0\0/8", 12)};
  for (std::string_view text : refused) {
    EXPECT_FALSE(IpNetwork::parse(text).has_value()) << text;
  }
}

TEST(IpNetwork, ContainsAddressesOfItsOwnFamilyByPrefix) {
  // Dereferences unchecked, so give it only texts that parse.
  auto net = [](std::string_view t) { return *IpNetwork::parse(t); };
  EXPECT_TRUE(net("10.1.2.3/8").contains(ip("10.255.0.1")));
  EXPECT_FALSE(net("10.1.2.3/8").contains(ip("11.0.0.0")));
  EXPECT_TRUE(net("192.168.1.0/23").contains(ip("192.168.0.200")));
  EXPECT_FALSE(net("192.168.1.0/23").contains(ip("192.168.2.1")));
  EXPECT_TRUE(net("0.0.0.0/0").contains(ip("203.0.113.9")));
  EXPECT_FALSE(net("0.0.0.0/0").contains(ip("::1")));
  // Ten bits fix the first byte and the top two bits of the second: 0x80 and 0xbf both start with
  // binary 10, 0xc0 with 11.
  EXPECT_TRUE(net("fe80::/10").contains(ip("febf::1")));
  EXPECT_FALSE(net("fe80::/10").contains(ip("fec0::1")));
  EXPECT_TRUE(net("::1/128").contains(ip("::1")));
  // A mapped IPv4 peer is an IPv6 address to membership.
  EXPECT_FALSE(net("10.0.0.0/8").contains(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(net("::ffff:0:0/96").contains(ip("::ffff:10.0.0.1")));
  EXPECT_FALSE(networks_contain({}, ip("10.0.0.1")));
}

TEST(IpAddress, EmbeddedIpv4AndUnspecified) {
  EXPECT_EQ(ip("::ffff:127.0.0.1").embedded_v4(), ip("127.0.0.1"));
  EXPECT_EQ(ip("::127.0.0.1").embedded_v4(), ip("127.0.0.1"));
  EXPECT_EQ(ip("::ffff:0.0.0.0").embedded_v4(), ip("0.0.0.0"));
  EXPECT_FALSE(ip("::1").embedded_v4().has_value());
  EXPECT_FALSE(ip("::").embedded_v4().has_value());
  EXPECT_FALSE(ip("2001:db8::7f00:1").embedded_v4().has_value());
  EXPECT_FALSE(ip("127.0.0.1").embedded_v4().has_value());
  EXPECT_TRUE(ip("0.0.0.0").is_unspecified());
  EXPECT_TRUE(ip("::").is_unspecified());
  EXPECT_FALSE(ip("::1").is_unspecified());
  // The groups 7f00 and 1 are the bytes 127, 0, 0, 1, and a mapped address is printed with its
  // tail in dotted form.
  EXPECT_EQ(ip("::ffff:7f00:1").to_string(), "::ffff:127.0.0.1");
}

}  // namespace
}  // namespace td::api
