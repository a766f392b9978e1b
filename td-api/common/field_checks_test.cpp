/*
 * Runs the field checks over tables of inputs and compares each outcome with the expected one,
 * including the exact error code and detail text. The URL table also tells the two refusals apart:
 * input that cannot be parsed gets one message, and a parsed URL of the wrong shape gets another.
 * Refusals go through one helper, which also requires that no diagnostics are attached.
 */
#include "td-api/common/field_checks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::api::common {
namespace {

// Serves errors built by the validation helpers as well as those from make_api_error with an
// explicit 422, so both must fill in the same title.
void expect_refusal(const ApiError& error, std::string_view code, std::string_view detail) {
  EXPECT_EQ(error.status, 422);
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.detail, detail);
  EXPECT_EQ(error.title, "Unprocessable Entity");
  EXPECT_TRUE(error.diagnostics.empty());
}

// The table walks the borders of the rule: 32 characters pass and 33 fail, a hyphen is fine inside
// but not at either end, and an absent slug is valid while an empty one is not.
TEST(TenantFields, SlugRules) {
  struct SlugCase {
    std::optional<std::string> slug;
    bool invalid;
  } slugs[] = {
      {std::nullopt, false},
      {"a", false},
      {"7", false},
      {"acme-2", false},
      {std::string(32, 'a'), false},
      {std::string(33, 'a'), true},
      {"", true},
      {"-acme", true},
      {"acme-", true},
      {"Acme", true},
      {"ac_me", true},
      {"ac me", true},
      {"\u00e4cme", true},
  };
  for (const auto& c : slugs) {
    EXPECT_EQ(is_invalid_tenant_slug(c.slug), c.invalid) << c.slug.value_or("(absent)");
  }
}

// The limit counts bytes, 16 * 1024 = 16384, so that length passes and 16385 fails. U+0085 is
// refused as a code point though its two UTF-8 bytes are both above 0x7f, and U+00E4 passes, so
// the check does not demand ASCII.
TEST(GrafanaCredential, LengthAndControlCharacters) {
  const std::string refusal = "provide an access policy token";
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  } cases[] = {
      {"one byte", "x", true},
      {"exactly 16 KiB", std::string(16384, 'a'), true},
      {"one byte more", std::string(16385, 'a'), false},
      {"empty", "", false},
      {"line break", "glc_abc\n", false},
      {"tab", "glc_\tabc", false},
      {"delete", "glc_\x7f", false},
      {"C1 control", "glc_\u0085", false},
      {"non-ASCII letter", "glc_\u00e4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_grafana_credential_text(c.text);
    EXPECT_EQ(r.has_value(), c.passes);
    if (!r) expect_refusal(r.error(), "grafana.credential", refusal);
  }
  // A successful result keeps its value; only the error is mapped.
  EXPECT_EQ(map_grafana_credential_error(td::Result<int>(42)).value(), 42);
  auto shape =
      map_grafana_credential_error(td::Result<int>(td::fail("not an access policy token")));
  ASSERT_FALSE(shape);
  expect_refusal(shape.error(), "grafana.credential", "not an access policy token");
}

// A port of 443 and an empty port vanish on reading and pass, while 8443 stays and is refused. An
// empty query still counts as a query. The path is compared without percent-decoding, so "%70ush"
// does not match "push".
TEST(GrafanaUrl, OnlyTheExpectedServiceUrlPasses) {
  const std::string path = "/api/prom/push";
  const std::string unparsable = "copy the complete HTTPS service URL from Grafana Cloud";
  const std::string shape =
      "expected an HTTPS *.grafana.net URL ending in /api/prom/push, without credentials, query "
      "or fragment";
  struct Case {
    const char* url;
    std::optional<std::string> normalised;  // else refused
    std::string detail;
  } cases[] = {
      {"https://prometheus-prod-01.grafana.net/api/prom/push",
       "https://prometheus-prod-01.grafana.net/api/prom/push", ""},
      {"HTTPS://Prometheus-Prod-01.Grafana.NET:443/api/prom/push",
       "https://prometheus-prod-01.grafana.net/api/prom/push", ""},
      {"https://a.grafana.net:/api/prom/push", "https://a.grafana.net/api/prom/push", ""},
      // Read as browsers read URLs: blanks around, backslashes, IDNA, dot segments.
      {" https:\\\\A.grafana.net\\api\\x\\..\\prom\\push ",
       "https://a.grafana.net/api/prom/push", ""},
      {"https://\uff41.grafana.net/api/prom/push", "https://a.grafana.net/api/prom/push", ""},
      {"https://b\u00fccher.grafana.net/api/prom/push",
       "https://xn--bcher-kva.grafana.net/api/prom/push", ""},
      {"https://:@a.grafana.net/api/prom/push", "https://a.grafana.net/api/prom/push", ""},
      {"https://a.grafana.net/api/prom/%70ush", std::nullopt, shape},
      {"https://a.grafana.net%2Eevil.example/api/prom/push", std::nullopt, shape},
      {"https://a.grafana.net/api/prom/push/", std::nullopt, shape},
      {"https://a.grafana.net/api/prom/push?x=1", std::nullopt, shape},
      {"https://a.grafana.net/api/prom/push?", std::nullopt, shape},
      {"https://a.grafana.net/api/prom/push#top", std::nullopt, shape},
      {"https://user@a.grafana.net/api/prom/push", std::nullopt, shape},
      {"https://user:pw@a.grafana.net/api/prom/push", std::nullopt, shape},
      {"https://a.grafana.net:8443/api/prom/push", std::nullopt, shape},
      {"http://a.grafana.net/api/prom/push", std::nullopt, shape},
      {"https://grafana.net/api/prom/push", std::nullopt, shape},
      {"https://a.grafana.net.evil.example/api/prom/push", std::nullopt, shape},
      {"https://agrafana.net/api/prom/push", std::nullopt, shape},
      {"https://10.0.0.1/api/prom/push", std::nullopt, shape},
      {"https://a.grafana.net/loki/api/v1/push", std::nullopt, shape},
      {"not a url", std::nullopt, unparsable},
      {"a.grafana.net/api/prom/push", std::nullopt, unparsable},
      {"https://", std::nullopt, unparsable},
      {"https://a b.grafana.net/api/prom/push", std::nullopt, unparsable},
      {"", std::nullopt, unparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_grafana_cloud_url(c.url, path);
    if (c.normalised) {
      // The streamed detail is evaluated only when the assertion fails, so r.error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(r) << r.error().detail.value_or("");
      EXPECT_EQ(*r, *c.normalised);
      continue;
    }
    // An ASSERT and not an EXPECT, because the next line reads r.error(), which needs a refused
    // result.
    ASSERT_FALSE(r);
    expect_refusal(r.error(), "grafana.url", c.detail);
  }
  // A stack URL without a path gets the path "/".
  EXPECT_EQ(check_grafana_cloud_url("https://Acme.grafana.net", "/").value(),
            "https://acme.grafana.net/");
  EXPECT_FALSE(check_grafana_cloud_url("https://acme.grafana.net", path));
}

}  // namespace
}  // namespace td::api::common
