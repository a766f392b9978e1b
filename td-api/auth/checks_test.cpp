/*
 * Runs the authorization checks against the policy engine of a unit-test state, with callers put
 * together from bindings, a credential ceiling and a service-account flag. The first test walks a
 * table of callers and actions through the route check, the second follows the decision log across
 * allowed, denied and empty checks, and the third covers the role list. Refusals are compared by
 * their exact detail text, so a change of wording in the checks fails here.
 */
#include "td-api/auth/checks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/selector.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api::auth {
namespace {

const Uuid kTenant = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000001");
const Uuid kUser = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000002");
// The caller's team and also the owner named in owner scopes, so a resource owned by this id is
// within reach of an owner-scoped binding.
const Uuid kTeam = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000003");

// Binds the role to the caller itself, on the whole tenant unless a narrower scope is given.
PrincipalBinding user_binding(Role role, BindingScope scope = authz::TenantWideScope{}) {
  return {Uuid::v7(), authz::SubjectKind::user, kUser, role, std::move(scope)};
}

// Makes a separate TenantAuth for each caller over one shared state, so that decisions of one
// caller do not show up in the log of another.
class Checks : public ::testing::Test {
 protected:
  // The ceiling has two kinds of empty: nullopt leaves the bindings unlimited, while an empty
  // vector admits no role at all.
  TenantAuth auth_with(std::vector<PrincipalBinding> bindings,
                       std::optional<std::vector<Role>> ceiling = std::nullopt,
                       bool service = false) {
    TenantAuth auth;
    auth.state = state_;
    auth.tenant.id = kTenant;
    auth.principal.user.id = kUser;
    auth.access.tenant_id = kTenant;
    auth.access.id = kUser;
    auth.access.service_account = service;
    // Set for service accounts too, so a refused team binding is down to the kind of account and
    // not to a missing membership.
    auth.access.team_ids = {kTeam};
    auth.access.role_bindings = std::move(bindings);
    auth.access.role_ceiling = std::move(ceiling);
    return auth;
  }

  std::shared_ptr<state::AppState> state_ = td::testing::unit_test_state();
};

// Matches the label env=prod. The dereference relies on the literal being a valid selector.
core::Selector env_prod() {
  return *core::parse_label_selector_value(boost::json::parse(R"({"matchLabels":{"env":"prod"}})"));
}

// A binding counts only if its role grants the action, its scope fits the action, its subject is
// the caller and the ceiling admits its role. The rows differ from each other in one of these, so
// a failing name points to the condition that changed.
TEST_F(Checks, RouteCheckNeedsAGrantingBindingOfAFittingScope) {
  struct Case {
    const char* name;
    std::vector<PrincipalBinding> bindings;
    std::optional<std::vector<Role>> ceiling;
    bool service;
    Action action;
    // Unset means the check must pass.
    std::optional<std::string> refusal;  // detail of the 403
  };
  // The subject is the team, so this binding reaches the caller only through team_ids.
  const PrincipalBinding team_admin{Uuid::v7(), authz::SubjectKind::team, kTeam, Role::admin,
                                    authz::TenantWideScope{}};
  // The ceiling picks among the bound roles and adds none. An admin with a viewer-only token keeps
  // no role, so even tenant.read is refused; with a viewer binding beside it, the same token
  // passes. Scope matters per action: an operator bound by selector passes for host.operate, but
  // connection.run needs the binding on the whole tenant.
  const Case cases[] = {
      {"viewer on tenant.admin",
       {user_binding(Role::viewer)},
       {},
       false,
       Action::tenant_admin,
       "no role grants tenant.admin"},
      {"admin on secret.write",
       {user_binding(Role::admin)},
       {},
       false,
       Action::secret_write,
       "no role grants secret.write"},
      {"admin on tenant.admin", {user_binding(Role::admin)}, {}, false, Action::tenant_admin, {}},
      {"selector operator on host.operate",
       {user_binding(Role::operator_, authz::SelectorScope{env_prod()})},
       {},
       false,
       Action::host_operate,
       {}},
      {"selector operator on connection.run",
       {user_binding(Role::operator_, authz::SelectorScope{env_prod()})},
       {},
       false,
       Action::connection_run,
       "no role grants connection.run"},
      {"owner operator on connection.run",
       {user_binding(Role::operator_, authz::OwnerScope{kTeam})},
       {},
       false,
       Action::connection_run,
       "no role grants connection.run"},
      {"tenant operator on connection.run",
       {user_binding(Role::operator_)},
       {},
       false,
       Action::connection_run,
       {}},
      {"team admin for a person", {team_admin}, {}, false, Action::tenant_admin, {}},
      {"team admin for a service account",
       {team_admin},
       {},
       true,
       Action::tenant_admin,
       "no role grants tenant.admin"},
      {"empty role list",
       {user_binding(Role::admin)},
       std::vector<Role>{},
       false,
       Action::tenant_read,
       "no role grants tenant.read"},
      {"viewer-only token of an admin",
       {user_binding(Role::admin)},
       std::vector<Role>{Role::viewer},
       false,
       Action::tenant_read,
       "no role grants tenant.read"},
      {"viewer-only token of an admin and viewer",
       {user_binding(Role::admin), user_binding(Role::viewer)},
       std::vector<Role>{Role::viewer},
       false,
       Action::tenant_read,
       {}},
      // The credential's own limit keeps out a role that would grant it.
      {"viewer-only token of an admin on tenant.admin",
       {user_binding(Role::admin)},
       std::vector<Role>{Role::viewer},
       false,
       Action::tenant_admin,
       "no role grants tenant.admin"},
      {"token of no role of an admin on tenant.admin",
       {user_binding(Role::admin)},
       std::vector<Role>{},
       false,
       Action::tenant_admin,
       "no role grants tenant.admin"},
      {"viewer and author token of a viewer on tenant.admin: no role to keep out",
       {user_binding(Role::viewer)},
       std::vector<Role>{Role::viewer, Role::author},
       false,
       Action::tenant_admin,
       "no role grants tenant.admin"},
      {"admin bound on an owner scope counts for nothing",
       {user_binding(Role::admin, authz::OwnerScope{kTeam})},
       {},
       false,
       Action::host_delete,
       "no role grants host.delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TenantAuth auth = auth_with(c.bindings, c.ceiling, c.service);
    auto result = require_action_allowed(auth, c.action);
    // A refusal has to match in status, code and detail, since the status and code are the same
    // for each refused row.
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status, 403);
      EXPECT_EQ(result.error().code, "authz.denied");
      EXPECT_EQ(result.error().detail, *c.refusal);
    } else {
      EXPECT_TRUE(result) << result.error().detail.value_or("");
    }
  }
}

// The steps build on each other: the snapshot after the first allowed check is the reference for
// the repeated check and for the empty list.
TEST_F(Checks, AllowedDecisionsFillTheLogOnceAndDenialsLeaveIt) {
  const TenantAuth auth = auth_with({user_binding(Role::admin)});
  ASSERT_TRUE(require_action_allowed(auth, Action::tenant_read));
  const auto after_first = auth.decisions->snapshot();
  ASSERT_FALSE(after_first.empty());
  ASSERT_TRUE(require_action_allowed(auth, Action::tenant_read));
  // The same check adds the same ids, and the log keeps each of them once.
  EXPECT_EQ(auth.decisions->snapshot(), after_first);

  // An empty list is a success with nothing denied, not an error, and it adds no ids.
  auto empty = check_authz_allowed_for_resource(auth, Action::host_read, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(auth.decisions->snapshot(), after_first);

  // A second caller with a log of its own, allowed to operate only what kTeam owns.
  const TenantAuth owner = auth_with({user_binding(Role::operator_, authz::OwnerScope{kTeam})});
  // The hosts are owned by a stranger, by kTeam and by nobody. Only the middle one is in scope, so
  // positions 0 and 2 are denied; a host without an owner does not match an owner scope.
  const std::vector<AuthzResource> hosts = {AuthzResource::host(Uuid::v7(), Uuid::v7(), {}),
                                            AuthzResource::host(Uuid::v7(), kTeam, {}),
                                            AuthzResource::host(Uuid::v7(), std::nullopt, {})};
  auto denied = check_authz_allowed_for_resource(owner, Action::host_operate, hosts);
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, (std::vector<std::size_t>{0, 2}));
  // One allowed host in the list is enough to put ids in the log.
  EXPECT_FALSE(owner.decisions->snapshot().empty());

  // The first host again, now as a single decision, where the denial becomes a 403 that names the
  // action.
  auto refused = authorize_or_forbid(owner, Action::host_operate, hosts[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "host.operate denied");

  // This caller has had nothing allowed, so an empty log afterwards shows that the denial itself
  // added nothing.
  const TenantAuth viewer = auth_with({user_binding(Role::viewer)});
  auto not_admin = require_role_for_action(viewer);
  ASSERT_FALSE(not_admin);
  EXPECT_EQ(not_admin.error().detail, "needs role admin on the tenant");
  EXPECT_TRUE(viewer.decisions->snapshot().empty());
}

// Three cases: a repeated role appears once, a ceiling removes a bound role, and an empty ceiling
// leaves no roles. The first also shows that the order comes from the role and not from the
// bindings, as admin is bound before viewer but listed after it.
TEST_F(Checks, SortedRolesAreDistinctInRoleOrderAfterTheCeiling) {
  EXPECT_EQ(collect_sorted_roles(auth_with({user_binding(Role::admin), user_binding(Role::viewer),
                                            user_binding(Role::admin)})),
            (std::vector<Role>{Role::viewer, Role::admin}));
  EXPECT_EQ(collect_sorted_roles(auth_with({user_binding(Role::admin), user_binding(Role::viewer)},
                                           std::vector<Role>{Role::viewer})),
            std::vector<Role>{Role::viewer});
  EXPECT_TRUE(
      collect_sorted_roles(auth_with({user_binding(Role::admin)}, std::vector<Role>{})).empty());
}

}  // namespace
}  // namespace td::api::auth
