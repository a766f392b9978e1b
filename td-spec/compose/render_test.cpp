/*
 * Runs resolve_agent_secret_values against two recording fakes. ListCheck answers delivery
 * questions from a fixed refusal list, and StubRenderer turns the composed instances and the
 * secret versions into plain text. The tests build a tree and a context, call the resolver, and
 * compare content, digest, secrets or diagnostics as exact text. Because the fakes record their
 * calls, the tests can also show which steps did not run: no render after a refusal, and no
 * delivery question after a composition error.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/hash.hpp"
#include "td-spec/compose/render.hpp"
#include "testing/spec_compose.hpp"

namespace td::spec {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

// Refuses the secrets it lists; records every question.
class ListCheck : public DeliveryCheck {
 public:
  // With no argument the set is empty, so each secret may be delivered.
  explicit ListCheck(std::set<std::string, std::less<>> refused = {})
      : refused_(std::move(refused)) {}
  std::optional<DeliveryRefusal> refusal(std::string_view secret) const override {
    // Recorded before the lookup, so asked also holds the secrets that were accepted.
    asked.emplace_back(secret);
    if (!refused_.contains(secret)) return std::nullopt;
    return DeliveryRefusal{"host is not in the grant", "render.secret_grant"};
  }
  // Mutable because refusal() is const but still has to record.
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string, std::less<>> refused_;
};

// Writes the component keys and the secret versions it was given.
class StubRenderer : public AgentRenderer {
 public:
  // When false, the resolver composes nothing and takes the secret names from own.
  bool composing = true;
  std::set<std::string, std::less<>> own;
  std::optional<std::string> fail_with;
  mutable int calls = 0;
  mutable SecretVersions seen;

  RenderOutcome render(const EffectiveConfig& config, const AgentRenderContext&,
                       const SecretVersions& versions) const override {
    ++calls;
    seen = versions;
    if (fail_with) {
      // Only code and message are set, so the dump of this finding shows "-" where a file would
      // stand.
      core::Diagnostic d;
      d.code = "render.stub";
      d.message = *fail_with;
      return std::unexpected(std::vector<core::Diagnostic>{d});
    }
    std::string out;
    // Instances come before versions, one per line, so a test can tell from the text both what was
    // composed and which secrets were passed.
    for (const auto& [key, _] : config.instances) out += "[" + key + "]\n";
    for (const auto& [name, version] : versions)
      out += name + "@v" + std::to_string(version) + "\n";
    return out;
  }
  bool composes_pipelines() const override { return composing; }
  std::set<std::string, std::less<>> own_secrets(const AgentRenderContext&) const override {
    return own;
  }
};

// The options name db before api, the reverse of name order, so a test that expects api first
// shows that the order does not come from the layer.
SpecTree tree_with_secrets() {
  return TreeBuilder()
      .add("Layer", "a", R"(agentKind = "vector"
precedence = 1
selector = {}
[instances."sinks.http.out".options]
user = { secretRef = "db" }
pass = { secretRef = "api" }
)")
      .secret("db")
      .secret("api")
      .build();
}

// The kind must equal the layers' agentKind, or the layers in these trees would not apply.
AgentRenderContext render_context(const SpecTree& tree, const DeliveryCheck& check) {
  AgentRenderContext context(tree, check);
  context.agent.agent_kind = core::AgentKind::vector;
  return context;
}

// The context offers three versions but the tree refers to two secrets, so "unused" must reach
// neither the renderer nor the result.
TEST(RenderAgent, PinsSecretVersionsAndDigestsTheText) {
  auto tree = tree_with_secrets();
  ListCheck check;
  auto context = render_context(tree, check);
  context.secret_versions = {{"db", 3}, {"api", 12}, {"unused", 1}};
  StubRenderer renderer;
  auto result = resolve_agent_secret_values(renderer, context);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(result->content, "[sinks.http.out]\napi@v12\ndb@v3\n");
  EXPECT_EQ(result->secrets, (std::vector<std::string>{"api@v12", "db@v3"}));
  EXPECT_EQ(result->digest, core::sha256(result->content));
  EXPECT_EQ(renderer.seen, (SecretVersions{{"api", 12}, {"db", 3}}));
  // One question per secret, in name order, though the context lists db first.
  EXPECT_EQ(check.asked, (std::vector<std::string>{"api", "db"}));
}

// Having no secrets does not skip the renderer: it still runs once, with an empty map.
TEST(RenderAgent, NoSecretsGivesAnEmptyMap) {
  SpecTree tree;
  ListCheck check;
  auto context = render_context(tree, check);
  StubRenderer renderer;
  auto result = resolve_agent_secret_values(renderer, context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(renderer.calls, 1);
  EXPECT_TRUE(renderer.seen.empty());
  EXPECT_TRUE(result->secrets.empty());
  EXPECT_EQ(result->digest, core::sha256(std::string_view()));
}

// Problems are gathered over all secrets before the call fails, so refusing both db and api gives
// two findings, in name order.
TEST(RenderAgent, RefusedAndUnsetSecretsAreAllReported) {
  auto tree = tree_with_secrets();
  struct Case {
    std::set<std::string, std::less<>> refused;
    SecretVersions versions;
    std::string_view diagnostics;
  };
  const Case cases[] = {
      {{}, {{"api", 1}}, "render.secret_unset|secret db has no value|-\n"},
      // Refused and without a version: only the refusal.
      {{"db"},
       {{"api", 1}},
       "render.secret_grant|secret db cannot be delivered to this agent: host is not in the grant|-\n"},
      {{"db", "api"},
       {},
       "render.secret_grant|secret api cannot be delivered to this agent: host is not in the grant|-\n"
       "render.secret_grant|secret db cannot be delivered to this agent: host is not in the grant|-\n"},
  };
  for (const auto& c : cases) {
    ListCheck check(c.refused);
    auto context = render_context(tree, check);
    context.secret_versions = c.versions;
    StubRenderer renderer;
    auto result = resolve_agent_secret_values(renderer, context);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(dump_diagnostics(result.error()), c.diagnostics);
    for (const auto& d : result.error()) {
      // Refused and unset secrets share one form: a schema-level error that carries the secret's
      // name in its own field and in the message, and no file.
      EXPECT_EQ(d.level, core::Level::schema);
      EXPECT_EQ(d.severity, core::Severity::error);
      ASSERT_TRUE(d.secret);
      EXPECT_NE(d.message.find(*d.secret), std::string::npos);
      EXPECT_FALSE(d.file);
    }
    // One undeliverable secret is enough to keep the renderer from running, even when the other
    // one is fine, as in the first two cases.
    EXPECT_EQ(renderer.calls, 0);
  }
}

TEST(RenderAgent, CompositionFindingsComeBackUnchanged) {
  auto tree = TreeBuilder()
                  .add("Layer", "a", R"(agentKind = "vector"
precedence = 1
selector = {}
routes = ["missing"]
[instances."sinks.http.out".options]
user = { secretRef = "nope" }
)")
                  .build();
  ListCheck check;
  auto context = render_context(tree, check);
  StubRenderer renderer;
  auto result = resolve_agent_secret_values(renderer, context);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(dump_diagnostics(result.error()),
            "spec.unknown_route|layer a attaches unknown route missing|layers/a.toml\n"
            "spec.unknown_secret|secret nope does not exist|-\n");
  // Composition fails first, so the unknown secret "nope" is never put to the delivery check.
  EXPECT_TRUE(check.asked.empty());
  EXPECT_EQ(renderer.calls, 0);
}

// The tree still refers to db and api, and neither has a version here. The call succeeds because a
// renderer that does not compose needs only the names it returns from own_secrets.
TEST(RenderAgent, RendererWithoutCompositionNamesItsOwnSecrets) {
  auto tree = tree_with_secrets();
  ListCheck check;
  auto context = render_context(tree, check);
  context.secret_versions = {{"own", 2}};
  StubRenderer renderer;
  renderer.composing = false;
  renderer.own = {"own"};
  auto result = resolve_agent_secret_values(renderer, context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "own@v2\n");  // no instances: nothing was composed
  EXPECT_EQ(result->secrets, (std::vector<std::string>{"own@v2"}));
}

// A failure inside render() comes back with the renderer's own code and message.
TEST(RenderAgent, RendererFindingsAreReturned) {
  SpecTree tree;
  ListCheck check;
  auto context = render_context(tree, check);
  StubRenderer renderer;
  renderer.fail_with = "bad output";
  auto result = resolve_agent_secret_values(renderer, context);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(dump_diagnostics(result.error()), "render.stub|bad output|-\n");
}

}  // namespace
}  // namespace td::spec
