/*
 * Checks the review helpers without a database: the view of one review, the approval scope of a
 * caller, the special requirement kinds and the `ok` flag of a validation result. Records and
 * authorisation data are built by hand. The last three are tested as tables or lists of inputs,
 * where a trace or message names the failing case.
 */
#include "td-api/views/review.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/record/core.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api::views {
namespace {

using core::Uuid;

// The ids are fixed so that the expected JSON can be written out. They differ only at the end,
// which makes kTeam sort before kOtherTeam; the approval scope test relies on that order.
const Uuid kTenant = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000001");
const Uuid kUser = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000002");
const Uuid kTeam = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000003");
const Uuid kOtherTeam = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000004");

TEST(ReviewViews, ShowsTheReviewAgainstTheChangeSetsDigest) {
  store::ChangeSetRecord change_set;
  change_set.digest = {0xab, 0x01};
  store::ChangeSetReviewRecord row;
  row.id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-00000000000a");
  row.reviewer_id = kUser;
  row.decision = "approve";
  row.digest = {0xab, 0x01};
  // The administrator mark sits between two teams to show that only it is dropped and that the
  // others keep their order.
  row.acting_teams = {"web", "@admin", "db"};
  row.created_at = *core::parse_rfc3339("2026-03-01T10:00:00Z");
  const ActorMap actors = {{kUser, {"human", "Ann"}}};

  const Review view = build_review_view(row, change_set, actors);
  EXPECT_TRUE(view.current);
  std::string json;
  core::write_json(json, view);
  EXPECT_EQ(json, R"({"id":"0190a1b2-c3d4-7e5f-8a9b-00000000000a",)"
                  R"("reviewer":{"id":"0190a1b2-c3d4-7e5f-8a9b-000000000002","kind":"human",)"
                  R"("display_name":"Ann"},"decision":"approve","digest":"ab01","current":true,)"
                  R"("acting_teams":["web","db"],"comment":null,)"
                  R"("created_at":"2026-03-01T10:00:00Z"})");

  // The change set moved on: the same review is no longer current.
  change_set.digest = {0xab, 0x02};
  // Only the change set's digest differs from the first call, so `current` is worked out from the
  // two digests on each build and is not stored with the review.
  EXPECT_FALSE(build_review_view(row, change_set, actors).current);

  row.decision = "reject";
  row.comment = "not yet";
  row.acting_teams = {"@admin"};
  // With an empty actor map the reviewer can't be looked up, and the display name falls back to
  // the text of the id. The mark is the only acting team here, so the list ends up empty.
  const Review rejected = build_review_view(row, change_set, {});
  EXPECT_EQ(rejected.decision, Decision::reject);
  EXPECT_EQ(rejected.comment, "not yet");
  EXPECT_TRUE(rejected.acting_teams.empty());
  EXPECT_EQ(rejected.reviewer.display_name, kUser.to_string());
}

class ApprovalScope : public ::testing::Test {
 protected:
  // Builds a caller by hand with the given bindings. Whether it is a service account is recorded
  // twice, as the kind of the principal's user and as a flag of the access data, and both must
  // agree for the case to be consistent.
  auth::TenantAuth auth_with(std::vector<auth::PrincipalBinding> bindings, bool service = false) {
    auth::TenantAuth auth;
    auth.state = state_;
    auth.tenant.id = kTenant;
    auth.principal.user.id = kUser;
    auth.principal.user.kind = service ? "service" : "human";
    auth.access.tenant_id = kTenant;
    auth.access.id = kUser;
    auth.access.service_account = service;
    auth.access.role_bindings = std::move(bindings);
    return auth;
  }

  std::shared_ptr<state::AppState> state_ = td::testing::unit_test_state();
};

// Every binding names kUser as its subject, the same id that auth_with gives the caller; a binding
// for another subject would not describe this caller.
auth::PrincipalBinding binding(authz::Role role, auth::BindingScope scope) {
  return {Uuid::v7(), authz::SubjectKind::user, kUser, role, std::move(scope)};
}

// In the expected scopes an absent team list means every team, while an empty list means none. The
// two-team case binds kOtherTeam first yet expects kTeam first, so the order of the result is not
// that of the bindings. The service account cases repeat bindings that give a human some reach and
// expect none.
TEST_F(ApprovalScope, ReachAndAdministratorFlagFollowTheBindings) {
  using authz::OwnerScope;
  using authz::Role;
  using authz::TenantWideScope;
  using Teams = std::optional<std::vector<Uuid>>;
  struct Case {
    const char* name;
    std::vector<auth::PrincipalBinding> bindings;
    bool service;
    ReviewApprovalScope expected;
  } cases[] = {
      {"tenant admin", {binding(Role::admin, TenantWideScope{})}, false, {std::nullopt, true}},
      {"tenant approver",
       {binding(Role::approver, TenantWideScope{})},
       false,
       {std::nullopt, false}},
      {"owner approver of two teams",
       {binding(Role::approver, OwnerScope{kOtherTeam}),
        binding(Role::approver, OwnerScope{kTeam})},
       false,
       {Teams{std::vector<Uuid>{kTeam, kOtherTeam}}, false}},
      {"viewer",
       {binding(Role::viewer, TenantWideScope{})},
       false,
       {Teams{std::vector<Uuid>{}}, false}},
      {"service account, tenant admin",
       {binding(Role::admin, TenantWideScope{})},
       true,
       {Teams{std::vector<Uuid>{}}, false}},
      {"service account, owner approver",
       {binding(Role::approver, OwnerScope{kTeam})},
       true,
       {Teams{std::vector<Uuid>{}}, false}},
      {"service account, tenant approver",
       {binding(Role::approver, TenantWideScope{})},
       true,
       {Teams{std::vector<Uuid>{}}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = review_approval_scope(auth_with(c.bindings, c.service));
    // Stops the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(scope) << scope.error().code;
    EXPECT_EQ(*scope, c.expected);
  }
}

TEST(SpecialRequirements, FourEyesAndExternalReferencesNeedMoreThanATeam) {
  for (std::string_view kind : {"four_eyes", "external_ref"})
    EXPECT_TRUE(is_special_requirement_kind(kind)) << kind;
  // The match is exact: another case, a hyphen for the underscore or a leading space makes a kind
  // ordinary.
  for (std::string_view kind : {"team", "admin", "", "Four_Eyes", "external-ref", " four_eyes"})
    EXPECT_FALSE(is_special_requirement_kind(kind)) << kind;
}

// Text, numbers and null under `ok` give no flag, the same as a missing member or a result that is
// not an object; nothing is converted to a boolean.
TEST(ValidationOkFlag, OnlyABooleanOkCounts) {
  struct Case {
    const char* stored;  // null: no stored result
    std::optional<bool> flag;
  } cases[] = {
      {nullptr, std::nullopt},
      {R"({"ok":true,"diagnostics":[]})", true},
      {R"({"ok":false})", false},
      {R"({"ok":"true"})", std::nullopt},
      {R"({"ok":1})", std::nullopt},
      {R"({"ok":null})", std::nullopt},
      {R"({"diagnostics":[]})", std::nullopt},
      {R"([true])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "none");
    std::optional<boost::json::value> stored;
    // A null `stored` leaves the optional empty, which is a different input from a stored JSON
    // null.
    if (c.stored) stored = boost::json::parse(c.stored);
    EXPECT_EQ(validation_ok_flag(stored), c.flag);
  }
}

}  // namespace
}  // namespace td::api::views
