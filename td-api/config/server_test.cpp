/*
 * Checks the server section from configuration text to typed fields, and the choice of client
 * address behind proxies. The section tests read texts through the configuration reader and
 * compare fields, defaults or complete refusal messages; the certificate modes are tried on a
 * Server built directly. The client address test needs no configuration: it calls the function
 * with a table of peers and headers. Nothing is shared between tests but the constant list of
 * keys.
 */
#include "td-api/config/server.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

// The key list as the unknown-field message prints it, in the order of describe(). Adding,
// renaming or moving a field there means changing this text too.
constexpr std::string_view kServerKeys =
    "one of `installer_dir`, `management_listen`, `management_proxy_from`, `management_tls`, `agent_listen`, "
    "`public_url`, `agent_url`, `tls_cert`, `tls_key`, `agent_client_auth`, `agent_proxy_from`, `metrics_listen`, "
    "`installer_sha256`, `header_timeout`, `body_timeout`, `body_min_rate`, `idle_timeout`, `max_header_bytes`, `max_concurrent_streams`, "
    "`write_timeout`, `max_unsent_bytes`, `max_buffered_body_bytes`, `max_unsent_total_bytes`";

// The array form takes the section's keys in their declared order: the
// listener addresses first, the keys added since after them.
TEST(ServerSection, TheArrayFormFollowsTheDeclaredOrder) {
  // The array stops after two of the 23 keys and is still accepted, because the remaining ones
  // have defaults. Position alone decides the field, so a key inserted early in describe() would
  // shift the meaning of such arrays.
  auto c = read_config_text(R"(server = ["/inst", "127.0.0.1:1"])");
  ASSERT_TRUE(c) << c.error().config_text();
  EXPECT_EQ(c->server.installer_dir, std::filesystem::path("/inst"));
  EXPECT_EQ(c->server.management_listen, "127.0.0.1:1");
}

TEST(ServerSection, AbsentOrEmptyGivesTheDefaults) {
  // A missing section and an empty one must give the same result.
  for (std::string_view text : {"", "[server]\n"}) {
    auto c = read_config_text(text);
    ASSERT_TRUE(c) << c.error().config_text();
    const Server& s = c->server;
    // Covers every field at once, including the limits not named below. It cannot notice a changed
    // default, since both sides would change together; the literal values that follow do that.
    EXPECT_EQ(s, Server{});
    EXPECT_EQ(s.management_listen, "0.0.0.0:8443");
    EXPECT_EQ(s.agent_listen, "0.0.0.0:8444");
    EXPECT_EQ(s.public_url, "https://localhost:8443");
    EXPECT_EQ(s.agent_url, "https://localhost:8444");
    EXPECT_TRUE(s.management_tls);
    EXPECT_EQ(s.agent_client_auth, "request");
    EXPECT_EQ(s.agent_client_auth_mode(), AgentClientAuth::request);
    EXPECT_FALSE(s.installer_dir || s.installer_sha256.amd64 || s.installer_sha256.arm64 ||
                 s.tls_cert || s.tls_key || s.metrics_listen);
    EXPECT_TRUE(s.management_proxy_from.empty() && s.agent_proxy_from.empty());
  }
}

TEST(ServerSection, ReadsEveryKey) {
  // The timeouts and size limits are left to the next test.
  auto c = read_config_text(R"(
[server]
installer_dir = "/opt/installers"
installer_sha256 = { amd64 = "00ff" }
management_listen = "[::]:9443"
management_proxy_from = ["10.1.2.3/8", "fd00::/8"]
management_tls = false
agent_listen = "[::]:9443"
public_url = 1979-05-27T07:32:00Z
agent_url = "https://agents.example:443"
tls_cert = "/etc/t/cert.pem"
agent_client_auth = "Require"
agent_proxy_from = []
metrics_listen = "127.0.0.1:9100"
)");
  ASSERT_TRUE(c) << c.error().config_text();
  const Server& s = c->server;
  EXPECT_EQ(s.installer_dir, std::filesystem::path("/opt/installers"));
  EXPECT_EQ(s.installer_sha256.amd64, "00ff");
  EXPECT_FALSE(s.installer_sha256.arm64.has_value());
  EXPECT_EQ(s.management_listen, "[::]:9443");
  ASSERT_EQ(s.management_proxy_from.size(), 2u);
  EXPECT_TRUE(s.management_proxy_from[0].contains(*IpAddress::parse("10.200.0.1")));
  EXPECT_FALSE(s.management_tls);
  // Reading does not refuse two listeners with the same address.
  EXPECT_EQ(s.agent_listen, s.management_listen);
  // A date-time where text is expected is taken as its text.
  EXPECT_EQ(s.public_url, "1979-05-27T07:32:00Z");
  EXPECT_EQ(s.tls_cert, std::filesystem::path("/etc/t/cert.pem"));
  EXPECT_FALSE(s.tls_key.has_value());  // one file alone is no error
  EXPECT_EQ(s.agent_client_auth, "Require");
  EXPECT_EQ(s.agent_client_auth_mode(), AgentClientAuth::request);  // compared exactly
  EXPECT_EQ(s.metrics_listen, "127.0.0.1:9100");
}

// The listeners' bounds: their defaults, and each read from the file
// (the memory bound of bodies beyond 4 GiB too).
TEST(ServerSection, ListenerBounds) {
  // Built without the reader, so these are the member initializers themselves.
  const Server defaults;
  EXPECT_EQ(defaults.header_timeout, 10u);
  EXPECT_EQ(defaults.body_timeout, 10u);
  EXPECT_EQ(defaults.body_min_rate, 1024u);
  EXPECT_EQ(defaults.idle_timeout, 60u);
  EXPECT_EQ(defaults.max_header_bytes, 65536u);
  EXPECT_EQ(defaults.max_concurrent_streams, 200u);
  EXPECT_EQ(defaults.write_timeout, 30u);
  EXPECT_EQ(defaults.max_unsent_bytes, 1048576u);
  EXPECT_EQ(defaults.max_buffered_body_bytes, std::uint64_t{256} << 20);
  EXPECT_EQ(defaults.max_unsent_total_bytes, std::uint64_t{256} << 20);
  // The first eight values are all different and rise in the order of the fields, so two keys
  // bound to each other's field would show in the comparison below.
  auto c = read_config_text(R"(
[server]
header_timeout = 1
body_timeout = 2
body_min_rate = 3
idle_timeout = 4
max_header_bytes = 5
max_concurrent_streams = 6
write_timeout = 7
max_unsent_bytes = 8
max_buffered_body_bytes = 8589934592
max_unsent_total_bytes = 4294967296
)");
  ASSERT_TRUE(c) << c.error().config_text();
  const Server& s = c->server;
  EXPECT_EQ(std::vector<std::uint64_t>({s.header_timeout, s.body_timeout, s.body_min_rate,
                                        s.idle_timeout, s.max_header_bytes,
                                        s.max_concurrent_streams, s.write_timeout,
                                        s.max_unsent_bytes}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  // Neither value fits in 32 bits: 8589934592 is 2^33, and 4294967296 is one more than the largest
  // 32-bit number. They show that both fields keep their full 64-bit width from the text onwards.
  EXPECT_EQ(s.max_buffered_body_bytes, std::uint64_t{8} << 30);
  EXPECT_EQ(s.max_unsent_total_bytes, std::uint64_t{4} << 30);
}

TEST(ServerSection, ClientCertificateModes) {
  Server s;
  const std::pair<std::string_view, AgentClientAuth> modes[] = {
      {"none", AgentClientAuth::none},       {"require", AgentClientAuth::require},
      {"request", AgentClientAuth::request}, {"Require", AgentClientAuth::request},
      {"NONE", AgentClientAuth::request},    {"", AgentClientAuth::request},
  };
  // One Server serves all rows, as the mode is worked out from the text at each call and nothing
  // is remembered between them.
  for (const auto& [text, mode] : modes) {
    s.agent_client_auth = text;
    EXPECT_EQ(s.agent_client_auth_mode(), mode) << text;
  }
}

TEST(ServerSection, Refusals) {
  // The second line of each message is the path to the fault, with list items counted from 0: in
  // ["::/0", "::/129"] the first network is valid, so the path ends in 1. Key names are matched
  // with their case, which is why `Management_listen` is unknown. A date-time passes for text but
  // not for a boolean. Two possible keys are joined by "or", while longer lists begin with "one
  // of".
  const std::pair<std::string, std::string> cases[] = {
      {"server = 5", "invalid type: integer `5`, expected struct Server\nin `server`\n"},
      {"[server]\nlisten = \"x\"",
       "unknown field `listen`, expected " + std::string(kServerKeys) + "\nin `server`\n"},
      {"[server]\nManagement_listen = \"x\"", "unknown field `Management_listen`, expected " +
                                                  std::string(kServerKeys) + "\nin `server`\n"},
      {"[server]\nmanagement_tls = \"false\"",
       "invalid type: string \"false\", expected a boolean\nin `server.management_tls`\n"},
      {"[server]\nmanagement_tls = 1979-05-27T07:32:00Z",
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected a boolean\nin `server.management_tls`\n"},
      {"[server]\nmanagement_proxy_from = [\"10.0.0.0\"]",
       "invalid IP address syntax\nin `server.management_proxy_from.0`\n"},
      {"[server]\nagent_proxy_from = [\"::/0\", \"::/129\"]",
       "invalid IP address syntax\nin `server.agent_proxy_from.1`\n"},
      {"[server]\nagent_proxy_from = \"10.0.0.0/8\"",
       "invalid type: string \"10.0.0.0/8\", expected a sequence\nin `server.agent_proxy_from`\n"},
      {"[server]\nagent_proxy_from = [{}]",
       "invalid type: map, expected IPv4 or IPv6 network address\nin `server.agent_proxy_from.0`\n"},
      {"[server]\ntls_key = 5",
       "invalid type: integer `5`, expected path string\nin `server.tls_key`\n"},
      {"[server]\npublic_url = true",
       "invalid type: boolean `true`, expected a string\nin `server.public_url`\n"},
      {"[server]\ninstaller_sha256 = { x86 = \"00\" }",
       "unknown field `x86`, expected `amd64` or `arm64`\nin `server.installer_sha256`\n"},
      {"[server]\nmetrics_listen = 9100",
       "invalid type: integer `9100`, expected a string\nin `server.metrics_listen`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(ClientAddress, TrustedProxiesHandOverTheForwardedAddress) {
  const std::vector<IpNetwork> trusted = {*IpNetwork::parse("10.0.0.0/8")};
  // Turns the answer into text so that a row can state it plainly, with "none" for no address. The
  // trusted list is a parameter so that the checks after the table can pass an empty one.
  auto client = [&](std::optional<std::string_view> peer, std::optional<std::string_view> header,
                    std::span<const IpNetwork> list) -> std::string {
    std::optional<IpAddress> p;
    // A peer text that does not parse leaves `p` empty too, and would come out as "none".
    if (peer) p = IpAddress::parse(*peer);
    auto a = client_address(p, list, header);
    return a ? a->to_string() : "none";
  };
  // An absent header and an empty one are different inputs, hence the optional; an absent peer
  // stands for a connection without a known address.
  struct Case {
    std::optional<std::string_view> peer;
    std::optional<std::string_view> header;
    std::string_view expected;
  };
  const Case cases[] = {
      {"10.0.0.5", "203.0.113.7, 10.0.0.9", "203.0.113.7"},
      {"10.0.0.5", "10.0.0.9", "10.0.0.5"},  // every piece trusted
      {"10.0.0.5", "not-an-address", "10.0.0.5"},
      {"10.0.0.5", std::nullopt, "10.0.0.5"},
      {"10.0.0.5", "", "10.0.0.5"},
      {"192.0.2.1", "203.0.113.7", "192.0.2.1"},  // untrusted peer: header ignored
      {"10.0.0.5", "198.51.100.1,\t203.0.113.7 , 10.0.0.9",
       "203.0.113.7"},                                               // right-most untrusted wins
      {"10.0.0.5", "203.0.113.7, 198.51.100.1:443", "203.0.113.7"},  // a port makes no address
      {"10.0.0.5", "203.0.113.7, [2001:db8::1]", "203.0.113.7"},     // nor do brackets
      {"10.0.0.5", "2001:db8::1", "2001:db8::1"},
      {"10.0.0.5", "203.0.113.7, caf\xc3\xa9", "10.0.0.5"},  // not visible ASCII: not read
      {"10.0.0.5", "203.0.113.7\x01", "10.0.0.5"},
      {std::nullopt, "203.0.113.7", "none"},
  };
  for (const auto& c : cases) {
    // The peer and header are printed on failure to identify the row, with a dash for an absent
    // one.
    EXPECT_EQ(client(c.peer, c.header, trusted), c.expected)
        << c.peer.value_or("-") << " / " << c.header.value_or("-");
  }
  // No trusted proxies: the peer always stands.
  EXPECT_EQ(client("10.0.0.5", "203.0.113.7", {}), "10.0.0.5");
  // A mapped IPv4 peer is not in an IPv4 network.
  EXPECT_EQ(client("::ffff:10.0.0.5", "203.0.113.7", trusted), "::ffff:10.0.0.5");
}

}  // namespace
}  // namespace td::api
