// The impact of a change set through the real management application,
// from impact rows as a validation run leaves them.

#include "td-api/mgmt/change_sets/impact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/inventory.hpp"
#include "td-store/spec_overlay.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::change_sets {
namespace {

using core::Uuid;
using testing::HttpReply;
using testing::SeededCaller;

// One host with the single agent seeded on it. An absent owner is stored as a null owner_team_id,
// so the host belongs to no team.
struct HostSeed {
  std::string name;
  std::optional<Uuid> owner;
  std::string stage;  // empty: no label
};

// Gives every test a tenant with two teams, two callers and one new change set. That change set is
// the tenant's first, so impact() can address it as CS-1 while seed() writes rows under its uuid.
class ImpactRoute : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    web_ = make_team("web");
    db_team_ = make_team("db");
    author_ = tenant_caller("author", "Ann");
    viewer_ = tenant_caller("viewer", "Vic");
    // Created through the API, so the uuid that seed() needs is taken from the answer. The ASSERT
    // stops the setup before a refused creation is parsed for an id.
    auto reply = send("POST", "/api/v1/change-sets", {author_.bearer()}, "{}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    change_set_ = *Uuid::parse(std::string(boost::json::parse(reply.body).at("id").as_string()));
  }

  // One agent per host; agents after the first `changed` lose their
  // configuration (no after artifact).
  void seed(const std::vector<HostSeed>& hosts, std::size_t changed) {
    // All rows go in through one tenant transaction. Each failing step returns its error, which
    // comes out in `done` and is reported at the end.
    auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      // All agents share these two artifacts, so the distinct artifact count stays 1 however many
      // hosts are seeded.
      auto old_hash = store::insert_artifact(tx, tenant_, core::AgentKind::vector, "old", {});
      auto new_hash = store::insert_artifact(tx, tenant_, core::AgentKind::vector, "new", {});
      if (!old_hash || !new_hash)
        return store::StoreResult<void>(std::unexpected(store::StoreError{}));
      const store::Bytes before(old_hash->begin(), old_hash->end());
      const store::Bytes after(new_hash->begin(), new_hash->end());
      std::vector<store::ImpactEntry> entries;
      for (const auto& h : hosts) {
        auto host = store::upsert_host(tx, tenant_, h.name, core::HostKind::server,
                                       core::HostAvailability::always_on, std::nullopt);
        if (!host) return store::StoreResult<void>(std::unexpected(host.error()));
        // An empty stage stores an empty label object, not a label with an empty value. The
        // grouping tests rely on such a host still showing up, under the value "".
        auto set = tx.execute(
            "UPDATE host SET owner_team_id = $3, labels = CASE WHEN $4 = '' THEN '{}'::jsonb "
            "ELSE jsonb_build_object('stage', $4) END WHERE tenant_id = $1 AND id = $2",
            tenant_, host->id, h.owner, h.stage);
        if (!set) return store::StoreResult<void>(std::unexpected(set.error()));
        store::NewAgentInstance n;
        n.host_id = host->id;
        n.kind = core::AgentKind::vector;
        n.external_id = h.name;
        auto agent = store::insert_agent_instance(tx, tenant_, n);
        if (!agent) return store::StoreResult<void>(std::unexpected(agent.error()));
        // The size before the push is the index of the current host. With 250 hosts and `changed`
        // 200, indexes 0 to 199 keep an after artifact and the last 50 have none, which the route
        // counts as render errors.
        const bool keeps = entries.size() < changed;
        entries.push_back({agent->id, before, keeps ? std::optional(after) : std::nullopt});
      }
      return store::replace_change_set_impact(tx, tenant_, change_set_, entries);
    });
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // The query is appended as it stands, so it is either empty or starts with its own question
  // mark.
  HttpReply impact(std::string_view query, const SeededCaller& caller) {
    return get("/api/v1/change-sets/CS-1/impact" + std::string(query), {caller.bearer()});
  }

  // Uses EXPECT because a fatal assertion is not allowed in a function that returns a value. The
  // query and body in the message tell which call went wrong.
  boost::json::value impact_json(std::string_view query, const SeededCaller& caller) {
    auto reply = impact(query, caller);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return boost::json::parse(reply.body);
  }

  // Comparing serialized text pins the order of the groups and of the keys inside each group, not
  // just their contents.
  static std::string groups(const boost::json::value& page) {
    return boost::json::serialize(page.at("groups"));
  }

  Uuid web_, db_team_, change_set_;
  SeededCaller author_, viewer_;
};

// No rows are seeded, so an open change set without a validation answers 200 with zero counts, not
// an error. details_kept is still true because the change set is open.
TEST_F(ImpactRoute, NeverValidatedIsEmpty) {
  EXPECT_EQ(impact("", viewer_).body,
            R"({"agents_changed":0,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},)"
            R"("groups":[],"details_kept":true,"items":[],"next_cursor":null})");
}

// Walks 250 agents in pages of 100. The counts must describe all 250 on each page, including the
// last one with its 50 items.
TEST_F(ImpactRoute, PagesCarryTheWholeSummary) {
  std::vector<HostSeed> hosts;
  for (int i = 0; i < 250; ++i) hosts.push_back({fmt::format("h{:03}", i), std::nullopt, ""});
  seed(hosts, 200);

  std::vector<std::size_t> sizes;
  std::string cursor;
  // Kept outside the loop so that the ascending order is also checked from the end of one page to
  // the start of the next. The empty start value sorts before any id.
  std::string last_id;
  for (;;) {
    auto page = impact_json("?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor), viewer_);
    // The 50 agents without an after artifact are part of the 250 as well as being counted on
    // their own.
    EXPECT_EQ(page.at("agents_changed"), 250);
    EXPECT_EQ(page.at("agents_render_error"), 50);
    EXPECT_EQ(page.at("distinct_artifacts"), 1);
    // Without group_by there is one group for all agents, keyed by an empty name with an empty
    // value.
    EXPECT_EQ(groups(page), R"([{"key":{"":""},"count":250}])");
    const auto& items = page.at("items").as_array();
    sizes.push_back(items.size());
    for (const auto& item : items) {
      const std::string id(item.at("agent_id").as_string());
      EXPECT_LT(last_id, id);  // ascending, never repeated
      last_id = id;
    }
    if (page.at("next_cursor").is_null()) break;
    cursor = std::string(page.at("next_cursor").as_string());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

  struct Case {
    std::string query;
    std::size_t items;
  };
  // No limit gives 100 items, a limit of 0 is raised to 1, and 5000 is accepted and returns all
  // 250.
  for (const auto& c : std::vector<Case>{{"", 100}, {"?limit=0", 1}, {"?limit=5000", 250}})
    EXPECT_EQ(impact_json(c.query, viewer_).at("items").as_array().size(), c.items) << c.query;

  auto bad = impact("?cursor=***", viewer_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(boost::json::parse(bad.body).at("code"), "invalid_cursor");
  EXPECT_EQ(boost::json::parse(impact("?limit=x", viewer_).body).at("code"), "invalid_query");
}

TEST_F(ImpactRoute, GroupsByOwnerTheCallerBelongsToAndByLabels) {
  seed(
      {{"web-1", web_, "canary"}, {"web-2", web_, "canary"}, {"db-1", db_team_, ""}, {"x", {}, ""}},
      4);
  // Membership in web is what lets the viewer see that team's name as an owner. db-1 therefore
  // falls into the same group as the ownerless x, giving 2 and 2.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_, web_,
      viewer_.user);
  auto page = impact_json("?group_by=owner,stage", viewer_);
  // db is not the caller's team: its host's owner reads as empty.
  EXPECT_EQ(groups(page), R"([{"key":{"owner":"","stage":""},"count":2},)"
                          R"({"key":{"owner":"web","stage":"canary"},"count":2}])");
  // The prefixed and the bare label name group alike; the key in the answer repeats the name as
  // the caller wrote it.
  EXPECT_EQ(groups(impact_json("?group_by=label.stage", viewer_)),
            R"([{"key":{"label.stage":""},"count":2},{"key":{"label.stage":"canary"},"count":2}])");
  EXPECT_EQ(groups(impact_json("?group_by=stage", viewer_)),
            R"([{"key":{"stage":""},"count":2},{"key":{"stage":"canary"},"count":2}])");

  // A reader of the web team's hosts neither sees nor counts the others.
  SeededCaller web_reader;
  // This caller gets a role binding scoped to hosts owned by web and no team_member row, so its
  // view rests on the binding alone.
  web_reader.tenant = tenant_;
  web_reader.user = make_user("web-reader");
  add_member(tenant_, web_reader.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'viewer', 'owner', $4)",
      Uuid::v7(), tenant_, web_reader.user, web_);
  web_reader.token = issue_token(tenant_, web_reader.user);
  auto limited = impact_json("", web_reader);
  // Only 2 of the 4 seeded agents are counted, so the host filter applies to the summary as well
  // as to the items.
  EXPECT_EQ(limited.at("agents_changed"), 2);
  std::vector<std::string> hosts;
  for (const auto& item : limited.at("items").as_array())
    hosts.push_back(std::string(item.at("host").as_string()));
  // Items come in agent id order, so the names are sorted before comparing.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"web-1", "web-2"}));
}

// The seeded row has to stay out of the answer: once the change set is closed, items are empty
// even though the row is still stored.
TEST_F(ImpactRoute, MergedOrClosedKeepOnlyTheStoredSummary) {
  seed({{"a", {}, ""}}, 1);
  struct Case {
    std::string impact;
    std::string answer;
  };
  // Covers a partial summary, none at all, and an object with no known field. Missing fields read
  // as zero or empty, so the last two give the same answer. Each `impact` is an SQL literal with
  // its own quotes, which lets NULL stand bare.
  const std::vector<Case> cases = {
      {R"('{"agents_changed":3,"by_kind":{"vector":3}}')",
       R"({"agents_changed":3,"agents_render_error":0,"distinct_artifacts":0,)"
       R"("by_kind":{"vector":3},"groups":[],"details_kept":false,"items":[],"next_cursor":null})"},
      {"NULL", R"({"agents_changed":0,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},)"
               R"("groups":[],"details_kept":false,"items":[],"next_cursor":null})"},
      {R"('{"unreadable":true}')",
       R"({"agents_changed":0,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},)"
       R"("groups":[],"details_kept":false,"items":[],"next_cursor":null})"},
  };
  for (const auto& c : cases) {
    sql("UPDATE change_set SET state = 'closed', closed_at = now(), impact = " + c.impact +
            " WHERE tenant_id = $1",
        tenant_);
    // The cursor is not even read.
    auto reply = impact("?cursor=***", viewer_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, c.answer) << c.impact;
  }
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
