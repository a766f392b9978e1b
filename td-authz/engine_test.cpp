/*
 * Checks the authorization engine from its packaged texts up to its final decisions. The small
 * builders at the top make ids, bindings and principals; the tests hand these to the decision
 * functions together with one package, which is built on first use and then shared. Tests that
 * need different texts edit a copy and build a package of their own, so the shared one stays as
 * loaded. The first group pins the schema, policies, version and build errors, the middle group
 * covers role bindings, ceilings, batches and tenant separation, and the last runs the secret
 * delivery rule. Expected errors are compared word for word, so rewording a message in the engine
 * breaks tests here.
 */
#include "td-authz/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "td-authz/cedar/validator.hpp"

namespace td::authz {
namespace {

// Only the first and last byte are set; the rest stay zero, so id(1, 1) prints as
// 01000000-0000-0000-0000-000000000001. The first byte separates the kinds used below: 1 tenant, 2
// user, 3 team, 5 host, 6 agent, 9 binding.
Uuid id(std::uint8_t kind, std::uint8_t n) {
  Uuid u;
  u.bytes[0] = kind;
  u.bytes[15] = n;
  return u;
}

const Uuid kTenant = id(1, 1);
const Uuid kUser = id(2, 1);
const Uuid kOtherUser = id(2, 2);
// The principals built below join kTeam and not kOtherTeam, so the second one stands for a team
// whose resources and bindings must stay out of reach.
const Uuid kTeam = id(3, 1);
const Uuid kOtherTeam = id(3, 2);

// The function-local static is initialised on the first call and reused afterwards, which spares
// each test the parsing and validation of all the texts.
const AuthzPackage& package() {
  static const AuthzPackage pkg = [] {
    auto p = load_tenant_authz_package();
    if (!p) ADD_FAILURE() << p.error().message;
    return *p;
  }();
  return pkg;
}

core::Selector selector(std::string_view text) {
  auto s = core::parse_selector_expression(text);
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// The binding id is id(9, n), and its text is what an allowing decision reports in policy_ids.
// Without the last two arguments the binding belongs directly to kUser.
RoleBinding binding(std::uint8_t n, Role role, RoleBindingScope scope,
                    SubjectKind kind = SubjectKind::user, Uuid subject = kUser) {
  return RoleBinding{id(9, n), kind, subject, role, std::move(scope)};
}

// kTeam is listed twice, so every decision made with this principal also shows that a repeated
// team id does no harm. The role ceiling is left as Principal sets it; tests that need one assign
// it afterwards.
Principal user(std::vector<RoleBinding> bindings) {
  Principal p;
  p.tenant_id = kTenant;
  p.id = kUser;
  p.team_ids = {kTeam, kTeam};
  p.role_bindings = std::move(bindings);
  return p;
}

// Clearing the teams means that a binding held by kTeam cannot reach this principal; only bindings
// whose subject is kUser's id can.
Principal service_account(std::vector<RoleBinding> bindings) {
  Principal p = user(std::move(bindings));
  p.service_account = true;
  p.team_ids.clear();
  return p;
}

TEST(TenantPackage, TextsAreExact) {
  const auto& t = tenant_package_texts();
  EXPECT_TRUE(t.schema.starts_with(
      "namespace Td {\n  entity Tenant;\n  entity Team { tenant: Tenant };\n"));
  EXPECT_NE(
      t.schema.find(
          "\n  action \"host.read\" appliesTo { principal: [User, ServiceAccount], resource: [Host], "
          "context: Ctx };\n  action \"host.operate\""),
      std::string::npos);
  EXPECT_TRUE(t.schema.ends_with(
      "  action \"tenant.admin\" appliesTo { principal: [User, ServiceAccount], resource: [TenantObject], context: "
      "Ctx };\n  action \"secret.deliver\" appliesTo { principal: [Agent], resource: [Delivery], context: "
      "DeliveryCtx };\n}\n"));
  // One line per action makes 23, the 22 tenant actions and secret.deliver; one more closes the
  // namespace, and the remaining 21 stand before the actions. A new tenant action moves the middle
  // number.
  EXPECT_EQ(std::count(t.schema.begin(), t.schema.end(), '\n'), 21 + 23 + 1);
  ASSERT_EQ(t.static_policies.size(), 4u);
  EXPECT_EQ(t.static_policies[0].first, "tenant-consistency");
  EXPECT_EQ(t.static_policies[0].second,
            "forbid (principal, action, resource)\n"
            "unless { principal.tenant == context.tenant && resource.tenant == context.tenant };");
  EXPECT_EQ(t.static_policies[3].first, "secret-delivery");
  EXPECT_EQ(
      std::count(t.static_policies[3].second.begin(), t.static_policies[3].second.end(), '\n'), 6);
  ASSERT_EQ(t.templates.size(), 6u);
  EXPECT_EQ(t.templates[0].first, "role:viewer");
  // The actions inside the list keep the order of TenantAction, so reordering the enumeration
  // changes this text and with it the package version.
  EXPECT_EQ(
      t.templates[0].second,
      "permit (\n"
      "    principal in ?principal,\n"
      "    action in [Td::Action::\"host.read\", Td::Action::\"spec.read\", Td::Action::\"secret.read\", "
      "Td::Action::\"test.evidence\", Td::Action::\"tenant.read\"],\n"
      "    resource in ?resource\n"
      ")\n"
      "when { context.allowedRoles.contains(\"viewer\") };");
  EXPECT_EQ(t.templates[4].first, "role:secret-admin");
  // The search resumes one character after each hit and stops at npos, so the result is the number
  // of occurrences and zero when there is none.
  auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each listed action carries this prefix once, so the sixth template names 19 of the 22 tenant
  // actions.
  EXPECT_EQ(count(t.templates[5].second, "Td::Action::"), 19u);
  for (const auto& [tid, text] : t.templates) {
    // The closing quote is part of the search text: without it the tenant action secret.deliveries
    // would match too, since it begins with the same letters.
    EXPECT_EQ(count(text, "secret.deliver\""), 0u) << tid;
    // Comparing two booleans checks both directions: secret-admin must name host.diagnostics once,
    // and no other template may do so.
    EXPECT_EQ(count(text, "host.diagnostics") == 1, tid == "role:secret-admin") << tid;
  }
}

TEST(TenantPackage, VersionIsStableAndFollowsEveryText) {
  const auto& texts = tenant_package_texts();
  std::string v = package_version(texts, "1.0.0-rc.9");
  ASSERT_EQ(v.size(), std::string("1.0.0-rc.9+").size() + 16);
  EXPECT_TRUE(v.starts_with("1.0.0-rc.9+"));
  // The release text as the program states it, not the value the code was built with.
  EXPECT_EQ(package().version(), package_version(texts, "1.0.0-rc.9"));
  // A second build from the same texts must give the same version, so nothing that varies between
  // builds may enter the digest.
  auto again = load_tenant_authz_package();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version(), package().version());

  // Starting with the unedited version makes each edit differ from the original as well as from
  // the edits before it.
  std::vector<std::string> seen{v};
  // Every call edits a fresh copy, so the changes do not add up and each version reflects one edit
  // alone.
  auto changed = [&](auto edit) {
    PackageTexts t = texts;
    edit(t);
    std::string w = package_version(t, "1.0.0-rc.9");
    EXPECT_EQ(std::find(seen.begin(), seen.end(), w), seen.end());
    seen.push_back(w);
  };
  changed([](PackageTexts& t) { t.schema += " "; });
  // With the schema before and the six templates after, this touches each of the 1 + 4 + 6 = 11
  // texts once, so a text left out of the digest would repeat a version already seen.
  for (std::size_t i = 0; i < 4; ++i)
    changed([&](PackageTexts& t) { t.static_policies[i].second += " "; });
  for (std::size_t i = 0; i < 6; ++i)
    changed([&](PackageTexts& t) { t.templates[i].second += " "; });
  // Moving a byte from one text to the next changes the digest too.
  changed([](PackageTexts& t) {
    // One text gains a byte and the next loses its last one, so the total length stays the same
    // and only the contents can tell the versions apart.
    t.static_policies[0].second += ";";
    t.static_policies[1].second.erase(t.static_policies[1].second.size() - 1);
  });
}

// The test above compares versions only with one another and would still pass if a built-in text
// changed. Here even an added space fails, so an intended change of a text needs a new digest in
// this test.
TEST(TenantPackage, VersionDigestIsPinned) {
  // Computed apart from this code over the eleven texts as they must read:
  // any byte that drifts in any of them shows here.
  EXPECT_EQ(package_version(tenant_package_texts(), "1.0.0-rc.9"), "1.0.0-rc.9+5291f1d99f030065");
}

TEST(TenantPackage, BuildFailuresNameTheirSource) {
  auto build = [](auto edit) {
    PackageTexts t = tenant_package_texts();
    edit(t);
    return build_tenant_authz_package(t, "1");
  };
  // Dropping the first letter turns forbid into orbid. The message starts with the policy's id,
  // then gives a position counted from 1 within that policy's own text.
  auto r = build([](PackageTexts& t) { t.static_policies[2].second.erase(0, 1); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "four-eyes: line 1, column 1: expected `permit` or `forbid`, found `orbid`");
  r = build([](PackageTexts& t) { t.templates[1].second.pop_back(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "role author: line 6, column 49: expected `;`, found end of input");
  // The added letter joins the keyword into the single word xnamespace. Schema errors carry no
  // source name in front of the position.
  r = build([](PackageTexts& t) { t.schema.insert(0, "x"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "line 1, column 1: expected `entity`, `action` or `type`, found `xnamespace`");
  r = build([](PackageTexts& t) { t.static_policies.push_back(t.static_policies[0]); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate policy id tenant-consistency");
  // This policy parses, and fails only in validation: the action fixes the resource to Td::Host,
  // which has no fourEyesAuthor attribute.
  r = build([](PackageTexts& t) {
    t.static_policies.push_back(
        {"bad",
         "permit (principal, action == Td::Action::\"host.read\", resource) when { resource.fourEyesAuthor == principal };"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "error in policy bad: attribute fourEyesAuthor not found on Td::Host");
  // A warning alone does not stop the build.
  r = build([](PackageTexts& t) {
    // The schema lets only users and service accounts perform host.read, so a scope asking for an
    // agent can match no request. That is reported as a warning, and the build still succeeds.
    t.static_policies.push_back(
        {"never",
         "permit (principal is Td::Agent, action == Td::Action::\"host.read\", resource);"});
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      r->warnings(),
      std::vector<std::string>{
          "policy never: policy is impossible: no request the schema allows matches its scope"});
  EXPECT_TRUE(package().warnings().empty());
}

// The decision table: every role, action and scope kind, with the expected
// outcome read off the role table and the scope coverage rules.
TEST(TenantDecisions, RoleActionScopeTable) {
  enum class ScopeCase { tenant_wide, own_team, other_team, selector_match, selector_miss };
  const ScopeCase scopes[] = {ScopeCase::tenant_wide, ScopeCase::own_team, ScopeCase::other_team,
                              ScopeCase::selector_match, ScopeCase::selector_miss};
  // Every owned resource belongs to kTeam and the host is labelled env=prod, so the scopes below
  // hit or miss by design. The requirement's author is kOtherUser, which keeps the four-eyes rule
  // from refusing kUser.
  auto resource_for = [](ResourceKind kind) {
    core::Labels labels{{"env", "prod"}};
    switch (kind) {
      case ResourceKind::Host: return AuthzResource::host(id(5, 1), kTeam, labels);
      case ResourceKind::SpecFile: return AuthzResource::spec_file("layers/a.toml", kTeam);
      case ResourceKind::Secret: return AuthzResource::secret("db", kTeam);
      case ResourceKind::Requirement: return AuthzResource::requirement(kTeam, kOtherUser);
      case ResourceKind::Test: return AuthzResource::test("smoke", kTeam);
      case ResourceKind::TenantObject: return AuthzResource::tenant_object();
      case ResourceKind::TenantData: return AuthzResource::tenant_data();
    }
    return AuthzResource::tenant_data();
  };
  auto scope_for = [](ScopeCase s) -> RoleBindingScope {
    switch (s) {
      case ScopeCase::tenant_wide: return TenantWideScope{};
      case ScopeCase::own_team: return OwnerScope{kTeam};
      case ScopeCase::other_team: return OwnerScope{kOtherTeam};
      case ScopeCase::selector_match: return SelectorScope{selector("env=prod")};
      case ScopeCase::selector_miss: return SelectorScope{selector("env=dev")};
    }
    return TenantWideScope{};
  };
  // States the coverage rules a second time, apart from binding_scope_covers. The order of the
  // tests matters: tenant data is accepted first, so even selector_miss covers it, while a tenant
  // object then fails for each scope that is not tenant-wide. Past that point a matching selector
  // helps only for hosts.
  auto covers = [](ScopeCase s, ResourceKind k) {
    if (s == ScopeCase::tenant_wide || k == ResourceKind::TenantData) return true;
    if (k == ResourceKind::TenantObject) return false;
    if (s == ScopeCase::own_team) return true;
    if (s == ScopeCase::selector_match) return k == ResourceKind::Host;
    return false;
  };
  int allowed_count = 0;
  // Six roles, 22 actions, five scopes and four principals give 6 * 22 * 5 * 4 = 2640 decisions.
  for (std::size_t ri = 0; ri < core::enum_count<Role>(); ++ri) {
    auto role = static_cast<Role>(ri);
    for (std::size_t ai = 0; ai < core::enum_count<TenantAction>(); ++ai) {
      auto action = static_cast<TenantAction>(ai);
      ResourceKind kind = action_resource_kind(action);
      AuthzResource res = resource_for(kind);
      for (ScopeCase sc : scopes) {
        // An admin binding with a narrower scope is refused as a whole, so it does not even reach
        // tenant data, which any accepted scope covers.
        bool admin_refused = role == Role::admin && sc != ScopeCase::tenant_wide;
        bool expected = role_grants(role, action) && covers(sc, kind) && !admin_refused;
        std::string what = fmt::format("{} {} scope#{}", core::enum_text(role),
                                       core::enum_text(action), static_cast<int>(sc));
        // Directly, through the user's team, and as a service account.
        RoleBinding direct = binding(1, role, scope_for(sc));
        RoleBinding via_team = binding(1, role, scope_for(sc), SubjectKind::team, kTeam);
        // The service account fails through the team because it has no teams, and fails on
        // requirements even with a direct binding because service accounts may not approve. All
        // four cases use binding id 1, so one expected policy id serves them all.
        const std::pair<Principal, bool> cases[] = {
            {user({direct}), expected},
            {user({via_team}), expected},
            {service_account({via_team}), false},
            {service_account({direct}), expected && kind != ResourceKind::Requirement},
        };
        for (const auto& [principal, want] : cases) {
          AuthzDecision d = authorize_request(package(), principal, action, res);
          // allowed() is false for an error too, so without this check a failed evaluation would
          // pass as an expected denial.
          ASSERT_NE(d.kind, AuthzDecision::error) << what << ": " << d.message;
          EXPECT_EQ(d.allowed(), want) << what;
          if (want) {
            EXPECT_EQ(d.policy_ids, std::vector<std::string>{id(9, 1).to_string()}) << what;
            // This is checked in one direction only: an allowed request implies a granting
            // binding, but a binding can exist while evaluation still refuses the concrete
            // resource.
            EXPECT_TRUE(has_granting_binding(principal, action)) << what;
            ++allowed_count;
          } else {
            EXPECT_TRUE(d.policy_ids.empty()) << what;
          }
        }
      }
    }
  }
  // The expectation itself uses role_grants, so if that function refused everything, each row
  // would agree on a denial. The lower bound rules out such an empty success.
  EXPECT_GT(allowed_count, 100);
}

TEST(TenantDecisions, OwnerAndSelectorCoverage) {
  Principal viewer = user({binding(1, Role::viewer, OwnerScope{kTeam})});
  auto read = [&](const Principal& p, const AuthzResource& r,
                  TenantAction a = TenantAction::host_read) {
    return authorize_request(package(), p, a, r).allowed();
  };
  EXPECT_TRUE(read(viewer, AuthzResource::host(id(5, 1), kTeam, {})));
  // A host without an owner is not covered by an owner scope, whichever team the scope names.
  EXPECT_FALSE(read(viewer, AuthzResource::host(id(5, 1), std::nullopt, {})));
  EXPECT_FALSE(read(viewer, AuthzResource::host(id(5, 1), kOtherTeam, {})));
  EXPECT_TRUE(read(viewer, AuthzResource::tenant_data(), TenantAction::tenant_read));

  // Both terms must hold: the zone label must match dmz-* and the label retired must be absent,
  // whatever its value.
  Principal by_label =
      user({binding(1, Role::operator_, SelectorScope{selector("zone~=dmz-*,!retired")})});
  EXPECT_TRUE(read(by_label, AuthzResource::host(id(5, 1), std::nullopt, {{"zone", "dmz-1"}})));
  EXPECT_FALSE(read(by_label, AuthzResource::host(id(5, 1), std::nullopt,
                                                  {{"zone", "dmz-1"}, {"retired", "y"}})));
  EXPECT_FALSE(
      read(by_label, AuthzResource::spec_file("a", std::nullopt), TenantAction::spec_read));
  EXPECT_FALSE(read(by_label, AuthzResource::tenant_object(), TenantAction::connector_read));
  EXPECT_TRUE(read(by_label, AuthzResource::tenant_data(), TenantAction::rollout_write));
  // No resource is given here, so the question is whether the binding could apply to the action at
  // all. A selector scope reaches hosts and tenant data, but no tenant object or spec file.
  EXPECT_FALSE(has_granting_binding(by_label, TenantAction::connector_read));
  EXPECT_FALSE(has_granting_binding(by_label, TenantAction::spec_read));
  EXPECT_TRUE(has_granting_binding(by_label, TenantAction::host_tap));
}

TEST(TenantDecisions, RoleCeilingBoundsWhichBindingsCount) {
  Principal p = user({binding(1, Role::admin, TenantWideScope{})});
  p.role_ceiling = std::vector<Role>{Role::viewer};
  auto host = AuthzResource::host(id(5, 1), kTeam, {});
  // A binding above the ceiling is dropped, not reduced to the permitted role: the admin binding
  // does not act as a viewer binding, so even reading is denied.
  EXPECT_FALSE(authorize_request(package(), p, TenantAction::host_read, host).allowed());
  EXPECT_FALSE(has_granting_binding(p, TenantAction::host_read));
  p.role_bindings.push_back(binding(2, Role::viewer, OwnerScope{kTeam}));
  EXPECT_TRUE(authorize_request(package(), p, TenantAction::host_read, host).allowed());
  EXPECT_FALSE(authorize_request(package(), p, TenantAction::host_delete, host).allowed());
  // An empty ceiling is not the same as none: it permits no role, and the viewer binding that
  // worked a moment ago stops counting.
  p.role_ceiling = std::vector<Role>{};
  EXPECT_FALSE(authorize_request(package(), p, TenantAction::host_read, host).allowed());
  EXPECT_TRUE(effective_roles(p).empty());
  // The bindings and the ceiling both name admin first, yet viewer leads the result and the
  // repeated admin appears once. Callers get a fixed order that depends on neither list.
  p.role_ceiling = std::vector<Role>{Role::admin, Role::viewer, Role::admin};
  EXPECT_EQ(effective_roles(p), (std::vector<Role>{Role::viewer, Role::admin}));
}

TEST(TenantDecisions, RoleValuesOutsideTheEnumerationGrantNothing) {
  const auto host = AuthzResource::host(id(5, 1), kTeam, {});
  // The values lie below the enumeration, just past its last role and far beyond it. 31 is the top
  // bit of a 32-bit mask, and shifting a 32-bit value by 32 or 40 is undefined, so code that turns
  // a role into a bit must check the range first.
  for (int raw : {-1, 6, 31, 32, 40, 1 << 20}) {
    const auto stray = static_cast<Role>(raw);
    SCOPED_TRACE(raw);
    EXPECT_FALSE(validate_role_binding_scope(stray, TenantWideScope{}));
    for (std::size_t ai = 0; ai < core::enum_count<TenantAction>(); ++ai)
      EXPECT_FALSE(role_grants(stray, static_cast<TenantAction>(ai)));
    // Alone it allows nothing; beside a real binding it is left out of the decision.
    Principal alone = user({binding(1, stray, TenantWideScope{})});
    EXPECT_TRUE(effective_bindings(alone).empty());
    EXPECT_FALSE(has_granting_binding(alone, TenantAction::host_read));
    AuthzDecision denied = authorize_request(package(), alone, TenantAction::host_read, host);
    EXPECT_EQ(denied.kind, AuthzDecision::deny) << denied.message;
    // The stray binding comes first, so the decision must skip it and go on, not give up; only the
    // viewer binding's id may appear in the result.
    Principal beside =
        user({binding(1, stray, TenantWideScope{}), binding(2, Role::viewer, TenantWideScope{})});
    AuthzDecision d = authorize_request(package(), beside, TenantAction::host_read, host);
    EXPECT_TRUE(d.allowed()) << d.message;
    EXPECT_EQ(d.policy_ids, std::vector<std::string>{id(9, 2).to_string()});
    EXPECT_FALSE(authorize_request(package(), beside, TenantAction::host_delete, host).allowed());
    // A ceiling naming only a stray role leaves no role at all.
    beside.role_ceiling = std::vector<Role>{stray};
    EXPECT_TRUE(effective_roles(beside).empty());
    EXPECT_FALSE(authorize_request(package(), beside, TenantAction::host_read, host).allowed());
  }
  // The count is 22 and the last action has the value 21, so this is the first value past the end.
  const auto stray_action = static_cast<TenantAction>(core::enum_count<TenantAction>());
  Principal admin = user({binding(1, Role::admin, TenantWideScope{})});
  EXPECT_FALSE(role_grants(Role::admin, stray_action));
  EXPECT_FALSE(has_granting_binding(admin, stray_action));
  // Only the absence of permission is required here; a denial and an error both satisfy it.
  EXPECT_FALSE(authorize_request(package(), admin, stray_action, host).allowed());
}

TEST(TenantDecisions, FourEyesAndServiceAccountsNeverApprove) {
  // The three requirements belong to the same team and differ only in their author, so a different
  // outcome can come only from the four-eyes rule. With no author there is nobody to exclude, and
  // approval goes through.
  auto own = AuthzResource::requirement(kTeam, kUser);
  auto others = AuthzResource::requirement(kTeam, kOtherUser);
  auto unauthored = AuthzResource::requirement(kTeam, std::nullopt);
  Principal approver = user({binding(1, Role::approver, OwnerScope{kTeam})});
  EXPECT_FALSE(authorize_request(package(), approver, TenantAction::review_approve, own).allowed());
  EXPECT_TRUE(
      authorize_request(package(), approver, TenantAction::review_approve, others).allowed());
  EXPECT_TRUE(
      authorize_request(package(), approver, TenantAction::review_approve, unauthored).allowed());
  EXPECT_FALSE(authorize_request(package(), approver, TenantAction::review_approve,
                                 AuthzResource::requirement(kOtherTeam, kOtherUser))
                   .allowed());
  // A tenant-wide admin gets no exemption from four eyes: the same binding approves another user's
  // requirement and not its own.
  Principal admin = user({binding(1, Role::admin, TenantWideScope{})});
  EXPECT_FALSE(
      authorize_request(package(), admin, TenantAction::review_approve_admin, own).allowed());
  EXPECT_TRUE(
      authorize_request(package(), admin, TenantAction::review_approve_admin, others).allowed());
  // The author is someone else, so the refusal cannot come from four eyes. The tenant_admin
  // request further down succeeds with the same binding, which shows that only approval is closed
  // to service accounts.
  Principal robot = service_account({binding(1, Role::admin, TenantWideScope{})});
  EXPECT_FALSE(authorize_request(package(), robot, TenantAction::review_approve, others).allowed());
  EXPECT_TRUE(
      has_granting_binding(robot, TenantAction::review_approve));  // only evaluation refuses
  EXPECT_TRUE(authorize_request(package(), robot, TenantAction::tenant_admin,
                                AuthzResource::tenant_object())
                  .allowed());
}

TEST(TenantDecisions, RefusedAndForeignBindingsAreIgnored) {
  Principal p = user({
      binding(1, Role::admin, OwnerScope{kTeam}),  // admin is tenant-wide only
      binding(2, Role::operator_,
              SelectorScope{selector("owner=x")}),  // selectors may not use owner
      binding(3, Role::viewer, TenantWideScope{}, SubjectKind::user, kOtherUser),  // someone else's
      binding(4, Role::viewer, TenantWideScope{}, SubjectKind::team,
              kOtherTeam),  // a team not joined
      binding(5, Role::author, OwnerScope{kTeam}),
      binding(5, Role::viewer, TenantWideScope{}),  // same id again: the first one counts
  });
  auto eff = effective_bindings(p);
  // Of the six bindings only the first one with id 5 remains. The later one with that id is
  // dropped although its scope is wider, so the order of the list decides between duplicates.
  ASSERT_EQ(eff.size(), 1u);
  EXPECT_EQ(eff[0]->role, Role::author);
  EXPECT_FALSE(authorize_request(package(), p, TenantAction::host_delete,
                                 AuthzResource::host(id(5, 1), kTeam, {}))
                   .allowed());
  // A tenant-wide viewer binding would cover this host, so the denial shows that bindings 3 and 4
  // and the second binding 5 take no part in the decision.
  EXPECT_FALSE(authorize_request(package(), p, TenantAction::host_read,
                                 AuthzResource::host(id(5, 1), kOtherTeam, {}))
                   .allowed());
  EXPECT_EQ(validate_role_binding_scope(Role::admin, OwnerScope{kTeam}).error().message,
            "admin is bound to the whole tenant only");
  EXPECT_EQ(validate_role_binding_scope(Role::viewer, SelectorScope{selector("a=1,owner in (x)")})
                .error()
                .message,
            "a binding selector may not reference owner; use an owner scope");
  EXPECT_TRUE(validate_role_binding_scope(Role::viewer, SelectorScope{selector("a=1")}));
}

TEST(TenantDecisions, Batches) {
  Principal p = user({
      binding(7, Role::viewer, OwnerScope{kTeam}),
      binding(3, Role::operator_, SelectorScope{selector("env=prod")}),
  });
  std::vector<AuthzResource> hosts = {
      AuthzResource::host(id(5, 1), kTeam, {{"env", "prod"}}),
      AuthzResource::host(id(5, 2), kOtherTeam, {}),
      AuthzResource::host(id(5, 1), kTeam, {{"env", "prod"}}),  // the same host again
      AuthzResource::host(id(5, 3), std::nullopt, {{"env", "prod"}}),
  };
  auto out = authorize_resources(package(), p, TenantAction::host_read, hosts);
  ASSERT_TRUE(out) << out.error().message;
  // Only the host at position 1 is out of reach, having another team and no env label. The
  // repeated host keeps its own position and is not merged with the first.
  EXPECT_EQ(out->denied, std::vector<std::size_t>{1});
  // The ids come out sorted, 3 before 7, although the bindings are listed the other way round.
  EXPECT_EQ(out->policy_ids,
            (std::vector<std::string>{id(9, 3).to_string(), id(9, 7).to_string()}));
  // The first host is owned by kTeam and labelled env=prod, so both bindings cover it and a single
  // decision names both.
  auto d = authorize_request(package(), p, TenantAction::host_read, hosts[0]);
  EXPECT_EQ(d.policy_ids, out->policy_ids);
  auto operate = authorize_resources(package(), p, TenantAction::host_operate, hosts);
  ASSERT_TRUE(operate);
  EXPECT_EQ(operate->denied, (std::vector<std::size_t>{1}));

  // No resources is a success with nothing denied, so an empty denied list does not by itself mean
  // that something was allowed.
  auto empty = authorize_resources(package(), p, TenantAction::host_read, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->denied.empty());
  EXPECT_TRUE(empty->policy_ids.empty());
}

TEST(TenantDecisions, EvaluationErrorsNeverAllow) {
  PackageTexts texts = tenant_package_texts();
  // The && stops at its left side while the request carries a role. With an empty role set the
  // right side runs and adds 1 to 9223372036854775807, the largest signed 64-bit integer, which is
  // an evaluation error.
  texts.static_policies.push_back(
      {"boom",
       "forbid (principal, action == Td::Action::\"host.read\", resource) when { context.allowedRoles.isEmpty() && 9223372036854775807 + 1 > 0 };"});
  auto pkg = build_tenant_authz_package(texts, "1");
  ASSERT_TRUE(pkg) << pkg.error().message;
  Principal p = user({binding(1, Role::admin, TenantWideScope{})});
  p.role_ceiling = std::vector<Role>{};
  auto host = AuthzResource::host(id(5, 1), kTeam, {});
  // Without roles the forbid errors, and the decision is an error.
  AuthzDecision d = authorize_request(*pkg, p, TenantAction::host_read, host);
  EXPECT_EQ(
      d, AuthzDecision::failure("while evaluating policy boom: integer overflow in arithmetic on "
                                "9223372036854775807 and 1"));
  // One failing resource fails the whole batch, with no partial outcome; the message gives the
  // 0-based position of the first failure.
  auto batch = authorize_resources(*pkg, p, TenantAction::host_read, std::vector{host, host});
  ASSERT_FALSE(batch);
  EXPECT_EQ(
      batch.error().message,
      "resource 0: while evaluating policy boom: integer overflow in arithmetic on 9223372036854775807 and 1");
}

TEST(TenantDecisions, NothingCrossesTenants) {
  // Requests built by the decisions always name one tenant; the package
  // itself refuses any request that mixes them.
  const auto& pkg = package();
  // Works on a copy, as link adds a policy and the shared package must stay unchanged for the
  // other tests.
  cedar::PolicySet ps = pkg.policy_set();
  auto principal = authz_entity_uid("Td::User", kTenant, kUser);
  auto scope = authz_entity_uid("Td::Scope", kTenant, id(9, 1));
  ASSERT_TRUE(ps.link("role:admin", "b", principal, scope));
  Uuid other = id(1, 2);
  auto host = cedar::EntityUid{"Td::Host", "x"};
  // The host names the other tenant but is a child of the scope in kTenant, so the linked role's
  // resource condition holds. The refusal has to come from tenant-consistency, which compares
  // resource.tenant with context.tenant.
  auto entities = cedar::Entities::create(
      {{tenant_entity_uid(kTenant), {}, {}},
       {tenant_entity_uid(other), {}, {}},
       {principal, {{"tenant", cedar::Value(tenant_entity_uid(kTenant))}}, {}},
       {scope, {{"tenant", cedar::Value(tenant_entity_uid(kTenant))}}, {}},
       {host, {{"tenant", cedar::Value(tenant_entity_uid(other))}}, {scope}}},
      &pkg.schema());
  ASSERT_TRUE(entities) << entities.error().message;
  cedar::Request req{
      principal, action_entity_uid(TenantAction::host_read), host,
      cedar::Value(cedar::RecordValue{{"tenant", cedar::Value(tenant_entity_uid(kTenant))},
                                      {"allowedRoles", cedar::Value(cedar::SetValue{"admin"})}})};
  // A default decision is a plain denial without ids or message, so this comparison also excludes
  // an evaluation error.
  EXPECT_EQ(evaluate_cedar_request(ps, req, *entities), AuthzDecision{});
}

TEST(TenantDecisions, EntityIds) {
  EXPECT_EQ(tenant_entity_uid(kTenant),
            (cedar::EntityUid{"Td::Tenant", "01000000-0000-0000-0000-000000000001"}));
  // Entities other than the tenant carry the tenant's id in front of their own, so the same UUID
  // in two tenants gives two different entities.
  EXPECT_EQ(authz_entity_uid("Td::Team", kTenant, kTeam),
            (cedar::EntityUid{
                "Td::Team",
                "01000000-0000-0000-0000-000000000001/03000000-0000-0000-0000-000000000001"}));
  EXPECT_EQ(action_entity_uid(TenantAction::review_approve_admin),
            (cedar::EntityUid{"Td::Action", "review.approve_admin"}));
}

TEST(SecretDelivery, TheDeliveryRule) {
  // The fields not set here keep their defaults: both assurances are low and every restricting
  // flag is false, so this set of facts is allowed.
  SecretDeliveryFacts good;
  good.tenant = kTenant;
  good.agent = id(6, 1);
  good.referenced = good.secret_exists = good.grant_matches = true;
  struct Case {
    const char* what;
    // A plain function pointer, so the edits in the table must be lambdas without captures.
    void (*edit)(SecretDeliveryFacts&);
    bool allowed;
  };
  // Each row changes the favourable facts by what its title says. The request's assurance must be
  // at least the minimum. A desktop blocks delivery only when it is untrusted and the run is a
  // desktop run, and allow_in_unreviewed lifts just that block: the quarantined row sets it too
  // and is still refused.
  const Case cases[] = {
      {"all favourable", [](SecretDeliveryFacts&) {}, true},
      {"min high, request low", [](SecretDeliveryFacts& f) { f.min_assurance = Assurance::high; },
       false},
      {"min high, request high",
       [](SecretDeliveryFacts& f) { f.min_assurance = f.request_assurance = Assurance::high; },
       true},
      {"min low, request high",
       [](SecretDeliveryFacts& f) { f.request_assurance = Assurance::high; }, true},
      {"untrusted desktop run",
       [](SecretDeliveryFacts& f) { f.untrusted_desktop = f.desktop_run = true; }, false},
      {"untrusted desktop, not a desktop run",
       [](SecretDeliveryFacts& f) { f.untrusted_desktop = true; }, true},
      {"untrusted desktop run, allowed unreviewed",
       [](SecretDeliveryFacts& f) {
         f.untrusted_desktop = f.desktop_run = f.allow_in_unreviewed = true;
       },
       true},
      {"trusted desktop run", [](SecretDeliveryFacts& f) { f.desktop_run = true; }, true},
      {"quarantined", [](SecretDeliveryFacts& f) { f.quarantined = f.allow_in_unreviewed = true; },
       false},
      {"class instance", [](SecretDeliveryFacts& f) { f.class_instance = true; }, false},
      {"admin desktop", [](SecretDeliveryFacts& f) { f.admin_desktop = true; }, false},
      {"no such secret", [](SecretDeliveryFacts& f) { f.secret_exists = false; }, false},
      {"grant does not match", [](SecretDeliveryFacts& f) { f.grant_matches = false; }, false},
      {"not referenced", [](SecretDeliveryFacts& f) { f.referenced = false; }, false},
  };
  for (const auto& c : cases) {
    SecretDeliveryFacts f = good;
    c.edit(f);
    AuthzDecision d = decide_secret_delivery(package(), f);
    ASSERT_NE(d.kind, AuthzDecision::error) << c.what << ": " << d.message;
    EXPECT_EQ(d.allowed(), c.allowed) << c.what;
    // Delivery is permitted by a static policy and not by a binding, so an allowed request reports
    // that policy's own id.
    EXPECT_EQ(d.policy_ids,
              c.allowed ? std::vector<std::string>{"secret-delivery"} : std::vector<std::string>{})
        << c.what;
  }
}

}  // namespace
}  // namespace td::authz
