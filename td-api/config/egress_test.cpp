/*
 * Checks the `egress` section from its TOML text to the final decision on an address. The section
 * tests cover defaults, replacement, refusals and the merging of the host's networks; the check
 * tests run addresses through check_egress_addresses and compare the message, or the word
 * "allowed". Most inputs are fixed text, but one test reads the interfaces of the machine it runs
 * on. Networks and addresses are parsed from literals and dereferenced at once, so each such
 * literal must be valid.
 */
#include "td-api/config/egress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

// Turns networks into text so that a failed comparison prints readable entries; the order is kept
// and is part of what the tests compare.
std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) out.push_back(n.to_string());
  return out;
}

TEST(EgressSection, DefaultsAndReplacement) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  // The order is checked too: it is the one default_egress_deny promises.
  EXPECT_EQ(texts(absent->egress.deny),
            (std::vector<std::string>{"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10"}));
  EXPECT_TRUE(absent->egress.own_networks);

  // A list given replaces the default whole; an empty one denies nothing.
  auto empty = read_config_text("[egress]\ndeny = []\nown_networks = false\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->egress.deny.empty());
  EXPECT_FALSE(empty->egress.own_networks);
  auto ten = read_config_text("[egress]\ndeny = [\"10.1.2.3/8\"]\n");
  ASSERT_TRUE(ten);
  EXPECT_EQ(texts(ten->egress.deny), std::vector<std::string>{"10.1.2.3/8"});
  EXPECT_TRUE(ten->egress.own_networks);
  // The array form gives the keys by position.
  auto positional = read_config_text("egress = [[\"10.0.0.0/8\"], false]\n");
  // `deny` is described first and `own_networks` second, so swapping the two in describe would
  // break documents written this way.
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->egress.own_networks);
}

TEST(EgressSection, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[egress]\nallow = []",
       "unknown field `allow`, expected `deny` or `own_networks`\nin `egress`\n"},
      {"[egress]\ndeny = \"10.0.0.0/8\"",
       "invalid type: string \"10.0.0.0/8\", expected a sequence\nin `egress.deny`\n"},
      {"[egress]\ndeny = [\"10.0.0.0/8\", \"10.0.0.1\"]",
       "invalid IP address syntax\nin `egress.deny.1`\n"},
      {"[egress]\ndeny = [\"10.0.0.0/33\"]", "invalid IP address syntax\nin `egress.deny.0`\n"},
      {"[egress]\ndeny = [\"fe80::/129\"]", "invalid IP address syntax\nin `egress.deny.0`\n"},
      {"[egress]\ndeny = [\"10.0.0.0/8 \"]", "invalid IP address syntax\nin `egress.deny.0`\n"},
      {"[egress]\ndeny = [8]",
       "invalid type: integer `8`, expected IPv4 or IPv6 network address\nin `egress.deny.0`\n"},
      // A date-time is taken as its text, which is no network.
      {"[egress]\ndeny = [1979-05-27]", "invalid IP address syntax\nin `egress.deny.0`\n"},
      {"[egress]\nown_networks = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `egress.own_networks`\n"},
      {"egress = 1", "invalid type: integer `1`, expected struct Egress\nin `egress`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(EgressSection, OwnNetworksAreAddedOnce) {
  std::vector<IpNetwork> deny = default_egress_deny();
  const std::vector<IpNetwork> own = {*IpNetwork::parse("127.0.0.0/8"),
                                      *IpNetwork::parse("192.168.1.0/24"),
                                      *IpNetwork::parse("::1/128")};
  add_own_networks(deny, own);
  EXPECT_EQ(texts(deny), (std::vector<std::string>{"127.0.0.0/8", "::1/128", "169.254.0.0/16",
                                                   "fe80::/10", "192.168.1.0/24"}));
  // Same family, address and prefix: an entry written with host bits is another network.
  std::vector<IpNetwork> written = {*IpNetwork::parse("10.1.2.3/8")};
  add_own_networks(written, std::vector<IpNetwork>{*IpNetwork::parse("10.0.0.0/8")});
  // Both entries cover the same addresses, yet they differ as values, so the second is kept. The
  // repeat costs one more comparison and changes no decision.
  EXPECT_EQ(written.size(), 2u);
}

// The refusal names the merged list, whether the configured list or the
// networks start-up added from the host's interfaces hold the address.
TEST(EgressCheck, RefusalNamesTheMergedDenyList) {
  // Each case goes through the steps in order: read the section, merge the host's networks if
  // own_networks is on, then check one address.
  struct Case {
    const char* name;
    const char* section;                 // the [egress] table as written
    std::vector<std::string> interfaces;  // the host's networks
    const char* address;
    const char* expected;  // the refusal, or "allowed"
  };
  const std::vector<std::string> host = {"127.0.0.0/8", "::1/128", "192.168.1.0/24"};
  const std::vector<Case> cases = {
      {"default list, loopback", "", host, "127.0.0.1",
       "h resolves to 127.0.0.1, which egress.deny forbids"},
      {"default list, own network", "", host, "192.168.1.17",
       "h resolves to 192.168.1.17, which egress.deny forbids"},
      {"default list, own network as mapped IPv6", "", host, "::ffff:192.168.1.17",
       "h resolves to ::ffff:192.168.1.17, which egress.deny forbids"},
      {"default list, elsewhere", "", host, "203.0.113.7", "allowed"},
      {"empty list, loopback", "deny = []", host, "127.0.0.1",
       "h resolves to 127.0.0.1, which egress.deny forbids"},
      {"empty list, ::1", "deny = []", host, "::1",
       "h resolves to ::1, which egress.deny forbids"},
      {"empty list, own networks off", "deny = []\nown_networks = false", host, "127.0.0.1",
       "allowed"},
      {"empty list, own networks off, own network", "deny = []\nown_networks = false", host,
       "192.168.1.17", "allowed"},
      {"own networks off, default list", "own_networks = false", host, "127.0.0.1",
       "h resolves to 127.0.0.1, which egress.deny forbids"},
      {"own networks off, default list, own network", "own_networks = false", host,
       "192.168.1.17", "allowed"},
      // A configured network that also is an own network stays the list's.
      {"configured own network", "deny = [\"192.168.0.0/16\"]", host, "192.168.1.17",
       "h resolves to 192.168.1.17, which egress.deny forbids"},
      {"configured network, loopback own", "deny = [\"10.0.0.0/8\"]", host, "127.0.0.1",
       "h resolves to 127.0.0.1, which egress.deny forbids"},
      {"configured network, inside it", "deny = [\"10.0.0.0/8\"]", host, "10.1.2.3",
       "h resolves to 10.1.2.3, which egress.deny forbids"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure below, since the cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto config = read_config_text(std::string("[egress]\n") + c.section + "\n");
    ASSERT_TRUE(config) << config.error().message;
    // The merge works on a copy, so the record keeps the list as configured.
    std::vector<IpNetwork> deny = config->egress.deny;
    if (config->egress.own_networks) {
      std::vector<IpNetwork> own;
      for (const auto& text : c.interfaces) own.push_back(*IpNetwork::parse(text));
      add_own_networks(deny, own);
    }
    const IpAddress a = *IpAddress::parse(c.address);
    // The span views the single local address, which outlives the call.
    auto checked = check_egress_addresses("h", std::span<const IpAddress>(&a, 1), deny);
    EXPECT_EQ(checked ? std::string("allowed") : checked.error().message, c.expected);
  }
}

TEST(EgressSection, HostNetworksIncludeLoopbackReducedToTheirNetwork) {
  // Reads the real interfaces, so apart from loopback the test may assume nothing about which
  // networks are present.
  auto networks = collect_host_networks();
  // Every host running the tests has a loopback interface.
  EXPECT_NE(std::find(networks.begin(), networks.end(), *IpNetwork::parse("127.0.0.0/8")),
            networks.end())
      << ::testing::PrintToString(texts(networks));
  for (const auto& n : networks) {
    // A count of one means no network is repeated, even when an interface has several addresses in
    // it.
    EXPECT_EQ(std::count(networks.begin(), networks.end(), n), 1) << n.to_string();
    // Host bits are cleared.
    EXPECT_EQ(n.to_string(), IpNetwork::parse(n.to_string())->to_string());
  }
}

TEST(EgressCheck, RefusesDeniedUnspecifiedAndMappedForms) {
  const auto deny = default_egress_deny();
  // Checks one address against the default list and returns the message, so that each expectation
  // below fits on one line.
  auto check = [&](std::string_view address) {
    const IpAddress a = *IpAddress::parse(address);
    auto r = check_egress_addresses("h.example", std::span<const IpAddress>(&a, 1), deny);
    return r ? std::string("allowed") : r.error().message;
  };
  // These are outside the four default networks and carry no denied IPv4 address, so they show
  // that the check does not refuse everything.
  EXPECT_EQ(check("203.0.113.7"), "allowed");
  EXPECT_EQ(check("2001:db8::1"), "allowed");
  EXPECT_EQ(check("127.0.0.1"), "h.example resolves to 127.0.0.1, which egress.deny forbids");
  EXPECT_EQ(check("169.254.169.254"),
            "h.example resolves to 169.254.169.254, which egress.deny forbids");
  EXPECT_EQ(check("::1"), "h.example resolves to ::1, which egress.deny forbids");
  // The /10 compares the byte fe and then the top two bits of the next byte, so fe80 up to febf
  // match.
  EXPECT_EQ(check("fe80::1"), "h.example resolves to fe80::1, which egress.deny forbids");
  // IPv4 inside IPv6 is checked as the IPv4 address it stands for.
  EXPECT_EQ(check("::ffff:127.0.0.1"),
            "h.example resolves to ::ffff:127.0.0.1, which egress.deny forbids");
  EXPECT_EQ(check("::ffff:169.254.169.254"),
            "h.example resolves to ::ffff:169.254.169.254, which egress.deny forbids");
  // The older compatible form has twelve zero bytes before the IPv4 address; ::1 has them too but
  // is matched by its own IPv6 entry.
  EXPECT_EQ(check("::127.0.0.1"), "h.example resolves to ::127.0.0.1, which egress.deny forbids");
  // Being mapped is no reason to refuse: the IPv4 address inside decides.
  EXPECT_EQ(check("::ffff:203.0.113.7"), "allowed");
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) reach the IPv4 address they
  // carry.
  for (std::string_view form : {"64:ff9b::127.0.0.1", "64:ff9b::a9fe:a9fe", "2002:7f00:1::",
                                "2002:a9fe:a9fe::1"})
    EXPECT_EQ(check(form), fmt::format("h.example resolves to {}, which egress.deny forbids",
                                       IpAddress::parse(form)->to_string()));
  EXPECT_EQ(check("64:ff9b::203.0.113.7"), "allowed");
  EXPECT_EQ(check("2002:cb00:7107::1"), "allowed");
  // Outside the /96, the NAT64 prefix carries no IPv4 address.
  EXPECT_EQ(check("64:ff9b:1::7f00:1"), "allowed");
  EXPECT_EQ(check("64:ff9b::0.0.0.0"),
            "h.example resolves to the unspecified address 64:ff9b::");
  // Unspecified addresses reach the local host.
  EXPECT_EQ(check("0.0.0.0"), "h.example resolves to the unspecified address 0.0.0.0");
  EXPECT_EQ(check("::"), "h.example resolves to the unspecified address ::");
  EXPECT_EQ(check("::ffff:0.0.0.0"),
            "h.example resolves to the unspecified address ::ffff:0.0.0.0");

  // The first refused address among several is named; none refused passes.
  const std::vector<IpAddress> several = {*IpAddress::parse("203.0.113.7"),
                                          *IpAddress::parse("10.0.0.9"),
                                          *IpAddress::parse("127.0.0.2")};
  auto loopback = check_egress_addresses("svc", several, deny);
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().message, "svc resolves to 127.0.0.2, which egress.deny forbids");
  const std::vector<IpNetwork> ten = {*IpNetwork::parse("10.1.2.3/8")};
  auto refused = check_egress_addresses("svc", several, ten);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "svc resolves to 10.0.0.9, which egress.deny forbids");
  // With nothing denied, only the unspecified addresses are refused.
  EXPECT_TRUE(check_egress_addresses("svc", several, std::vector<IpNetwork>{}));
}

}  // namespace
}  // namespace td::api
