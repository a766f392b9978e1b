// The reads over a tenant's whole fleet through the management app: the
// agent list with its sorts, cursors and filters, the facet counts, the
// summary and the state history.

#include "td-api/mgmt/agents/fleet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/fleet_app.hpp"

namespace td::api::mgmt::agents {
namespace {

using core::Uuid;
using testing::JsonReply;
namespace json = boost::json;

// Throws when `items` or `external_id` is missing or of another type, so a refusal body ends the
// test with an exception; callers that want a readable failure check the status first.
std::vector<std::string> external_ids(const json::value& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items").as_array())
    out.emplace_back(item.at("external_id").as_string());
  return out;
}

// URL-safe base64 without padding, so a test can build a cursor by hand and put it into a query
// unescaped. Three bytes become four characters; one byte left over becomes two, and two become
// three. `{}` gives `e30`.
std::string encode(std::string_view text) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Comparing `i + 2` with the size, rather than `i` with the size less two, keeps a text shorter
  // than two bytes from wrapping the unsigned subtraction.
  for (; i + 2 < text.size(); i += 3) {
    // The cast to unsigned char comes before the shift because a plain char may be signed, and a
    // byte above 0x7f would then spread its sign over the higher bits.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    // The missing bytes count as zero bits. For one byte, the characters at shifts 6 and 0 would
    // carry none of its bits, so they are left out.
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    for (int s : {18, 12}) out += alphabet[(v >> s) & 63];
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += alphabet[(v >> s) & 63];
  }
  return out;
}

// Fixture for the list tests: an app with an empty fleet and ten revisions, made before the tests
// seed agents that refer to revision ids up to 4.
class AgentList : public testing::FleetAppTest {
 protected:
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
    revisions(10);
  }

  // Every page of a listing of `limit` agents, checking that `total` stays
  // the same; the agents' external ids in listing order.
  std::vector<std::string> walk(const std::string& query, int limit) {
    // Failures here are EXPECTs followed by a break, since gtest's ASSERT macros return void and
    // cannot be used in a function that returns a vector. The caller then compares the part
    // collected so far.
    std::vector<std::string> out;
    std::string cursor;
    std::optional<std::int64_t> total;
    // The cap ends the walk if a faulty cursor keeps leading to another page. The largest listing
    // here has six agents, so six pages at a limit of one.
    for (int pages = 0; pages < 50; ++pages) {
      // `limit` comes first, so `query` is either empty or starts with an ampersand.
      std::string target = "/api/v1/agents?limit=" + std::to_string(limit) + query;
      if (!cursor.empty()) target += "&cursor=" + cursor;
      auto reply = ask(target);
      EXPECT_EQ(reply.status, 200) << target << " " << json::serialize(reply.body);
      if (reply.status != 200) break;
      // The total covers the whole listing, not the rest after the cursor, so each later page must
      // repeat the first page's number.
      if (total) {
        EXPECT_EQ(reply.body.at("total").as_int64(), *total) << target;
      }
      total = reply.body.at("total").as_int64();
      for (auto& id : external_ids(reply.body)) out.push_back(std::move(id));
      const auto& next = reply.body.at("next_cursor");
      if (next.is_null()) break;
      cursor = std::string(next.as_string());
    }
    return out;
  }
};

TEST_F(AgentList, TheDefaultPageCountsEveryAgentAndPagesByExternalId) {
  // Seeded out of order, so that a listing in insertion order or by generated id would not pass
  // for one by external id.
  for (const char* name : {"e", "a", "c", "b", "d"}) agent(host(name), "vector", name);
  auto first = ask("/api/v1/agents");
  ASSERT_EQ(first.status, 200) << json::serialize(first.body);
  EXPECT_EQ(first.body.at("total"), 5);
  EXPECT_EQ(external_ids(first.body), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(first.body.at("next_cursor").is_null());

  // Five agents at two a page make pages of two, two and one, so the last page is a partly filled
  // one.
  EXPECT_EQ(walk("", 2), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // An exactly full last page has no cursor.
  auto full = ask("/api/v1/agents?limit=5");
  EXPECT_TRUE(full.body.at("next_cursor").is_null());
  // A limit below one is raised to one rather than refused.
  for (const char* limit : {"0", "-5"})
    EXPECT_EQ(ask(std::string("/api/v1/agents?limit=") + limit).body.at("items").as_array().size(),
              1u)
        << limit;
  // A very large limit is accepted too. With five agents seeded this shows that it is no error,
  // not where it is capped.
  EXPECT_EQ(ask("/api/v1/agents?limit=5000").body.at("items").as_array().size(), 5u);
}

// The expected orders hold three rules: values compare by meaning rather than as text, NULLs come
// last in both directions, and ties follow the id upwards even when the sort is descending.
TEST_F(AgentList, EverySortPagesLikeItsWholeListNullsLastEitherWay) {
  struct Seed {
    const char* name;
    const char* set;
  };
  // The seeds contain ties (x2 and x6 in version and health, x1 and x6 in revision) and NULLs for
  // each nullable sort, because page boundaries inside such runs are where a cursor can skip or
  // repeat agents.
  const Seed seeds[] = {
      {"x1", "version = '1.10', health = 'healthy', applied_revision_id = 3, last_seen_at = now()"},
      {"x2", "version = '1.9', health = 'failed', sync = 'render_error'"},
      {"x3",
       "version = '1.40', health = 'degraded', applied_revision_id = 1, sync = 'in_sync', "
       "last_seen_at = now() - interval '1 hour'"},
      {"x4", "version = 'dev', health = 'not_reporting', applied_revision_id = 2"},
      {"x5", "health = 'pending', sync = 'out_of_sync'"},
      {"x6", "version = '1.9', health = 'failed', applied_revision_id = 3"},
  };
  // Ids are generated at seeding, so the order within a tie is not known beforehand and has to be
  // worked out from this map.
  std::map<std::string, std::string> id_of;
  for (const auto& s : seeds) {
    id_of[s.name] = agent(host(std::string("h-") + s.name), s.name[1] == '4' ? "alloy" : "vector",
                          s.name, s.set)
                        .to_string();
  }
  // Agents of equal sort values follow each other by id.
  auto by_id = [&](std::vector<std::string> names) {
    std::sort(names.begin(), names.end(),
              [&](const auto& a, const auto& b) { return id_of[a] < id_of[b]; });
    return names;
  };
  auto joined = [](std::initializer_list<std::vector<std::string>> groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
  };
  using V = std::vector<std::string>;
  // Version numbers compare part by part: 1.9, then 1.10, then 1.40, where text order would put
  // 1.9 last of the three. `dev` sorts below the numbered versions, and x5 without a version comes
  // after everything.
  EXPECT_EQ(walk("&sort=version", 1),
            joined({{"x4"}, by_id({"x2", "x6"}), {"x1"}, {"x3"}, {"x5"}}));
  // Reversed, `dev` moves behind the numbers but stays ahead of the NULL, and x2 and x6 keep their
  // ascending id order.
  EXPECT_EQ(walk("&sort=-version", 1),
            joined({{"x3"}, {"x1"}, by_id({"x2", "x6"}), {"x4"}, {"x5"}}));
  // Health sorts by a rank, not by name: descending gives failed, not_reporting, degraded,
  // pending, healthy. By name, pending would come first.
  EXPECT_EQ(walk("&sort=-health", 1),
            joined({by_id({"x2", "x6"}), {"x4"}, {"x3"}, {"x5"}, {"x1"}}));
  // With one agent a page, the cursor must also step from a value to the NULLs and from one NULL
  // to the next, where just the id tells the agents apart.
  EXPECT_EQ(walk("&sort=applied_revision", 1),
            joined({{"x3"}, {"x4"}, by_id({"x1", "x6"}), by_id({"x2", "x5"})}));
  EXPECT_EQ(walk("&sort=-applied_revision", 2),
            joined({by_id({"x1", "x6"}), {"x4"}, {"x3"}, by_id({"x2", "x5"})}));
  EXPECT_EQ(walk("&sort=-last_seen_at", 1),
            joined({{"x1"}, {"x3"}, by_id({"x2", "x4", "x5", "x6"})}));
  // Spaces around the sort field are trimmed, and the cursors made under that spelling still match
  // on the following pages.
  EXPECT_EQ(walk("&sort=%20health%20", 1), walk("&sort=health", 1000));
  // The whole list in one page is the reference. Limit 1 puts a boundary after each agent, and
  // limit 4 splits the six into four and two.
  for (const char* field : {"external_id", "host_name", "kind", "health", "sync", "version",
                            "applied_revision", "last_seen_at"}) {
    for (const char* direction : {"", "-"}) {
      const std::string sort = std::string("&sort=") + direction + field;
      const V whole = walk(sort, 1000);
      EXPECT_EQ(whole.size(), 6u) << sort;
      EXPECT_EQ(walk(sort, 1), whole) << sort;
      EXPECT_EQ(walk(sort, 4), whole) << sort;
    }
  }
}

// A request with several faults reports the first one found, so these cases also pin the order of
// the checks. One seeded agent is enough, as no case gets as far as a listing.
TEST_F(AgentList, RefusalsComeInTheOrderOfTheSteps) {
  agent(host("web-1"), "vector", "a");
  const std::string names =
      " (one of external_id, host_name, kind, health, sync, version, applied_revision, "
      "last_seen_at)";
  // A well-formed cursor. It names the sort it was made for, so using it with `-host_name` is
  // refused even though the field is the same: its position means something else in the other
  // direction.
  const std::string host_name_cursor =
      encode(R"({"sort":"host_name","key":"web-1","id":"0190a1b2-0000-7000-8000-000000000001"})");
  // A `refusal` with a colon is compared in full; one without gives just the status and code, for
  // cases whose message text is not pinned here.
  struct Case {
    std::string query;
    std::string refusal;
  } cases[] = {
      {"sort=Health", "400 invalid_query: unknown sort field Health" + names},
      {"sort=-", "400 invalid_query: unknown sort field " + names},
      {"cursor=", "400 invalid_cursor: invalid cursor"},
      {"cursor=e30=", "400 invalid_cursor: invalid cursor"},
      {"cursor=" + encode(R"({"sort":"external_id","key":null,"id":"nope"})"),
       "400 invalid_cursor: invalid cursor"},
      {"sort=-host_name&cursor=" + host_name_cursor,
       "400 invalid_cursor: the cursor belongs to sort host_name, not -host_name"},
      {"selector=a%20in", "400 selector.invalid"},
      {"kind=Vector", "400 invalid_query: unknown AgentKind Vector"},
      {"health=ok", "400 invalid_query: unknown Health ok"},
      {"sync=synced", "400 invalid_query: unknown Sync synced"},
      {"sync_reason=slow", "400 invalid_query: unknown SyncReason slow"},
      // Several faults: the query value, then the sort, the cursor, the
      // selector, the lists in the order kind, health, sync, sync_reason.
      {"limit=x&sort=bad", "400 invalid_query"},
      {"sort=bad&cursor=x", "400 invalid_query: unknown sort field bad" + names},
      {"cursor=x&selector=((", "400 invalid_cursor: invalid cursor"},
      {"selector=((&kind=bad", "400 selector.invalid"},
      {"sync_reason=bad&health=bad&kind=bad", "400 invalid_query: unknown AgentKind bad"},
      {"sync_reason=bad&health=bad", "400 invalid_query: unknown Health bad"},
  };
  for (const auto& c : cases) {
    std::string got = refusal("/api/v1/agents?" + c.query);
    // Cuts the answer at its first colon so that it can be compared with a bare status and code.
    if (c.refusal.find(':') == std::string::npos) got = got.substr(0, got.find(':'));
    EXPECT_EQ(got, c.refusal) << c.query;
  }
  // Values that do not parse as their parameter's type, boolean or integer, are refused instead of
  // being ignored as filters.
  for (const char* bad : {"pending_approval=maybe", "desired_revision=two", "limit=1.5"})
    EXPECT_EQ(ask(std::string("/api/v1/agents?") + bad).body.at("code"), "invalid_query") << bad;
}

TEST_F(AgentList, FiltersPickTheirAgentsAndOnlyVisibleOnesAreCounted) {
  // web-01 and db-01 belong to this team and web-02 does not, which is what separates the viewer's
  // results from the full listing below.
  const Uuid ops = make_team("ops");
  const auto web1 = host("web-01", R"({"stage":"prod","zone":"dmz-1"})", ops);
  const auto web2 = host("web-02", R"({"stage":"dev"})");
  const auto db1 = host("db-01", R"({"stage":"prod","decommissioned":"yes"})", ops);
  agent(web1, "vector", "Web-Vector",
        "version = '0.43.1', flags = ARRAY['unsupported_version'], approved_at = now(), "
        "desired_revision_id = 4, applied_revision_id = 3");
  agent(web2, "alloy", "web-alloy", "version = '1.19.0', sync = 'out_of_sync', sync_reason = 'reload_failed'");
  agent(db1, "telegraf", "db-telegraf", "approved_at = now(), health = 'failed'");
  // Another tenant's agent matches every filter but is never listed.
  const Uuid other = make_tenant("other");
  agent(host("web-03", "{}", std::nullopt, other), "vector", "web-x", {}, other);

  // Sorts the ids to make the result independent of the listing order; byte order puts
  // `Web-Vector` before the lower-case names. Comparing `total` with the page size works because
  // the few agents fit on one default page.
  auto listed = [&](std::string query, const testing::SeededCaller* caller = nullptr) {
    auto reply = ask("/api/v1/agents?" + query, caller);
    EXPECT_EQ(reply.status, 200) << query << json::serialize(reply.body);
    auto ids = external_ids(reply.body);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(reply.body.at("total").as_int64(), static_cast<std::int64_t>(ids.size())) << query;
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  };
  EXPECT_EQ(listed(""), "Web-Vector,db-telegraf,web-alloy");
  // List filters trim spaces and skip empty entries, and an agent matches if it has one of the
  // values.
  EXPECT_EQ(listed("kind=vector,%20alloy,,"), "Web-Vector,web-alloy");
  // A list with no entries is no filter, not a filter that matches nothing.
  EXPECT_EQ(listed("kind="), "Web-Vector,db-telegraf,web-alloy");
  // The search ignores case. The next one, `-01`, occurs in the host names web-01 and db-01 but in
  // no external id, so it shows that host names are searched too.
  EXPECT_EQ(listed("q=WEB"), "Web-Vector,web-alloy");
  EXPECT_EQ(listed("q=-01"), "Web-Vector,db-telegraf");
  // Both terms must hold: db-01 is also in stage prod but carries the `decommissioned` label,
  // whose mere presence excludes it.
  EXPECT_EQ(listed("selector=stage%20in%20(prod),!decommissioned"), "Web-Vector");
  EXPECT_EQ(listed("selector=%20"), "Web-Vector,db-telegraf,web-alloy");
  // Pending means that `approved_at` is not set, which here is true of web-alloy alone.
  EXPECT_EQ(listed("pending_approval=true"), "web-alloy");
  EXPECT_EQ(listed("pending_approval=false"), "Web-Vector,db-telegraf");
  EXPECT_EQ(listed("version=1.19.0,"), "web-alloy");
  // db-telegraf was seeded without a sync state, so this relies on `updating` being the default.
  // Different filters combine with AND.
  EXPECT_EQ(listed("health=failed&sync=updating"), "db-telegraf");
  EXPECT_EQ(listed("sync_reason=reload_failed"), "web-alloy");
  EXPECT_EQ(listed("desired_revision=4&applied_revision=3"), "Web-Vector");

  // A viewer of the ops team's hosts sees and counts those only.
  const auto viewer = owner_caller("viewer", ops);
  // `listed` compares the total with the ids as well, so hidden agents may not leak through the
  // count.
  EXPECT_EQ(listed("", &viewer), "Web-Vector,db-telegraf");
  // The alloy agent exists, but on a host outside the team; the answer is an empty page, not a
  // refusal.
  EXPECT_EQ(listed("kind=alloy", &viewer), "");

  // An old Vector shows why it gets no configuration.
  auto page = ask("/api/v1/agents?kind=vector");
  // Version 0.43.1 lies below the minimum of 0.58.0, so the item carries both the flag and the
  // version to upgrade to.
  const auto& item = page.body.at("items").at(0);
  EXPECT_EQ(json::serialize(item.at("flags")), R"(["unsupported_version"])");
  EXPECT_EQ(item.at("minimum_supported_version"), "0.58.0");
  EXPECT_EQ(item.at("host_name"), "web-01");
  EXPECT_EQ(json::serialize(item.at("labels")), R"({"stage":"prod","zone":"dmz-1"})");
  EXPECT_EQ(item.at("pending_approval"), false);
  // The key is left out when there is nothing to report, rather than sent as null.
  EXPECT_FALSE(item.as_object().contains("render_error"));
}

// Four agents on three hosts. Agent d sets no fields, so it counts as pending, updating and
// unapproved, and is absent from the version, revision and sync_reason lists because those values
// are NULL.
class AgentFacetCounts : public testing::FleetAppTest {
 protected:
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
    revisions(10);
    const auto web1 = host("web-1");
    agent(web1, "vector", "a",
          "health = 'healthy', sync = 'in_sync', version = '0.58.0', desired_revision_id = 10, "
          "applied_revision_id = 9, approved_at = now()");
    agent(web1, "alloy", "b",
          "health = 'failed', sync = 'out_of_sync', sync_reason = 'reload_failed', version = "
          "'1.19.0', desired_revision_id = 10, applied_revision_id = 10, approved_at = now()");
    agent(host("web-2"), "vector", "c",
          "health = 'failed', sync = 'render_error', version = '0.58.0', desired_revision_id = 9");
    agent(host("db-1"), "telegraf", "d");
  }

  // Returns the serialized body, so comparisons also fix the order of keys and of values.
  std::string facets(std::string_view query) {
    auto reply = ask("/api/v1/agents/facets" + std::string(query));
    EXPECT_EQ(reply.status, 200) << json::serialize(reply.body);
    return json::serialize(reply.body);
  }
};

TEST_F(AgentFacetCounts, EachFacetLeavesOutItsOwnFilter) {
  // Equal counts are ordered by the value as text: applied revision `10` stands before `9`. Agents
  // c and d are unapproved, a and b approved, hence two each for pending_approval.
  EXPECT_EQ(facets(""),
            R"({"facets":{"applied_revision":[{"value":"10","count":1},{"value":"9","count":1}],)"
            R"("desired_revision":[{"value":"10","count":2},{"value":"9","count":1}],)"
            R"("health":[{"value":"failed","count":2},{"value":"healthy","count":1},)"
            R"({"value":"pending","count":1}],)"
            R"("kind":[{"value":"vector","count":2},{"value":"alloy","count":1},)"
            R"({"value":"telegraf","count":1}],)"
            R"("pending_approval":[{"value":"false","count":2},{"value":"true","count":2}],)"
            R"("sync":[{"value":"in_sync","count":1},{"value":"out_of_sync","count":1},)"
            R"({"value":"render_error","count":1},{"value":"updating","count":1}],)"
            R"("sync_reason":[{"value":"reload_failed","count":1}],)"
            R"("version":[{"value":"0.58.0","count":2},{"value":"1.19.0","count":1}]}})");
  // The kind list ignores `kind=vector` and still offers alloy and telegraf, while health counts
  // just the vectors a and c. The one sync_reason belongs to the alloy agent, so that list is
  // empty but present.
  auto vector = json::parse(facets("?kind=vector")).at("facets");
  EXPECT_EQ(json::serialize(vector.at("kind")),
            R"([{"value":"vector","count":2},{"value":"alloy","count":1},)"
            R"({"value":"telegraf","count":1}])");
  EXPECT_EQ(json::serialize(vector.at("health")),
            R"([{"value":"failed","count":1},{"value":"healthy","count":1}])");
  EXPECT_EQ(json::serialize(vector.at("sync_reason")), "[]");

  // Each list drops a different filter: kind counts the failed agents b and c, health counts the
  // vectors a and c, and sync applies both filters, which leaves c.
  auto failed = json::parse(facets("?kind=vector&health=failed")).at("facets");
  EXPECT_EQ(json::serialize(failed.at("kind")),
            R"([{"value":"alloy","count":1},{"value":"vector","count":1}])");
  EXPECT_EQ(json::serialize(failed.at("health")),
            R"([{"value":"failed","count":1},{"value":"healthy","count":1}])");
  EXPECT_EQ(json::serialize(failed.at("sync")), R"([{"value":"render_error","count":1}])");
  // Values whose agents the other filters all exclude are not listed.
  EXPECT_EQ(json::serialize(failed.at("desired_revision")), R"([{"value":"9","count":1}])");

  // The search and the selector have no facet of their own, so they narrow every list, kind
  // included.
  auto q = json::parse(facets("?q=web-2&selector=%20")).at("facets");
  EXPECT_EQ(json::serialize(q.at("kind")), R"([{"value":"vector","count":1}])");
  EXPECT_EQ(ask("/api/v1/agents/facets?kind=Vector").body.at("code"), "invalid_query");
  EXPECT_EQ(ask("/api/v1/agents/facets?selector=((").body.at("code"), "selector.invalid");
}

// The mask works like SQL GROUPING: a clear bit marks the grouped column, and the first facet has
// the highest bit. In the eight bits, facet i sits at bit 7 - i, so 0b11101111 with bit 4 clear
// means facet 3.
TEST(FacetRows, AMaskBitMarksTheGroupedFacet) {
  store::AgentFacetRow kind_row;
  // The ungrouped columns hold values on purpose: the facet must be found through the mask, not by
  // looking for the one value that is not NULL.
  kind_row.values = {"vector", "healthy", "in_sync", std::nullopt, "1", "2", "3", "true"};
  kind_row.grouping = 0b01111111;  // only kind grouped
  // Each facet has its own count, at the same index as its value. A 9 in the result would mean
  // that the wrong count was read.
  kind_row.counts = {3, 9, 9, 9, 9, 9, 9, 9};
  store::AgentFacetRow empty_row = kind_row;
  empty_row.values[0] = "alloy";
  empty_row.counts[0] = 0;  // the other filters exclude its agents
  store::AgentFacetRow reason_row;
  reason_row.values = {"x", "y", "z", std::nullopt, "v", "d", "a", "p"};
  reason_row.grouping = 0b11101111;  // sync_reason grouped, its value NULL
  // The NULL reason has a count of 4, so it must be dropped for its value and not for a low count.
  reason_row.counts = {1, 1, 1, 4, 1, 1, 1, 1};
  const auto lists = collect_facet_values({kind_row, empty_row, reason_row});
  ASSERT_EQ(lists.size(), 8u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0], (api::FacetValue{"vector", 3}));
  // The remaining lists exist but are empty, so the caller can match lists to facets by index.
  for (std::size_t i = 1; i < lists.size(); ++i) EXPECT_TRUE(lists[i].empty()) << i;
}

class AgentSummaryCounts : public testing::FleetAppTest {
 protected:
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
  }
  // A refused request is sent a second time through `refusal` to get its text form; the endpoint
  // just reads, so repeating it changes nothing.
  std::string summary(std::string_view query) {
    auto reply = ask("/api/v1/agents/summary" + std::string(query));
    if (reply.status != 200) return refusal("/api/v1/agents/summary" + std::string(query));
    return json::serialize(reply.body);
  }
};

TEST_F(AgentSummaryCounts, GroupsByFieldsAndLabelsLargestFirst) {
  // Without agents there is no group, not one group with a count of zero.
  EXPECT_EQ(summary(""), R"({"total":0,"groups":[]})");
  const auto ops = host("web-1", R"({"team":"ops"})");
  agent(ops, "vector", "a", "version = '0.58.0', health = 'healthy', sync = 'in_sync'");
  agent(ops, "alloy", "b", "version = '1.19.0', health = 'healthy', sync = 'in_sync'");
  agent(host("web-2", R"({"team":"dev"})"), "vector", "c", "version = '0.58.0'");
  agent(host("db-1"), "vector", "d");

  // Without `group_by` the whole fleet is one group with an empty key. A list of blanks and
  // commas, as in the next request, means the same.
  EXPECT_EQ(summary(""), R"({"total":4,"groups":[{"key":{},"count":4}]})");
  EXPECT_EQ(summary("?group_by=,%20,"), R"({"total":4,"groups":[{"key":{},"count":4}]})");
  EXPECT_EQ(summary("?group_by=kind"),
            R"({"total":4,"groups":[{"key":{"kind":"vector"},"count":3},)"
            R"({"key":{"kind":"alloy"},"count":1}]})");
  // Both groups count two agents; the tie puts healthy before pending.
  EXPECT_EQ(summary("?group_by=%20health%20,%20sync&kind=vector,%20alloy"),
            R"({"total":4,"groups":[{"key":{"health":"healthy","sync":"in_sync"},"count":2},)"
            R"({"key":{"health":"pending","sync":"updating"},"count":2}]})");
  // Agents without a version form their own group with a null key, unlike in the facets, so the
  // counts add up to the total: 2 + 1 = 3.
  EXPECT_EQ(summary("?group_by=version&kind=vector"),
            R"({"total":3,"groups":[{"key":{"version":"0.58.0"},"count":2},)"
            R"({"key":{"version":null},"count":1}]})");
  // Labels belong to the host, so both agents on web-1 count for ops. Of the two groups of one,
  // the null key comes last.
  EXPECT_EQ(summary("?group_by=label.team"),
            R"({"total":4,"groups":[{"key":{"label.team":"ops"},"count":2},)"
            R"({"key":{"label.team":"dev"},"count":1},{"key":{"label.team":null},"count":1}]})");
  // The repeated key is used once, and the answer spells it as asked, here without the prefix. The
  // selector removes db-1, which has no team label, so no null group remains.
  EXPECT_EQ(summary("?group_by=team,team&selector=team%20in%20(ops,dev)"),
            R"({"total":3,"groups":[{"key":{"team":"ops"},"count":2},)"
            R"({"key":{"team":"dev"},"count":1}]})");
  // The prefix forces a label lookup even where an agent field has the same name; no host has a
  // `kind` label, so the four agents share the null key.
  EXPECT_EQ(summary("?group_by=label.kind"),
            R"({"total":4,"groups":[{"key":{"label.kind":null},"count":4}]})");

  EXPECT_EQ(summary("?group_by=Health"), "400 invalid_query: unknown group_by key Health");
  EXPECT_EQ(summary("?group_by=label."), "400 invalid_query: unknown group_by key label.");
  EXPECT_EQ(summary("?kind=vector,tests"), "400 invalid_query: unknown AgentKind tests");
  // The selector is checked before the keys. The 20 characters compared are exactly the status and
  // code, which leaves the parser's message free.
  EXPECT_EQ(summary("?selector=((&group_by=Health").substr(0, 20), "400 selector.invalid");
  // A repeated parameter is refused, not merged into a list or settled by the last value.
  EXPECT_EQ(summary("?kind=a&kind=b").substr(0, 17), "400 invalid_query");
}

class AgentStateHistory : public testing::FleetAppTest {
 protected:
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
  }
};

// Counts in the past are worked out from each agent's present state by undoing its recorded
// transitions, and an agent drops out before its creation time.
TEST_F(AgentStateHistory, ReplaysTransitionsBackwardsFromTheCurrentState) {
  EXPECT_EQ(refusal("/api/v1/agents/history?field=health&hours=48"),
            "400 invalid_query: field must be health or sync; hours must be 24, 72 or 168");
  EXPECT_EQ(refusal("/api/v1/agents/history?field=Health"),
            "400 invalid_query: field must be health or sync; hours must be 24, 72 or 168");
  EXPECT_EQ(ask("/api/v1/agents/history").body.at("code"), "invalid_query");

  auto empty = ask("/api/v1/agents/history?field=sync");
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  const auto& points = empty.body.at("points").as_array();
  // 144 steps have 145 ends, both edges of the window included. The default of 24 hours gives
  // 86400 / 144 = 600 seconds a step.
  ASSERT_EQ(points.size(), 145u);
  // States without agents are left out of the counts instead of being listed as zero.
  for (const auto& p : points) EXPECT_EQ(json::serialize(p.at("counts")), "{}");
  EXPECT_EQ(empty.body.at("step_seconds"), 600);
  EXPECT_EQ(points.front().at("ts"), empty.body.at("start"));
  EXPECT_EQ(points.back().at("ts"), empty.body.at("end"));

  // Created 2 h 5 min ago, healthy until 1 h 5 min ago, degraded since.
  const auto id = agent(host("web-1"), "vector", "a",
                        "health = 'degraded', created_at = now() - interval '7500 seconds'");
  // Going back past this event turns degraded into healthy. The sync event at the same moment must
  // leave the health history unchanged.
  status_event(id, "health", "healthy", "degraded", std::nullopt, 3900);
  status_event(id, "sync", "in_sync", "updating", std::nullopt, 3900);
  auto seen = ask("/api/v1/agents/history?field=health");
  ASSERT_EQ(seen.status, 200);
  const auto& samples = seen.body.at("points").as_array();
  ASSERT_EQ(samples.size(), 145u);
  // Sample i lies (144 - i) * 600 seconds before the end. Sample 131 is 7800 seconds back, before
  // the creation at 7500; 132 is 7200 back and counts the agent. Both ages sit 300 seconds from a
  // sample, so a slow test run does not shift the result.
  EXPECT_EQ(json::serialize(samples[131].at("counts")), "{}");
  EXPECT_EQ(json::serialize(samples[132].at("counts")), R"({"healthy":1})");
  // The change at 3900 seconds falls between sample 137, 4200 seconds back, and sample 138, 3600
  // seconds back.
  EXPECT_EQ(json::serialize(samples[137].at("counts")), R"({"healthy":1})");
  EXPECT_EQ(json::serialize(samples[138].at("counts")), R"({"degraded":1})");
  EXPECT_EQ(json::serialize(samples[144].at("counts")), R"({"degraded":1})");

  // A caller who cannot see the host counts nothing.
  const auto viewer = owner_caller("viewer", make_team("ops"));
  auto hidden = ask("/api/v1/agents/history?field=health", &viewer);
  EXPECT_EQ(json::serialize(hidden.body.at("points").at(144).at("counts")), "{}");
}

TEST_F(AgentStateHistory, TheRetentionCapsTheWindow) {
  auto step = [&](std::string_view query) {
    return ask("/api/v1/agents/history?field=sync" + std::string(query)).body.at("step_seconds");
  };
  // 72 hours are 259200 seconds, over 144 steps 1800; 168 hours give 4200. Both need the retention
  // in force at this point to be at least seven days.
  EXPECT_EQ(step("&hours=72"), 1800);
  EXPECT_EQ(step("&hours=168"), 4200);
  write_spec({{"settings/retention.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\nmetadata = { name = \"retention\", "
               "owner = \"platform\" }\nspec = { statusEvents = \"2d\" }\n"}});
  // Two days of retention cut the seven asked for to 172800 seconds, or 1200 a step. The 24 hours
  // below are shorter than the retention and keep their 600.
  EXPECT_EQ(step("&hours=168"), 1200);
  EXPECT_EQ(step("&hours=24"), 600);

  // Integer arithmetic over whole days, at least one.
  struct Case {
    // Twelve hours and zero retention both round down to no whole day and are raised to one; a day
    // and a half is cut to one. At 7776000 seconds, 90 days, the hours asked for decide.
    std::int64_t hours;
    std::uint64_t retention;
    std::int64_t step;
  } cases[] = {{72, 12 * 3600, 600},
               {168, 2 * 86400, 1200},
               {168, 7776000, 4200},
               {24, 0, 600},
               {24, 86400 * 3 / 2, 600}};
  for (const auto& c : cases) {
    const auto w = history_window(1'000'000, c.hours, c.retention);
    EXPECT_EQ(w.step, c.step) << c.hours << " " << c.retention;
    // The start is counted back from the end in whole steps, so the first sample falls exactly on
    // it.
    EXPECT_EQ(w.end - w.start, 144 * w.step);
    // The end stays at the request time and is not rounded to a step: 1,000,000 is not a multiple
    // of 600.
    EXPECT_EQ(w.end, 1'000'000);
  }
}

}  // namespace
}  // namespace td::api::mgmt::agents
