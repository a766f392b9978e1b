/*
 * Checks the sorting, keyset paging, filtering and counting of the agent list, first on the parsed
 * sort and the query's text, then against a database. The AgentList fixture commits seven agents
 * of one tenant and one of another, so a result shows both its order and whose rows the
 * transaction may see. Counts are compared with a plain count over the same join, conditions and
 * bound values. AgentListAtLarge does the same for order: pages walked by cursor must join up to
 * the rows of one ordered statement. Tests change rows in transactions of their own, and changes
 * left uncommitted are visible only there.
 */
#include "td-store/agents_list.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;

TEST(AgentSort, ResolvesTheRequestedField) {
  // The expected values pin the parsing rules: absent, empty or blank text means external_id
  // ascending, Unicode spaces are trimmed along with ASCII ones, and a leading minus left after
  // trimming means descending.
  struct Case {
    std::optional<std::string_view> text;
    std::string_view field;
    bool descending;
  } cases[] = {
      {std::nullopt, "external_id", false}, {"", "external_id", false},
      {" \t\u3000", "external_id", false},  {"-external_id", "external_id", true},
      {"\u00a0-health ", "health", true},   {"last_seen_at", "last_seen_at", false},
  };
  for (const auto& c : cases) {
    auto sort = resolve_agent_sort_column(c.text);
    ASSERT_TRUE(sort) << sort.error();
    EXPECT_EQ(sort->field->name, c.field);
    EXPECT_EQ(sort->descending, c.descending);
    // The tie-break is the same for both directions, so rows with equal values keep one order.
    EXPECT_EQ(sort->tie_break, "a.id");
  }
  const std::string names =
      " (one of external_id, host_name, kind, health, sync, version, applied_revision, last_seen_at)";
  // A lone minus leaves an empty field name, hence the two spaces before the list of names in this
  // message. The other two cases show that names are case-sensitive and that the minus is dropped
  // from the reported name.
  EXPECT_EQ(resolve_agent_sort_column("-").error(), "unknown sort field " + names);
  EXPECT_EQ(resolve_agent_sort_column("Health").error(), "unknown sort field Health" + names);
  EXPECT_EQ(resolve_agent_sort_column("-last_seen").error(),
            "unknown sort field last_seen" + names);
}

TEST(AgentSort, OrderClauseUsesTheOrderRule) {
  auto sort = resolve_agent_sort_column("-applied_revision");
  // The IS NULL term comes first and has no DESC, so agents without a revision come last in both
  // directions. The bigint cast gives numeric order, and a.id stays ascending.
  EXPECT_EQ(page_order_by_clause(*sort),
            "(a.applied_revision_id) IS NULL, (a.applied_revision_id)::bigint DESC, a.id");
  EXPECT_EQ(page_sort_key_column(*sort), "(a.applied_revision_id)::text AS sort_key");
}

TEST(AgentQueryText, ConditionsBindEveryValue) {
  AgentQuery q;
  // With no condition the text is still a valid WHERE operand, so callers can append it
  // unconditionally.
  EXPECT_EQ(join_where_conditions(q.parts()), "TRUE");
  std::string hostile = "x' OR TRUE --";
  // Placeholders are numbered across conditions: the tenant takes $1, and the two marks of the
  // next condition take $2 and $3 although both carry the same value. Each condition gets its own
  // parentheses, so an OR inside one can't loosen the others.
  q.where("h.tenant_id = {}", tenant_a)
      .where("(lower(h.name) = lower({}) OR a.id::text = {})", hostile, hostile);
  q.where("a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL");
  EXPECT_EQ(join_where_conditions(q.parts()),
            "(h.tenant_id = $1) AND ((lower(h.name) = lower($2) OR a.id::text = $3)) AND "
            "(a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL)");
  ASSERT_EQ(q.parts().args.size(), 3u);
  // The quote and the comment dashes reach the argument unchanged; the SQL text holds only its
  // placeholder.
  EXPECT_EQ(q.parts().args[1].bytes(), hostile);
}

class AgentList : public StoreAgentsTest {
 protected:
  // Agents named a..h with the values of each sort field laid out so that
  // every order differs; the sort value of the named agent comes first.
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    // Revisions 1 to 20 cover the applied_revision_id values given to the agents below: 1, 2, 3, 9
    // and 10.
    ok(
        t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                  "SELECT $1, g, '\\x00', 'r' FROM generate_series(1, 20) g",
                  tenant_a));
    // The values are chosen to expose a wrong comparison: revisions 9 and 10, or versions 1.9.3
    // and 1.10.0, would swap if compared as text. The three optional fields each have at least one
    // NULL. Changing a row means reworking the expected orders in the tests.
    struct Spec {
      const char* ext;
      const char* host;
      const char* kind;
      const char* health;
      const char* sync;
      std::optional<std::string> version;
      std::optional<std::int64_t> revision;
      std::optional<std::string> seen;
    } specs[] = {
        {"a", "h5", "vector", "failed", "render_error", "1.10.0", 9, "2026-01-05T00:00:00Z"},
        {"b", "h3", "alloy", "healthy", "in_sync", "1.9.3", 10, std::nullopt},
        {"c", "h1", "telegraf", "pending", "updating", "2.0.0-rc1", std::nullopt,
         "2026-01-01T00:00:00Z"},
        {"d", "h4", "logstash", "degraded", "out_of_sync", std::nullopt, 2, "2026-01-03T00:00:00Z"},
        {"e", "h2", "elastic-agent", "not_reporting", "updating", "2.0.0-beta", 1,
         "2026-01-02T00:00:00Z"},
        {"f", "h6", "taldrin-agent", "healthy", "in_sync", "1.2", std::nullopt, std::nullopt},
        {"g", "h7", "vector", "pending", "in_sync", "1.2.0", 3, "2026-01-04T00:00:00Z"},
    };
    // The loop's order matters: agents with equal sort values are expected in order of insertion,
    // which is the order of their ids.
    for (const auto& s : specs) {
      auto h = host(t, s.host);
      auto a = agent(t, h.id, s.kind, s.ext);
      ids_[s.ext] = a.id;
      // Only d, the one out_of_sync agent, gets a sync_reason; for the rest the CASE yields NULL.
      // The time is bound as text and parsed by the server, and a missing one stays NULL.
      ok(t.execute(
          "UPDATE agent_instance SET health = $2::agent_health, sync = $3::agent_sync, version = $4, "
          "applied_revision_id = $5, last_seen_at = $6::text::timestamptz, "
          "sync_reason = CASE WHEN $3 = 'out_of_sync' THEN 'reload_failed' END WHERE id = $1",
          a.id, std::string(s.health), std::string(s.sync), s.version, s.revision, s.seen));
    }
    ok(t.commit());
    // The other tenant's agent makes confinement visible: a count of 7 is this tenant alone, 8 is
    // both.
    auto tb = tx(tenant_b);
    agent(tb, host(tb, "other", tenant_b).id, "vector", "zz", tenant_b);
    ok(tb.commit());
  }

  // External ids in this fixture are mostly single letters, so a page's order reads as one string
  // such as "cebdafg".
  static std::string externals(const std::vector<AgentPageRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.agent.external_id;
    return out;
  }

  AgentQuery tenant_query() {
    AgentQuery q;
    q.where("h.tenant_id = {}", tenant_a);
    return q;
  }

  std::map<std::string, Uuid> ids_;
};

TEST_F(AgentList, EachSortOrdersAndPagesTheSameWay) {
  // The expected strings fix three rules. Health and sync follow the order of their states, not
  // the alphabet: healthy, pending, degraded, not_reporting, failed. Version 1.2 sorts before
  // 1.2.0, and a pre-release beta before rc1. NULLs come last both ways, so c and f end both
  // applied_revision orders.
  struct Case {
    std::string sort, expected;
  } cases[] = {
      {"external_id", "abcdefg"},
      {"-external_id", "gfedcba"},
      {"host_name", "cebdafg"},
      {"kind", "bedfcag"},  // by the kind's text
      {"health", "bfcgdea"},
      {"-health", "aedcgbf"},
      {"sync", "bfgceda"},
      {"version", "fgbaecd"},
      {"-version", "ceabgfd"},
      {"applied_revision", "edgabcf"},
      {"-applied_revision", "bagdecf"},
      {"last_seen_at", "cedgabf"},
      {"-last_seen_at", "agdecbf"},
  };
  auto t = tx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto sort = resolve_agent_sort_column(c.sort);
    ASSERT_TRUE(sort);
    EXPECT_EQ(externals(ok(query_agent_page(t, *sort, tenant_query(), 100))), c.expected);
    // Walking pages of 2 by keyset gives the same order.
    AgentQuery q = tenant_query();
    EXPECT_EQ(ok(count_agent_page(t, q)), 7);
    std::string walked;
    // Seven agents in pages of 2 give 2, 2, 2 and 1 rows, so the fourth page ends the walk. The
    // bound of 10 only stops a cursor that makes no progress.
    for (int i = 0; i < 10; ++i) {
      auto rows = ok(query_agent_page(t, *sort, q, 2));
      walked += externals(rows);
      // The short page must end the loop before rows.back() is read, since a page may also be
      // empty.
      if (rows.size() < 2) break;
      // The cursor is the last row's key and its id. The id is needed where a page ends among
      // equal keys: sorted by sync, the first page is b and f, and g has the same value. The key
      // itself may be NULL: by applied_revision the third page ends with c, and f must still
      // follow.
      q.continue_after(*sort, rows.back().sort_key, rows.back().agent.id);
    }
    EXPECT_EQ(walked, c.expected);
  }
}

TEST_F(AgentList, RowsCarryTheirHostAndSortKey) {
  auto t = tx();
  auto rows =
      ok(query_agent_page(t, *resolve_agent_sort_column("last_seen_at"), tenant_query(), 1));
  // The limit of 1 leaves the agent seen earliest, c on host h1, whose last_seen_at is set and so
  // gives a sort key.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent.external_id, "c");
  EXPECT_EQ(rows[0].host_name, "h1");
  EXPECT_EQ(rows[0].host_availability, core::HostAvailability::always_on);
  EXPECT_EQ(rows[0].host_owner, std::nullopt);
  // The fixture assigns no labels itself, yet the effective labels already carry the host's name.
  EXPECT_EQ(rows[0].host_labels.as_object().at("host.name"), "h1");
  ASSERT_TRUE(rows[0].sort_key);
  // A limit of zero is accepted and gives an empty page, not an error.
  EXPECT_TRUE(
      ok(query_agent_page(t, *resolve_agent_sort_column(std::nullopt), tenant_query(), 0)).empty());
}

TEST_F(AgentList, EqualValuesComeInIdOrderBothWays) {
  auto t = tx();
  // b, f and g are in_sync; f and g were inserted after b.
  AgentQuery q = tenant_query();
  // The filter leaves only agents with the same sort value, so the id alone decides the order;
  // descending must not reverse it.
  q.where("a.sync::text = ANY({}::text[])", std::vector<std::string>{"in_sync"});
  EXPECT_EQ(externals(ok(query_agent_page(t, *resolve_agent_sort_column("sync"), q, 10))), "bfg");
  EXPECT_EQ(externals(ok(query_agent_page(t, *resolve_agent_sort_column("-sync"), q, 10))), "bfg");
}

TEST_F(AgentList, WithoutConditionsTheTransactionDecides) {
  auto t = tx();
  // The query is empty, so the 7 comes from the tenant's transaction alone; the platform
  // transaction below sees the eighth agent too.
  EXPECT_EQ(ok(count_agent_page(t, AgentQuery())), 7);
  auto platform = begin_platform_tx(*pool_);
  ASSERT_TRUE(platform);
  EXPECT_EQ(ok(count_agent_page(*platform, AgentQuery())), 8);
  EXPECT_EQ(ok(list_agent_page_default_sort(*platform, AgentQuery(), 100)).back().agent.external_id,
            "zz");
}

TEST_F(AgentList, SelectorsAndGeneratedConditionsBindTheirValues) {
  auto t = tx();
  auto h = ok(find_host_by_name(t, tenant_a, "h4"));
  // The label goes on h4, the host of d, and is not committed; the list sees it because it runs in
  // the same transaction.
  ok(replace_host_labels(t, tenant_a, h->id, "manual", {{"env", "prod"}}));
  auto selector = core::parse_selector_expression("env in (prod,staging)");
  ASSERT_TRUE(selector);
  AgentQuery q = tenant_query();
  q.where_labels_match(*selector);
  EXPECT_EQ(externals(ok(list_agent_page_default_sort(t, q, 10))), "d");
  AgentQuery g = tenant_query();
  // The generator receives the host's alias and the query's own argument list. Pushing a value
  // there returns its placeholder, so its numbering continues after the tenant already bound.
  g.where_generated([&](std::string_view alias, core::SqlArgs& args) {
    return std::string(alias) + ".name = " + core::push_sql_arg(args, core::SqlText{"h2"});
  });
  EXPECT_EQ(externals(ok(list_agent_page_default_sort(t, g, 10))), "e");
  EXPECT_EQ(ok(count_agent_page(t, g)), 1);
}

TEST_F(AgentList, AMalformedCursorKeyIsADatabaseError) {
  auto t = tx();
  auto sort = resolve_agent_sort_column("last_seen_at");
  AgentQuery q = tenant_query();
  // The cursor accepts any text as a key; the failure shows only when the query runs and the
  // server can't read it as a time. Nothing more is run on this transaction, as PostgreSQL refuses
  // further statements after an error.
  q.continue_after(*sort, std::string("not a time"), ids_["a"]);
  auto r = query_agent_page(t, *sort, q, 10);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().sqlstate.empty());
}

// The agents a query selects, counted one by one over the join.
std::int64_t counted_one_by_one(Tx& t, const AgentQuery& q) {
  // It must run in the same transaction as the count it is compared with, so that both meet the
  // same row-level security and the same uncommitted rows.
  auto rows = ok(t.run("SELECT count(*) FROM agent_instance a JOIN host h ON h.tenant_id = "
                       "a.tenant_id AND h.id = a.host_id WHERE " +
                           join_where_conditions(q.parts()),
                       q.parts().args));
  return ok(rows[0].get<std::int64_t>(0));
}

// The shapes of query a count meets: the list's own start (its tenant, then
// a tenant-wide policy filter), conditions that only look like it, filters.
std::vector<std::pair<std::string, AgentQuery>> count_queries() {
  // The tenant is captured by value in the inner function, because that function is called after
  // this one has returned.
  auto tenant_wide = [](const Uuid& tenant) {
    return [tenant](std::string_view alias, core::SqlArgs& args) {
      return "(" + std::string(alias) +
             ".tenant_id = " + core::push_sql_arg(args, core::SqlUuid{tenant}) + "::uuid)";
    };
  };
  std::vector<std::pair<std::string, AgentQuery>> out;
  // The returned reference points into the vector, and the next call may reallocate it. Each use
  // must therefore finish before another query is added; `bound` can be kept only because it is
  // the last.
  auto add = [&](std::string name) -> AgentQuery& { return out.emplace_back(name, AgentQuery()).second; };
  add("no condition");
  add("tenant").where("h.tenant_id = {}", tenant_a);
  add("tenant and its policy filter")
      .where("h.tenant_id = {}", tenant_a)
      .where_generated(tenant_wide(tenant_a));
  add("another tenant").where("h.tenant_id = {}", tenant_b);
  // The two conditions exclude each other, so the right answer is zero even where both tenants are
  // visible.
  add("two tenants").where("h.tenant_id = {}", tenant_a).where_generated(tenant_wide(tenant_b));
  // It binds the tenant first, as the list's start does, but the OR widens it: in the fixture's
  // own tenant it selects the vector agents a and g, and a platform transaction adds zz.
  add("tenant or a kind").where("h.tenant_id = {} OR a.kind::text = {}", tenant_b, "vector");
  add("tenant of the agent").where("a.tenant_id = {}", tenant_a);
  add("tenant and a kind")
      .where("h.tenant_id = {}", tenant_a)
      .where("a.kind::text = ANY({}::text[])", std::vector<std::string>{"vector"});
  add("tenant and a host name").where("h.tenant_id = {}", tenant_a).where_generated(
      [](std::string_view alias, core::SqlArgs& args) {
        return std::string(alias) + ".name = " + core::push_sql_arg(args, core::SqlText{"h2"});
      });
  // The second value belongs to no condition, so the arguments look like those of a tenant with a
  // policy filter while the text names the tenant once.
  AgentQuery& bound = add("tenant and a value bound for later");
  bound.where("h.tenant_id = {}", tenant_a);
  bound.bind(Param(tenant_b));
  return out;
}

TEST_F(AgentList, TheCountStaysExactAsAgentsComeAndGo) {
  auto check = [&](Tx& t, std::int64_t tenant_agents) {
    for (const auto& [name, q] : count_queries()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ok(count_agent_page(t, q)), counted_one_by_one(t, q));
    }
    // The fixed number guards against both ways of counting being wrong alike.
    EXPECT_EQ(ok(count_agent_page(t, tenant_query())), tenant_agents);
  };
  // Both transactions are new, so they see committed agents only. The platform one must give the
  // same tenant count although it also sees the other tenant.
  auto both = [&](std::int64_t tenant_agents, std::string_view step) {
    SCOPED_TRACE(step);
    auto t = tx();
    check(t, tenant_agents);
    auto platform = begin_platform_tx(*pool_);
    ASSERT_TRUE(platform);
    check(*platform, tenant_agents);
  };
  both(7, "as set up");
  {
    // Many agents in one statement, over many slots.
    auto t = tx();
    auto h = host(t, "bulk");
    ok(t.execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
                 "SELECT gen_random_uuid(), $1, $2, 'vector', 'bulk-' || g "
                 "FROM generate_series(1, 60) g",
                 tenant_a, h.id));
    ok(t.commit());
  }
  both(67, "added in one statement");
  {
    auto t = tx();
    // Two of the 67 agents go here and the 60 bulk ones with their host below, leaving 5.
    ok(t.execute("DELETE FROM agent_instance WHERE id = ANY($1)",
                 std::vector<Uuid>{ids_["a"], ids_["b"]}));
    // The host's agents go with it.
    ok(t.execute("DELETE FROM host WHERE tenant_id = $1 AND name = 'bulk'", tenant_a));
    ok(t.commit());
  }
  both(5, "removed, also with their host");
  {
    // What a transaction adds it counts itself; others do not see it, and
    // it is gone with a rollback.
    auto t = tx();
    // The adding transaction counts 6 while the fresh ones opened next still count 5, so `both`
    // needs further sessions while this one stays open.
    agent(t, host(t, "pending").id, "alloy", "p");
    check(t, 6);
    both(5, "while another adds one");
    t.rollback();
  }
  both(5, "after the rollback");
}

TEST_F(AgentList, TransactionsAddingAgentsStatementByStatementNeverWaitInACircle) {
  // Two transactions of two sessions, each adding an agent, then another:
  // if each statement counted in a slot of its own, the second statements
  // could each wait on a slot the other holds. A wait here fails at once.
  auto slot_of = [&](Tx& t) { return ok(t.query_value<std::int32_t>("SELECT pg_backend_pid() % 64")); };
  auto first = tx();
  // Every transaction tried stays open here, so its session is not handed out again and the loop
  // below reaches one whose process id differs from the first's modulo 64.
  std::vector<Tx> open;
  open.push_back(tx());
  while (slot_of(open.back()) == slot_of(first)) open.push_back(tx());
  // The reference is taken only after the loop, since a push_back may move the elements.
  Tx& second = open.back();
  // SET LOCAL ends with the transaction, so the timeout does not stay on a pooled session.
  for (Tx* t : {&first, &second}) ok(t->execute("SET LOCAL lock_timeout = '2s'"));
  const auto one = host(first, "one").id;
  const auto two = host(second, "two").id;
  // The alternation is the point of the test: each transaction has added an agent, and holds its
  // locks until commit, when the other adds its next. Running one transaction's statements
  // together would prove nothing.
  agent(first, one, "vector", "one-a");
  agent(second, two, "vector", "two-a");
  agent(first, one, "alloy", "one-b");
  agent(second, two, "alloy", "two-b");
  ok(first.commit());
  ok(second.commit());
  auto t = tx();
  // The seven agents of the fixture and the four added here.
  EXPECT_EQ(ok(count_agent_page(t, tenant_query())), 11);
  EXPECT_EQ(ok(count_agent_page(t, tenant_query())), counted_one_by_one(t, tenant_query()));
}

TEST_F(AgentList, TheListsOwnStartIsCountedFromTheKeptNumbers) {
  // Off by a thousand on purpose: the queries that name no more than the
  // tenant read it, the others count the agents.
  sql("INSERT INTO agent_count AS c (tenant_id, slot, agents) VALUES ($1, 0, 1000) "
      "ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + 1000",
      tenant_a);
  auto t = tx();
  // These names must match those given in count_queries; a name missing here is expected to be
  // counted agent by agent.
  const std::set<std::string> reads_the_numbers = {"no condition", "tenant",
                                                   "tenant and its policy filter"};
  for (const auto& [name, q] : count_queries()) {
    SCOPED_TRACE(name);
    // With the seven agents, "tenant" must give 1007 and "tenant and a kind" 2. Queries confined
    // to the other tenant expect no surplus either way, because the raised number belongs to this
    // one.
    const std::int64_t off = reads_the_numbers.contains(name) ? 1000 : 0;
    EXPECT_EQ(ok(count_agent_page(t, q)), counted_one_by_one(t, q) + off);
  }
}

// A fleet with many equal values and NULLs in every sort field: the pages
// walked by keyset, of any size, give the rows and cursors of one statement
// ordered by the field's order rule, also after versions change.
class AgentListAtLarge : public StoreAgentsTest {
 protected:
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    ok(
        t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                  "SELECT $1, g, '\\x00', 'r' FROM generate_series(1, 9) g",
                  tenant_a));
    const char* kinds[] = {"vector",   "alloy",         "telegraf",
                           "logstash", "elastic-agent", "taldrin-agent"};
    const char* healths[] = {"failed", "healthy", "pending", "degraded", "not_reporting"};
    const char* syncs[] = {"render_error", "in_sync", "updating", "out_of_sync"};
    // 7 and 13 share no factor, so the names n0 to n12 each occur once but out of insertion order:
    // n0, n7, n1, n8. Order by name thus differs from order by id.
    for (int i = 0; i < 13; ++i) hosts_.push_back(host(t, "n" + std::to_string((i * 7) % 13)).id);
    for (int i = 0; i < 44; ++i) {
      // The same step with 17 and 44 gives distinct external ids x0, x17, x34, x7 and so on. The
      // short cycles of kind, health and sync produce the many equal values.
      auto a = agent(t, hosts_[static_cast<std::size_t>(i % 13)], kinds[i % 6],
                     "x" + std::to_string((i * 17) % 44));
      std::optional<std::int64_t> revision;
      // Agents 0, 7, 14 and so on to 42 have no revision, seven in all; the rest share the values
      // 1 to 5.
      if (i % 7 != 0) revision = i % 5 + 1;
      std::optional<std::string> seen;
      if (i % 6 != 0) seen = "2026-01-0" + std::to_string(i % 4 + 1) + "T00:00:00Z";
      ok(
          t.execute("UPDATE agent_instance SET health = $2::agent_health, sync = $3::agent_sync, "
                    "applied_revision_id = $4, last_seen_at = $5::text::timestamptz WHERE id = $1",
                    a.id, std::string(healths[i % 5]), std::string(syncs[i % 4]), revision, seen));
      ids_.push_back(a.id);
    }
    // Versions go by position in ids_, so this must follow the loop that fills it.
    set_versions(t, 0);
    ok(t.commit());
  }

  void set_versions(Tx& t, int shift) {
    // The list mixes well-formed versions with leading zeros, empty parts, other text, the empty
    // string and NULL. With 14 entries, agents 0, 14, 28 and 42 share one; a shift of 5 moves them
    // from "1.10.0" to "x.1".
    const std::optional<std::string> versions[] = {
        "1.10.0", "1.9.3",     "1.2",        "1.2.0", "01.2",    "x.1",        "",
        "1..2",   "2.0.0-rc1", "2.0.0-beta", "10",    "1.2.0.0", std::nullopt, "0.0.0"};
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      ok(t.execute("UPDATE agent_instance SET version = $2 WHERE id = $1", ids_[i],
                   versions[(i + static_cast<std::size_t>(shift)) % std::size(versions)]));
    }
  }

  // "<external id>=<sort key>;" of each row, in the order rule's order.
  std::string by_statement(Tx& t, const PageSort& sort) {
    // NULL is written out as a word because concatenating it would make the whole row NULL. The
    // empty version remains distinct from it, as "x0=;" against "x0=NULL;".
    auto rows =
        ok(t.run("SELECT a.external_id || '=' || COALESCE((" + std::string(sort.field->column) +
                     ")::text, 'NULL') || ';' FROM agent_instance a JOIN host h ON h.tenant_id = "
                     "a.tenant_id AND h.id = a.host_id WHERE h.tenant_id = $1 ORDER BY " +
                     page_order_by_clause(sort),
                 std::vector<Param>{Param(tenant_a)}));
    std::string out;
    for (const auto& row : rows) out += ok(row.get<std::string>(0));
    return out;
  }

  std::string by_pages(Tx& t, const PageSort& sort, std::int64_t size) {
    AgentQuery q;
    q.where("h.tenant_id = {}", tenant_a);
    std::string out;
    // Pages of one row need the most queries: 44 full pages and an empty one, well under the
    // bound.
    for (int guard = 0; guard < 100; ++guard) {
      auto rows = ok(query_agent_page(t, sort, q, size));
      for (const auto& r : rows)
        out += r.agent.external_id + "=" + r.sort_key.value_or("NULL") + ";";
      if (static_cast<std::int64_t>(rows.size()) < size) break;
      q.continue_after(sort, rows.back().sort_key, rows.back().agent.id);
    }
    return out;
  }

  std::vector<Uuid> hosts_;
  std::vector<Uuid> ids_;
};

TEST_F(AgentListAtLarge, PagesFollowTheOrderRuleOfEveryField) {
  auto t = tx();
  for (int round = 0; round < 2; ++round) {
    // The new versions are not committed; the statement and the pages both see them because they
    // share this transaction.
    if (round == 1) set_versions(t, 5);  // the stored version order follows
    for (const auto& field : agent_sort_fields) {
      for (const bool descending : {false, true}) {
        const std::string text = (descending ? "-" : "") + std::string(field.name);
        SCOPED_TRACE(text);
        auto sort = resolve_agent_sort_column(text);
        ASSERT_TRUE(sort);
        const std::string expected = by_statement(t, *sort);
        // Without this, a statement and pages that both returned nothing would pass as equal.
        ASSERT_FALSE(expected.empty());
        // With 44 agents, sizes 3 and 7 both end on a page of 2, size 1 on an empty page, and 100
        // takes everything at once.
        for (std::int64_t size : {1, 3, 7, 100})
          EXPECT_EQ(by_pages(t, *sort, size), expected) << size;
      }
    }
  }
}

}  // namespace
}  // namespace td::store
