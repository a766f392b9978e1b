/*
 * Runs the identity queries against PostgreSQL and checks both what they return and which
 * constraints refuse bad rows. The tests work in transactions opened by `tenant(...)` for one
 * tenant or by `platform()`, and write with plain SQL the rows and states they don't make through
 * a query function. Rows build on each other: a user comes before its tenant membership, and that
 * before a team membership. Results have two layers: the outer one fails on a database error, the
 * inner optional, flag or count tells whether a row was found or changed.
 */
#include "td-store/identity.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// Gives the tests two tenants and short makers for users and teams that hand back only the id.
class IdentityStore : public testing::StoreTest {
 protected:
  // Both tenants exist before a test begins, so a lookup of a tenant_a row under tenant_b misses
  // because of the row's owner, not because the tenant is unknown.
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "a"}, {tenant_b, "b"}});
  }

  // Goes through the sign-in upsert, with no email and the subject as display name too. A repeated
  // subject yields the same user, so different people need different subjects.
  static Uuid user(Tx& tx, std::string_view subject) {
    auto u = upsert_oidc_user(tx, "https://idp.example", subject, std::nullopt, subject);
    EXPECT_TRUE(u) << u.error().message;
    return u->id;
  }

  // Inserts with plain SQL; $3 fills both slug and display name. The id is made here, so nothing
  // has to be read back.
  static Uuid team(Tx& tx, const Uuid& tenant_id, std::string_view slug) {
    auto id = Uuid::v7();
    auto r = tx.execute(
        "INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, $3, $3, 'local')",
        id, tenant_id, slug);
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
};

TEST_F(IdentityStore, SignInAgainRefreshesTheSameUser) {
  auto tx = tenant(tenant_a);
  auto first = upsert_oidc_user(tx, "https://idp.example", "sub-1", "a@example.com", "Alice");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, "human");
  EXPECT_TRUE(first->last_login_at);
  // PostgreSQL's now() stands still within a transaction, so a login time taken from it can only
  // move on in a new one. The strict EXPECT_GT below relies on this commit.
  ASSERT_TRUE(tx.commit());

  auto tx2 = tenant(tenant_a);
  // Disables the user between the two sign-ins, so that the second upsert meets a row with
  // `disabled_at` set.
  ASSERT_TRUE(tx2.execute("UPDATE app_user SET disabled_at = now() WHERE id = $1", first->id));
  // Issuer and subject together identify the user: with both unchanged, id and created_at stay
  // while email and display name are replaced.
  auto again = upsert_oidc_user(tx2, "https://idp.example", "sub-1", std::nullopt, "Alice B");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_FALSE(again->email);  // an absent email clears the stored one
  EXPECT_EQ(again->display_name, "Alice B");
  EXPECT_GT(*again->last_login_at, *first->last_login_at);
  EXPECT_TRUE(again->disabled_at);  // never re-enabled by signing in

  auto found = find_user_by_id(tx2, first->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->display_name, "Alice B");
  // An id without a row is a success holding an empty optional, not an error.
  auto none = find_user_by_id(tx2, Uuid::v7());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The result is the number of rows updated, so an unknown id gives 0 rather than a failure.
  EXPECT_EQ(*touch_user_last_login(tx2, Uuid::v7()), 0);
  EXPECT_EQ(*touch_user_last_login(tx2, first->id), 1);

  // A sign-in may not use the issuer "service", which the service accounts below carry. The check
  // stands last because a failed statement aborts its PostgreSQL transaction, and later statements
  // in tx2 would fail with it.
  auto service = upsert_oidc_user(tx2, "service", "x", std::nullopt, "x");
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().constraint, "app_user_check");
}

TEST_F(IdentityStore, MembershipsAndTheirActiveState) {
  auto tx = tenant(tenant_a);
  auto alice = user(tx, "alice");
  auto bob = user(tx, "bob");
  EXPECT_FALSE(*is_active_tenant_member(tx, tenant_a, alice));
  EXPECT_EQ(*add_tenant_member(tx, tenant_a, alice, "oidc"), 1);
  EXPECT_EQ(*add_tenant_member(tx, tenant_a, bob, "local"), 1);
  EXPECT_TRUE(*is_active_tenant_member(tx, tenant_a, alice));

  // The two are disabled in different places: alice in her membership, bob in his user row. Either
  // one is enough to make the member inactive.
  ASSERT_TRUE(tx.execute("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", alice));
  ASSERT_TRUE(
      tx.execute("UPDATE app_user SET disabled_at = now(), last_login_at = "
                 "'2020-01-01T00:00:00Z' WHERE id = $1",
                 bob));
  EXPECT_FALSE(*is_active_tenant_member(tx, tenant_a, alice));
  EXPECT_FALSE(*is_active_tenant_member(tx, tenant_a, bob));

  // Adding again changes nothing, not even a set disabled time.
  auto before = find_tenant_member(tx, tenant_a, alice);
  // The membership exists with source "oidc", so asking for "ldap" adds 0 rows and leaves the
  // stored source alone.
  EXPECT_EQ(*add_tenant_member(tx, tenant_a, alice, "ldap"), 0);
  auto after = find_tenant_member(tx, tenant_a, alice);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->source, "oidc");
  EXPECT_EQ((*after)->created_at, (*before)->created_at);
  EXPECT_TRUE((*after)->disabled_at);

  auto b = find_tenant_member(tx, tenant_a, bob);
  ASSERT_TRUE(b && *b);
  EXPECT_FALSE((*b)->disabled_at);  // the membership's, not the user's
  // The login time belongs to the user row, where the update above put it, though the lookup is
  // for the membership.
  EXPECT_EQ((*b)->last_login_at, core::parse_rfc3339("2020-01-01T00:00:00Z"));
  // The detailed form keeps both disabled times apart: bob has only the user's set, alice only the
  // membership's.
  auto detail = get_tenant_member(tx, tenant_a, bob);
  ASSERT_TRUE(detail && *detail) << detail.error().message;
  EXPECT_TRUE((*detail)->user.disabled_at);
  EXPECT_FALSE((*detail)->member_disabled_at);
  EXPECT_EQ((*detail)->source, "local");
  auto ad = get_tenant_member(tx, tenant_a, alice);
  EXPECT_TRUE((*ad)->member_disabled_at);
  EXPECT_FALSE((*ad)->user.disabled_at);

  // No user has this fresh id, so the foreign key refuses the membership. Like other expected
  // failures it comes last in its transaction.
  auto bad = add_tenant_member(tx, tenant_a, Uuid::v7(), "local");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_foreign_key_violation());
}

TEST_F(IdentityStore, MembershipSourceIsChecked) {
  auto tx = tenant(tenant_a);
  auto alice = user(tx, "alice");
  // The source text reaches the table as given, and the table's check constraint refuses it; the
  // error carries that constraint's name.
  auto r = add_tenant_member(tx, tenant_a, alice, "saml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().constraint, "tenant_member_source_check");
}

TEST_F(IdentityStore, MembersOfAnotherTenantStayHidden) {
  auto setup = platform();
  auto alice = user(setup, "alice");
  ASSERT_TRUE(add_tenant_member(setup, tenant_b, alice, "oidc"));
  // Without the commit the next transaction could not see the row at all, and the three lookups
  // would come back empty even if tenants were not kept apart.
  ASSERT_TRUE(setup.commit());
  auto tx = tenant(tenant_a);
  // The arguments name tenant_b, where alice is a member, but the transaction belongs to tenant_a.
  // The row is then simply absent: no lookup reports an error.
  EXPECT_FALSE(*is_active_tenant_member(tx, tenant_b, alice));
  EXPECT_FALSE(*find_tenant_member(tx, tenant_b, alice));
  EXPECT_FALSE(*get_tenant_member(tx, tenant_b, alice));
}

TEST_F(IdentityStore, DisplayNamesOfAListOfIds) {
  auto tx = tenant(tenant_a);
  auto alice = user(tx, "alice");
  // Three ids give one row: the repeated id counts once and the unknown one is left out. Callers
  // can't match names to ids by position.
  auto names = load_user_display_names(tx, std::vector<Uuid>{alice, alice, Uuid::v7()});
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].display_name, "alice");
  EXPECT_EQ((*names)[0].kind, "human");
  auto empty = load_user_display_names(tx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(IdentityStore, TeamsAndTheirMembers) {
  auto tx = tenant(tenant_a);
  auto ops = team(tx, tenant_a, "ops");
  // The teams go in as ops, dev, a-team and must come back sorted by slug, so creation order would
  // not pass.
  team(tx, tenant_a, "dev");
  team(tx, tenant_a, "a-team");
  auto teams = list_teams(tx, tenant_a);
  ASSERT_TRUE(teams);
  std::vector<std::string> slugs;
  for (const auto& t : *teams) slugs.push_back(t.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"a-team", "dev", "ops"}));

  auto by_slug = find_team_by_slug(tx, tenant_a, "ops");
  ASSERT_TRUE(by_slug && *by_slug);
  EXPECT_EQ((*by_slug)->id, ops);
  EXPECT_EQ((*by_slug)->source, "local");
  // Slugs match exactly: neither case nor a leading space is evened out.
  EXPECT_FALSE(*find_team_by_slug(tx, tenant_a, "OPS"));
  EXPECT_FALSE(*find_team_by_slug(tx, tenant_a, " ops"));
  EXPECT_TRUE(*find_team_by_id(tx, tenant_a, ops));
  // The transaction is still tenant_a's and the team exists, so the tenant argument alone makes
  // this miss.
  EXPECT_FALSE(*find_team_by_id(tx, tenant_b, ops));

  auto alice = user(tx, "alice");
  auto bob = user(tx, "bob");
  ASSERT_TRUE(add_tenant_member(tx, tenant_a, alice, "oidc"));
  ASSERT_TRUE(add_tenant_member(tx, tenant_a, bob, "oidc"));
  // Bob joins before alice, and adding alice a second time changes 0 rows.
  EXPECT_EQ(*add_team_member(tx, tenant_a, ops, bob), 1);
  EXPECT_EQ(*add_team_member(tx, tenant_a, ops, alice), 1);
  EXPECT_EQ(*add_team_member(tx, tenant_a, ops, alice), 0);
  auto ids = list_team_member_ids(tx, tenant_a, ops);
  ASSERT_TRUE(ids);
  // Members are listed by id, not by time of joining. Taking min and max avoids assuming which of
  // the two ids is smaller.
  EXPECT_EQ(*ids, (std::vector<Uuid>{std::min(alice, bob), std::max(alice, bob)}));

  auto outsider = user(tx, "carol");  // no membership of the tenant
  // Carol exists as a user, so what the foreign key misses is her tenant membership.
  auto r = add_team_member(tx, tenant_a, ops, outsider);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_foreign_key_violation());
}

TEST_F(IdentityStore, RoleBindingsListInCreationOrderAndDeleteOnce) {
  auto tx = tenant(tenant_a);
  auto alice = user(tx, "alice");
  ASSERT_TRUE(add_tenant_member(tx, tenant_a, alice, "oidc"));
  auto ops = team(tx, tenant_a, "ops");
  // Same created_at (one transaction): the id breaks the tie.
  std::vector<Uuid> ids = {Uuid::v7(), Uuid::v7(), Uuid::v7()};
  // Rows go in as ids[2], ids[0], ids[1], so insertion order would not pass. The expected order
  // relies on v7 ids ascending in the order they were made.
  ASSERT_TRUE(
      tx.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, expires_at) "
                 "VALUES ($1, $2, $3, 'viewer', 'tenant', now() - interval '1 day')",
                 ids[2], tenant_a, alice));
  // $3 is used twice: the team holds the binding and is also the owner its scope names.
  ASSERT_TRUE(tx.execute(
      "INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'operator', 'owner', $3)",
      ids[0], tenant_a, ops));
  ASSERT_TRUE(tx.execute(
      "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'author', 'selector', '{\"env\":\"prod\"}')",
      ids[1], tenant_a, alice));
  auto list = list_role_bindings(tx, tenant_a);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, ids[0]);
  EXPECT_EQ((*list)[0].role, core::Role::operator_);
  EXPECT_EQ((*list)[0].scope_team_id, ops);
  EXPECT_EQ((*list)[1].scope_selector, (boost::json::value(boost::json::object{{"env", "prod"}})));
  EXPECT_EQ((*list)[2].id, ids[2]);  // expired, still listed
  EXPECT_TRUE((*list)[2].expires_at);

  // True means a row was deleted. The repeat finds nothing, and ids[0] still exists but not under
  // tenant_b; both give false, not an error.
  EXPECT_TRUE(*remove_role_binding(tx, tenant_a, ids[1]));
  EXPECT_FALSE(*remove_role_binding(tx, tenant_a, ids[1]));
  EXPECT_FALSE(*remove_role_binding(tx, tenant_b, ids[0]));
}

TEST_F(IdentityStore, TheTableRefusesMalformedBindings) {
  auto tx = tenant(tenant_a);
  auto alice = user(tx, "alice");
  ASSERT_TRUE(add_tenant_member(tx, tenant_a, alice, "oidc"));
  auto ops = team(tx, tenant_a, "ops");
  // Committed so that the separate transactions below can see alice, her membership and the team.
  ASSERT_TRUE(tx.commit());
  struct Case {
    const char* values;  // user_id, team_id, role, scope_kind, scope_team_id, scope_selector
    const char* constraint;
  };
  // In order: admin on an owner scope, admin on a selector scope, both user and team as holder,
  // neither as holder, and an owner scope without its team. The numbered names have the form
  // PostgreSQL gives to unnamed checks, so reordering such checks in the schema would change them.
  const Case cases[] = {
      {"$3, NULL, 'admin', 'owner', $4, NULL", "role_binding_check2"},
      {"$3, NULL, 'admin', 'selector', NULL, '{}'", "role_binding_check2"},
      {"$3, $4, 'viewer', 'tenant', NULL, NULL", "role_binding_check"},
      {"NULL, NULL, 'viewer', 'tenant', NULL, NULL", "role_binding_check"},
      {"$3, NULL, 'viewer', 'owner', NULL, NULL", "role_binding_check1"},
  };
  for (const auto& c : cases) {
    // Each case needs its own transaction, since the refused insert aborts it.
    auto t = tenant(tenant_a);
    auto r = t.execute(std::string("INSERT INTO role_binding (id, tenant_id, user_id, team_id, "
                                   "role, scope_kind, scope_team_id, scope_selector) VALUES "
                                   "($1, $2, ") +
                           c.values + ")",
                       Uuid::v7(), tenant_a, alice, ops);
    ASSERT_FALSE(r) << c.values;
    EXPECT_EQ(r.error().constraint, c.constraint) << c.values;
  }
  auto t = tenant(tenant_a);
  const char* insert =
      "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
      "VALUES ($1, $2, $3, 'viewer', 'tenant')";
  ASSERT_TRUE(t.execute(insert, Uuid::v7(), tenant_a, alice));
  // The new id rules out a clash on the id itself: the same user, role and scope are what collide,
  // even though the columns left out are null.
  auto twice = t.execute(insert, Uuid::v7(), tenant_a, alice);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

TEST_F(IdentityStore, ServiceAccountsByName) {
  auto tx = tenant(tenant_a);
  std::vector<Uuid> ids;
  // Created as zeta, then alpha, so a list in creation order would fail the check by name.
  for (const char* name : {"zeta", "alpha"}) {
    auto id = Uuid::v7();
    ids.push_back(id);
    // One id is shared by three rows: the user of kind 'service', its tenant membership and the
    // service account. The user must come before the membership that refers to it.
    ASSERT_TRUE(
        tx.execute("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
                   "VALUES ($1, 'service', 'service', $2, $2)",
                   id, std::string_view(name)));
    ASSERT_TRUE(add_tenant_member(tx, tenant_a, id, "service"));
    ASSERT_TRUE(
        tx.execute("INSERT INTO service_account (id, tenant_id, name, description) "
                   "VALUES ($1, $2, $3, 'd')",
                   id, tenant_a, std::string_view(name)));
  }
  auto list = list_service_accounts(tx, tenant_a);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1].name, "zeta");
  auto one = find_service_account_by_id(tx, tenant_a, ids[0]);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->description, "d");
  EXPECT_FALSE(*find_service_account_by_id(tx, tenant_b, ids[0]));
}

}  // namespace
}  // namespace td::store
