#include "td-api/common/field_checks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::api::common {
namespace {

using core::Uuid;

void expect_refusal(const ApiError& error, std::string_view code, std::string_view detail) {
  EXPECT_EQ(error.status, 422);
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.detail, detail);
  EXPECT_EQ(error.title, "Unprocessable Entity");
  EXPECT_TRUE(error.diagnostics.empty());
}

TEST(OwnerTeams, FoundIdPassesMissingOneNamesTheSlug) {
  using Check = td::Result<Uuid, ApiError> (*)(std::optional<Uuid>, std::string_view);
  struct Case {
    Check check;
    std::string_view code;
  } cases[] = {
      {&require_enrollment_token_team, "enrollment_token.unknown_team"},
      {&require_role_binding_team, "role_binding.unknown_team"},
      {&require_service_account_team, "service_account.unknown_team"},
  };
  const Uuid team = Uuid::v7();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.check(team, "web").value(), team);
    auto missing = c.check(std::nullopt, "Web");
    ASSERT_FALSE(missing);
    // The slug as the client sent it, unquoted.
    expect_refusal(missing.error(), c.code, "no team Web");
  }
}

TEST(RoleBindingChecks, SelectorAndRuleFailuresAnswerTheirMessages) {
  auto selector =
      core::parse_label_selector_value(boost::json::parse(R"({"matchLabels":{"a":"b"}})"));
  ASSERT_TRUE(selector);
  EXPECT_EQ(check_role_binding_selector(*selector).value(), *selector);

  auto unread = core::parse_label_selector_value(boost::json::parse(R"({"matchLabels":[1]})"));
  ASSERT_FALSE(unread);
  const std::string message = unread.error().message;
  auto refused = check_role_binding_selector(std::move(unread));
  ASSERT_FALSE(refused);
  expect_refusal(refused.error(), "role_binding.invalid_selector", message);

  EXPECT_TRUE(check_role_binding(std::nullopt));
  auto rule = check_role_binding("admin is bound only on the whole tenant");
  ASSERT_FALSE(rule);
  expect_refusal(rule.error(), "role_binding.invalid", "admin is bound only on the whole tenant");
}

TEST(TenantFields, SlugAndStateRules) {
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
  struct StateCase {
    std::optional<std::string> state;
    bool invalid;
  } states[] = {{std::nullopt, false}, {"active", false}, {"suspended", false},
                {"deleting", true},    {"Active", true},  {"", true}};
  for (const auto& c : states) {
    EXPECT_EQ(is_invalid_tenant_state(c.state), c.invalid) << c.state.value_or("(absent)");
  }
  EXPECT_EQ(trim_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_optional_text(" \tAcme Inc\u3000"), "Acme Inc");
}

TEST(TenantFields, FirstFailingFieldAnswers) {
  const std::string slug_detail = "slug must match ^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$";
  const std::string name_detail = "display_name must not be empty";
  const std::string state_detail = "state is active or suspended; deletion is DELETE";
  struct Case {
    const char* name;
    TenantUpdate update;
    std::optional<std::pair<std::string, std::string>> refusal;
  } cases[] = {
      {"nothing given", {}, {}},
      {"all fine", {"acme", " Acme ", "suspended", {}}, {}},
      {"slug first", {"-acme", "  ", "deleting", {}}, {{"tenant.invalid_slug", slug_detail}}},
      {"blank name before state",
       {std::nullopt, " \t", "deleting", {}},
       {{"tenant.invalid_display_name", name_detail}}},
      {"state", {"acme", "Acme", "deleting", {}}, {{"tenant.invalid_state", state_detail}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_tenant_update_fields(c.update);
    if (!c.refusal) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    expect_refusal(r.error(), c.refusal->first, c.refusal->second);
  }
  TenantUpdate spaced{std::nullopt, "  Acme Inc ", std::nullopt, {}};
  ASSERT_TRUE(check_tenant_update_fields(spaced));
  EXPECT_EQ(spaced.display_name, "Acme Inc");
}

TEST(TenantLimits, KnownNonNegativeQuotasOnly) {
  struct Case {
    const char* json;
    std::optional<std::string> refusal;  // detail
  } cases[] = {
      {R"({})", {}},
      {R"({"agents":100,"object_bytes":"10GiB"})", {}},
      {R"({"chat_bytes":" 5MiB ","api_rate":0})", {}},
      {R"([])", "limits must be an object"},
      {R"(5)", "limits must be an object"},
      {R"(null)", "limits must be an object"},
      {R"({"agents":-1})", "limit agents must be a non-negative integer"},
      {R"({"agents":1.5})", "limit agents must be a non-negative integer"},
      {R"({"agents":"many"})", "limit agents must be a non-negative integer"},
      {R"({"agents":null})", "limit agents must be a non-negative integer"},
      {R"({"object_bytes":"-1KiB"})", "limit object_bytes must be a non-negative integer"},
      {R"({"api_rate":18446744073709551615})", "limit api_rate must be a non-negative integer"},
      {R"({"seats":1})", "unknown limit seats"},
      {R"({"seats":1,"agents":-1})", "unknown limit seats"},
      {R"({"agents":-1,"seats":1})", "limit agents must be a non-negative integer"},
      {R"({"Agents":1})", "unknown limit Agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = validate_tenant_limits(boost::json::parse(c.json));
    if (!c.refusal) {
      ASSERT_TRUE(r);
      // The members as written, size texts kept as texts.
      EXPECT_EQ(core::to_json_text(*r), core::to_json_text(boost::json::parse(c.json)));
      continue;
    }
    ASSERT_FALSE(r);
    expect_refusal(r.error(), "tenant.invalid_limits", *c.refusal);
  }
}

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
  EXPECT_EQ(map_grafana_credential_error(td::Result<int>(42)).value(), 42);
  auto shape =
      map_grafana_credential_error(td::Result<int>(td::fail("not an access policy token")));
  ASSERT_FALSE(shape);
  expect_refusal(shape.error(), "grafana.credential", "not an access policy token");
}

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
      ASSERT_TRUE(r) << r.error().detail.value_or("");
      EXPECT_EQ(*r, *c.normalised);
      continue;
    }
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
