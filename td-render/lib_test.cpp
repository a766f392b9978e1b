/*
 * Checks the secret delivery rules directly, then the dispatch around them, and last the fixed
 * facts of the built-in renderers. The dispatch tests build a spec tree, put either TestRenderer
 * or the built-in entries behind a table, and compare the content or the ordered findings that
 * come back. The small builders at the top and in the middle supply inputs in which every Secret
 * has both a rule and a version, so that a test changes just the one condition it is about.
 */
#include "td-render/lib.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

// Matches hosts whose env label has exactly this value.
core::Selector match_env(std::string value) {
  core::Selector s;
  s.match_labels.emplace("env", std::move(value));
  return s;
}

// The name is copied into the first map and moved into the second, so the two calls must keep this
// order.
RenderInputs inputs_with(std::string name, SecretRule rule, std::uint32_t version = 1) {
  RenderInputs inputs;
  inputs.secrets.emplace(name, std::move(rule));
  inputs.secret_versions.emplace(std::move(name), version);
  return inputs;
}

// Most rows break one rule, and the ones about precedence break several at once, which fixes the
// order of the checks as well as their wording. A row without a code expects delivery to be
// allowed.
TEST(SecretDelivery, FirstRuleThatAppliesAnswers) {
  struct Case {
    const char* what;
    const char* secret;
    bool grant_prod;
    bool high;
    core::AgentKind kind;
    bool fetch_cert;
    // Runs after the loop has set the kind and the env=dev label, so a row can overwrite either.
    void (*adjust)(AgentRenderContext&);
    std::optional<std::string> code;
    std::string reason;
  };
  auto none = [](AgentRenderContext&) {};
  const Case cases[] = {
      {"missing beats class and desktop", "other", false, false, core::AgentKind::vector, true,
       [](AgentRenderContext& c) {
         // The class and desktop rules would refuse too, but "other" has no entry in the inputs,
         // so the lookup answers before they are reached.
         c.class_id = "tok";
         c.admin_desktop = true;
       },
       "render.secret_missing", "the Secret does not exist at the latest revision"},
      {"names differ in case", "DB", false, false, core::AgentKind::vector, true, none,
       "render.secret_missing", "the Secret does not exist at the latest revision"},
      {"class before admin desktop", "db", false, false, core::AgentKind::vector, true,
       [](AgentRenderContext& c) {
         // The same two conditions as in the first row, now with a Secret that exists: the class
         // rule wins.
         c.class_id = "tok";
         c.admin_desktop = true;
       },
       "render.secret_class_instance", "class instances receive no secrets"},
      {"admin desktop", "db", false, false, core::AgentKind::taldrin_agent, true,
       [](AgentRenderContext& c) { c.admin_desktop = true; }, "render.secret_admin_desktop",
       "the runner reported an administrator as its desktop account, and it receives no secrets "
       "until it is enrolled again"},
      {"grant before assurance", "db", true, true, core::AgentKind::alloy, true, none,
       "render.secret_grant", "the grant does not match the host"},
      {"unbound certificate", "db", false, true, core::AgentKind::alloy, true, none,
       "render.secret_assurance", "minAssurance high needs a bound client certificate"},
      {"kind fetches without certificate", "db", false, true, core::AgentKind::logstash, false,
       [](AgentRenderContext& c) { c.certificate_bound = true; }, "render.secret_assurance_fetch",
       "minAssurance high needs a client certificate, and logstash fetches its config without "
       "one"},
      {"same kind, low assurance", "db", false, false, core::AgentKind::logstash, false,
       [](AgentRenderContext& c) { c.certificate_bound = true; }, std::nullopt, ""},
      {"grant reads own labels, not class labels", "db", true, false, core::AgentKind::vector, true,
       [](AgentRenderContext& c) {
         // The class says prod while the host's own label stays dev. The grant asks for prod and
         // must still fail.
         c.class_labels = core::Labels{{"env", "prod"}};
       },
       "render.secret_grant", "the grant does not match the host"},
      {"grant that matches", "db", true, true, core::AgentKind::vector, true,
       [](AgentRenderContext& c) {
         // Overwrites the dev label and binds the certificate, so a restricted grant and high
         // assurance are both met and nothing refuses.
         c.labels["env"] = "prod";
         c.certificate_bound = true;
       },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SecretRule rule;
    // Otherwise the selector stays at its default, which matches the dev host, so the grant rule
    // stays quiet in rows about other rules.
    if (c.grant_prod) rule.grant = match_env("prod");
    rule.needs_high_assurance = c.high;
    auto inputs = inputs_with("db", rule);
    AgentRenderContext context;
    context.kind = c.kind;
    context.labels = {{"env", "dev"}};
    c.adjust(context);
    auto refused = check_secret_delivery(inputs, c.secret, context, c.fetch_cert);
    if (!c.code) {
      EXPECT_FALSE(refused) << c.what;
      // There is no refusal to compare, and reading through the empty optional below would be
      // undefined.
      continue;
    }
    // Stops the test when nothing was refused, since the next lines read through the optional.
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->code, *c.code) << c.what;
    EXPECT_EQ(refused->reason, c.reason) << c.what;
  }
}

// A renderer that writes the component keys and secret versions it gets.
class TestRenderer : public AgentKindRenderer {
 public:
  // Stands for the kind's answer about certificates, so a test can reach the fetch rule without a
  // real renderer.
  bool fetch_cert = true;
  std::optional<std::string> fail_with;

  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions& versions) const override {
    if (fail_with) {
      core::Diagnostic d;
      d.code = "test.failed";
      d.message = *fail_with;
      return std::unexpected(Diagnostics{d});
    }
    std::string out;
    // With one instance sinks.http.out and db at version 4 the text becomes "sinks.http.out", then
    // "db@v4", each on its own line. That makes visible which components and versions the driver
    // passed on.
    for (const auto& [key, _] : config.instances) out += key + "\n";
    for (const auto& [name, v] : versions) out += name + "@v" + std::to_string(v) + "\n";
    return out;
  }
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "test"; }
  std::string_view artifact_content_type() const override { return "text/plain"; }
  std::string serve(std::string_view stored, const ServeValues&) const override {
    return std::string(stored);
  }
  Diagnostics lint_artifact(std::string_view) const override { return {}; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view, std::string_view) const override {
    return std::vector<spec::RenderInstance>{};
  }
  bool fetches_config_with_client_certificate() const override { return fetch_cert; }
};

// One layer with a single sink whose pass option refers to the Secret db, enough to send one
// component and one Secret through the driver.
spec::SpecTree vector_tree() {
  return TreeBuilder()
      .add("Layer", "a", R"(agentKind = "vector"
precedence = 1
selector = {}
[instances."sinks.http.out".options]
pass = { secretRef = "db" }
)")
      .secret("db")
      .build();
}

// Covers both sides: an empty table refuses each kind tried, and the built-in table has an entry
// for all six.
TEST(RenderDispatch, KindsWithoutARendererAreRefusedNotFaked) {
  auto tree = vector_tree();
  RendererTable empty;
  for (auto kind : {core::AgentKind::telegraf, core::AgentKind::elastic_agent,
                    core::AgentKind::vector, core::AgentKind::logstash, core::AgentKind::alloy}) {
    AgentRenderContext context;
    context.kind = kind;
    // The inputs are empty, so db would also be missing, yet exactly one finding is expected: the
    // renderer lookup ends the call before any Secret is checked.
    auto result = render_for_agent_kind(tree, context, {}, "https://t.example", empty);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(result.error()[0], missing_renderer_diagnostic(kind));
    EXPECT_EQ(result.error()[0].code, "render.unsupported_kind");
  }
  for (auto kind :
       {core::AgentKind::taldrin_agent, core::AgentKind::logstash, core::AgentKind::alloy,
        core::AgentKind::telegraf, core::AgentKind::vector, core::AgentKind::elastic_agent})
    EXPECT_NE(builtin_renderers().find(kind), nullptr) << core::enum_text(kind);
}

TEST(RenderDispatch, RendersThroughTheRegisteredRenderer) {
  auto tree = vector_tree();
  RendererTable table;
  table.set(core::AgentKind::vector, std::make_shared<TestRenderer>());
  // A version other than the default 1 shows that the number in the output comes from these
  // inputs.
  auto inputs = inputs_with("db", {}, 4);
  AgentRenderContext context;
  context.kind = core::AgentKind::vector;
  auto result = render_for_agent_kind(tree, context, inputs, "https://t.example", table);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(result->content, "sinks.http.out\ndb@v4\n");
  // The result lists the Secrets used together with their versions, apart from the text, and the
  // digest below is taken over exactly the content.
  EXPECT_EQ(result->secrets, (std::vector<std::string>{"db@v4"}));
  EXPECT_EQ(result->digest, core::sha256(result->content));
}

// The same renderer is run twice with different rules, to show that the kind's certificate answer
// and the grant both reach the check through the driver.
TEST(RenderDispatch, GrantRefusalsUseTheKindsCertificateAnswer) {
  auto tree = TreeBuilder()
                  .add("Layer", "a", R"(agentKind = "logstash"
precedence = 1
selector = {}
[instances."output.http.out".options]
pass = { secretRef = "db" }
)")
                  .secret("db")
                  .build();
  auto renderer = std::make_shared<TestRenderer>();
  renderer->fetch_cert = false;
  RendererTable table;
  table.set(core::AgentKind::logstash, renderer);
  // The empty braces give a selector that matches every host, and true asks for high assurance.
  auto inputs = inputs_with("db", {{}, true});
  AgentRenderContext context;
  context.kind = core::AgentKind::logstash;
  // With the certificate bound, the agent's own side of the assurance rule passes and only
  // fetch_cert = false is left to refuse.
  context.certificate_bound = true;
  auto result = render_for_agent_kind(tree, context, inputs, "", table);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(dump_diagnostics(result.error()),
            "render.secret_assurance_fetch|secret db cannot be delivered to this agent: "
            "minAssurance high needs a client certificate, and logstash fetches its config "
            "without one|-\n");

  // A secret outside the grant is never rendered into the text.
  inputs = inputs_with("db", {match_env("prod"), false});
  // The grant wants prod and the host says dev. High assurance is off this time, so the
  // certificate settings cannot be what refuses.
  context.labels = {{"env", "dev"}};
  result = render_for_agent_kind(tree, context, inputs, "", table);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error()[0].code, "render.secret_grant");
}

// Two desktop monitors and a browser one using "db"; "open" is allowed in
// unreviewed runs.
TreeBuilder host_tree() {
  // m1 and m2 both run the desktop test, so each has two Secret uses, db and open. m3 runs the
  // browser test with its own Secret, web, and must never show up among the desktop findings.
  TreeBuilder b;
  b.add("Test", "desk", R"(timeout = "30s"
script = "console.log(1);"
desktop = { app = "calc" }
secrets = { pw = { secretRef = "db" }, other = { secretRef = "open" } }
)")
      .add("Test", "web", R"(timeout = "30s"
script = "console.log(1);"
browser = { startUrl = "https://a.example" }
secrets = { pw = { secretRef = "web" } }
)")
      .add("Monitor", "m1", R"(test = "desk"
interval = "1m"
selector = {}
)")
      .add("Monitor", "m2", R"(test = "desk"
interval = "5m"
selector = {}
)")
      .add("Monitor", "m3", R"(test = "web"
interval = "5m"
selector = {}
)");
  return b;
}

// Every Secret has an open grant and no assurance demand, so a refusal in the tests below can only
// come from the desktop check or the renderer itself.
RenderInputs host_inputs() {
  RenderInputs inputs;
  for (const char* name : {"db", "open", "web"}) {
    inputs.secrets.emplace(name, SecretRule{});
    inputs.secret_versions.emplace(name, 2);
  }
  return inputs;
}

// Walks one tree through four states: trusted desktop, untrusted desktop, untrusted with all its
// Secrets allowed, and another kind with the flag still set.
TEST(RenderDispatch, UntrustedDesktopRefusesReviewedSecretsOfDesktopMonitors) {
  auto tree = host_tree().build();
  AgentRenderContext context;
  context.kind = core::AgentKind::taldrin_agent;

  auto inputs = host_inputs();
  // Leaves out the table argument and so goes through the built-in host agent renderer.
  auto trusted = render_for_agent_kind(tree, context, inputs, "");
  ASSERT_TRUE(trusted.has_value()) << dump_diagnostics(trusted.error());

  context.untrusted_desktop = true;
  auto refused = render_for_agent_kind(tree, context, inputs, "");
  ASSERT_FALSE(refused.has_value());
  const std::string tail =
      " cannot be delivered to this agent: the runner's desktop is untrusted (it explores desktop "
      "apps, or did since it was enrolled), and desktop tests with secrets other than those with "
      "allowInUnreviewed = true do not run there";
  // Two desktop monitors with two Secrets each give four findings, grouped by monitor, each naming
  // the monitor's own file. Nothing mentions web.
  EXPECT_EQ(dump_diagnostics(refused.error()),
            "render.desktop_untrusted|monitor m1: secret db" + tail + "|other/m1.toml\n" +
                "render.desktop_untrusted|monitor m1: secret open" + tail + "|other/m1.toml\n" +
                "render.desktop_untrusted|monitor m2: secret db" + tail + "|other/m2.toml\n" +
                "render.desktop_untrusted|monitor m2: secret open" + tail + "|other/m2.toml\n");

  // With both desktop Secrets in the set, every use is skipped and the list is empty, so the
  // rendering passes although the desktop is still untrusted.
  inputs.unreviewed_secrets = {"db", "open"};
  auto allowed = render_for_agent_kind(tree, context, inputs, "");
  EXPECT_TRUE(allowed.has_value()) << dump_diagnostics(allowed.error());

  // Other kinds never get the desktop finding.
  context.kind = core::AgentKind::vector;
  // Withdraws the exemption again, so that the kind alone explains why no finding appears.
  inputs.unreviewed_secrets.clear();
  RendererTable table;
  table.set(core::AgentKind::vector, std::make_shared<TestRenderer>());
  EXPECT_TRUE(render_for_agent_kind(tree, context, inputs, "", table).has_value());
}

// One tree fails in two ways: m0 names an environment that does not exist, and the untrusted
// desktop refuses db. Both must be reported, in that order.
TEST(RenderDispatch, RendererFindingsComeBeforeDesktopFindings) {
  auto tree = host_tree()
                  .add("Monitor", "m0", R"(test = "web"
interval = "1m"
selector = {}
environment = "nowhere"
)")
                  .build();
  AgentRenderContext context;
  context.kind = core::AgentKind::taldrin_agent;
  context.untrusted_desktop = true;
  auto inputs = host_inputs();
  // Exempts open, which leaves db once for m1 and once for m2: two desktop findings after the
  // single one from the renderer.
  inputs.unreviewed_secrets = {"open"};
  auto result = render_for_agent_kind(tree, context, inputs, "");
  ASSERT_FALSE(result.has_value());
  std::string codes;
  // Each code is followed by a space, which is why the expected string ends in one.
  for (const auto& d : result.error()) codes += d.code + " ";
  EXPECT_EQ(codes,
            "monitor.unknown_environment render.desktop_untrusted render.desktop_untrusted ");
  EXPECT_EQ(result.error()[0].message, "monitor m0: environment nowhere does not exist");
}

TEST(RenderDispatch, HostAgentReadsNoInstancesAndServesTextAsStored) {
  const auto* host = builtin_renderers().find(core::AgentKind::taldrin_agent);
  ASSERT_NE(host, nullptr);
  // Neither invalid JSON nor empty text is an error, because the text is not parsed.
  for (std::string_view text : {"{}", "not json", ""}) {
    auto instances = host->read_instances(text, "1.0");
    ASSERT_TRUE(instances.has_value());
    EXPECT_TRUE(instances->empty());
  }
  // The byte FF can never occur in UTF-8, so it is replaced by the three bytes of U+FFFD while the
  // rest of the text stays as it was.
  EXPECT_EQ(host->serve("{\"a\":\"\xff\"}", {}), "{\"a\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(host->artifact_format(), "json");
  EXPECT_EQ(host->artifact_content_type(), "application/json");
  EXPECT_TRUE(host->fetches_config_with_client_certificate());
  EXPECT_FALSE(host->composes_pipelines());
}

// Every kind's fixed facts, as the agent API, previews and the secret
// delivery check read them.
TEST(RenderDispatch, EveryBuiltinKindStatesItsArtifactAndFetch) {
  // One row for each kind, with the four answers other code relies on. A new built-in kind needs a
  // row of its own here, since the loop covers only what is listed.
  struct Row {
    core::AgentKind kind;
    std::string_view format;
    std::string_view content_type;
    bool composes_pipelines;
    bool fetches_with_certificate;
  };
  constexpr std::string_view plain = "text/plain; charset=utf-8";
  // Two rows stand out: taldrin_agent alone composes no pipelines, and logstash alone fetches
  // without a client certificate, which is what makes the fetch rule refuse high-assurance Secrets
  // for it.
  const Row rows[] = {
      {core::AgentKind::telegraf, "toml", "application/toml", true, true},
      {core::AgentKind::elastic_agent, "json", "application/json", true, true},
      {core::AgentKind::taldrin_agent, "json", "application/json", false, true},
      {core::AgentKind::vector, "toml", "application/toml", true, true},
      {core::AgentKind::logstash, "lscl", plain, true, false},
      {core::AgentKind::alloy, "alloy", plain, true, true},
  };
  for (const auto& row : rows) {
    // Adds the kind to any failure message in this pass, since the expectations read alike for
    // every row.
    SCOPED_TRACE(core::enum_text(row.kind));
    const auto* renderer = builtin_renderers().find(row.kind);
    // Must stop the test on null, because the lines below dereference the pointer.
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->artifact_format(), row.format);
    EXPECT_EQ(renderer->artifact_content_type(), row.content_type);
    EXPECT_EQ(renderer->composes_pipelines(), row.composes_pipelines);
    EXPECT_EQ(renderer->fetches_config_with_client_certificate(), row.fetches_with_certificate);
  }
}

}  // namespace
}  // namespace td::render
