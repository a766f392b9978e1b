/*
 * Tests parsing, masking and writing of networks together: accepted texts are parsed and written
 * back, so most checks compare canonical text.
 */
#include "td-api/mgmt/hosts/cidr.hpp"

#include <gtest/gtest.h>

namespace td::api::mgmt::hosts {
namespace {

TEST(ZoneCidr, ReadsNetworksWithAPrefixOnly) {
  struct Case {
    std::string_view text;
    std::string_view written;  // empty: refused
  };
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.0.0/16"},
      {" \t10.1.0.0/16\n", "10.1.0.0/16"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"10.1.2.3/16", "10.1.2.3/16"},  // read as written; the caller refuses host bits
      {"10.1.0.1", ""},
      {"10.1.0.0/", ""},
      {"/16", ""},
      {"10.1.0.0/33", ""},
      {"2001:db8::/129", ""},
      {"10.1.0.0/+8", ""},
      {"10.1.0.0/ 8", ""},
      {"10.1.0.0/0008", ""},
      {"10.1.0/16", ""},
      {"web-01/16", ""},
  };
  for (const auto& c : cases) {
    auto read = parse_cidr(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(read) << c.text;
    } else {
      // Ends the test here on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(format_cidr(*read), c.written) << c.text;
    }
  }
}

TEST(ZoneCidr, TruncationClearsTheBitsAfterThePrefix) {
  EXPECT_EQ(format_cidr(truncate_to_prefix(*parse_cidr("10.1.2.3/16"))), "10.1.0.0/16");
  // The prefix ends inside a byte: 255 keeps only its top bit, which is 128.
  EXPECT_EQ(format_cidr(truncate_to_prefix(*parse_cidr("10.1.2.255/25"))), "10.1.2.128/25");
  // One bit of the third group survives, so ffff becomes 8000.
  EXPECT_EQ(format_cidr(truncate_to_prefix(*parse_cidr("2001:db8:ffff::1/33"))),
            "2001:db8:8000::/33");
  // A full-width prefix leaves no bits to clear, so the value must come back equal.
  auto whole = *parse_cidr("10.1.2.3/32");
  EXPECT_EQ(truncate_to_prefix(whole), whole);
}

}  // namespace
}  // namespace td::api::mgmt::hosts
