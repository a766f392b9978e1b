/*
 * Runs check_egress_destination against literals, names and odd spellings of addresses, and
 * compares the refusal text as well as the outcome. The literal cases form a table that needs no
 * name lookup. The name cases go through the system resolver, so they depend on how the machine
 * resolves "localhost" and match only the stable parts of those messages.
 */
#include "td-api/egress/destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "td-api/config/egress.hpp"

namespace td::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each text must be a valid network: the parse result is dereferenced unchecked.
std::vector<IpNetwork> nets(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> out;
  for (const char* t : texts) out.push_back(*IpNetwork::parse(t));
  return out;
}

TEST(EgressDestination, AddressesAgainstTheDenyList) {
  const auto defaults = default_egress_deny();
  const auto ten = nets({"10.0.0.0/8"});
  const std::vector<IpNetwork> none;
  struct Case {
    const char* name;
    const char* host;
    // A reference, so the named lists are shared between rows. The temporary list in the last row
    // lives as long as the array, because brace initialization of an aggregate extends it.
    const std::vector<IpNetwork>& deny;
    const char* refusal;  // null: passes
  };
  const Case cases[] = {
      {"public IPv4", "203.0.113.7", defaults, nullptr},
      {"public IPv6", "2001:db8::7", defaults, nullptr},
      {"private, not configured", "10.1.2.3", defaults, nullptr},
      {"private, configured", "10.1.2.3", ten,
       "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
      {"loopback", "127.0.0.1", defaults,
       "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"loopback elsewhere in 127/8", "127.9.9.9", defaults,
       "127.9.9.9 resolves to 127.9.9.9, which egress.deny forbids"},
      {"IPv6 loopback", "::1", defaults, "::1 resolves to ::1, which egress.deny forbids"},
      {"link-local", "169.254.169.254", defaults,
       "169.254.169.254 resolves to 169.254.169.254, which egress.deny forbids"},
      {"IPv6 link-local", "fe80::1", defaults,
       "fe80::1 resolves to fe80::1, which egress.deny forbids"},
      {"mapped loopback", "::ffff:127.0.0.1", defaults,
       "::ffff:127.0.0.1 resolves to ::ffff:127.0.0.1, which egress.deny forbids"},
      {"mapped private", "::ffff:10.0.0.1", ten,
       "::ffff:10.0.0.1 resolves to ::ffff:10.0.0.1, which egress.deny forbids"},
      {"compatible loopback", "::127.0.0.1", defaults,
       "::127.0.0.1 resolves to ::127.0.0.1, which egress.deny forbids"},
      {"mapped public", "::ffff:203.0.113.7", defaults, nullptr},
      {"unspecified IPv4", "0.0.0.0", none, "0.0.0.0 resolves to the unspecified address 0.0.0.0"},
      {"unspecified IPv6", "::", none, ":: resolves to the unspecified address ::"},
      {"mapped unspecified", "::ffff:0.0.0.0", none,
       "::ffff:0.0.0.0 resolves to the unspecified address ::ffff:0.0.0.0"},
      {"empty list", "127.0.0.1", none, nullptr},
      {"0.0.0.0/0 leaves IPv6 alone", "2001:db8::7", nets({"0.0.0.0/0"}), nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = check_egress_destination(k.host, 443, k.deny);
    if (k.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      // Fatal on a mismatch, since front() on an empty vector is undefined.
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front(), *IpAddress::parse(k.host));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "egress.denied");
      EXPECT_EQ(r.error().message, k.refusal);
    }
  }
}

TEST(EgressDestination, NamesAreCheckedByWhatTheyResolveTo) {
  const auto defaults = default_egress_deny();
  // The resolver answers with a denied address.
  auto named = check_egress_destination("localhost", 80, defaults);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message, StartsWith("localhost resolves to "));
  EXPECT_THAT(named.error().message, HasSubstr(", which egress.deny forbids"));

  // Forms only the resolver reads as addresses end at the same check.
  for (const char* host : {"127.1", "0x7f000001", "2130706433"}) {
    SCOPED_TRACE(host);
    auto r = check_egress_destination(host, 80, defaults);
    ASSERT_FALSE(r);
    // All three spell one address: 127.1 puts its last part in the low 24 bits, and 2130706433 is
    // 0x7f000001, which is 127 * 2^24 + 1.
    EXPECT_EQ(r.error().message,
              std::string(host) + " resolves to 127.0.0.1, which egress.deny forbids");
  }

  // Allowed: the resolved addresses come back.
  auto allowed = check_egress_destination("localhost", 80, nets({"10.0.0.0/8"}));
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_FALSE(allowed->empty());

  // Brackets are not part of an address: the resolver gets them and fails.
  for (const char* host : {"[::1]", "nothing-here.invalid"}) {
    SCOPED_TRACE(host);
    auto r = check_egress_destination(host, 80, defaults);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "egress.denied");
    // The colon after "resolve" tells a resolver error from an empty result; the text behind it
    // varies by platform and is not compared.
    EXPECT_THAT(r.error().message, StartsWith(std::string(host) + " does not resolve: "));
  }
}

}  // namespace
}  // namespace td::api
