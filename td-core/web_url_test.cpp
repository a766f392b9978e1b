#include "td-core/web_url.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "td-core/url.hpp"

namespace td::core {
namespace {

// Texts a browser reads, with the URL it makes of them; each written form
// reads again as itself.
TEST(ParseWebUrl, ReadsAndWritesUrlsAsBrowsersDo) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      // hosts: percent escapes, IDNA, letter case
      {"https://EX%41MPLE.com/x", "https://example.com/x"},
      {"https://b\u00fccher.example/a b", "https://xn--bcher-kva.example/a%20b"},
      {"http://\u2603.net/", "http://xn--n3h.net/"},
      {"http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/", "http://example.com/"},
      {"http://10.0.0.1.nip.io/", "http://10.0.0.1.nip.io/"},
      // IPv4 number forms
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      // IPv6
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      // white space, slashes, missing slashes
      {" \t http://local\nhost \x01", "http://localhost/"},
      {"https:localhost", "https://localhost/"},
      {"http:/localhost", "http://localhost/"},
      {"http:\\\\localhost\\a\\b", "http://localhost/a/b"},
      // credentials, ports
      {"HTTP://User:Pass@Example.COM:80/a/./b/../c?q=1 2#f g",
       "http://User:Pass@example.com/a/c?q=1%202#f%20g"},
      {"http://:@localhost", "http://localhost/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
      {"http://localhost:", "http://localhost/"},
      {"https://example.com:443/", "https://example.com/"},
      {"ws://h:80", "ws://h/"},
      {"http://h:0008443/", "http://h:8443/"},
      // paths, queries, fragments
      {"http://127.0.0.1:8443/%7Efoo/", "http://127.0.0.1:8443/%7Efoo/"},
      {"http://h/%2e%2E/x", "http://h/x"},
      {"http://h/a/%2e", "http://h/a/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a^b`c{d}|e", "http://h/a%5Eb%60c%7Bd%7D|e"},
      {"http://h?a'b", "http://h/?a%27b"},
      {"foo://h?a'b", "foo://h?a'b"},
      {"http://h/#a<b>", "http://h/#a%3Cb%3E"},
      // file URLs
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"file:c:\\x", "file:///c:/x"},
      // other schemes
      {"about:blank", "about:blank"},
      {"mailto:A@b.example", "mailto:A@b.example"},
      {"chrome://NewTab/", "chrome://NewTab/"},
      {"foo://", "foo://"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->serialize(), c.written);
    auto again = parse_web_url(url->serialize());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->serialize(), c.written);
  }
}

TEST(ParseWebUrl, TextsThatAreNoAbsoluteUrlNameWhy) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/x", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://?x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://exa%25mple/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://\u00ad/", "invalid international domain name"},
      {"http://\u0301a.example/", "invalid international domain name"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    ASSERT_FALSE(url.has_value()) << url->serialize();
    EXPECT_EQ(url.error().message, c.message);
  }
}

// The parts the callers read: host with and without brackets, the port
// with the scheme's default filled in, origin and path.
TEST(ParseWebUrl, GivesHostPortOriginAndPath) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> host;
    std::string_view hostname;
    std::optional<std::uint16_t> port;
    std::string_view origin;
    std::string_view path;
  };
  const Case cases[] = {
      {"https://Shop.Example:8443/a?b#c", "shop.example", "shop.example", 8443,
       "https://shop.example:8443", "/a"},
      {"http://[::1]:8080", "[::1]", "::1", 8080, "http://[::1]:8080", "/"},
      {"https://0x7f.1", "127.0.0.1", "127.0.0.1", 443, "https://127.0.0.1", "/"},
      {"ws://h", "h", "h", 80, "ws://h", "/"},
      {"ftp://h/f", "h", "h", 21, "ftp://h", "/f"},
      {"file:///x", "", "", std::nullopt, "null", "/x"},
      {"chrome://newtab/", "newtab", "newtab", std::nullopt, "null", "/"},
      {"about:blank", std::nullopt, "", std::nullopt, "null", "blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    if (c.host) {
      ASSERT_TRUE(url->host.has_value());
      EXPECT_EQ(*url->host, *c.host);
    } else {
      EXPECT_FALSE(url->host.has_value());
    }
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port_or_default(), c.port);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(ParseWebUrl, EmptyCredentialsAreNoCredentials) {
  struct Case {
    std::string_view text;
    bool credentials;
  };
  const Case cases[] = {
      {"http://:@h/", false}, {"http://@h/", false},   {"http://u@h/", true},
      {"http://:p@h/", true}, {"http://u:@h/", true},  {"http://h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->has_credentials(), c.credentials);
  }
}

TEST(ParseWebUrl, IllFormedUtf8IsReadAsReplacementCharacters) {
  auto url = parse_web_url("http://h/a\xff" "b?\xc3");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->serialize(), "http://h/a%EF%BF%BDb?%EF%BF%BD");
}

// What a request sends: the written form with what browsers keep but a
// request URL may not hold percent-encoded, so that it reads as a URI.
TEST(WebUrlRequestForm, EncodesWhatARequestUrlMayNotHold) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTPS://G.Example:443/a b/../c/", "https://g.example/c/"},
      {"https://[::1]:8443/a|b^c/[d]/%zz/%41?q=|{}#f#g",
       "https://[::1]:8443/a%7Cb%5Ec/%5Bd%5D/%25zz/%41?q=%7C%7B%7D#f%23g"},
      {"https://g`{x}.example/", "https://g%60%7Bx%7D.example/"},
      {"http://127.0.0.1:9/plain%5Ex.crl", "http://127.0.0.1:9/plain%5Ex.crl"},
  };
  for (const auto& [text, want] : cases) {
    auto url = parse_web_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->request_form(), want) << text;
    EXPECT_TRUE(parse_uri(url->request_form())) << text;
  }
}

// A host alone, as an http URL's authority holds it; and which hosts are
// loopback ones, in every form the reader takes.
TEST(WebUrlHost, ReadsAHostAsTheUrlReaderDoes) {
  struct Case {
    std::string_view text;
    std::string_view host;  // "" when it does not read
    WebUrlHostKind kind;
    bool loopback;
  };
  using K = WebUrlHostKind;
  const Case cases[] = {
      {"LocalHost", "localhost", K::domain, true},
      {"localhost.", "localhost.", K::domain, true},
      {"local%68ost", "localhost", K::domain, true},
      {"localhost.example", "localhost.example", K::domain, false},
      {"127.0.0.1", "127.0.0.1", K::ipv4, true},
      {"2130706433", "127.0.0.1", K::ipv4, true},
      {"0x7f.1", "127.0.0.1", K::ipv4, true},
      {"0177.0.0.1", "127.0.0.1", K::ipv4, true},
      {"127.255.255.254", "127.255.255.254", K::ipv4, true},
      {"128.0.0.1", "128.0.0.1", K::ipv4, false},
      {"[::1]", "[::1]", K::ipv6, true},
      {"[0:0:0:0:0:0:0:1]", "[::1]", K::ipv6, true},
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", K::ipv6, true},
      {"[::ffff:7f01:203]", "[::ffff:7f01:203]", K::ipv6, true},
      {"[::ffff:10.0.0.1]", "[::ffff:a00:1]", K::ipv6, false},
      {"[::127.0.0.1]", "[::7f00:1]", K::ipv6, false},
      {"[::2]", "[::2]", K::ipv6, false},
      {"B\xc3\xbc" "cher.example", "xn--bcher-kva.example", K::domain, false},
      {"", "", K::empty, false},
      {"a:80", "", K::empty, false},
      {"a/b", "", K::empty, false},
      {"[::1", "", K::empty, false},
      {"256.0.0.1", "", K::empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto host = parse_web_url_host(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(host) << host->text;
      EXPECT_FALSE(host.error().message.empty());
      continue;
    }
    ASSERT_TRUE(host) << host.error().message;
    EXPECT_EQ(host->text, c.host);
    EXPECT_EQ(host->kind, c.kind);
    EXPECT_EQ(host->loopback(), c.loopback);
  }
}

}  // namespace
}  // namespace td::core
