/*
 * Exercises the tenant registry against a database, from creation through state changes, updates
 * and listing to the purge. Tests write through the store functions in platform transactions and
 * use direct admin statements for rows the registry does not create, such as agents, users and
 * memberships. Results are then read back in new transactions, so they show what was committed and
 * not just what a call returned. The purge test compares row counts per table before and after,
 * for the purged tenant and for a second one that must not change.
 */
#include "td-store/tenant.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/hash.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

using Strings = std::vector<std::string>;

// Holds the helpers that build tenants, agents, users and memberships. The admin statements name
// the taldrin schema in full and have their values formatted into the text, which is fine only
// because the tests choose those values.
class Tenants : public testing::StoreTest {
 protected:
  void SetUp() override { open_store(); }

  // Runs the body in a transaction scoped to one tenant, in contrast to the platform transactions
  // used elsewhere.
  template <class F>
  auto as_tenant(const Uuid& id, F&& body) {
    return transact(*pool_, TxScope::tenant(id), std::forward<F>(body));
  }

  // Throws on failure, so callers can use the record without checking it and a broken setup ends
  // the test at once. An empty display name falls back to the slug, and the admin group is derived
  // from the slug.
  TenantRecord make_tenant(std::string slug, std::int32_t shards = 4,
                           std::string display_name = "") {
    if (display_name.empty()) display_name = slug;
    auto t = platform([&](Tx& tx) {
      return create_tenant(tx, NewTenant{slug, display_name, {}, slug + "-admins", shards});
    });
    if (!t) throw std::runtime_error("create_tenant: " + t.error().message);
    return *t;
  }

  // Puts all n instances on one new host, with external ids "ext-1" to "ext-n". The ids repeat on
  // a second call for the same tenant, though on another host.
  void add_agents(const Uuid& tenant, int n) {
    admin(fmt::format(
        "WITH h AS (INSERT INTO taldrin.host (id, tenant_id, name) "
        "VALUES (gen_random_uuid(), '{0}', 'h-' || gen_random_uuid()) RETURNING id) "
        "INSERT INTO taldrin.agent_instance (id, tenant_id, host_id, kind, external_id) "
        "SELECT gen_random_uuid(), '{0}', h.id, 'vector', 'ext-' || g FROM h, "
        "generate_series(1, {1}) g",
        tenant.to_string(), n));
  }

  // The issuer follows the kind, and the user's own id serves as the subject, so two users never
  // share a subject.
  Uuid add_user(std::string_view kind) {
    const Uuid id = Uuid::v7();
    const std::string issuer = kind == "service" ? "service" : "local";
    admin(
        fmt::format("INSERT INTO taldrin.app_user (id, kind, issuer, subject, display_name) "
                    "VALUES ('{0}', '{1}', '{2}', '{0}', 'someone')",
                    id.to_string(), kind, issuer));
    return id;
  }

  // The last value is an SQL expression, now() or NULL, and so stands without quotes.
  void add_member(const Uuid& tenant, const Uuid& user, bool disabled = false) {
    admin(
        fmt::format("INSERT INTO taldrin.tenant_member (tenant_id, user_id, source, disabled_at) "
                    "VALUES ('{}', '{}', 'local', {})",
                    tenant.to_string(), user.to_string(), disabled ? "now()" : "NULL"));
  }

  // Uses EXPECT and not ASSERT because an ASSERT can only return from a void function. A failed
  // list is reported and then gives no slugs. The order is kept, so comparisons also check the
  // sorting.
  static Strings slugs(const StoreResult<std::vector<TenantRecord>>& list) {
    EXPECT_TRUE(list) << list.error().message;
    Strings out;
    if (list)
      for (const auto& t : *list) out.push_back(t.slug);
    return out;
  }
};

// Checks the returned record first, then the starting rows inside the tenant's own transaction,
// and last the two finders.
TEST_F(Tenants, ANewTenantStartsWithCountersRevisionReleasesAndAdminsTeam) {
  auto limits = boost::json::parse(R"({"agents":10,"storage":"5GiB"})").as_object();
  auto created = platform([&](Tx& tx) {
    return create_tenant(tx, NewTenant{"acme", "Acme Corp", limits, "acme-admins", 4});
  });
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->slug, "acme");
  EXPECT_EQ(created->display_name, "Acme Corp");
  EXPECT_EQ(created->state, core::TenantState::active);
  // No tenant exists yet, so all four shards have load 0 and the tie goes to the lowest.
  EXPECT_EQ(created->shard, 0);
  EXPECT_EQ(created->limits, boost::json::value(limits));
  // The insert sets none of the three timestamps, so they come from column defaults within one
  // statement and must be equal.
  EXPECT_EQ(created->created_at, created->state_since);
  EXPECT_EQ(created->created_at, created->updated_at);
  const Uuid id = created->id;

  // Everything below is the tenant's own and visible in its transactions.
  auto seen = as_tenant(id, [&](Tx& tx) -> StoreResult<int> {
    auto counters = tx.query("SELECT name, value FROM tenant_counter WHERE tenant_id = $1", id);
    EXPECT_TRUE(counters);
    std::map<std::string, std::int64_t> values;
    // The whole map is compared below, so an extra counter fails the test just as a missing one
    // does.
    for (const auto& row : *counters)
      values[*row.get<std::string>("name")] = *row.get<std::int64_t>("value");
    EXPECT_EQ(values, (std::map<std::string, std::int64_t>{
                          {"audit", 0}, {"change_set", 0}, {"revision", 1}, {"rollout", 0}}));

    // This query and the ones after it name no tenant. Only "acme" exists at this point, so its
    // rows are the only ones there can be.
    auto revisions = tx.query("SELECT id, tree_hash, message, created_by FROM spec_revision");
    EXPECT_TRUE(revisions);
    EXPECT_EQ(revisions->size(), 1);
    auto rev = (*revisions)[0];
    EXPECT_EQ(*rev.get<std::int64_t>("id"), 1);
    EXPECT_EQ(*rev.get<std::string>("message"), "Empty spec");
    // Computed the same way as in create_tenant: the digest of an empty input, compared byte for
    // byte.
    auto empty = core::sha256(std::string_view());
    EXPECT_EQ(*rev.get<Bytes>("tree_hash"), Bytes(empty.begin(), empty.end()));
    // A new tenant's first revision has no author, since create_tenant does not set one.
    EXPECT_FALSE(*rev.get<std::optional<Uuid>>("created_by"));

    // Sorting by the enum column follows the order in which its values were declared, not the
    // alphabet; the text alias is named "kind" and does not take part.
    auto releases = tx.query(
        "SELECT agent_kind::text AS kind, revision_id, rollout_id FROM release ORDER BY agent_kind");
    EXPECT_TRUE(releases);
    Strings kinds;
    for (const auto& row : *releases) {
      kinds.push_back(*row.get<std::string>("kind"));
      EXPECT_EQ(*row.get<std::int64_t>("revision_id"), 1);
      EXPECT_FALSE(*row.get<std::optional<Uuid>>("rollout_id"));
    }
    // This list has to change whenever the agent_kind enumeration gains a value or is reordered.
    EXPECT_EQ(kinds, (Strings{"telegraf", "elastic-agent", "taldrin-agent", "vector", "logstash",
                              "alloy"}));

    auto teams =
        tx.query("SELECT id, slug, display_name, source, external_id, connection_id FROM team");
    EXPECT_TRUE(teams);
    EXPECT_EQ(teams->size(), 1);
    auto team = (*teams)[0];
    EXPECT_EQ(*team.get<std::string>("slug"), "admins");
    EXPECT_EQ(*team.get<std::string>("display_name"), "Admins");
    EXPECT_EQ(*team.get<std::string>("source"), "oidc");
    EXPECT_EQ(*team.get<std::optional<std::string>>("external_id"), "acme-admins");

    auto bindings =
        tx.query("SELECT team_id, user_id, role::text AS role, scope_kind FROM role_binding");
    EXPECT_TRUE(bindings);
    EXPECT_EQ(bindings->size(), 1);
    auto binding = (*bindings)[0];
    // Ties the binding to the team just read, so the admin role cannot hang on some other team.
    EXPECT_EQ(*binding.get<std::optional<Uuid>>("team_id"), *team.get<Uuid>("id"));
    EXPECT_FALSE(*binding.get<std::optional<Uuid>>("user_id"));
    EXPECT_EQ(*binding.get<std::string>("role"), "admin");
    EXPECT_EQ(*binding.get<std::string>("scope_kind"), "tenant");
    // The value is not used; the transaction only needs a successful result to return.
    return 0;
  });
  ASSERT_TRUE(seen) << seen.error().message;

  auto by_id = as_tenant(id, [&](Tx& tx) { return find_tenant_by_id(tx, id); });
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->slug, "acme");
  EXPECT_EQ((*by_id)->limits, boost::json::value(limits));
  // `tenant` has no row-level security: another tenant's transaction reads it.
  auto other = make_tenant("other");
  auto by_slug = as_tenant(other.id, [&](Tx& tx) { return find_tenant_by_slug(tx, "acme"); });
  ASSERT_TRUE(by_slug && *by_slug);
  EXPECT_EQ((*by_slug)->id, id);
  // Not finding a tenant is a success with an empty optional, so the result and its content are
  // checked separately.
  auto missing = platform([&](Tx& tx) { return find_tenant_by_slug(tx, "nobody"); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto missing_id = platform([&](Tx& tx) { return find_tenant_by_id(tx, Uuid::v7()); });
  ASSERT_TRUE(missing_id);
  EXPECT_FALSE(*missing_id);
}

// Follows the shard choice as agents arrive. The last tenant lands on shard 0 although that shard
// has the most agents, because a shard count of 1 leaves no other candidate.
TEST_F(Tenants, NewTenantsGoToTheLowestShardWithTheFewestAgents) {
  auto a = make_tenant("a");
  EXPECT_EQ(a.shard, 0);
  // Loads are now 3, 0, 0, 0, so the next tenant goes to shard 1.
  add_agents(a.id, 3);
  auto b = make_tenant("b");
  EXPECT_EQ(b.shard, 1);
  // b has no agents: shard 1 ties with the empty shards 2 and 3 and is lowest.
  auto c = make_tenant("c");
  EXPECT_EQ(c.shard, 1);
  // Loads are now 3, 1, 0, 0, so shard 2 is the lowest-numbered one with load 0.
  add_agents(b.id, 1);
  auto d = make_tenant("d");
  EXPECT_EQ(d.shard, 2);

  auto counted = platform([&](Tx& tx) { return count_tenant_agents(tx, a.id); });
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 3);
  // Tenant c shares shard 1 with b, which has an agent. A count of 0 shows that agents are counted
  // per tenant and not per shard.
  auto own = as_tenant(c.id, [&](Tx& tx) { return count_tenant_agents(tx, c.id); });
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 0);

  // One shard only: everything lands on shard 0.
  EXPECT_EQ(make_tenant("e", 1).shard, 0);
}

// Slug rules live in database constraints, so a refusal is recognised by the constraint name in
// the error.
TEST_F(Tenants, SlugsAreCheckedAndUnique) {
  make_tenant("taken");
  struct Case {
    std::string slug;
    std::string constraint;  // empty: accepted
  };
  // Covers both sides of the length limit, 32 characters accepted and 33 refused, and shows that a
  // hyphen may stand inside a slug but not at either end.
  const Case cases[] = {
      {"a", ""},
      {"a" + std::string(30, '-') + "9", ""},  // 32 characters
      {std::string(33, 'x'), "tenant_slug_check"},
      {"ends-", "tenant_slug_check"},
      {"-starts", "tenant_slug_check"},
      {"Capital", "tenant_slug_check"},
      {"taken", "tenant_slug_key"},
  };
  for (const auto& c : cases) {
    // Each case has its own transaction, since a failed insert leaves a PostgreSQL transaction
    // unusable for the cases after it.
    auto r = platform([&](Tx& tx) {
      return create_tenant(tx, NewTenant{c.slug, "X", {}, "g", 1});
    });
    if (c.constraint.empty()) {
      EXPECT_TRUE(r) << c.slug << ": " << r.error().message;
    } else {
      // ASSERT is needed here: the next line reads the error, which exists only when the creation
      // failed.
      ASSERT_FALSE(r) << c.slug;
      EXPECT_EQ(r.error().constraint, c.constraint) << c.slug;
    }
  }
  // A refused tenant leaves nothing behind.
  auto all = platform([](Tx& tx) { return list_tenants(tx); });
  EXPECT_EQ(slugs(all), (Strings{"a", "a" + std::string(30, '-') + "9", "taken"}));
  auto counters = platform(
      [](Tx& tx) { return tx.query_value<std::int64_t>("SELECT count(*) FROM tenant_counter"); });
  // Three tenants exist, "taken" and the two accepted cases, with four counters each.
  EXPECT_EQ(*counters, 3 * 4);
}

TEST_F(Tenants, StateChangesMoveStateSinceOnlyWhenTheStateChanges) {
  auto t = make_tenant("acme");
  // Both timestamps are moved far into the past, so that a later change is plain to see. The
  // statement has no filter because there is just one tenant.
  admin(
      "UPDATE taldrin.tenant SET state_since = '2020-01-01T00:00:00Z', "
      "updated_at = '2020-01-01T00:00:00Z'");
  auto set = [&](const Uuid& id, std::string_view state) {
    return platform([&](Tx& tx) { return set_tenant_state(tx, id, state); });
  };
  // The first star opens the result and the second the optional, so the tenant must exist whenever
  // this is called.
  auto read = [&] { return **platform([&](Tx& tx) { return find_tenant_by_id(tx, t.id); }); };

  // A new tenant is already active, so this call must match no row and leave both old timestamps
  // alone.
  auto same = set(t.id, "active");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, 0);
  EXPECT_EQ(core::format_rfc3339(read().state_since), "2020-01-01T00:00:00Z");
  EXPECT_EQ(core::format_rfc3339(read().updated_at), "2020-01-01T00:00:00Z");

  auto changed = set(t.id, "suspended");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  auto now = read();
  EXPECT_EQ(now.state, core::TenantState::suspended);
  // Allows a minute, because the database clock wrote the value and the test's own clock is
  // compared with it.
  EXPECT_GT(now.state_since, core::now() - std::chrono::minutes(1));
  // Both columns are set from now() in one statement, so they are exactly equal.
  EXPECT_EQ(now.updated_at, now.state_since);

  auto unknown = set(Uuid::v7(), "deleting");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 0);
  auto invalid = set(t.id, "gone");
  ASSERT_FALSE(invalid);
  // 22P02 is PostgreSQL's code for text that is not valid for the type, raised here by the cast to
  // tenant_state.
  EXPECT_EQ(invalid.error().sqlstate, "22P02");
}

TEST_F(Tenants, UpdatesChangeOnlyTheGivenFields) {
  auto t = make_tenant("acme", 4, "Acme");
  make_tenant("other");
  // Passes optionals straight through, so std::nullopt in a call below means "keep this field".
  auto update = [&](const Uuid& id, std::optional<std::string> name,
                    std::optional<boost::json::value> limits, std::optional<std::string> slug) {
    return platform([&](Tx& tx) { return update_tenant(tx, id, name, limits, slug); });
  };
  auto read = [&] { return **platform([&](Tx& tx) { return find_tenant_by_id(tx, t.id); }); };

  ASSERT_TRUE(update(t.id, "Acme Ltd", std::nullopt, std::nullopt));
  auto r = read();
  EXPECT_EQ(r.display_name, "Acme Ltd");
  EXPECT_EQ(r.slug, "acme");
  // The tenant was created without limits, which is stored as an empty object and not as NULL.
  EXPECT_EQ(r.limits, boost::json::value(boost::json::object()));
  // A change of name is not a change of state, so state_since must still be the one from creation.
  EXPECT_EQ(r.state_since, t.state_since);

  const auto limits = boost::json::parse(R"({"agents":5})");
  // Two fields change at once while the name is left out; it must stay "Acme Ltd" from the first
  // update and not return to "Acme".
  ASSERT_TRUE(update(t.id, std::nullopt, limits, "acme-ltd"));
  r = read();
  EXPECT_EQ(r.display_name, "Acme Ltd");
  EXPECT_EQ(r.slug, "acme-ltd");
  EXPECT_EQ(r.limits, limits);

  // Renaming meets the same unique constraint as creating does.
  auto clash = update(t.id, std::nullopt, std::nullopt, "other");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().constraint, "tenant_slug_key");
  // An unknown id is not an error, because update_tenant drops the row count.
  EXPECT_TRUE(update(Uuid::v7(), "Nobody", std::nullopt, std::nullopt));
}

// Two of the five tenants get other states after creation, so the state filter has something to
// separate.
TEST_F(Tenants, PagesFilterByPatternCursorAndStates) {
  make_tenant("alpha", 4, "Alpha Corp");
  make_tenant("beta", 4, "Beta");
  make_tenant("mango", 4, "Mango");
  auto nova = make_tenant("nova", 4, "Nova Labs");
  auto zulu = make_tenant("zulu", 4, "Zulu");
  ASSERT_TRUE(platform([&](Tx& tx) { return set_tenant_state(tx, nova.id, "suspended"); }));
  ASSERT_TRUE(platform([&](Tx& tx) { return set_tenant_state(tx, zulu.id, "deleting"); }));

  struct Case {
    const char* name;
    TenantPageQuery query;
    Strings want;
  };
  // In "after m" the cursor is not an existing slug; it is only compared with. "%a%" finds four
  // tenants by slug or name but not "zulu", which has no a in either. In "all together", the
  // cursor "beta" leaves mango, nova and zulu; nova is suspended and drops out, and the limit of 2
  // just fits the rest.
  const Case cases[] = {
      {"everything", {}, {"alpha", "beta", "mango", "nova", "zulu"}},
      {"after m", {std::nullopt, "m", 50, {}}, {"mango", "nova", "zulu"}},
      {"display name, any case", {"%labs%", std::nullopt, 50, {}}, {"nova"}},
      {"slug or name", {"%a%", std::nullopt, 50, {}}, {"alpha", "beta", "mango", "nova"}},
      {"states",
       {std::nullopt, std::nullopt, 50, {core::TenantState::active}},
       {"alpha", "beta", "mango"}},
      {"limit", {std::nullopt, std::nullopt, 2, {}}, {"alpha", "beta"}},
      {"all together",
       {"%", "beta", 2, {core::TenantState::active, core::TenantState::deleting}},
       {"mango", "zulu"}},
      {"no match", {"%zzz%", std::nullopt, 50, {}}, {}},
  };
  for (const auto& c : cases) {
    auto page = platform([&](Tx& tx) { return list_tenants_page(tx, c.query); });
    EXPECT_EQ(slugs(page), c.want) << c.name;
  }
}

// Covers the ways a tenant can be missing from a user's list: it is being deleted, the membership
// is disabled, or there is none.
TEST_F(Tenants, LiveTenantsOfAUser) {
  const Uuid user = add_user("human");
  const Uuid stranger = add_user("human");
  // These two share a display name and are created in reverse slug order, so only the second sort
  // key can put a-corp first.
  auto b = make_tenant("b-corp", 4, "Same");
  auto a = make_tenant("a-corp", 4, "Same");
  auto suspended = make_tenant("s-corp", 4, "Paused");
  auto deleting = make_tenant("d-corp", 4, "Going");
  auto disabled = make_tenant("x-corp", 4, "Disabled");
  auto not_member = make_tenant("n-corp", 4, "Never");
  for (const auto& t : {b, a, suspended, deleting}) add_member(t.id, user);
  add_member(disabled.id, user, true);
  // Gives this tenant a member who is not the user, so a query that ignored the user id would list
  // it.
  add_member(not_member.id, stranger);
  ASSERT_TRUE(platform([&](Tx& tx) { return set_tenant_state(tx, suspended.id, "suspended"); }));
  ASSERT_TRUE(platform([&](Tx& tx) { return set_tenant_state(tx, deleting.id, "deleting"); }));

  auto live = platform([&](Tx& tx) { return list_live_tenants(tx, user); });
  // "Paused" sorts before "Same", so the suspended tenant comes first; being suspended does not
  // hide it.
  EXPECT_EQ(slugs(live), (Strings{"s-corp", "a-corp", "b-corp"}));
  auto none = platform([&](Tx& tx) { return list_live_tenants(tx, Uuid::v7()); });
  EXPECT_EQ(slugs(none), Strings{});
}

// Without agents all four tenants start on shard 0, so admin statements spread them by hand: t0 to
// shard 1, t2 to shard 2, t1 and t3 to shard 3.
TEST_F(Tenants, TenantsOfShards) {
  auto t0 = make_tenant("t0");
  auto t1 = make_tenant("t1");
  auto t2 = make_tenant("t2");
  auto t3 = make_tenant("t3");
  admin(fmt::format("UPDATE taldrin.tenant SET shard = 3 WHERE id IN ('{}', '{}')",
                    t1.id.to_string(), t3.id.to_string()));
  admin(fmt::format("UPDATE taldrin.tenant SET shard = 1 WHERE id = '{}'", t0.id.to_string()));
  admin(fmt::format("UPDATE taldrin.tenant SET shard = 2 WHERE id = '{}'", t2.id.to_string()));
  // The shards are passed as 3, 1 to show that the result is ordered by id and not by the order
  // asked for.
  auto got = platform([](Tx& tx) { return list_shard_tenants(tx, {3, 1}); });
  EXPECT_EQ(slugs(got), (Strings{"t0", "t1", "t3"}));  // by id: creation order
  auto empty = platform([](Tx& tx) { return list_shard_tenants(tx, {}); });
  EXPECT_EQ(slugs(empty), Strings{});
}

// Rows per table of one tenant, over every table with a tenant_id column.
std::map<std::string, std::int64_t> tenant_rows(Tx& tx, const Uuid& tenant) {
  // The tables are looked up in the catalogue, so a new table with a tenant_id column is counted
  // without a change here. A purge that forgets it is noticed only if the tenant has a row in it.
  auto tables = tx.query(
      "SELECT table_name::text AS name FROM information_schema.columns "
      "WHERE table_schema = 'taldrin' AND column_name = 'tenant_id' ORDER BY 1");
  EXPECT_TRUE(tables) << tables.error().message;
  std::map<std::string, std::int64_t> out;
  for (const auto& row : *tables) {
    auto name = *row.get<std::string>("name");
    // Table names cannot be bound, so the name from the catalogue is formatted into the text.
    auto n = tx.query_value<std::int64_t>(
        fmt::format("SELECT count(*) FROM {} WHERE tenant_id = $1", name), tenant);
    EXPECT_TRUE(n) << name << ": " << n.error().message;
    // Tables without rows are left out, so an empty map means that nothing of the tenant was
    // found.
    if (n && *n > 0) out[name] = *n;
  }
  return out;
}

// Fills two tenants alike, purges one and checks that the other is untouched. The four users cover
// the cases for app_user: a human, a service user of the purged tenant alone, one in both tenants,
// and one in none.
TEST_F(Tenants, PurgeRemovesEveryRowOfTheTenantAndNothingElse) {
  auto doomed = make_tenant("doomed");
  auto kept = make_tenant("kept");
  const Uuid human = add_user("human");
  const Uuid only_here = add_user("service");
  const Uuid in_both = add_user("service");
  const Uuid orphan = add_user("service");  // left by an earlier purge

  // A tenant with agents on a connector, workloads, a directory team, a
  // rollout its release points at, and rows in the queue tables.
  const auto fill = [&](const TenantRecord& t) {
    const std::string id = t.id.to_string();
    add_member(t.id, human);
    add_member(t.id, in_both);
    // The placeholders are {0} the tenant, {1} the human, {2} the connection, {3} the enrollment
    // token, {4} the connector, {5} the host, {6} the agent instance and {7} the rollout. Rows are
    // inserted after the ones they refer to. The "synced" team and the release that points at a
    // rollout are there for the two updates purge_tenant makes between its lists. Token hashes are
    // random, so filling a second tenant cannot repeat them, and the doubled braces come out as an
    // empty JSON object.
    admin(fmt::format(R"sql(
      INSERT INTO taldrin.team_member (tenant_id, team_id, user_id)
        SELECT '{0}', id, '{1}' FROM taldrin.team WHERE tenant_id = '{0}';
      INSERT INTO taldrin.api_token (id, tenant_id, name, token_prefix, token_hash, user_id)
        VALUES (gen_random_uuid(), '{0}', 'ci', 'tdk_', gen_random_uuid()::text::bytea, '{1}');
      INSERT INTO taldrin.connection (id, tenant_id, name, kind)
        VALUES ('{2}', '{0}', 'ldap', 'directory');
      INSERT INTO taldrin.team (id, tenant_id, slug, display_name, source, connection_id)
        VALUES (gen_random_uuid(), '{0}', 'synced', 'Synced', 'ldap', '{2}');
      INSERT INTO taldrin.enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash)
        VALUES ('{3}', '{0}', 'k8s', 'vector', 'tde_', gen_random_uuid()::text::bytea);
      INSERT INTO taldrin.trust_anchor (id, tenant_id, name, ca_pem)
        VALUES (gen_random_uuid(), '{0}', 'ca', 'pem');
      INSERT INTO taldrin.connector (id, tenant_id, cluster, namespace, enrollment_token_id)
        VALUES ('{4}', '{0}', 'prod', 'telemetry', '{3}');
      INSERT INTO taldrin.host (id, tenant_id, name) VALUES ('{5}', '{0}', 'pod-1');
      INSERT INTO taldrin.agent_instance (id, tenant_id, host_id, kind, external_id, connector_id)
        VALUES ('{6}', '{0}', '{5}', 'vector', 'pod-1', '{4}');
      INSERT INTO taldrin.workload (tenant_id, name, connector_id, desired_revision_id)
        VALUES ('{0}', 'collector', '{4}', 1);
      INSERT INTO taldrin.agent_session (id, tenant_id, connector_id, agent_instance_id, kind,
                                         created_by, expires_at)
        VALUES (gen_random_uuid(), '{0}', '{4}', '{6}', 'tap', '{1}', now() + interval '1 hour');
      INSERT INTO taldrin.rollout (id, tenant_id, number, agent_kind, from_revision_id, to_revision_id)
        VALUES ('{7}', '{0}', 1, 'vector', 1, 1);
      UPDATE taldrin.release SET rollout_id = '{7}' WHERE tenant_id = '{0}' AND agent_kind = 'vector';
      INSERT INTO taldrin.change_set (id, tenant_id, number, title, author_id, base_revision_id, digest)
        VALUES (gen_random_uuid(), '{0}', 1, 'first', '{1}', 1, '\x00');
      INSERT INTO taldrin.operation (id, tenant_id, kind, object_id, created_by)
        VALUES (gen_random_uuid(), '{0}', 'connection.run', '{2}', '{1}');
      INSERT INTO taldrin.idempotency_key (principal_id, key, tenant_id, request_hash,
                                           response_status, response_body)
        VALUES ('{1}', 'k', '{0}', '\x01', 201, '{{}}');
    )sql",
                      id, human.to_string(), Uuid::v7().to_string(), Uuid::v7().to_string(),
                      Uuid::v7().to_string(), Uuid::v7().to_string(), Uuid::v7().to_string(),
                      Uuid::v7().to_string()));
  };
  fill(doomed);
  fill(kept);
  // Only the doomed tenant gets this service user, so the purge must remove the user too.
  add_member(doomed.id, only_here);
  admin(fmt::format(
      "INSERT INTO taldrin.service_account (id, tenant_id, name) VALUES ('{}', '{}', 'bot')",
      only_here.to_string(), doomed.id.to_string()));

  // Taken after both tenants are filled, as the baseline for the one that stays.
  auto before = platform([&](Tx& tx) -> StoreResult<std::map<std::string, std::int64_t>> {
    return tenant_rows(tx, kept.id);
  });
  auto doomed_before = platform([&](Tx& tx) -> StoreResult<std::map<std::string, std::int64_t>> {
    return tenant_rows(tx, doomed.id);
  });
  ASSERT_TRUE(doomed_before);
  // Makes sure these tables really hold rows, since finding them empty after the purge would
  // otherwise prove nothing. agent_session is in neither purge list, so its rows have to go along
  // with rows they refer to.
  for (auto table : {"workload", "connector", "agent_session", "rollout", "team", "operation"})
    EXPECT_GT(doomed_before->count(table), 0u) << table;

  // A purge that is rolled back leaves everything in place.
  {
    // The purge succeeds inside this block, but the transaction is destroyed at its end without a
    // commit, which undoes all of it.
    auto tx = begin_platform_tx(*pool_);
    ASSERT_TRUE(tx);
    auto r = purge_tenant(*tx, doomed.id);
    ASSERT_TRUE(r) << r.error().message;
  }
  auto after_rollback = platform([&](Tx& tx) -> StoreResult<std::map<std::string, std::int64_t>> {
    return tenant_rows(tx, doomed.id);
  });
  EXPECT_EQ(*after_rollback, *doomed_before);

  auto purged = platform([&](Tx& tx) { return purge_tenant(tx, doomed.id); });
  ASSERT_TRUE(purged) << purged.error().message;

  auto left = platform([&](Tx& tx) -> StoreResult<std::map<std::string, std::int64_t>> {
    return tenant_rows(tx, doomed.id);
  });
  EXPECT_EQ(*left, (std::map<std::string, std::int64_t>{}));
  auto after = platform([&](Tx& tx) -> StoreResult<std::map<std::string, std::int64_t>> {
    return tenant_rows(tx, kept.id);
  });
  // Compares the full map, so a row lost or gained in any counted table of the kept tenant fails
  // the test.
  EXPECT_EQ(*after, *before);

  auto tenants = platform([](Tx& tx) { return list_tenants(tx); });
  EXPECT_EQ(slugs(tenants), Strings{"kept"});
  // Users are tied to tenants through memberships, so they are checked by id. The expected list is
  // in creation order, which Uuid::v7 ids follow when sorted.
  auto users = platform([](Tx& tx) -> StoreResult<std::vector<Uuid>> {
    auto rows = tx.query("SELECT id FROM app_user ORDER BY id");
    if (!rows) return store_fail(rows.error());
    std::vector<Uuid> out;
    for (const auto& row : *rows) out.push_back(*row.get<Uuid>("id"));
    return out;
  });
  ASSERT_TRUE(users);
  // Its service users left in no tenant go; humans, members elsewhere and
  // service users it never had stay.
  EXPECT_EQ(*users, (std::vector<Uuid>{human, in_both, orphan}));
  (void)only_here;
}

}  // namespace
}  // namespace td::store
