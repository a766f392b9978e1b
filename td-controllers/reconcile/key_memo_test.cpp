/*
 * Checks the memo's eviction order and that both texts change with what they cover. The text tests
 * share one shape: compute a base, change a copy of the input, and expect a different result. A
 * member missing from a text would let a pass reuse a key that no longer fits, so a new member of
 * the print or the signature needs its own case here.
 */
#include "td-controllers/reconcile/key_memo.hpp"

#include <gtest/gtest.h>

namespace td::controllers {
namespace {

TenantRenderKeys keys_with(std::string signature) {
  TenantRenderKeys keys;
  keys.signature = std::move(signature);
  return keys;
}

TEST(RenderKeyMemo, ATakenEntryIsGoneAndTheLeastRecentlyStoredTenantGoesFirst) {
  RenderKeyMemo memo(2);
  const auto a = core::Uuid::v7(), b = core::Uuid::v7(), c = core::Uuid::v7();
  memo.store(a, keys_with("a"));
  memo.store(b, keys_with("b"));
  memo.store(a, keys_with("a2"));  // a is now the newer one
  memo.store(c, keys_with("c"));   // b goes
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_FALSE(memo.take(b));
  auto taken = memo.take(a);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->signature, "a2");
  // The first take emptied A's slot, which leaves C alone in the memo.
  EXPECT_FALSE(memo.take(a));
  EXPECT_EQ(memo.size(), 1u);
}

TEST(RenderKeyMemo, SignaturesDifferWithEveryInput) {
  render::RenderInputs inputs;
  render::TokenAndConnectorMaps maps;
  const auto base = render_key_signature(inputs, maps);
  // Equal inputs must give equal text, or no entry would ever be reused.
  EXPECT_EQ(render_key_signature(inputs, maps), base);

  auto secret = inputs;
  // The lookup also adds the name itself, so this covers a new rule as a whole, not the assurance
  // flag alone.
  secret.secrets["db"].needs_high_assurance = true;
  auto version = inputs;
  version.secret_versions["db"] = 2;
  auto unreviewed = inputs;
  unreviewed.unreviewed_secrets.insert("db");
  auto targets = inputs;
  targets.composition_extras.target_set_versions.emplace().numbers["web"] = 3;
  for (const auto* changed : {&secret, &version, &unreviewed, &targets})
    EXPECT_NE(render_key_signature(*changed, maps), base);

  auto token = maps;
  token.class_token_labels[core::Uuid::v7()]["env"] = "prod";
  auto connector = maps;
  connector.connectors[core::Uuid::v7()] = render::ConnectorEntry{"https://c", false};
  EXPECT_NE(render_key_signature(inputs, token), base);
  EXPECT_NE(render_key_signature(inputs, connector), base);
}

TEST(RenderKeyMemo, AgentPrintsDifferInEveryMemberOfTheirOwn) {
  store::ReconcileAgent agent;
  agent.id = core::Uuid::v7();
  agent.host_id = core::Uuid::v7();
  agent.kind = core::AgentKind::vector;
  agent.version = "0.60.0";
  const auto base = agent_context_print(2, agent);
  // Two agents that differ by id alone may share one rendering, so the print must leave the id
  // out.
  auto other = agent;
  other.id = core::Uuid::v7();
  EXPECT_EQ(agent_context_print(2, other), base) << "the id is no part of the context";

  std::vector<std::pair<std::string, store::ReconcileAgent>> changes;
  // Each edit starts from a fresh copy of the agent, so a difference can come from that one member
  // only.
  auto change = [&](std::string what, auto edit) {
    auto changed = agent;
    edit(changed);
    changes.emplace_back(std::move(what), std::move(changed));
  };
  change("host", [](auto& a) { a.host_id = core::Uuid::v7(); });
  change("kind", [](auto& a) { a.kind = core::AgentKind::alloy; });
  change("version", [](auto& a) { a.version = "0.60.1"; });
  // Ends the print in '-' where the base ends in '+0.60.0'.
  change("no version", [](auto& a) { a.version.reset(); });
  change("token", [](auto& a) { a.enrollment_token_id = core::Uuid::v7(); });
  change("connector", [](auto& a) { a.connector_id = core::Uuid::v7(); });
  change("certificate", [](auto& a) { a.identity_bound = true; });
  change("admin desktop", [](auto& a) { a.admin_desktop = true; });
  change("untrusted desktop", [](auto& a) { a.untrusted_desktop = true; });
  for (const auto& [what, changed] : changes)
    EXPECT_NE(agent_context_print(2, changed), base) << what;
  EXPECT_NE(agent_context_print(3, agent), base) << "revision";
}

}  // namespace
}  // namespace td::controllers
