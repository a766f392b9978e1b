/*
 * Covers the path of a target from spec text to a checked result: small Test records are built
 * from JSON, resolved with given values or declared defaults, and compared field by field or by
 * exact message. The host, language tag and parameter name helpers are also tested on their own.
 * Several cases fix the order in which problems are reported, so reordering steps in the resolvers
 * or checks breaks them.
 */
#include "td-spec/objects/test_target.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::spec {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a Test. A record that is refused is reported with its detail, and a
// default Test stands in for it.
spec::Test read_test(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto t = read_spec_record<spec::Test>(core::sort_json_object_keys(*v));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().spec_detail());
  return t ? std::move(*t) : spec::Test{};
}

// Doubled braces are literal ones for fmt, leaving two placeholders. They are filled with params
// first, then browser, the reverse of the argument order.
spec::Test browser_test(std::string_view browser, std::string_view params = "{}") {
  return read_test(
      fmt::format(R"({{"timeout":"1s","script":"s","params":{},"browser":{}}})", params, browser));
}

// Success gives an empty string, so a resolution that should have failed shows up in the
// comparison.
std::string failure(const Result<Browser>& r) { return r ? std::string() : r.error().message; }

TEST(BrowserResolution, StartUrlFormats) {
  auto t = browser_test(R"({"startUrl":{"param":"baseUrl","format":"{}/"}})");
  auto b = resolve_test_browser_target(t, {{"baseUrl", "https://shop.example"}});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->start_url, "https://shop.example/");
  // The value goes into the first placeholder alone; the second stays as text.
  auto twice = browser_test(R"({"startUrl":{"param":"baseUrl","format":"{}{}"}})");
  EXPECT_EQ(resolve_test_browser_target(twice, {{"baseUrl", "x"}})->start_url, "x{}");
  // The value exists but is a number, which counts as no value for a text field.
  auto port = browser_test(R"({"startUrl":{"param":"port"}})");
  EXPECT_EQ(failure(resolve_test_browser_target(port, {{"port", 8080}})),
            "startUrl: parameter port has no value");
}

TEST(BrowserResolution, FailuresInOrder) {
  auto t = browser_test(
      R"({"startUrl":"https://a","locale":{"param":"loc"},"timezone":{"param":"tz"},)"
      R"("cookies":[{"name":"sid","value":{"param":"tenant"}}],"httpAuth":{"user":{"param":"u"},"password":"pw"}})");
  // Four references lack a value at first. Supplying them one at a time uncovers the next failure,
  // which proves the order locale, timezone, cookies, httpAuth.
  EXPECT_EQ(failure(resolve_test_browser_target(t, {})), "locale: parameter loc has no value");
  EXPECT_EQ(failure(resolve_test_browser_target(t, {{"loc", "de"}})),
            "timezone: parameter tz has no value");
  EXPECT_EQ(failure(resolve_test_browser_target(t, {{"loc", "de"}, {"tz", "UTC"}})),
            "cookie sid: parameter tenant has no value");
  EXPECT_EQ(
      failure(resolve_test_browser_target(t, {{"loc", "de"}, {"tz", "UTC"}, {"tenant", "t"}})),
      "httpAuth.user: parameter u has no value");
  auto ok =
      resolve_test_browser_target(t, {{"loc", "de"}, {"tz", "UTC"}, {"tenant", "t"}, {"u", "bob"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->locale, "de");
  EXPECT_EQ(ok->http_auth, (HttpAuth{"bob", "pw", {"a"}}));
}

TEST(BrowserResolution, AllowHostsAndCopiedFields) {
  auto t = browser_test(
      R"({"startUrl":"https://a.example/x","allowHosts":[{"param":"none"},"https://u:p@Cdn.Example:8443/p",)"
      R"("*.api.example","cdn.example"],"colorScheme":"dark","permissions":["geolocation"],)"
      R"("viewport":{"width":10,"height":20},"geolocation":{"latitude":1,"longitude":2}})");
  auto b = resolve_test_browser_target(t, {});
  ASSERT_TRUE(b.has_value());
  // The entry with the unset parameter is gone without an error. The URL lost its user, port and
  // path but kept its letter case, so two spellings of the same host remain side by side.
  EXPECT_EQ(b->allow_hosts,
            (std::vector<std::string>{"Cdn.Example", "*.api.example", "cdn.example"}));
  EXPECT_EQ(browser_allowed_hosts(*b),
            (std::vector<std::string>{"Cdn.Example", "*.api.example", "cdn.example", "a.example"}));
  EXPECT_EQ(b->color_scheme, "dark");
  EXPECT_EQ(b->permissions, std::vector<std::string>{"geolocation"});
  EXPECT_EQ(b->viewport->height, 20u);
  EXPECT_EQ(b->geolocation->longitude, 2.0);
}

TEST(BrowserResolution, CookieDefaults) {
  const char* cookies =
      R"("cookies":[{"name":"c","value":"v"},{"name":"d","value":"w","path":"/p","secure":false,)"
      R"("httpOnly":true,"sameSite":"Strict","domain":".a.example"}])";
  // Resolves the same two cookies under a given start URL: "c" leaves its options to the defaults,
  // "d" sets them itself.
  auto under = [&](std::string_view start) {
    auto t = browser_test(fmt::format(R"({{"startUrl":"{}",{}}})", start, cookies));
    auto b = resolve_test_browser_target(t, {});
    EXPECT_TRUE(b.has_value());
    return b ? b->cookies : std::vector<Cookie>{};
  };
  auto https = under("https://a.example");
  ASSERT_EQ(https.size(), 2u);
  EXPECT_EQ(https[0], (Cookie{"c", "v", std::nullopt, "/", true, false, "Lax"}));
  // The explicit secure=false holds although the start URL is https.
  EXPECT_EQ(https[1], (Cookie{"d", "w", ".a.example", "/p", false, true, "Strict"}));
  EXPECT_FALSE(under("http://a.example")[0].secure);
  // The scheme is matched in lower case, so this URL does not turn the default on.
  EXPECT_FALSE(under("HTTPS://a.example")[0].secure);
  // The scheme alone decides; no host has to follow it.
  EXPECT_TRUE(under("https://")[0].secure);
}

TEST(DesktopResolution, ArgsAndHosts) {
  auto t = read_test(
      R"({"timeout":"1s","script":"s","params":{"n":{"type":"string","default":"5"}},)"
      R"("desktop":{"app":"calc","args":["-x",{"param":"m"}],"allowHosts":[{"param":"n"},"h:1"]}})");
  // Both m and n lack a value, yet the message is about m: a missing argument fails the target, a
  // missing allowHosts entry is skipped.
  auto fail = resolve_desktop_target(*t.desktop, {});
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().message, "desktop.args.1: parameter m has no value");
  auto app = resolve_desktop_target(TestDesktop{ParamText::reference("a"), {}, {}}, {});
  EXPECT_EQ(app.error().message, "desktop.app: parameter a has no value");
  auto ok = resolve_desktop_target(*t.desktop, {{"m", "y"}, {"n", "https://n.example/"}});
  ASSERT_TRUE(ok.has_value());
  // The URL given for n is reduced to its host, while "h:1" has no scheme and keeps its port.
  EXPECT_EQ(*ok, (Desktop{"calc", {"-x", "y"}, {"n.example", "h:1"}}));
  // Without values of its own, only the declared default of n is there.
  EXPECT_FALSE(resolve_test_desktop_target(t).has_value());
}

TEST(DefaultTargets, UseDeclaredDefaults) {
  auto t = browser_test(
      R"({"startUrl":{"param":"base"}})",
      R"({"base":{"type":"string","default":"https://d.example"},"n":{"type":"integer","default":3},)"
      R"("x":{"type":"string"}})");
  // The integer default stays a number, and x is left out because it declares no default.
  EXPECT_EQ(core::to_json_text(boost::json::value(test_param_defaults(t))),
            R"({"base":"https://d.example","n":3})");
  auto b = default_browser_target(t);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->start_url, "https://d.example");
  // Two different reasons for no target: a reference without a value here, a Test without a
  // browser in the next check.
  EXPECT_FALSE(default_browser_target(browser_test(R"({"startUrl":{"param":"x"}})")).has_value());
  EXPECT_FALSE(default_browser_target(read_test(R"({"timeout":"1s","script":"s"})")).has_value());
}

TEST(UrlHost, Forms) {
  // The pairs include an unclosed bracket, authorities with no host left, a query or fragment
  // directly after the host, and several '@' signs, of which the last one counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@Example.COM:8443/path?q=1#f", "Example.COM"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"https://[::1", "::1"},
      {"example.com:8080", "example.com:8080"},
      {"*.example.com", "*.example.com"},
      {"https://", ""},
      {"https://u@/x", ""},
      {"http://a?b", "a"},
      {"http://a#b", "a"},
      {"x://a@b@c:1", "c"},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(url_host(text), host) << text;
}

TEST(HostMatching, PatternsAndNormalisation) {
  EXPECT_TRUE(host_is_allowed({"Example.com."}, "example.COM"));
  // The empty entry is passed over and the search goes on to the second, which matches once spaces
  // and trailing dots are removed.
  EXPECT_TRUE(host_is_allowed({"", " example.com "}, "example.com.."));
  EXPECT_FALSE(host_is_allowed({"*.example.com"}, "example.com"));
  EXPECT_TRUE(host_is_allowed({"*.example.com"}, "x.example.com"));
  // A pattern covers deeper levels too, not just one label.
  EXPECT_TRUE(host_is_allowed({"*.example.com"}, "b.a.example.com"));
  // The suffix fits, but the character before it is 'x' and not a dot.
  EXPECT_FALSE(host_is_allowed({"*.example.com"}, "xexample.com"));
  EXPECT_FALSE(host_is_allowed({"a"}, ""));
  EXPECT_FALSE(host_is_allowed({}, "a"));
}

TEST(LanguageTag, Forms) {
  for (std::string_view good : {"en", "en-US", "zh-Hant-TW", "de-DE-1996", "abcde", "abcdefgh-1"}) {
    EXPECT_TRUE(is_language_tag(good)) << good;
  }
  // The first subtag fails on length (1, 4 or 9 letters) or on a character that is not a letter;
  // the others have an empty or overlong later subtag.
  for (std::string_view bad :
       {"e", "engl", "en_US", "en-", "-en", "en--US", "", "abcdefghi", "e1", "en-abcdefghi"}) {
    EXPECT_FALSE(is_language_tag(bad)) << bad;
  }
  // Each "-a" adds two bytes, so the tag ends at 2 + 17 * 2 = 36, one above the limit, with
  // subtags that are valid in themselves.
  std::string long_tag = "en";
  while (long_tag.size() < 36) long_tag += "-a";
  EXPECT_EQ(long_tag.size(), 36u);
  EXPECT_FALSE(is_language_tag(long_tag));
  // Cut to 34 and not 35, because 35 bytes would end in a dash and be refused for the empty
  // subtag.
  EXPECT_TRUE(is_language_tag(long_tag.substr(0, 34)));
}

TEST(BrowserChecks, MessagesInOrder) {
  Browser b;
  b.start_url = "https://shop.example";
  EXPECT_TRUE(check_browser_target(b).empty());
  b.locale = "en_US";
  b.timezone = "../etc/passwd";
  // Cookie a passes with its leading dot, b fails on both value and domain, and c shows that an
  // empty value and an absent domain are accepted.
  b.cookies = {Cookie{"a", "ok", ".shop.example", "/", true, false, "Lax"},
               Cookie{"b", "has space", "other.example", "/", true, false, "Lax"},
               Cookie{"c", "", std::nullopt, "/", true, false, "Lax"}};
  b.http_auth = HttpAuth{"bo:b", "pw", {"shop.example", "evil.example"}};
  EXPECT_EQ(
      check_browser_target(b),
      (std::vector<std::string>{
          R"(locale "en_US" is not a BCP 47 language tag)",
          R"(timezone "../etc/passwd" is not a time zone of the tz database)",
          "cookie b: the value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, "
          "control)",
          "cookie b: domain other.example is outside allowHosts",
          "httpAuth.user is empty or has a colon or control character",
          "httpAuth.hosts: evil.example is outside allowHosts",
      }));
  // A timezone that is set but empty is still checked, unlike one that is absent.
  for (std::string zone : {"", "/UTC", "Mars/Olympus"}) {
    Browser z;
    z.start_url = "https://a";
    z.timezone = zone;
    EXPECT_EQ(check_browser_target(z).size(), 1u) << zone;
  }
  Browser good;
  good.start_url = "https://a";
  good.timezone = "Europe/Berlin";
  good.locale = "de-DE";
  // Exactly 4096 bytes is the longest value accepted; one byte more fails.
  good.cookies = {Cookie{"v", std::string(4096, 'x'), std::nullopt, "/", true, false, "Lax"}};
  EXPECT_TRUE(check_browser_target(good).empty());
  good.cookies[0].value += "x";
  EXPECT_EQ(check_browser_target(good).size(), 1u);
  // DEL is the first byte above the accepted range, which ends at 7E.
  good.cookies[0].value = "\x7f";
  EXPECT_EQ(check_browser_target(good).size(), 1u);
}

TEST(BrowserChecks, HttpAuthUser) {
  // Empty, colon, a C0 control and a C1 control. The last is two bytes in UTF-8 and is found by
  // decoding code points.
  for (std::string user : {"", "a:b", "a\tb", "a\u0085b"}) {
    Browser b;
    b.start_url = "https://a";
    b.http_auth = HttpAuth{user, "pw", {"a"}};
    EXPECT_EQ(
        check_browser_target(b),
        std::vector<std::string>{"httpAuth.user is empty or has a colon or control character"})
        << user;
  }
  // Default hosts (the start page's host) always pass when it has one.
  auto t = browser_test(
      R"({"startUrl":"https://Shop.Example/x","httpAuth":{"user":"b\u00e9","password":"pw"}})");
  auto b = resolve_test_browser_target(t, {});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->http_auth->hosts, std::vector<std::string>{"Shop.Example"});
  // The user's U+00E9 lies above the control range, so non-ASCII letters pass. The host kept its
  // capitals and still matches, as both sides are folded.
  EXPECT_TRUE(check_browser_target(*b).empty());
}

TEST(TargetParamFields, SortedUniqueReferences) {
  auto t = browser_test(
      R"({"startUrl":{"param":"tenant","format":"https://{}.x"},"allowHosts":["lit",{"param":"cdn"}],)"
      R"("cookies":[{"name":"a","value":{"param":"baseUrl"}},{"name":"b","value":{"param":"tenant"}}],)"
      R"("locale":"de","timezone":{"param":"tz"},"httpAuth":{"user":{"param":"user"},"password":"pw"}})");
  // tenant is referred to by the start URL and a cookie but is listed once. None of these names is
  // declared in params.
  EXPECT_EQ(test_target_param_fields(t),
            (std::set<std::string>{"baseUrl", "cdn", "tenant", "tz", "user"}));
  auto d = read_test(
      R"({"timeout":"1s","script":"s","desktop":{"app":{"param":"app"},"args":[{"param":"n"}],)"
      R"("allowHosts":[{"param":"h"}]}})");
  EXPECT_EQ(test_target_param_fields(d), (std::set<std::string>{"app", "h", "n"}));
  EXPECT_TRUE(test_target_param_fields(read_test(R"({"timeout":"1s","script":"s"})")).empty());
}

}  // namespace
}  // namespace td::spec
