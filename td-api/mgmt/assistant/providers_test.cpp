/*
 * Runs the base-URL check over tables of accepted and refused texts. The first test compares host,
 * port and written URL, the second the message of the step that stops the check.
 */
#include "td-api/mgmt/assistant/providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace td::api::mgmt::assistant {
namespace {

// Base URLs are read as browsers read them; the host and port that the
// egress check sees are those of the URL as read, and the calls go to its
// written form.
TEST(CheckProviderBaseUrl, ReadsTheUrlAsBrowsersDo) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
    std::string_view url;
  };
  const Case cases[] = {
      {"https:localhost", "localhost", 443, "https://localhost/"},
      {"http:/localhost", "localhost", 80, "http://localhost/"},
      {" http://127.0.0.1/v1 ", "127.0.0.1", 80, "http://127.0.0.1/v1"},
      {"http://:@127.0.0.1:9/v1/", "127.0.0.1", 9, "http://127.0.0.1:9/v1/"},
      {"http://127.0.0.1:", "127.0.0.1", 80, "http://127.0.0.1/"},
      {"HTTPS://LOCALHOST:8443/V1/", "localhost", 8443, "https://localhost:8443/V1/"},
      {"http://[::1]:8080", "::1", 8080, "http://[::1]:8080/"},
      {"http://0x7f.1:9/%7Ev1/./x/..", "127.0.0.1", 9, "http://127.0.0.1:9/%7Ev1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty deny list lets the loopback hosts of the table through.
    auto checked = check_provider_base_url(c.text, {});
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->host, c.host);
    EXPECT_EQ(checked->port, c.port);
    EXPECT_EQ(checked->url, c.url);
    EXPECT_FALSE(checked->addresses.empty());
  }
}

TEST(CheckProviderBaseUrl, RefusesWithTheFirstFailingStep) {
  // A range reserved for documentation; only the last case falls into it.
  const std::vector<IpNetwork> deny = {*IpNetwork::parse("192.0.2.0/24")};
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"127.0.0.1:9/v1", "base_url: relative URL without a base"},
      {"", "base_url: relative URL without a base"},
      {"http://", "base_url: empty host"},
      {"http://127.0.0.1:70000/", "base_url: invalid port number"},
      {"http://exa mple/", "base_url: invalid domain character"},
      {"ftp://127.0.0.1/", "base_url must be http or https"},
      {"mailto:me@127.0.0.1", "base_url must be http or https"},
      {"http://me@127.0.0.1/", "base_url must not carry credentials"},
      {"http://:pw@127.0.0.1/", "base_url must not carry credentials"},
      {"http://me:pw@127.0.0.1/", "base_url must not carry credentials"},
      {"http://0xc0.0.2.7/v1", "base_url: 192.0.2.7 resolves to 192.0.2.7, which egress.deny forbids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = check_provider_base_url(c.text, deny);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
}

}  // namespace
}  // namespace td::api::mgmt::assistant
