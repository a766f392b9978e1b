/*
 * Checks the list-query conditions at two levels, and with them the label map check and the team
 * lookup. The unit tests build a query in memory and compare the joined WHERE text, the
 * placeholder numbers and the bound values, so they run no statement. The AgentFilterRows fixture
 * seeds agents of two tenants, and its rows_of sends the same filters through the list and count
 * statements. Order matters throughout: a placeholder's number is the position of its value among
 * the bound ones, so the tenant condition, the selector and search, and then the field conditions
 * are added one after the other.
 */
#include "td-api/common/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "td-core/unicode.hpp"
#include "td-store/agents_list.hpp"
#include "testing/store_agents.hpp"

namespace td::api::common {
namespace {

using core::Uuid;
using td::testing::ok;

// Joins the conditions with AND; a query without conditions gives "TRUE". Values show up here only
// as $n, so tests that care about them look at parts().args as well.
std::string where_of(const store::AgentQuery& query) {
  return store::join_where_conditions(query.parts());
}

TEST(CommaPieces, SplitTrimsAndDropsEmptyPieces) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {" , ,", {}},
      {" reload_failed ,,", {"reload_failed"}},
      {"a,b,a", {"a", "b", "a"}},
      {"\ta\t,\u00a0b", {"a", "b"}},
      {"\u3000a\u2028,b\u3000", {"a", "b"}},
  };
  // The pieces are views into `value`, which is a reference to the table's own string and so
  // outlives the comparison.
  for (const auto& [value, pieces] : cases) EXPECT_EQ(comma_pieces(value), pieces) << value;
}

TEST(AnyTextFilter, BindsTheListAsOneArray) {
  store::HostQuery hosts;
  // The tenant takes $1, so the filter's value further down has to come out as $2.
  hosts.where("h.tenant_id = {}", Uuid::v7());
  // An empty list must add no condition at all: "= ANY" over an empty array holds for no row,
  // which would turn an absent filter into an empty result. The count of bound values stays at 1,
  // so no placeholder number is used up either.
  push_any_text_filter(hosts, "h.kind::text", {});
  EXPECT_EQ(store::join_where_conditions(hosts.parts()), "(h.tenant_id = $1)");
  EXPECT_EQ(hosts.parts().args.size(), 1u);
  // Two texts raise the count of bound values from 1 to 2, not to 3, because they travel as one
  // array. The quote and the SQL words in the second text stay inside that value and do not appear
  // in the statement.
  push_any_text_filter(hosts, "h.kind::text", {"server", "x' OR TRUE --"});
  EXPECT_EQ(store::join_where_conditions(hosts.parts()),
            "(h.tenant_id = $1) AND (h.kind::text = ANY($2::text[]))");
  EXPECT_EQ(hosts.parts().args.size(), 2u);
}

TEST(TextSearchFilter, OneLowerCasedValueOverEveryColumn) {
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::string where;
    // An empty text here means that nothing may be bound, which the loop below checks separately
    // from the WHERE text.
    std::string bound;
  } cases[] = {
      {"absent", std::nullopt, "TRUE", ""},
      {"empty", "", "TRUE", ""},
      {"only blanks", " \t\u3000 ", "TRUE", ""},
      {"trimmed and lower-cased", "  Web-01 ",
       "(strpos(lower(h.name), $1) > 0 OR strpos(lower(a.external_id), $1) > 0)", "web-01"},
      {"beyond ASCII", "\u00c4RGER",
       "(strpos(lower(h.name), $1) > 0 OR "
       "strpos(lower(a.external_id), $1) > 0)",
       "\u00e4rger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::AgentQuery query;
    // Both columns share the single placeholder $1, so the text is bound once however many columns
    // are searched. The value is lower-cased before it is bound and the columns by lower() in the
    // statement; strpos then looks for a plain substring, without wildcards.
    push_text_search_filter(query, c.text, {"h.name", "a.external_id"});
    EXPECT_EQ(where_of(query), c.where);
    if (c.bound.empty()) {
      EXPECT_TRUE(query.parts().args.empty());
    } else {
      ASSERT_EQ(query.parts().args.size(), 1u);
      // The "beyond ASCII" case binds U+00E4 for U+00C4, so a lower-casing that knew only A to Z
      // would fail here.
      EXPECT_EQ(query.parts().args[0].bytes(), c.bound);
    }
  }
  store::HostQuery hosts;
  // With one column there is no OR, but the parentheses stay. This also exercises the HostQuery
  // instantiation of the template.
  push_text_search_filter(hosts, "db", {"h.name"});
  EXPECT_EQ(store::join_where_conditions(hosts.parts()), "(strpos(lower(h.name), $1) > 0)");
}

TEST(HostNameSelector, SelectorOverHostLabelsThenSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> selector;
    std::optional<std::string> q;
    // A whole selector counts as one condition however many requirements it has: " stage in
    // (prod),!decommissioned " gives 1, and a selector together with a search gives 2.
    std::size_t conditions;
    // Only its presence is used: "x" marks a case that must be refused, and the expected text is
    // taken from the parser in the loop below.
    std::optional<std::string> refusal;  // detail of the 400
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, 0, {}},
      {"blank selector", "  ", std::nullopt, 0, {}},
      {"selector", " stage in (prod),!decommissioned ", std::nullopt, 1, {}},
      {"selector and search", "zone~=dmz-*", "web", 2, {}},
      {"search only", std::nullopt, "web", 1, {}},
      {"unbalanced", "stage in (prod", "web", 0, "x"},
      {"bad key", "Stage=prod", std::nullopt, 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFilterQuery filter;
    filter.selector = c.selector;
    filter.q = c.q;
    store::AgentQuery query;
    auto done = parse_host_name_selector(filter, query);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().status, 400);
      EXPECT_EQ(done.error().code, "selector.invalid");
      // The parser's own message, unchanged.
      auto parsed = core::parse_selector_expression(core::trim_white_space(*c.selector));
      // The parser has to fail here as well before its error may be read. The selector is trimmed
      // first, so the message compared is the one for the text without its outer blanks.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(done.error().detail, parsed.error().message);
      // A refused query is not looked at any further, so the `conditions` number of the refusal
      // cases is not compared.
      continue;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(query.parts().conditions.size(), c.conditions);
  }
}

TEST(AgentColumnConditions, EightPositionsInFieldOrder) {
  AgentFilterQuery filter;
  auto none_query = store::AgentQuery();
  auto none = agent_list_column_sql(filter, none_query);
  ASSERT_TRUE(none);
  // The array keeps its eight positions whatever the filter holds. An absent field leaves its
  // position empty instead of moving the later ones up, so a position can stand for a field.
  for (const auto& c : *none) EXPECT_EQ(c, std::nullopt);
  EXPECT_TRUE(none_query.parts().args.empty());

  filter.kind = "vector, alloy";
  filter.health = "healthy";
  filter.sync = "out_of_sync";
  filter.sync_reason = "reload_failed";
  filter.version = "1.2.0 , 1.3";
  filter.desired_revision = 7;
  filter.applied_revision = 6;
  filter.pending_approval = true;
  store::AgentQuery query;
  // With the tenant at $1, the eight fields take $2 to $9.
  query.where("h.tenant_id = {}", Uuid::v7());
  auto all = agent_list_column_sql(filter, query);
  ASSERT_TRUE(all);
  // The list fields bind one array each, so the two kinds "vector, alloy" still use only $2. The
  // revisions and the approval flag are single values compared with a plain equals sign. The
  // approval condition compares a truth value, so one text serves both true and false.
  const AgentFilterConditions expected = {
      "a.kind::text = ANY($2::text[])", "a.health::text = ANY($3::text[])",
      "a.sync::text = ANY($4::text[])", "a.sync_reason = ANY($5::text[])",
      "a.version = ANY($6::text[])",    "a.desired_revision_id = $7",
      "a.applied_revision_id = $8",     "(a.approved_at IS NULL) = $9",
  };
  EXPECT_EQ(*all, expected);
  // Returned, not added: the caller decides which go into the statement.
  EXPECT_EQ(query.parts().conditions.size(), 1u);
  // One value for the tenant and one for each of the eight fields. They are bound although their
  // conditions are not in the query yet, so leaving a condition out later does not renumber the
  // others.
  EXPECT_EQ(query.parts().args.size(), 9u);

  // Only some fields: the others stay empty, the placeholders follow on.
  AgentFilterQuery some;
  // ",," has no pieces, so sync counts as absent: its position stays empty and no placeholder is
  // used.
  some.sync = ",,";
  // Set before the version but numbered after it: the version gets $1 and the applied revision $2,
  // because values are bound in field order, not in the order the members were assigned.
  some.applied_revision = 3;
  some.version = "2.0";
  store::AgentQuery q2;
  auto partial = agent_list_column_sql(some, q2);
  ASSERT_TRUE(partial);
  const AgentFilterConditions expected_partial = {std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  "a.version = ANY($1::text[])",
                                                  std::nullopt,
                                                  "a.applied_revision_id = $2",
                                                  std::nullopt};
  EXPECT_EQ(*partial, expected_partial);
}

TEST(AgentColumnConditions, RefusesThePieceThatDoesNotRead) {
  struct Case {
    const char* name;
    std::optional<std::string> kind, health, sync, sync_reason;
    // Names the first piece that fails, in the order kind, health, sync, sync_reason. With health
    // "Healthy" and sync "insync" both are unreadable, yet only "Healthy" is reported. A good
    // first piece does not help a bad second one, as "vector, nope" shows.
    std::string detail;
  } cases[] = {
      {"capital letter", "Vector", {}, {}, {}, "unknown AgentKind Vector"},
      {"second piece", "vector, nope", {}, {}, {}, "unknown AgentKind nope"},
      {"health", "vector", "fine", {}, {}, "unknown Health fine"},
      {"sync before sync_reason", {}, {}, "synced", "bad", "unknown Sync synced"},
      {"sync_reason", {}, {}, "out_of_sync", "bad", "unknown SyncReason bad"},
      {"health before sync", "alloy", "Healthy", "insync", {}, "unknown Health Healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFilterQuery filter;
    filter.kind = c.kind;
    filter.health = c.health;
    filter.sync = c.sync;
    filter.sync_reason = c.sync_reason;
    store::AgentQuery query;
    auto r = agent_list_column_sql(filter, query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, "invalid_query");
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(LabelFilters, OneDiagnosticPerBadEntryInKeyOrder) {
  EXPECT_TRUE(validate_label_filters("labels", {}));
  // These are the edges of what is accepted: a value of exactly 256 characters, an empty value,
  // and "host.role", which shares its "host." start with built-in keys but is not one itself.
  EXPECT_TRUE(validate_label_filters(
      "labels", {{"stage", "prod"}, {"host.role", "db"}, {"v", std::string(256, 'x')}, {"e", ""}}));

  struct Case {
    const char* name;
    // The map sorts its keys by bytes, so entries written as zone, os, -x are reported as -x, os,
    // zone. An entry gives one finding even when its key and its value are both bad: "os" with a
    // line break as value is reported as built in, and the value is not mentioned.
    std::map<std::string, std::string> labels;
    std::vector<std::tuple<std::string, std::string, std::string>> found;  // code, message, path
  } cases[] = {
      {"owner is built in",
       {{"owner", "web"}},
       {{"label.builtin", "label owner is built in", "labels.owner"}}},
      {"capital letter in the key",
       {{"Stage", "prod"}},
       {{"label.invalid_key", "invalid label key Stage", "labels.Stage"}}},
      {"value of 257 characters",
       {{"stage", std::string(257, 'x')}},
       {{"label.invalid_value", "invalid value of label stage", "labels.stage"}}},
      {"control character in the value",
       {{"stage", "a\x7f"}},
       {{"label.invalid_value", "invalid value of label stage", "labels.stage"}}},
      {"three bad entries, key order, one finding each",
       {{"zone", "\n"}, {"os", "\n"}, {"-x", "\n"}, {"fine", "ok"}},
       {{"label.invalid_key", "invalid label key -x", "labels.-x"},
        {"label.builtin", "label os is built in", "labels.os"},
        {"label.invalid_value", "invalid value of label zone", "labels.zone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_label_filters("labels", c.labels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 422);
    EXPECT_EQ(r.error().code, "label.invalid");
    EXPECT_EQ(r.error().detail, "invalid labels");
    // Stops the case when the counts differ, because the loop below uses one index for both lists.
    ASSERT_EQ(r.error().diagnostics.size(), c.found.size());
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      const core::Diagnostic& d = r.error().diagnostics[i];
      const auto& [code, message, path] = c.found[i];
      EXPECT_EQ(d.code, code);
      EXPECT_EQ(d.message, message);
      EXPECT_EQ(d.path, path);
      EXPECT_EQ(d.level, core::Level::spec);
      EXPECT_EQ(d.severity, core::Severity::error);
      // The place of a finding is given by its path alone; file and line stay unset.
      EXPECT_EQ(d.file, std::nullopt);
      EXPECT_EQ(d.line, std::nullopt);
    }
  }
  // Every built-in key is refused.
  for (std::string_view key : BUILT_IN_LABELS) {
    // The keys come from BUILT_IN_LABELS itself, so a key added there is covered without a change
    // here. The value "x" is acceptable, which leaves the key as the sole reason for the refusal.
    auto r = validate_label_filters("labels", {{std::string(key), "x"}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().diagnostics.at(0).code, "label.builtin");
  }
}

TEST(TeamBySlug, ExactSlugAmongAllTheTenantsTeams) {
  auth::TenantAuth auth;
  const Uuid db = Uuid::v7(), web = Uuid::v7();
  // The third member differs from the slug in letter case only. Looking up "Web" below therefore
  // shows both that this member is not searched and that the slug's case counts.
  auth.teams = {{db, "db", "DB", "local", {}, {}, core::now()},
                {web, "web", "Web", "local", {}, {}, core::now()}};
  // "web" must still be found, so the lookup has to go through auth.teams and not through the
  // caller's own team ids.
  auth.access.team_ids = {db};  // the caller belongs to db only
  EXPECT_EQ(find_principal_team_by_slug(auth, "web"), web);
  EXPECT_EQ(find_principal_team_by_slug(auth, "db"), db);
  EXPECT_EQ(find_principal_team_by_slug(auth, "Web"), std::nullopt);
  // The slug is compared as given: a trailing blank is not trimmed away, unlike the pieces of a
  // list parameter.
  EXPECT_EQ(find_principal_team_by_slug(auth, "web "), std::nullopt);
  EXPECT_EQ(find_principal_team_by_slug(auth, ""), std::nullopt);
  auth.teams.clear();
  EXPECT_EQ(find_principal_team_by_slug(auth, "web"), std::nullopt);
}

// The filters against the database: each filter picks exactly its agents.
class AgentFilterRows : public td::testing::StoreAgentsTest {
 protected:
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    // Revisions 1 to 5 are in place before the agents that name 2, 3 and 4 as their desired or
    // applied revision.
    ok(
        t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                  "SELECT $1, g, '\\x00', 'r' FROM generate_series(1, 5) g",
                  td::testing::tenant_a));
    struct Spec {
      const char* ext;
      const char* host;
      std::map<std::string, std::string> labels;
      const char* kind;
      const char* health;
      const char* sync;
      // An unset member is stored as NULL, and NULL compared with a listed value does not hold.
      // Web-Agent has no version, so a version filter does not return it.
      std::optional<std::string> reason;
      // Agent c stores "1.2.0 " with a trailing blank. The filter's pieces are trimmed but the
      // column is not, so a filter for 1.2.0 returns agent a alone.
      std::optional<std::string> version;
      std::optional<std::int64_t> desired, applied;
      // The CASE in the UPDATE has no ELSE, so false leaves approved_at NULL, which is the state
      // that pending_approval = true looks for.
      bool approved;
    } specs[] = {
        {"a",
         "web-01",
         {{"stage", "prod"}, {"zone", "dmz-1"}},
         "vector",
         "healthy",
         "in_sync",
         {},
         "1.2.0",
         3,
         3,
         true},
        {"b",
         "WEB-02",
         {{"stage", "dev"}},
         "alloy",
         "degraded",
         "out_of_sync",
         "reload_failed",
         "1.3",
         3,
         2,
         true},
        {"c",
         "db-01",
         {{"stage", "prod"}, {"decommissioned", "yes"}},
         "telegraf",
         "failed",
         "render_error",
         {},
         "1.2.0 ",
         4,
         {},
         false},
        {"Web-Agent", "cache", {}, "vector", "pending", "updating", {}, {}, {}, {}, false},
    };
    for (const auto& s : specs) {
      auto h = host(t, s.host);
      ok(store::replace_host_labels(t, td::testing::tenant_a, h.id, "manual", s.labels));
      auto a = agent(t, h.id, s.kind, s.ext);
      // The helpers create the host and the agent first, since the agent needs the host's id. This
      // statement then sets the columns that the field filters read.
      ok(
          t.execute("UPDATE agent_instance SET health = $2::agent_health, sync = $3::agent_sync, "
                    "sync_reason = $4, version = $5, desired_revision_id = $6, "
                    "applied_revision_id = $7, approved_at = CASE WHEN $8 THEN now() END "
                    "WHERE id = $1",
                    a.id, std::string(s.health), std::string(s.sync), s.reason, s.version,
                    s.desired, s.applied, s.approved));
    }
    // rows_of opens a transaction of its own and would not see these rows if they were left
    // uncommitted.
    ok(t.commit());
    // Another tenant's agent matches many filters but is never listed.
    auto tb = tx(td::testing::tenant_b);
    agent(tb, host(tb, "web-09", td::testing::tenant_b).id, "vector", "web-z",
          td::testing::tenant_b);
    ok(tb.commit());
  }

  // The external ids of the listed agents in byte order, or the refusal
  // code.
  std::string rows_of(const AgentFilterQuery& filter) {
    store::AgentQuery query;
    // The filters add no tenant condition themselves, so the caller has to. Without it the other
    // tenant's agent would turn up in several of the expected lists.
    query.where("h.tenant_id = {}", td::testing::tenant_a);
    // A refusal is returned as its code in place of the ids, so that one expected text per case
    // covers both outcomes.
    if (auto done = parse_host_name_selector(filter, query); !done) return done.error().code;
    auto fields = agent_list_column_sql(filter, query);
    if (!fields) return fields.error().code;
    for (auto& c : *fields) {
      // These texts already carry the placeholder numbers they got when their values were bound
      // into this same query, so they cannot be moved to another one.
      if (c) query.where_assembled(std::move(*c));
    }
    auto t = tx();
    auto rows = ok(store::list_agent_page_default_sort(t, query, 100));
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.agent.external_id);
    std::sort(ids.begin(), ids.end());  // byte order, whatever the collation
    std::string out;
    for (const auto& id : ids) {
      if (!out.empty()) out += ',';
      out += id;
    }
    // The list and the count are separate statements built from one query and must agree. The
    // sizes can be compared because the tenant's four agents fit into the requested 100 rows.
    EXPECT_EQ(ok(store::count_agent_page(t, query)), static_cast<std::int64_t>(rows.size()));
    return out;
  }
};

TEST_F(AgentFilterRows, EachFilterPicksItsAgents) {
  // Builds a filter from a fresh one, so a case names just the fields it sets. The parameter is
  // generic because each lambda has a type of its own.
  auto f = [](auto set) {
    AgentFilterQuery filter;
    set(filter);
    return filter;
  };
  struct Case {
    const char* name;
    // Some cases need the seeded rows in mind. "WEB" finds a and b by host name but Web-Agent by
    // its id, as its host is "cache". "stage notin (prod)" also returns Web-Agent, which has no
    // stage label at all. "w%" finds nothing because the percent sign is searched for literally.
    AgentFilterQuery filter;
    // Ids in byte order, where capital W comes before small a, so Web-Agent leads. An empty text
    // means that no agent matched, which is different from a refusal code.
    std::string rows;
  } cases[] = {
      {"no filter", {}, "Web-Agent,a,b,c"},
      {"q in capitals finds lower-case host names and mixed-case ids",
       f([](auto& x) { x.q = "WEB"; }), "Web-Agent,a,b"},
      {"q of blanks", f([](auto& x) { x.q = "   "; }), "Web-Agent,a,b,c"},
      {"q over the host name only where it matches", f([](auto& x) { x.q = "-01"; }), "a,c"},
      {"q with SQL in it", f([](auto& x) { x.q = "' OR TRUE --"; }), ""},
      {"q with a LIKE pattern is plain text", f([](auto& x) { x.q = "w%"; }), ""},
      {"selector in", f([](auto& x) { x.selector = "stage in (prod)"; }), "a,c"},
      {"selector glob", f([](auto& x) { x.selector = "zone~=dmz-*"; }), "a"},
      {"selector absence", f([](auto& x) { x.selector = "stage in (prod),!decommissioned"; }), "a"},
      {"selector notin", f([](auto& x) { x.selector = "stage notin (prod)"; }), "Web-Agent,b"},
      {"bad selector", f([](auto& x) { x.selector = "stage in ("; }), "selector.invalid"},
      {"two kinds", f([](auto& x) { x.kind = "alloy,telegraf"; }), "b,c"},
      {"kinds with a blank and a trailing comma", f([](auto& x) { x.kind = "vector, alloy,"; }),
       "Web-Agent,a,b"},
      {"kind of commas only", f([](auto& x) { x.kind = " , ,"; }), "Web-Agent,a,b,c"},
      {"kind in capitals", f([](auto& x) { x.kind = "Vector"; }), "invalid_query"},
      {"health", f([](auto& x) { x.health = "failed,degraded"; }), "b,c"},
      {"sync", f([](auto& x) { x.sync = "in_sync,updating"; }), "Web-Agent,a"},
      {"sync_reason", f([](auto& x) { x.sync_reason = "reload_failed"; }), "b"},
      {"version compared as written", f([](auto& x) { x.version = "1.2.0"; }), "a"},
      {"two versions", f([](auto& x) { x.version = " 1.3 ,1.2.0 "; }), "a,b"},
      {"version that is no version", f([](auto& x) { x.version = "latest"; }), ""},
      {"desired revision", f([](auto& x) { x.desired_revision = 3; }), "a,b"},
      {"applied revision", f([](auto& x) { x.applied_revision = 2; }), "b"},
      {"pending approval", f([](auto& x) { x.pending_approval = true; }), "Web-Agent,c"},
      {"approved", f([](auto& x) { x.pending_approval = false; }), "a,b"},
      {"filters combine", f([](auto& x) {
         // The selector leaves a and c, the kinds vector and telegraf keep both, and health drops
         // c, which is "failed". Each field narrows the result further.
         x.selector = "stage=prod";
         x.kind = "vector,telegraf";
         x.health = "healthy";
       }),
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.filter), c.rows);
  }
}

}  // namespace
}  // namespace td::api::common
