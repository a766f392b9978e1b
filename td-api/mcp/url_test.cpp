// The URL reader, the origin comparison, the form codec and the redirect
// builder of the OAuth server; the PKCE, redirect URI and Basic
// credential rules built on them.

#include "td-api/mcp/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-api/mcp/oauth.hpp"
#include "td-core/text.hpp"
#include "td-core/web_url.hpp"

namespace td::api::mcp {
namespace {

// The URLs OAuth clients send, as the one URL reader reads them.
TEST(WebUrl, ReadsAndSerialisesLikeTheStandard) {
  struct Case {
    std::string text;
    std::string serialized;  // "" when it does not read
  };
  // Two rows take some arithmetic. In `0x7f.1` the hex part is 127 and the last part fills the
  // three remaining bytes, giving 127.0.0.1. In `2001:db8:0:0:1:0:0:1` both runs of zeros are two
  // groups long, so the first is the one shortened to `::`.
  for (const auto& c : std::vector<Case>{
           {"https://Example.COM/a", "https://example.com/a"},
           {"https://example.com", "https://example.com/"},
           {"https://example.com:443/x", "https://example.com/x"},
           {"http://example.com:8080", "http://example.com:8080/"},
           {"  http://user:pw@127.0.0.1:9/cb?x=1#f", "http://user:pw@127.0.0.1:9/cb?x=1#f"},
           {"http://0x7f.1/cb", "http://127.0.0.1/cb"},
           {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
           {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
           {"https://example.com/a/./b/../c", "https://example.com/a/c"},
           {"https://example.com/a b?c d", "https://example.com/a%20b?c%20d"},
           {"HTTPS:\\\\example.com\\p", "https://example.com/p"},
           {"https://exa mple.com/", ""},
           {"https://example.com:99999/", ""},
           {"https:///nohost", "https://nohost/"},
           {"https://", ""},
           {"https://:443/", ""},
           {"http://256.1.1.1/", ""},
           {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
           {"null", ""},
           {"", ""},
       }) {
    // The checks below print the result or the error but not the input, so the trace is what names
    // the failing row.
    SCOPED_TRACE(c.text);
    auto url = core::parse_web_url(c.text);
    if (c.serialized.empty()) {
      // The message after `<<` is evaluated only when the check fails, that is when `url` does
      // hold a value, so the dereference is valid there.
      EXPECT_FALSE(url) << url->serialize();
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences `url`. A row that fails here
      // ends the whole test, and the rows after it do not run.
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(url->serialize(), c.serialized);
    }
  }
  // Other schemes read, without an origin or a host to name.
  auto custom = core::parse_web_url("myapp:/cb");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->origin(), "null");
  // Both of these URLs name a host, yet `url_host` answers "" because of their scheme. An empty
  // answer therefore covers unsuitable schemes as well as text that does not read.
  EXPECT_EQ(url_host("myapp://host/cb"), "");
  EXPECT_EQ(url_host("file://host/cb"), "");
  EXPECT_EQ(url_host("http://192.0.2.7:8080/cb?x"), "192.0.2.7");
  // A host that is one number is an IPv4 address: 2130706433 = 127 * 16777216 + 1, which is
  // 127.0.0.1.
  EXPECT_EQ(url_host("http://2130706433/cb"), "127.0.0.1");
  EXPECT_EQ(url_host("wss://b\xC3\xBC" "cher.example/"), "xn--bcher-kva.example");
  EXPECT_EQ(url_host("not a url"), "");
}

TEST(WebUrl, OriginsMatchByTupleWithDefaultPorts) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Each pair differs in text only: a default port written out, letter case, a path, or another
  // spelling of the same IPv6 address.
  for (const auto& c : std::vector<Case>{
           {"https://example.com", "https://example.com:443/"},
           {"https://EXAMPLE.com", "https://example.com/path"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
           {"http://[::1]:80", "http://[0::1]"},
       })
    EXPECT_TRUE(same_origin(c.a, c.b)) << c.a << " " << c.b;
  // A difference in scheme, port or host is enough, and a subdomain is not its parent. The last
  // row compares a file URL with itself, so equal text alone does not make two origins the same.
  for (const auto& c : std::vector<Case>{
           {"http://example.com", "https://example.com"},
           {"https://example.com:8443", "https://example.com"},
           {"https://a.example.com", "https://example.com"},
           {"null", "https://example.com"},
           {"", "https://example.com"},
           {"file:///x", "file:///x"},
       })
    EXPECT_FALSE(same_origin(c.a, c.b)) << c.a << " " << c.b;
}

TEST(FormCodec, EncodesDecodesAndRefusesRepeatedKeys) {
  // Encoding works on UTF-8 bytes, so `é` becomes the two escapes %C3%A9. A space becomes `+`, the
  // characters `*-._` stay as they are and `~` is escaped.
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  // `+` turns into a space before escapes could produce a new one, so %2B survives as a plus. The
  // cut-off escape `%2` at the end is kept as text instead of failing.
  EXPECT_EQ(form_decode_value("a+b%2Bc%2"), "a b+c%2");
  // Decoding one value ends at the first `&`.
  EXPECT_EQ(form_decode_value("x&y"), "x");
  // The empty piece between the two `&` is skipped, and a key without `=` gets an empty value.
  auto form = parse_form_unique("a=1&&b=2+3&c");
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (FormPairs{{"a", "1"}, {"b", "2 3"}, {"c", ""}}));
  // The second `client_id` is refused instead of replacing the first or being ignored, and the
  // error names the field.
  auto twice = parse_form_unique("client_id=a&client_id=b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `client_id`");
}

TEST(ClientRedirect, AppendsToTheQueryItHas) {
  EXPECT_EQ(build_client_redirect("https://app.example/cb", {{"code", "tdq_1"}, {"state", "a b"}}),
            "https://app.example/cb?code=tdq_1&state=a+b");
  // The URL is read and serialised again, so the host is lowercased and :443 disappears. The
  // existing query stays in front and the new pair is joined with `&`.
  EXPECT_EQ(build_client_redirect("https://App.example:443/cb?x=1", {{"error", "access_denied"}}),
            "https://app.example/cb?x=1&error=access_denied");
  EXPECT_EQ(build_client_redirect("http://127.0.0.1:9", {{"iss", "https://t.example"}}),
            "http://127.0.0.1:9/?iss=https%3A%2F%2Ft.example");
  // `myapp:/cb` does read as a URL, as the first test shows, but no redirect is built for it.
  // Callers must handle nullopt.
  EXPECT_EQ(build_client_redirect("myapp:/cb", {{"code", "x"}}), std::nullopt);
  EXPECT_EQ(build_client_redirect("file:///cb", {{"code", "x"}}), std::nullopt);
  // The answer goes to the endpoint, without a user name or password.
  EXPECT_EQ(build_client_redirect("https://user:pw@app.example/cb", {{"code", "x"}}),
            "https://app.example/cb?code=x");
}

// Redirect URIs are read by the URL Standard: scheme and host compared as it
// serialises them.
TEST(OAuthRules, RedirectUrisAsTheUrlStandardReadsThem) {
  // The prefix is 18 characters long, so the tail has 1982 and the whole URL exactly 2000.
  const std::string long_tail(2000 - std::string_view("https://a.example/").size(), 'x');
  struct UriCase {
    std::string uri;
    bool allowed;
  };
  const UriCase cases[] = {
      {"https://app.example/cb", true},
      {"https://app.example:8443/cb?x=1", true},
      {"HTTPS://App.Example/cb", true},
      {"http://localhost:3000/oauth/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://[::1]:8080/cb", true},
      {"HTTP://LOCALHOST:8080/cb", true},
      {"http://localhost", true},
      {"http://192.168.1.10/cb", false},
      {"http://app.example/cb", false},
      {"http://localhost.example/cb", false},
      {"http://127.0.0.2/cb", false},
      {"http://localhost@evil.example/cb", false},
      {"http://localhost.evil.example/cb", false},
      {"http://evil.example/?next=http://localhost/", false},
      {"https://user@app.example/cb", true},
      {"https://app.example/cb#frag", false},
      {"https://app.example/cb#", false},
      {"http://localhost/cb#", false},
      {"com.example.app:/oauth/cb", false},
      {"myapp://cb", false},
      // The URL Standard takes the host after any number of slashes.
      {"https:///cb", true},
      {"https:app.example/cb", true},
      {"/relative/cb", false},
      {"", false},
      {"https://a.example/" + long_tail, true},
      {"https://a.example/" + long_tail + "x", false},
  };
  for (const auto& c : cases) {
    // The cut keeps the failure message short for the rows of 2000 characters.
    EXPECT_EQ(is_allowed_redirect_uri(c.uri), c.allowed) << c.uri.substr(0, 60);
  }
  EXPECT_EQ(("https://a.example/" + long_tail).size(), 2000u);
}

TEST(OAuthRules, RedirectUrisPkceResourcesAndBasicCredentials) {
  for (const char* uri : {"https://a.example/cb", "https://a.example:8443/cb?x=1",
                          "http://localhost:3000/cb", "http://127.0.0.1/cb", "http://[::1]:9/"})
    EXPECT_TRUE(is_allowed_redirect_uri(uri)) << uri;
  // The last entry is 18 + 1983 = 2001 characters, one over the limit.
  for (const std::string& uri : std::vector<std::string>{"http://a.example/cb", "https://a.example/cb#", "myapp://cb",
                                "http://127.0.0.2/cb", "ftp://a.example/",
                                "https://a.example/" + std::string(1983, 'x')})
    EXPECT_FALSE(is_allowed_redirect_uri(uri)) << uri;
  // A control character anywhere, as a header line of its own or hidden.
  for (const std::string& uri :
       std::vector<std::string>{"https://a.example/cb\r\nSet-Cookie: x=1", "https://a.example/cb\n",
                                "https://a.example/\rcb", "http://localhost:3000/cb?x=\t1",
                                std::string("https://a.example/cb\0", 21), "https://a.example/\x7f",
                                "https://a.example/\xc2\x85" "cb"})
    EXPECT_FALSE(is_allowed_redirect_uri(uri)) << core::debug_quote(uri);
  // 18 + 1982 = 2000 characters, the longest URI that passes.
  EXPECT_TRUE(is_allowed_redirect_uri("https://a.example/" + std::string(1982, 'x')));

  // The example of RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_TRUE(verify_pkce_s256(verifier, challenge));
  // The longer verifier has 44 characters, still a permitted length, so it is the hash that
  // refuses it.
  EXPECT_FALSE(verify_pkce_s256(verifier + "x", challenge));
  // 42 and 129 lie just outside the 43 to 128 characters that RFC 7636 permits for a verifier.
  EXPECT_FALSE(verify_pkce_s256(std::string(42, 'a'), challenge));
  EXPECT_FALSE(verify_pkce_s256(std::string(129, 'a'), challenge));

  EXPECT_TRUE(is_mcp_endpoint_resource("https://t.example//", "https://t.example/mcp//"));
  // The comparison is by text: `T.example` is refused here although `same_origin` ignores the case
  // of a host.
  EXPECT_FALSE(is_mcp_endpoint_resource("https://t.example", "https://T.example/mcp"));
  EXPECT_FALSE(is_mcp_endpoint_resource("https://t.example", "https://t.example"));
  EXPECT_EQ(public_base_url("https://t.example//"), "https://t.example");
  EXPECT_EQ(public_base_url("//"), "");

  // "a:b+c%2B" in base64.
  auto basic = read_basic_credential("Basic  YTpiK2MlMkI= ");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->id, "a");
  // The pair is split at the colon and each half is then form-decoded: `b+c%2B` becomes `b c+`.
  EXPECT_EQ(basic->secret, "b c+");
  // `YTpi` is a well-formed "a:b", so the lowercase scheme word alone causes the refusal.
  EXPECT_FALSE(read_basic_credential("basic YTpi"));
  EXPECT_FALSE(read_basic_credential("Basic !!!"));
  EXPECT_FALSE(read_basic_credential("Basic YWI="));  // "ab": no colon
}

}  // namespace
}  // namespace td::api::mcp
