/*
 * Pins which texts the prefix parser and the attribute name check accept or refuse; the two tests
 * share no state.
 */
#include "td-spec/file/rules_targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::spec {
namespace {

TEST(Ipv4Cidr, Forms) {
  EXPECT_EQ(parse_ipv4_cidr("10.0.0.0/24"), (Ipv4Cidr{{10, 0, 0, 0}, 24}));
  EXPECT_EQ(parse_ipv4_cidr("10.0.0.0/+24"), (Ipv4Cidr{{10, 0, 0, 0}, 24}));
  // A prefix of 0 leaves the address as written, so the bits beyond the prefix are neither refused
  // nor cleared.
  EXPECT_EQ(parse_ipv4_cidr("255.255.255.255/0"), (Ipv4Cidr{{255, 255, 255, 255}, 0}));
  EXPECT_EQ(parse_ipv4_cidr("0.0.0.0/032"), (Ipv4Cidr{{0, 0, 0, 0}, 32}));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+", "10.0.0.0/-1",
                          "010.0.0.0/8", "10.0.0/8", "10.0.0.0.0/8", "256.0.0.0/8", "10.0.0.0/8/8",
                          "10.0.0.0/ 8", "a.b.c.d/8", "10.0.0.0/999"}) {
    EXPECT_FALSE(parse_ipv4_cidr(bad).has_value()) << bad;
  }
}

TEST(ExtattrName, Characters) {
  EXPECT_TRUE(is_valid_extattr_name("Site Code"));
  EXPECT_TRUE(is_valid_extattr_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_extattr_name(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_extattr_name(""));
  for (const char* bad : {"a=b", "a~b", "a,b", "a&b", "a\tb"})
    EXPECT_FALSE(is_valid_extattr_name(bad)) << bad;
}

}  // namespace
}  // namespace td::spec
