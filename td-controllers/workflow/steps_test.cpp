/*
 * Tests four steps of merging a change set: whether its reviews approve it, whether a principal
 * may carry it out, which agent kinds it touches and how the resulting tree is hashed. The tests
 * build their records and spec trees in memory, call one step and compare what it returns. The
 * approval tests rest on matching digests: change_set and review default to the same bytes, so a
 * review counts as current unless a case gives it other bytes.
 */
#include "td-controllers/workflow/steps.hpp"

#include <gtest/gtest.h>

#include "testing/merge_workflow.hpp"

namespace td::controllers::workflow {
namespace {

using api::StoredReq;
using store::ChangeSetReviewRecord;

// Pads n to the twelve digits of the last UUID group, so id_of(2) ends in 000000000002 and larger
// numbers give larger texts. n must not be negative: the sign would take a place among the digits
// and the parse result is dereferenced.
Uuid id_of(int n) { return *Uuid::parse(fmt::format("00000000-0000-7000-8000-{:012}", n)); }

// A change set that is approved when nothing is required of it. Its author is id 1, so review(1,
// ...) is the author reviewing their own change.
store::ChangeSetRecord change_set(std::optional<std::string> external_ref = {}) {
  store::ChangeSetRecord cs;
  cs.author_id = id_of(1);
  cs.state = core::ChangeSetState::in_review;
  cs.digest = {1, 2, 3};
  // The validation has to be of the current digest; a test that wants a stale one overwrites this
  // member alone.
  cs.validated_digest = cs.digest;
  cs.external_ref = std::move(external_ref);
  return cs;
}

ChangeSetReviewRecord review(int reviewer, std::string decision, std::vector<std::string> teams,
                             store::Bytes digest = {1, 2, 3}) {
  ChangeSetReviewRecord r;
  r.reviewer_id = id_of(reviewer);
  r.decision = std::move(decision);
  r.acting_teams = std::move(teams);
  r.digest = std::move(digest);
  return r;
}

// Where one reviewer has several current reviews, the later in the list decides: approve then
// reject refuses, reject then approve passes. Reviews at digest {9} count neither way. The
// author's approval meets a team requirement until four_eyes is added, and a comment never meets
// it.
TEST(MergeApprovals, CurrentReviewsAgainstTheRequirements) {
  const StoredReq team{.kind = "team", .team = "web"};
  const StoredReq four_eyes{.kind = "four_eyes"};
  const StoredReq admin{.kind = "admin"};
  struct Case {
    std::string name;
    std::vector<StoredReq> requirements;
    std::vector<ChangeSetReviewRecord> reviews;
    bool approved;
    std::optional<std::string> external_ref = {};
  };
  // An external_ref pattern must match the whole reference: CHG-[0-9]+ takes "CHG-42" but not "x
  // CHG-42". An empty, absent or uncompilable pattern leaves the requirement unmet and does not
  // throw.
  const std::vector<Case> cases = {
      {"no requirements", {}, {}, true},
      {"author approves without four eyes", {team}, {review(1, "approve", {"web"})}, true},
      {"author approves with four eyes", {team, four_eyes}, {review(1, "approve", {"web"})}, false},
      {"another approves with four eyes", {team, four_eyes}, {review(2, "approve", {"web"})}, true},
      {"approved then rejected", {}, {review(2, "approve", {}), review(2, "reject", {})}, false},
      {"rejected at an older digest", {}, {review(2, "reject", {}, {9})}, true},
      {"rejected then approved", {}, {review(2, "reject", {}), review(2, "approve", {})}, true},
      {"approval at an older digest", {team}, {review(2, "approve", {"web"}, {9})}, false},
      {"approval of another team", {team}, {review(2, "approve", {"db"})}, false},
      {"admin approval", {admin}, {review(2, "approve", {"@admin"})}, true},
      {"comment only", {team}, {review(2, "comment", {"web"})}, false},
      {"pattern matches whole",
       {{.kind = "external_ref", .pattern = "CHG-[0-9]+"}},
       {},
       true,
       "CHG-42"},
      {"pattern matches a part",
       {{.kind = "external_ref", .pattern = "CHG-[0-9]+"}},
       {},
       false,
       "x CHG-42"},
      {"empty pattern", {{.kind = "external_ref", .pattern = ""}}, {}, false, "CHG-42"},
      {"no pattern, no reference", {{.kind = "external_ref"}}, {}, false},
      {"pattern that does not compile", {{.kind = "external_ref", .pattern = "("}}, {}, false, "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = evaluate_change_set_approvals(change_set(c.external_ref), c.requirements, c.reviews);
    EXPECT_EQ(out.approved, c.approved);
  }
}

// With no requirements and no reviews an unmodified change_set() is approved, so each refusal here
// comes from the one member that was altered.
TEST(MergeApprovals, NeedsReviewStateAndAValidationOfTheDigest) {
  auto draft = change_set();
  draft.state = core::ChangeSetState::draft;
  EXPECT_FALSE(evaluate_change_set_approvals(draft, {}, {}).approved);
  auto stale = change_set();
  stale.validated_digest = store::Bytes{7};
  EXPECT_FALSE(evaluate_change_set_approvals(stale, {}, {}).approved);
  // No validation at all is refused just like a validation of another digest.
  stale.validated_digest.reset();
  EXPECT_FALSE(evaluate_change_set_approvals(stale, {}, {}).approved);
}

// The reviews go in as 3 then 2 and must come out as 2 then 3, so the result does not depend on
// the order of the input. four_eyes shows up as a flag on the team requirement.
TEST(MergeApprovals, ApproversAreOrderedByReviewerId) {
  const StoredReq team{.kind = "team", .team = "web"};
  auto out = evaluate_change_set_approvals(
      change_set(), std::vector<StoredReq>{team, {.kind = "four_eyes"}},
      std::vector<ChangeSetReviewRecord>{review(3, "approve", {"web"}),
                                         review(2, "approve", {"web"})});
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(out.requirements.size(), 1u);  // four_eyes is not listed
  EXPECT_EQ(out.requirements[0].satisfied_by, (std::vector<Uuid>{id_of(2), id_of(3)}));
  EXPECT_TRUE(out.requirements[0].four_eyes);
}

// Takes the complete proposed files, not a patch: a path in changed that files lacks is a
// deletion. The changed paths are used as given and not worked out from the trees, so the caller
// must list them all. The impact stays empty for the test to fill.
ProposedChange change_of(const testing::SpecTexts& files, std::set<std::string> changed) {
  ProposedChange change;
  change.proposed = testing::spec_tree_of(files);
  change.changed_paths = std::move(changed);
  return change;
}

// The first denied resource of the first action that has one decides.
TEST(MergeRights, FirstRefusalNamesWhatIsDenied) {
  using authz::TenantAction;
  const auto base = testing::spec_tree_of({
      {"layers/web.toml", testing::merge_layer_toml("web", "vector", "", "web")},
      {"secrets/db.toml", testing::merge_secret_toml("db", "data")},
  });
  // The layer passes from team web to team ops, and the secret gains one option.
  auto change = change_of(
      {
          {"layers/web.toml", testing::merge_layer_toml("web", "vector", "", "ops")},
          {"secrets/db.toml", testing::merge_secret_toml("db", "data", "allowInUnreviewed = true")},
      },
      {"layers/web.toml", "secrets/db.toml"});
  // Makes hosts h0 to h2000 with ids 100 to 2100. The host case denies the very last one, i =
  // 2000, which a check that stopped early would miss.
  for (int i = 0; i < 2001; ++i)
    change.impact.push_back({id_of(100 + i), fmt::format("h{}", i), std::nullopt, {}, "vector"});
  const Uuid web = id_of(11), ops = id_of(12);

  // deny returns true for an action and resource to refuse; want is empty when the merge must be
  // allowed.
  struct Case {
    std::string name;
    testing::FakePrincipal::Deny deny;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new owner",
       [&](TenantAction a, const authz::AuthzResource& r) {
         // Denies only the team that receives the layer, so the refusal shows that the owner after
         // the change is checked too.
         return a == TenantAction::spec_edit && r.owner_team == ops;
       },
       "403 authz.denied not allowed to edit layers/web.toml"},
      {"secret",
       [](TenantAction a, const authz::AuthzResource&) { return a == TenantAction::secret_write; },
       "403 authz.denied changing Secret db needs secret-admin of its owner team"},
      {"host in the second chunk",
       [&](TenantAction a, const authz::AuthzResource& r) {
         return a == TenantAction::host_configure && r.local_id == id_of(2100).to_string();
       },
       "403 authz.denied not allowed to change the config of host h2000"},
      {"nothing denied", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePrincipal principal(id_of(1), c.deny);
    // The specs name teams by slug while the deny functions compare ids; these pairs link the two.
    principal.teams = {{"web", web}, {"ops", ops}};
    auto out = authorize_change_set_merge(principal, *base, change);
    if (c.want.empty()) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out);
    // Compared as an API problem, so one string covers status, code and detail.
    auto problem = api::mgmt::change_sets::problem_from_change_set_error(std::move(out.error()));
    EXPECT_EQ(fmt::format("{} {} {}", problem.status, problem.code, problem.detail.value_or("")),
              c.want);
  }
}

// telegraf comes from the layer before the change, logstash from the layer after it, alloy from
// settings that exist only in the base, and vector from the impact. That leaves the tests and
// alerting settings as the source of taldrin-agent; neither adds its own name as a kind.
TEST(MergeAgentKinds, FromImpactAndTheObjectsBeforeAndAfter) {
  const auto base = testing::spec_tree_of({
      {"layers/a.toml", testing::merge_layer_toml("a", "telegraf")},
      {"settings/alloy.toml", testing::merge_settings_toml("alloy")},
  });
  auto change = change_of(
      {
          {"layers/a.toml", testing::merge_layer_toml("a", "logstash")},
          {"settings/tests.toml", testing::merge_settings_toml("tests")},
          {"settings/alerting.toml", testing::merge_settings_toml("alerting")},
      },
      {"layers/a.toml", "settings/alloy.toml", "settings/tests.toml", "settings/alerting.toml"});
  change.impact.push_back({id_of(5), "h", std::nullopt, {}, "vector"});
  EXPECT_EQ(collect_merge_agent_kinds(*base, change),
            (std::set<std::string>{"alloy", "logstash", "taldrin-agent", "telegraf", "vector"}));
}

TEST(MergeTreeHash, CoversEveryFileByItsCanonicalText) {
  const auto one =
      testing::spec_tree_of({{"layers/a.toml", testing::merge_layer_toml("a", "vector")}});
  // The same object written with other spacing reads to the same canonical text.
  std::string spaced = testing::merge_layer_toml("a", "vector");
  // 15 is the length of "precedence = 10". If the helper's text no longer held it, find would
  // return npos and replace would throw, so the test cannot pass by comparing two identical texts.
  spaced.replace(spaced.find("precedence = 10"), 15, "precedence=10");
  const auto two = testing::spec_tree_of({{"layers/a.toml", spaced}});
  EXPECT_EQ(compute_merge_tree_hash(*one), compute_merge_tree_hash(*two));
  const auto moved =
      testing::spec_tree_of({{"layers/b.toml", testing::merge_layer_toml("a", "vector")}});
  // The object is the same and only its path differs, so the path must be part of the hash.
  EXPECT_NE(compute_merge_tree_hash(*one), compute_merge_tree_hash(*moved));
}

}  // namespace
}  // namespace td::controllers::workflow
