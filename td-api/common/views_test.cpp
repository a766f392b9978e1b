// The login error redirect, the drain view and the revision of an agent's
// served configuration.

#include "td-api/common/views.hpp"

#include <gtest/gtest.h>

#include "td-core/record/core.hpp"

namespace td::api::common {
namespace {

TEST(LoginErrorRedirect, SendsTheBrowserBackToTheLoginPageWithTheCode) {
  // The texts are spelled out and not taken from EnumText, so swapping two entries there fails
  // this test.
  for (auto [code, location] : std::vector<std::pair<LoginErrorCode, std::string>>{
           {LoginErrorCode::oidc_expired, "/login?error=oidc_expired"},
           {LoginErrorCode::oidc_refused, "/login?error=oidc_refused"},
           {LoginErrorCode::oidc_failed, "/login?error=oidc_failed"},
           {LoginErrorCode::account_disabled, "/login?error=account_disabled"}}) {
    http::Response answer = login_error_redirect(code);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.headers.get("location"), location);
    // Location is the only header; with no body there is no content type either.
    EXPECT_EQ(answer.headers.fields().size(), 1u);
    EXPECT_TRUE(answer.body.empty());
  }
}

// An agent with just the drain fields set. The number of holds is passed to build_agent_drain_view
// separately, so one agent can serve both states.
store::AgentInstance drained_agent(std::optional<std::string> reason) {
  store::AgentInstance agent;
  agent.drained_at = *core::parse_rfc3339("2026-03-04T05:06:07.5Z");
  agent.drain_reason = std::move(reason);
  return agent;
}

TEST(AgentDrainView, IsDrainingWhileTheRunnerHoldsAnything) {
  auto three = build_agent_drain_view(drained_agent("maintenance"), 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->state, DrainState::draining);
  EXPECT_EQ(three->holds, 3);
  // Comparing the text also pins the field order and the half second, written as .5 without
  // padding zeros.
  EXPECT_EQ(
      core::to_json(*three),
      R"({"state":"draining","since":"2026-03-04T05:06:07.5Z","reason":"maintenance","holds":3})");

  // A drain without a reason still gives a view, since drained_at alone decides that; the reason
  // is written as null.
  auto none = build_agent_drain_view(drained_agent(std::nullopt), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->state, DrainState::drained);
  EXPECT_EQ(core::to_json(*none),
            R"({"state":"drained","since":"2026-03-04T05:06:07.5Z","reason":null,"holds":0})");

  // With no drained_at there is no view, even though two holds are passed.
  EXPECT_EQ(build_agent_drain_view(store::AgentInstance{}, 2), std::nullopt);
}

TEST(ServedConfigRevision, IsTheDesiredRevisionOnlyWhenTheServedArtifactIsTheDesiredOne) {
  // Both have the same length and differ in the last byte only, so comparing sizes or first bytes
  // would not tell them apart.
  const store::Bytes a = {'a', 'b'};
  const store::Bytes b = {'a', 'c'};
  struct Case {
    std::string name;
    std::optional<std::int64_t> desired;
    std::optional<store::Bytes> desired_artifact;
    std::optional<store::Bytes> served_artifact;
    std::optional<std::int64_t> served;
  };
  // The last case separates an empty artifact from an absent one: two empty ones are equal, so
  // revision 9 counts as served, while a missing one on either side gives none.
  const std::vector<Case> cases = {
      {"served what is desired", 7, a, a, 7},
      {"served something else", 7, a, b, std::nullopt},
      {"not served yet", 7, a, std::nullopt, std::nullopt},
      {"nothing desired", 7, std::nullopt, a, std::nullopt},
      {"no desired revision", std::nullopt, a, a, std::nullopt},
      {"both empty", 9, store::Bytes{}, store::Bytes{}, 9},
  };
  for (const auto& c : cases) {
    store::AgentInstance agent;
    agent.desired_revision_id = c.desired;
    agent.desired_artifact = c.desired_artifact;
    agent.served_artifact = c.served_artifact;
    // No case uses 3 as its desired or served revision, so reading the wrong field would show up.
    agent.applied_revision_id = 3;
    EXPECT_EQ(served_config_revision(agent), c.served) << c.name;
    EXPECT_EQ(config_revision(agent, ConfigWhich::served), c.served) << c.name;
    EXPECT_EQ(config_revision(agent, ConfigWhich::desired), c.desired) << c.name;
    EXPECT_EQ(config_revision(agent, ConfigWhich::applied), 3) << c.name;
  }
}

}  // namespace
}  // namespace td::api::common
