/*
 * Checks the reading of role texts, scopes and binding rows on plain values, and the loading of
 * teams, bindings and membership against a database. The first three tests build their inputs in
 * memory. The rest share the TenantAccess fixture, which puts a person and a service account into
 * the same tenant and team, so that a difference in what they get comes from the code under test
 * and not from the data.
 */
#include "td-api/auth/access.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/store_fixture.hpp"

namespace td::api::auth {
namespace {

TEST(ParseRole, ExactWordsOnly) {
  EXPECT_EQ(parse_role("secret-admin"), Role::secret_admin);
  // `secret_admin` is the enumerator's spelling, not the role's word, so it is refused like a
  // wrong case or a stray space.
  for (const char* text : {"Admin", "secret_admin", " viewer", ""}) {
    SCOPED_TRACE(text);
    auto role = parse_role(text);
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message, "unknown Role \"" + std::string(text) + "\"");
  }
}

TEST(RoleBindingScope, AdminTenantWideOnlyAndNoOwnerSelectors) {
  auto selector = [](const char* json) {
    return authz::SelectorScope{*core::parse_label_selector_value(boost::json::parse(json))};
  };
  const std::string owner_message =
      "a binding selector may not reference owner; use an owner scope";
  struct Case {
    const char* name;
    Role role;
    BindingScope scope;
    std::optional<std::string> message;
  };
  // The third case breaks both rules and expects the admin text, which fixes the order of the
  // checks. For a viewer the owner key is refused both as a matchLabels pair and as an expression,
  // while `env` passes.
  const Case cases[] = {
      {"admin tenant", Role::admin, authz::TenantWideScope{}, std::nullopt},
      {"admin owner", Role::admin, authz::OwnerScope{Uuid::v7()},
       "admin is bound to the whole tenant only"},
      {"admin selector on owner", Role::admin, selector(R"({"matchLabels":{"owner":"x"}})"),
       "admin is bound to the whole tenant only"},
      {"viewer pair on owner", Role::viewer, selector(R"({"matchLabels":{"owner":"x"}})"),
       owner_message},
      {"viewer expression on owner", Role::viewer,
       selector(R"({"matchExpressions":[{"key":"owner","operator":"Exists"}]})"), owner_message},
      {"viewer selector on env", Role::viewer, selector(R"({"matchLabels":{"env":"prod"}})"),
       std::nullopt},
      {"operator owner", Role::operator_, authz::OwnerScope{Uuid::v7()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_role_binding_scope(c.role, c.scope), c.message);
  }
}

TEST(BindingRows, RowsThatCannotCountAreSkipped) {
  const Uuid user = Uuid::v7(), team = Uuid::v7();
  // Gives a row that counts, a user's tenant-wide operator; the variants below change only what
  // their names say, so a refusal points to one cause.
  auto row = [&] {
    store::RoleBindingRecord r;
    r.id = Uuid::v7();
    r.user_id = user;
    r.role = core::Role::operator_;
    r.scope_kind = "tenant";
    return r;
  };
  auto team_row = row();
  team_row.user_id.reset();
  team_row.team_id = team;
  auto no_subject = row();
  no_subject.user_id.reset();
  auto owner_without_team = row();
  owner_without_team.scope_kind = "owner";
  auto bad_selector = row();
  bad_selector.scope_kind = "selector";
  // The JSON parses, but matchLabels is a number where an object belongs, so the label selector
  // reader refuses it.
  bad_selector.scope_selector = boost::json::parse(R"({"matchLabels":7})");
  auto no_selector = row();
  no_selector.scope_kind = "selector";
  auto selector = row();
  selector.scope_kind = "selector";
  selector.scope_selector = boost::json::parse(R"({"matchLabels":{"env":"prod"}})");

  EXPECT_TRUE(binding_from_row(row(), false));
  EXPECT_TRUE(binding_from_row(row(), true));
  EXPECT_TRUE(binding_from_row(team_row, false));
  EXPECT_FALSE(binding_from_row(team_row, true));
  EXPECT_FALSE(binding_from_row(no_subject, false));
  EXPECT_FALSE(binding_from_row(owner_without_team, false));
  EXPECT_FALSE(binding_from_row(bad_selector, false));
  EXPECT_FALSE(binding_from_row(no_selector, false));
  auto read = binding_from_row(selector, false);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::holds_alternative<authz::SelectorScope>(read->scope));
  EXPECT_EQ(read->role, Role::operator_);
  EXPECT_EQ(read->subject_id, user);
}

class TenantAccess : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_ = make_tenant("acme");
    person_ = make_user("person");
    service_ = Uuid::v7();
    sql("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
        "VALUES ($1, 'service', 'service', 'svc', 'S')",
        service_);
    for (const Uuid& u : {person_, service_})
      sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')",
          tenant_, u);
    team_ = Uuid::v7();
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, 'ops', 'Ops', 'local')",
        team_, tenant_);
    // The service account joins the team as well; without this row its empty team list would prove
    // nothing.
    for (const Uuid& u : {person_, service_})
      sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_,
          team_, u);
  }

  // Inserts a tenant-wide binding and returns its id. The extra column and value go into the
  // statement's text, not into parameters, so the value can be an SQL expression: `expires_at`
  // with `now() + interval '1 hour'` adds a seventh column and its value after 'tenant'. Give both
  // or neither, or the counts of columns and values differ.
  Uuid bind(std::optional<Uuid> user, std::optional<Uuid> team, std::string_view role,
            std::string_view extra_column = "", std::string_view extra_value = "") {
    const Uuid id = Uuid::v7();
    std::string q = "INSERT INTO role_binding (id, tenant_id, user_id, team_id, role, scope_kind";
    if (!extra_column.empty()) q += ", " + std::string(extra_column);
    q += ") VALUES ($1, $2, $3, $4, $5::role_name, 'tenant'";
    if (!extra_value.empty()) q += ", " + std::string(extra_value);
    q += ")";
    sql(q, id, tenant_, user, team, role);
    return id;
  }

  PrincipalAccess load(const Uuid& user, bool service,
                       std::optional<std::vector<Role>> ceiling = std::nullopt) {
    Principal p;
    p.user.id = user;
    p.user.kind = service ? "service" : "human";
    auto tx = tenant(tenant_);
    auto access = load_principal_teams_and_bindings(tx, ceiling, p, tenant_);
    EXPECT_TRUE(access) << access.error().detail.value_or("");
    return *access;
  }

  // Sorted, so that comparisons do not depend on the order in which the database returned the
  // rows.
  std::vector<Uuid> ids(const PrincipalAccess& a) {
    std::vector<Uuid> out;
    for (const auto& b : a.role_bindings) out.push_back(b.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  Uuid person_, service_, team_;
};

TEST_F(TenantAccess, TeamsAndUnexpiredBindingsServiceAccountsOnlyDirect) {
  const Uuid direct = bind(person_, std::nullopt, "viewer");
  const Uuid by_team = bind(std::nullopt, team_, "operator");
  // The id is not kept, as this expired binding must be missing from the result. binding_from_row
  // looks at no dates, so the store's query has to leave it out.
  bind(person_, std::nullopt, "author", "expires_at", "now() - interval '1 second'");
  // A review date that has passed does not end a binding, unlike a passed `expires_at`.
  const Uuid review_passed =
      bind(person_, std::nullopt, "approver", "review_due", "now() - interval '1 day'");
  const Uuid future =
      bind(person_, std::nullopt, "admin", "expires_at", "now() + interval '1 hour'");
  const Uuid service_direct = bind(service_, std::nullopt, "operator");

  const PrincipalAccess person = load(person_, false);
  EXPECT_EQ(person.team_ids, std::vector<Uuid>{team_});
  std::vector<Uuid> expected = {direct, by_team, review_passed, future};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(person), expected);
  EXPECT_FALSE(person.service_account);
  EXPECT_EQ(person.tenant_id, tenant_);

  // An empty ceiling is not the same as none: it must come back as an empty list, not as nullopt.
  const PrincipalAccess service = load(service_, true, std::vector<Role>{});
  EXPECT_TRUE(service.team_ids.empty());
  EXPECT_EQ(ids(service), std::vector<Uuid>{service_direct});
  EXPECT_TRUE(service.service_account);
  EXPECT_EQ(service.role_ceiling, std::vector<Role>{});
}

TEST_F(TenantAccess, MembershipNeedsAnEnabledMemberAndUser) {
  auto check = [&](const Uuid& user) {
    auto tx = tenant(tenant_);
    return check_tenant_membership(tx, tenant_, user);
  };
  EXPECT_TRUE(check(person_));
  const Uuid stranger = make_user("stranger");
  // Two ways to fail: the stranger has no member row, and the service account's row is disabled;
  // both get the same answer.
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", service_);
  for (const Uuid& u : {stranger, service_}) {
    auto refused = check(u);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(refused.error().detail, "missing or invalid credentials");
  }
  // The member row stays enabled here, so only the disabled user can cause the refusal.
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", person_);
  EXPECT_FALSE(check(person_));
}

}  // namespace
}  // namespace td::api::auth
