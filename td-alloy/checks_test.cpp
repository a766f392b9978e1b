/*
 * Runs small Alloy texts through the component checks against an in-memory catalog and compares
 * each finding as one string of code, path and message. The catalog tests share kComponents, which
 * gives references something to point at, and the check helper, which supplies the catalog and
 * holds each finding to one level and severity. Order counts, because the findings are compared as
 * lists. The type rule is tested apart, by calling it directly with pairs of type names.
 */
#include "td-alloy/checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::alloy {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A small catalog: enough exports and types for the reference checks.
const std::map<std::string, json::value, std::less<>>& catalog() {
  // Built on first use and never deleted, so the pointers the lookup hands out stay valid for the
  // whole run.
  static const auto* schemas = new std::map<std::string, json::value, std::less<>>{
      {"prometheus.scrape", json::parse(R"j({
         "x-alloy-stability": "generally-available",
         "properties": {
           "targets": {"x-alloy-type": "list(map(string))"},
           "forward_to": {"x-alloy-type": "list(capsule(storage.Appendable))"},
           "password": {"x-alloy-type": "secret"},
           "job_name": {"x-alloy-type": "string"},
           "clustering": {"x-alloy-block": true, "items": {
             "properties": {"enabled": {"x-alloy-type": "bool"},
                            "inner": {"x-alloy-type": "string"}}}},
           "extra": {"x-alloy-type": "map(string)"}
         },
         "x-alloy-exports": {}})j")},
      {"prometheus.remote_write",
       json::parse(R"j({"x-alloy-exports": {"receiver": "capsule(storage.Appendable)"}})j")},
      {"otelcol.exporter.otlp",
       json::parse(R"j({"x-alloy-exports": {"receiver": "capsule(otelcol.Consumer)"}})j")},
      {"discovery.kubernetes", json::parse(R"j({"x-alloy-stability": "public-preview",
                       "x-alloy-exports": {"targets": "list(map(string))", "port": "number"}})j")},
      {"local.file", json::parse(R"j({"x-alloy-stability": "experimental",
                       "x-alloy-exports": {"content": "string", "token": "secret"}})j")},
      {"community.thing", json::parse(R"j({"x-alloy-community": true})j")},
  };
  return *schemas;
}

// The header goes on lines of its own before the body, because the stability level and the
// community switch are read from comment lines of the artifact. The findings keep the order in
// which the checks gave them.
std::vector<std::string> check(const std::string& header, const std::string& body) {
  const AlloySchemaLookup lookup = [](std::string_view name) -> const json::value* {
    auto it = catalog().find(name);
    // Null tells the checks that the catalog has no such component; otherwise the pointer leads
    // into the static map, not to a copy.
    return it == catalog().end() ? nullptr : &it->second;
  };
  std::vector<std::string> out;
  for (const auto& d : check_alloy_component_schema(header + "\n" + body, "1.9.0", lookup)) {
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
    // A finding without a path shows "-", so a lost path fails the comparison instead of passing
    // unseen.
    out.push_back(d.code + " @" + d.path.value_or("-") + ": " + d.message);
  }
  return out;
}

// The label taldrin_x repeats local.file, which is experimental, yet no case expects a finding for
// it: labels with the system's prefix are passed over. The two components without a stability
// marker give no finding either.
const std::string kComponents = R"(declare "taldrin" {
  discovery.kubernetes "pods" { }
  local.file "token" { }
  community.thing "c" { }
  prometheus.remote_write "default" { }
  otelcol.exporter.otlp "o" { }
  local.file "taldrin_x" { }
}
)";

TEST(AlloyCatalogChecks, StabilityAndCommunityMarkers) {
  struct Case {
    std::string header;
    std::vector<std::string> want;
  };
  const std::string pods =
      "alloy.stability @discovery.kubernetes.pods: discovery.kubernetes.pods: "
      "discovery.kubernetes is public-preview in Alloy 1.9.0; the agents load {} components "
      "and above (stabilityLevel of the alloy Settings)";
  const std::string token =
      "alloy.stability @local.file.token: local.file.token: local.file is experimental in "
      "Alloy 1.9.0; the agents load {} components and above (stabilityLevel of the alloy "
      "Settings)";
  const std::string community =
      "alloy.community @community.thing.c: community.thing.c: community.thing is a community "
      "component; the agents load them only with communityComponents in the alloy Settings";
  // Takes the text by value, so the same template can be filled with a different level in each
  // case. The template must hold "{}", or replace throws on the position find returns.
  auto level = [](std::string text, std::string_view with) {
    text.replace(text.find("{}"), 2, with);
    return text;
  };
  // A level admits itself and the more stable ones: public-preview lets pods through and still
  // refuses token. Without header lines only generally-available components load and community
  // ones do not. The last case shows that "enabled" must be the whole value, since "enabled,
  // really" leaves them off.
  const Case cases[] = {
      {"// Rendered",
       {level(pods, "generally-available"), level(token, "generally-available"), community}},
      {"// stability: experimental\n// community components: enabled", {}},
      {"// stability: public-preview", {level(token, "public-preview"), community}},
      {"// stability: experimental\n// community components: enabled, really", {community}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(check(c.header, kComponents), c.want);
  }
}

TEST(AlloyCatalogChecks, FormsAndReferences) {
  // Opens every stability level and community components, so that only form and reference findings
  // can appear below.
  const std::string header = "// stability: experimental\n// community components: enabled";
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const std::string p = "alloy.type_mismatch @prometheus.scrape.s: prometheus.scrape.s.";
  // A reference is checked only when the component and its schema are known:
  // discovery.kubernetes.nodes and loki.write.w pass without a finding. References inside an
  // object or a call are not followed, and with a longer path only the export name counts, so
  // content.extra passes while nope.extra does not.
  const Case cases[] = {
      {"forward_to = [prometheus.remote_write.default.receiver]", {}},
      {"forward_to = [otelcol.exporter.otlp.o.receiver]",
       {p + "forward_to: takes capsule(storage.Appendable), but otelcol.exporter.otlp.o.receiver "
            "is capsule(otelcol.Consumer)"}},
      {"password = local.file.token.content", {}},
      {"job_name = local.file.token.token",
       {p + "job_name: takes string, but local.file.token.token is secret"}},
      {"job_name = otelcol.exporter.otlp.o.receiver", {}},
      {"targets = discovery.kubernetes.pods.targetz",
       {"alloy.unknown_export @prometheus.scrape.s: prometheus.scrape.s.targets: "
        "discovery.kubernetes exports no targetz (it exports targets, port)"}},
      {"job_name = prometheus.scrape.s.anything",
       {"alloy.unknown_export @prometheus.scrape.s: prometheus.scrape.s.job_name: "
        "prometheus.scrape exports no anything (it exports nothing)"}},
      {"job_name = local.file.token.content.extra", {}},
      {"job_name = local.file.token.nope.extra",
       {"alloy.unknown_export @prometheus.scrape.s: prometheus.scrape.s.job_name: local.file "
        "exports no nope (it exports content, token)"}},
      {"job_name = discovery.kubernetes.nodes.targets", {}},
      {"job_name = loki.write.w.receiver", {}},
      {"extra = { a = discovery.kubernetes.pods.targetz }", {}},
      {"job_name = concat(discovery.kubernetes.pods.targetz)", {}},
      {"clustering = true",
       {"alloy.form @prometheus.scrape.s: prometheus.scrape.s: clustering is a block; write it "
        "as a table, not a value"}},
      {"extra { }",
       {"alloy.form @prometheus.scrape.s: prometheus.scrape.s: extra is an attribute; write its "
        "value as { literal = … }, not as a table"}},
      {"clustering {\n inner = local.file.token.token\n unknown = 1\n}",
       {"alloy.type_mismatch @prometheus.scrape.s.clustering: prometheus.scrape.s.clustering."
        "inner: takes string, but local.file.token.token is secret"}},
      {"unlisted = otelcol.exporter.otlp.o.receiver\nunlisted_block { }", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = kComponents;
    // The last brace closes the declare block, so the scrape component lands inside it, next to
    // the components it refers to. Appended after that brace it would stand outside the custom
    // component.
    body.insert(body.rfind('}'), std::string("prometheus.scrape \"s\" {\n") + c.body + "\n}\n");
    EXPECT_EQ(check(header, body), c.want);
  }
}

// The empty header leaves community components off, so community.thing would give a finding
// wherever it is checked at all.
TEST(AlloyCatalogChecks, WhatIsNeverChecked) {
  // The system's own components, blocks without a label, unknown schemas
  // and text that does not parse.
  EXPECT_THAT(check("",
                    "community.thing \"taldrin_tap_0\" { }\ncommunity.thing { }\n"
                    "other.thing \"x\" { }\n"),
              IsEmpty());
  // The block is never closed, so the text does not parse.
  EXPECT_THAT(check("", "community.thing \"x\" {"), IsEmpty());
  // Without the custom component the top level holds the components.
  EXPECT_THAT(check("", "community.thing \"x\" { }\n"),
              ElementsAre(::testing::StartsWith("alloy.community @community.thing.x:")));
}

TEST(AlloyCatalogChecks, TypeCompatibility) {
  struct Case {
    const char* exported;
    const char* expected;
    bool ok;
  };
  // A string may stand for a secret but not the reverse, and lists apply the same rule to their
  // elements. A capsule and a string go together both ways, while two capsules must have the same
  // inner type.
  const Case cases[] = {
      {"string", "string", true},
      {"any", "number", true},
      {"number", "any", true},
      {"string", "secret", true},
      {"secret", "string", false},
      {"capsule(a)", "string", true},
      {"string", "capsule(a)", true},
      {"capsule(a)", "capsule(b)", false},
      {"list(string)", "list(secret)", true},
      {"list(secret)", "list(string)", false},
      {"list()", "list()", true},
      {"list()", "list(x)", false},
      {"map(string)", "list(string)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alloy_types_compatible(c.exported, c.expected), c.ok)
        << c.exported << " for " << c.expected;
  }
}

}  // namespace
}  // namespace td::alloy
