/*
 * Runs the combined reads against a database and compares them with the separate functions they
 * stand for, as well as with expected values written out by hand. Rows are seeded in platform
 * transactions and committed, so that the transactions opened afterwards can see them. Two tenants
 * exist in each test, which lets rows of one show up if they leak into a read of the other.
 */
#include "td-store/request_auth.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// Tokens are stored and looked up by digest, so seeding and lookup must both go through this
// function.
Bytes digest(std::string_view credential) {
  auto d = core::sha256(credential);
  return Bytes(d.begin(), d.end());
}

class RequestAuth : public testing::StoreTest {
 protected:
  // The store must be open before the tenants can be inserted, and the other rows refer to these
  // tenants.
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "a"}, {tenant_b, "b"}});
  }

  // The subject is passed a second time as the display name, which the token test checks.
  static Uuid user(Tx& tx, std::string_view subject) {
    auto u = upsert_oidc_user(tx, "https://idp.example", subject, std::nullopt, subject);
    EXPECT_TRUE(u) << u.error().message;
    return u->id;
  }

  static Uuid team(Tx& tx, const Uuid& tenant_id, std::string_view slug) {
    auto id = Uuid::v7();
    EXPECT_TRUE(
        tx.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                   "VALUES ($1, $2, $3, $3, 'local')",
                   id, tenant_id, slug));
    return id;
  }

  // `expiry` is an interval added to the database's now(), so "-1 day" makes a binding that has
  // already expired. Callers give either a user or a team and leave the other empty.
  static void bind(Tx& tx, const Uuid& tenant_id, std::optional<Uuid> user_id,
                   std::optional<Uuid> team_id, std::string_view expiry,
                   std::string_view role = "viewer") {
    auto r = tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, team_id, role, scope_kind, expires_at) "
        "VALUES ($1, $2, $3, $4, $6::role_name, 'tenant', now() + $5::interval)",
        Uuid::v7(), tenant_id, user_id, team_id, std::string(expiry), std::string(role));
    EXPECT_TRUE(r) << r.error().message;
  }
};

// Sorted, so that two reads can be compared by content whatever order their rows come in.
std::vector<Uuid> binding_ids(const std::vector<RoleBindingRecord>& rows) {
  std::vector<Uuid> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(RequestAuth, AccessInOneReadMatchesTheSeparateReads) {
  auto tx = platform();
  auto alice = user(tx, "alice");    // member of two teams, bindings direct and through one
  auto bob = user(tx, "bob");        // disabled membership, still bound
  auto carol = user(tx, "carol");    // disabled user
  auto dave = user(tx, "dave");      // member without team or binding
  auto outsider = user(tx, "erin");  // member of the other tenant only
  for (auto u : {alice, bob, carol, dave}) ASSERT_TRUE(add_tenant_member(tx, tenant_a, u, "oidc"));
  ASSERT_TRUE(add_tenant_member(tx, tenant_b, outsider, "oidc"));
  ASSERT_TRUE(add_tenant_member(tx, tenant_b, alice, "oidc"));
  auto ops = team(tx, tenant_a, "ops");
  auto dev = team(tx, tenant_a, "dev");
  auto other = team(tx, tenant_b, "ops");
  ASSERT_TRUE(add_team_member(tx, tenant_a, ops, alice));
  ASSERT_TRUE(add_team_member(tx, tenant_a, dev, alice));
  ASSERT_TRUE(add_team_member(tx, tenant_a, ops, bob));
  ASSERT_TRUE(add_team_member(tx, tenant_b, other, alice));
  bind(tx, tenant_a, alice, std::nullopt, "1 day");
  bind(tx, tenant_a, alice, std::nullopt, "-1 day", "operator");  // expired
  bind(tx, tenant_a, std::nullopt, ops, "1 day");
  bind(tx, tenant_a, std::nullopt, dev, "-1 second");  // expired
  bind(tx, tenant_a, bob, std::nullopt, "1 day");
  bind(tx, tenant_b, alice, std::nullopt, "1 day");
  bind(tx, tenant_b, std::nullopt, other, "1 day");
  // Disabled only after the teams and bindings are in place, so those rows remain and show what a
  // disabled membership still returns.
  ASSERT_TRUE(tx.execute("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", bob));
  ASSERT_TRUE(tx.execute("UPDATE app_user SET disabled_at = now() WHERE id = $1", carol));
  ASSERT_TRUE(tx.commit());

  // Alice has six bindings in reach, but two are expired and two belong to the other tenant, which
  // leaves the direct one and the one through ops. Bob keeps his direct binding and the one
  // through ops although he is not active.
  const struct {
    const char* name;
    Uuid user;
    bool active;
    std::size_t teams;
    std::size_t bindings;
  } cases[] = {
      {"member with teams and bindings", alice, true, 2, 2},
      {"disabled membership", bob, false, 1, 2},
      {"disabled user", carol, false, 0, 0},
      {"member with nothing", dave, true, 0, 0},
      {"member of another tenant", outsider, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The binding count is the same in both rounds: leaving out the team ids must not lose the
    // bindings that come through teams.
    for (bool with_teams : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_teams ? " with teams" : " without teams"));
      // Opened in the tenant's scope, unlike the platform transaction that seeded the rows.
      auto t = tenant(tenant_a);
      auto got = load_tenant_access(t, tenant_a, c.user, with_teams);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->active_member, c.active);
      EXPECT_EQ(got->active_member, *is_active_tenant_member(t, tenant_a, c.user));
      std::vector<Uuid> team_ids;
      if (with_teams) {
        auto teams = list_user_teams(t, tenant_a, c.user);
        ASSERT_TRUE(teams);
        for (const auto& team : *teams) team_ids.push_back(team.id);
      }
      EXPECT_EQ(got->team_ids, team_ids);  // by slug: dev before ops
      // The fixed counts guard against both reads being wrong in the same way, which comparing
      // them with each other would not show.
      EXPECT_EQ(team_ids.size(), with_teams ? c.teams : 0u);
      EXPECT_EQ(got->bindings.size(), c.bindings);
      auto separate = list_role_bindings_filtered(t, tenant_a, c.user);
      ASSERT_TRUE(separate);
      EXPECT_EQ(binding_ids(got->bindings), binding_ids(*separate));
    }
  }
  auto t = tenant(tenant_a);
  auto alice_access = load_tenant_access(t, tenant_a, alice, true);
  ASSERT_TRUE(alice_access);
  // Dev was created after ops yet comes first, so the order follows the slug and not the creation.
  EXPECT_EQ(alice_access->team_ids, (std::vector<Uuid>{dev, ops}));
}

TEST_F(RequestAuth, TokenLookupStampsOnlyALiveTokenAtMostOnceAMinute) {
  Uuid owner;
  {
    auto tx = platform();
    owner = user(tx, "owner");
    ASSERT_TRUE(add_tenant_member(tx, tenant_a, owner, "oidc"));
    ASSERT_TRUE(tx.commit());
  }
  // One instant serves both to compute the expiries and as the argument of the lookup, so
  // "expiring this instant" compares equal and tests the inclusive bound.
  const auto now = core::now();
  // A stamp is expected when the token is live and its last use is absent or more than a minute
  // old. The revoked and expired cases were never used, so only their state can hold the stamp
  // back.
  const struct {
    const char* name;
    const char* last_used;  // interval before now, or nullptr: never
    bool revoked;
    std::optional<std::chrono::seconds> expires_in;
    bool stamped;
  } cases[] = {
      {"never used", nullptr, false, std::nullopt, true},
      {"used seconds ago", "10 seconds", false, std::nullopt, false},
      {"used minutes ago", "2 minutes", false, std::nullopt, true},
      {"revoked", nullptr, true, std::nullopt, false},
      {"expired", nullptr, false, std::chrono::seconds(-1), false},
      {"expiring this instant", nullptr, false, std::chrono::seconds(0), true},
      {"expiring later", nullptr, false, std::chrono::seconds(60), true},
      {"platform token", "5 minutes", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::v7();
    // The case name makes each token text, and so each digest, distinct; rows of earlier cases
    // stay in the table.
    const std::string text = std::string("tdk_") + c.name;
    const bool platform_token = std::string_view(c.name) == "platform token";
    std::optional<Timestamp> expires;
    if (c.expires_in) expires = now + *c.expires_in;
    {
      auto tx = platform();
      // A null interval makes now() - $7 NULL, which stands for never used, and the CASE without
      // an ELSE leaves revoked_at NULL for a token that is not revoked.
      auto inserted = tx.execute(
          "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id, roles, "
          "expires_at, last_used_at, revoked_at) VALUES ($1, $2, $3, 'tdk_', $4, $5, "
          "'{viewer}'::role_name[], $6, now() - $7::interval, "
          "CASE WHEN $8 THEN now() END)",
          id, platform_token ? std::optional<Uuid>() : std::optional<Uuid>(tenant_a),
          std::string(c.name), digest(text), owner, expires,
          c.last_used ? std::optional<std::string>(c.last_used) : std::nullopt, c.revoked);
      ASSERT_TRUE(inserted) << inserted.error().message;
      ASSERT_TRUE(tx.commit());
    }
    // Read back instead of computed, because the database derived the value from its own clock.
    std::optional<Timestamp> before;
    {
      auto tx = platform();
      auto found = find_api_token_by_hash(tx, digest(text));
      ASSERT_TRUE(found && *found);
      before = (*found)->last_used_at;
    }
    auto tx = platform();
    auto got = find_and_touch_api_token(tx, digest(text), now);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->token_id, id);
    // These checks also run for the revoked and expired tokens, which the lookup must return with
    // their state.
    EXPECT_EQ((*got)->tenant_id, platform_token ? std::nullopt : std::optional<Uuid>(tenant_a));
    EXPECT_EQ((*got)->roles, (std::optional<std::vector<std::string>>({"viewer"})));
    EXPECT_EQ((*got)->revoked_at.has_value(), c.revoked);
    EXPECT_EQ((*got)->expires_at.has_value(), c.expires_in.has_value());
    EXPECT_EQ((*got)->user.id, owner);
    EXPECT_EQ((*got)->user.display_name, "owner");
    // The returned caller has no last use, so the token is read again; the same transaction sees
    // its own stamp before the commit. An empty value turning into a time counts as a change too.
    auto after = (*find_api_token_by_hash(tx, digest(text)))->last_used_at;
    EXPECT_EQ(after != before, c.stamped);
    ASSERT_TRUE(tx.commit());
  }
  auto tx = platform();
  auto unknown = find_and_touch_api_token(tx, digest("tdk_unknown"), now);
  // An unknown digest is a successful lookup that holds nothing, not an error.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(RequestAuth, NarrowingReadsTheTenantAndScopesTheRestToIt) {
  {
    auto tx = platform();
    team(tx, tenant_a, "ops");
    team(tx, tenant_b, "ops");
    ASSERT_TRUE(tx.commit());
  }
  // The second id is freshly generated and belongs to no tenant, which shows that the scope
  // narrows even when nothing is found.
  for (const auto& [id, known] : {std::pair{tenant_a, true}, std::pair{Uuid::v7(), false}}) {
    SCOPED_TRACE(known ? "known tenant" : "unknown tenant");
    auto tx = platform();
    // The same query runs again after the narrowing. Seeing 1 here proves that the team exists, so
    // the later 0 can only come from the scope.
    EXPECT_EQ(list_teams(tx, tenant_b)->size(), 1u);  // platform scope sees every tenant
    auto got = scope_tx_and_find_tenant(tx, id);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->has_value(), known);
    if (known) {
      auto separate = find_tenant_by_id(tx, id);
      ASSERT_TRUE(separate && *separate);
      EXPECT_EQ((*got)->slug, "a");
      EXPECT_EQ((*got)->state, (*separate)->state);
      EXPECT_EQ((*got)->created_at, (*separate)->created_at);
      // The tenant's own team stays visible, so the narrowing does not simply hide everything.
      EXPECT_EQ(list_teams(tx, tenant_a)->size(), 1u);
    }
    EXPECT_EQ(list_teams(tx, tenant_b)->size(), 0u);
    // The setting holds the requested id for the unknown tenant as well.
    EXPECT_EQ(*tx.query_value<std::string>("SELECT current_setting('taldrin.tenant')"),
              id.to_string());
    EXPECT_EQ(*tx.query_value<std::string>("SELECT current_setting('taldrin.scope')"), "");
  }
}

}  // namespace
}  // namespace td::store
