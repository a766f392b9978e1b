/*
 * Runs the host inventory functions against a real database and checks what they return and what a
 * later read finds. Most tests stay inside one open transaction, writing through the store
 * functions and reading the same rows back. Those that need a second session, or rows visible to a
 * later transaction, commit first. The expected values also record the ranking between label
 * sources and between owner sources. The last test measures how many table rows the lookups read,
 * not only what they find.
 */
#include "td-store/inventory.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-core/time.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_enroll.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using core::HostAvailability;
using core::HostKind;
using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;

using Hosts = StoreAgentsTest;

// Builds the expected label object. Boost.JSON compares objects without regard to member order, so
// callers may list keys in any order, but an extra or missing key makes the comparison fail.
boost::json::value labels(std::initializer_list<std::pair<std::string, std::string>> kv) {
  boost::json::object o;
  for (auto& [k, v] : kv) o[k] = v;
  return o;
}

TEST_F(Hosts, UpsertFindsTheHostWhateverTheLetterCase) {
  auto t = tx();
  Uuid owner = team(t, "web");
  auto first = ok(upsert_host(t, tenant_a, "Web-01.example", HostKind::client,
                              HostAvailability::intermittent, owner));
  EXPECT_EQ(first.name, "Web-01.example");
  EXPECT_EQ(first.kind, HostKind::client);
  EXPECT_EQ(first.availability, HostAvailability::intermittent);
  EXPECT_EQ(first.owner_team_id, owner);
  EXPECT_EQ(first.owner_source, std::nullopt);
  EXPECT_EQ(first.owner, "web");
  // Comparing the whole object shows that name, kind, availability and owner team are mirrored as
  // labels, and that no other label is there.
  EXPECT_EQ(first.labels, labels({{"host.name", "Web-01.example"},
                                  {"host.kind", "client"},
                                  {"host.availability", "intermittent"},
                                  {"owner", "web"}}));

  // Kind, availability and owner all differ from the first call, yet the stored row comes back as
  // it was: an upsert of a known name finds the host and does not update it.
  auto again = ok(upsert_host(t, tenant_a, "WEB-01.EXAMPLE", HostKind::server,
                              HostAvailability::always_on, std::nullopt));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "Web-01.example");
  EXPECT_EQ(again.kind, HostKind::client);
  EXPECT_EQ(again.owner_team_id, owner);
  EXPECT_EQ(ok(find_host_by_name(t, tenant_a, "web-01.EXAMPLE"))->id, first.id);
  // The lookup ignores letter case but does not trim, so a leading space makes it a different
  // name.
  EXPECT_FALSE(ok(find_host_by_name(t, tenant_a, " web-01.example")));
  EXPECT_EQ(ok(list_hosts(t, tenant_a)).size(), 1u);
  // Without this commit the second tenant's transaction could not see the row in any case, and the
  // checks on tenant separation would prove nothing.
  ok(t.commit());

  // Another tenant's host of the same name is its own, and neither sees the other.
  auto tb = tx(tenant_b);
  auto other = ok(upsert_host(tb, tenant_b, "web-01.example", HostKind::server,
                              HostAvailability::always_on, std::nullopt));
  EXPECT_NE(other.id, first.id);
  EXPECT_FALSE(ok(find_host_by_id(tb, tenant_b, first.id)));
  // Here the tenant argument is the host's real one, so a condition on the tenant id would match;
  // the row stays hidden because the session belongs to tenant_b.
  EXPECT_FALSE(ok(find_host_by_id(tb, tenant_a, first.id)));  // row-level security
  // An id the tenant cannot see is left out of the result without an error: two ids asked for, one
  // row returned.
  EXPECT_EQ(ok(list_hosts_by_ids(tb, tenant_b, {first.id, other.id})).size(), 1u);
}

TEST_F(Hosts, ConcurrentFirstUpsertsOfOneNameMakeOneHost) {
  // Agents of one machine enrolling together: released at once, every
  // upsert of the new name ends on the same host, whatever the case.
  for (int round = 0; round < 5; ++round) {
    // Each round takes a new name, because only the first insert of a name can race.
    const std::string name = "race-" + std::to_string(round) + ".example";
    std::vector<std::optional<Uuid>> ids(8);
    // The count equals the number of threads, and each thread opens its transaction before
    // arriving, so the time taken to connect does not spread the upserts apart.
    std::latch start(static_cast<std::ptrdiff_t>(ids.size()));
    std::vector<std::thread> agents;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      agents.emplace_back([&, i] {
        auto t = tx();
        start.arrive_and_wait();
        // Odd threads use the name as it is, even ones an upper-case prefix: in round 0,
        // "race-0.example" and "RACE-0.example".
        auto h = upsert_host(t, tenant_a, i % 2 ? name : "RACE-" + name.substr(5), HostKind::server,
                             HostAvailability::always_on, std::nullopt);
        if (!h) {
          ADD_FAILURE() << h.error().message;
          return;
        }
        if (auto c = t.commit(); !c) {
          ADD_FAILURE() << c.error().message;
          return;
        }
        // Set only after the commit succeeded, so a failed thread leaves its slot empty. Each
        // thread writes its own slot and the vector is never resized, so no lock is needed.
        ids[i] = h->id;
      });
    }
    // The threads use the latch, the name and the vector by reference, so all must end before
    // these are read or go out of scope.
    for (auto& a : agents) a.join();
    // Without this check, eight empty slots would compare equal and the round would pass.
    ASSERT_TRUE(ids[0]);
    for (auto& id : ids) EXPECT_EQ(id, ids[0]) << name;
  }
  auto t = tx();
  // Forty upserts, eight for each of five names, leave five hosts.
  EXPECT_EQ(ok(list_hosts(t, tenant_a)).size(), 5u);
}

TEST_F(Hosts, EffectiveLabelsTakeTheHighestSourcePerKey) {
  auto t = tx();
  auto h = host(t, "db-1");
  EXPECT_EQ(
      h.labels,
      labels({{"host.name", "db-1"}, {"host.kind", "server"}, {"host.availability", "always_on"}}));

  // The returned flag tells whether the effective labels changed, which is not the same as whether
  // the source's own labels were stored.
  EXPECT_TRUE(
      ok(replace_host_labels(t, tenant_a, h.id, "agent", {{"os", "linux"}, {"env", "dev"}})));
  EXPECT_TRUE(
      ok(replace_host_labels(t, tenant_a, h.id, "inventory", {{"env", "prod"}, {"rack", "r1"}})));
  // Outranked and built-in keys leave the effective labels as they are.
  EXPECT_FALSE(ok(replace_host_labels(t, tenant_a, h.id, "zone",
                                      {{"env", "zone"}, {"host.availability", "x"}})));
  // Three sources now give env: agent says dev, zone says zone and inventory says prod. Inventory
  // ranks highest of them, so prod is shown, and host.availability still comes from the host
  // itself.
  auto now = ok(find_host_by_id(t, tenant_a, h.id));
  EXPECT_EQ(now->labels, labels({{"os", "linux"},
                                 {"env", "prod"},
                                 {"rack", "r1"},
                                 {"host.name", "db-1"},
                                 {"host.kind", "server"},
                                 {"host.availability", "always_on"}}));

  // Rewriting the same labels changes nothing; an empty map removes the source's labels.
  EXPECT_FALSE(
      ok(replace_host_labels(t, tenant_a, h.id, "inventory", {{"env", "prod"}, {"rack", "r1"}})));
  // With prod gone, the next source down has to show through, so the effective labels change.
  EXPECT_TRUE(ok(replace_host_labels(t, tenant_a, h.id, "inventory", {})));
  // The zone value was stored earlier although that call returned false. It wins over the agent's
  // dev, which gives the order agent, zone, inventory from lowest to highest.
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->labels.as_object().at("env"), "zone");
  EXPECT_FALSE(ok(replace_host_labels(t, tenant_a, h.id, "inventory", {})));

  // A key in both the set map and the remove list ends up set.
  EXPECT_TRUE(ok(patch_host_labels(t, tenant_a, h.id, "manual", {{"env", "qa"}}, {"env"})));
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->labels.as_object().at("env"), "qa");
  // Removing the manual value uncovers the zone value beneath it; the remove list touches only the
  // labels of the source named in the call.
  EXPECT_TRUE(ok(patch_host_labels(t, tenant_a, h.id, "manual", {}, {"env"})));
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->labels.as_object().at("env"), "zone");
}

// Two sources writing one host's labels at once (an agent's report and an
// inventory import): the writer that recomputes last sees the other's rows,
// so neither label goes missing from the effective labels.
TEST_F(Hosts, ConcurrentWritersOfOneHostKeepEachOthersLabels) {
  HostRecord h;
  {
    // The host has to be committed before the race, or the second writer's transaction would not
    // find it.
    auto t = tx();
    h = host(t, "db-1");
    ASSERT_TRUE(t.commit());
  }
  auto first = tx();
  // Written but left uncommitted, so this transaction still holds its locks when the second writer
  // starts.
  EXPECT_TRUE(ok(patch_host_labels(first, tenant_a, h.id, "agent", {{"os", "linux"}}, {})));
  auto second = std::async(std::launch::async, [&]() -> StoreResult<bool> {
    auto t = tx();
    auto changed = replace_host_labels(t, tenant_a, h.id, "inventory", {{"rack", "r1"}});
    // Errors travel back through the future, so that the main thread reports them.
    if (!changed) return changed;
    if (auto c = t.commit(); !c) return store_fail(c.error());
    return changed;
  });
  // The first transaction must stay open until the second writer is blocked behind it; committing
  // sooner would merely run the two one after the other. The callback polls with a zero timeout
  // and reports whether the second writer has already finished.
  wait_for_lock_waiter(
      [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Releases the second writer, which then recomputes with the agent's os label already in place.
  ASSERT_TRUE(first.commit());
  EXPECT_TRUE(ok(second.get()));
  auto t = tx();
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->labels,
            labels({{"os", "linux"},
                    {"rack", "r1"},
                    {"host.name", "db-1"},
                    {"host.kind", "server"},
                    {"host.availability", "always_on"}}));
}

TEST_F(Hosts, LabelWritesRefusedByTheTableWriteNothing) {
  // Each case pairs a source, key and value with the constraint expected to refuse it. The key
  // rule depends on the source: os is refused from inventory here, while other tests write it as
  // agent.
  struct Case {
    std::string source, key, value, constraint;
  } cases[] = {
      {"inventory", "os", "linux", "host_label_check"},
      {"manual", "host.name", "x", "host_label_check"},
      {"manual", "owner", "x", "host_label_check"},
      {"manual", "Bad", "x", "host_label_check"},
      {"manual", "ok", "line\nbreak", "host_label_value_check"},
      {"manual", "ok", std::string(257, 'v'), "host_label_value_check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // PostgreSQL accepts no further statements in a transaction after an error, so each case needs
    // a fresh one. None is committed, which is why the name h1 can be created again every time.
    auto t = tx();
    auto h = host(t, "h1");
    // A valid label goes along with the bad one, so the case shows that a single bad label makes
    // the whole call fail.
    auto r = replace_host_labels(t, tenant_a, h.id, c.source, {{"good", "1"}, {c.key, c.value}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, c.constraint);
  }
  auto t = tx();
  auto h = host(t, "h1");
  // The label itself is acceptable here, as another test stores the same pair under manual; the
  // unknown source is what gets refused.
  EXPECT_FALSE(replace_host_labels(t, tenant_a, h.id, "nobody", {{"a", "b"}}));
}

TEST_F(Hosts, OwnerFollowsSourcePrecedence) {
  auto t = tx();
  Uuid red = team(t, "red"), blue = team(t, "blue");
  auto h = host(t, "app-1");
  // Reads the row again on each call, because h is a copy from the time of creation and does not
  // follow later changes.
  auto owner = [&] { return ok(find_host_by_id(t, tenant_a, h.id)); };

  EXPECT_TRUE(ok(set_host_owner(t, tenant_a, h.id, red, "enrollment")));
  EXPECT_EQ(owner()->labels.as_object().at("owner"), "red");
  // Sources rank enrollment, inventory, admin from lowest to highest. A higher one replaces the
  // owner, while a lower one can neither replace nor clear it and gets false, not an error.
  EXPECT_TRUE(ok(set_host_owner(t, tenant_a, h.id, blue, "inventory")));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, h.id, red, "enrollment")));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, h.id, std::nullopt, "enrollment")));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, h.id, blue, "inventory")));  // no change
  EXPECT_TRUE(ok(set_host_owner(t, tenant_a, h.id, red, "admin")));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, h.id, blue, "inventory")));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, h.id, std::nullopt, "inventory")));
  // The source that set the owner may clear it. The recorded source goes too, so the host is again
  // open to lower sources.
  EXPECT_TRUE(ok(set_host_owner(t, tenant_a, h.id, std::nullopt, "admin")));
  auto cleared = owner();
  EXPECT_EQ(cleared->owner_team_id, std::nullopt);
  EXPECT_EQ(cleared->owner_source, std::nullopt);
  EXPECT_FALSE(cleared->labels.as_object().contains("owner"));

  // An owner given at creation has no source: only precedence 3 replaces it, nobody clears it.
  auto g =
      ok(upsert_host(t, tenant_a, "app-2", HostKind::server, HostAvailability::always_on, red));
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, g.id, blue, "inventory")));
  // Clearing through set_host_owner fails even for admin when the owner has no source, whereas
  // update_host with OwnerChange::clear() does remove it.
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, g.id, std::nullopt, "admin")));
  EXPECT_TRUE(ok(set_host_owner(t, tenant_a, g.id, blue, "admin")));
  ok(update_host(t, tenant_a, g.id, std::nullopt, std::nullopt, OwnerChange::clear()));
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, g.id))->owner_team_id, std::nullopt);

  // An unknown host id gives false, the same answer as a refused or unchanged owner, so callers
  // cannot tell these apart by the result.
  EXPECT_FALSE(ok(set_host_owner(t, tenant_a, Uuid::v7(), red, "admin")));
}

TEST_F(Hosts, DeletedOwnerTeamLeavesTheLabelsAtTheNextRecompute) {
  auto t = tx();
  Uuid red = team(t, "red");
  auto h = host(t, "app-1");
  ASSERT_TRUE(ok(set_host_owner(t, tenant_a, h.id, red, "inventory")));
  // Deleted with plain SQL, so no store function gets a chance to recompute the labels of the
  // team's hosts.
  ok(t.execute("DELETE FROM team WHERE id = $1", red));
  auto after = ok(find_host_by_id(t, tenant_a, h.id));
  EXPECT_EQ(after->owner_team_id, std::nullopt);
  // Only the team id is emptied by the deletion. The source stays behind, so a host can have an
  // owner source and no owner.
  EXPECT_EQ(after->owner_source, "inventory");
  // The result lists the hosts whose labels changed, which shows that the owner label was still
  // there until now. A second refresh finds nothing to do and returns an empty list.
  EXPECT_EQ(ok(refresh_host_labels(t, tenant_a, {h.id})), std::vector<Uuid>{h.id});
  EXPECT_FALSE(ok(find_host_by_id(t, tenant_a, h.id))->labels.as_object().contains("owner"));
  EXPECT_TRUE(ok(refresh_host_labels(t, tenant_a, {h.id})).empty());
}

TEST_F(Hosts, UpdateRenameRespellAndDelete) {
  auto t = tx();
  Uuid red = team(t, "red");
  auto h = host(t, "Mail-1");
  ok(update_host(t, tenant_a, h.id, HostKind::client, HostAvailability::intermittent,
                 OwnerChange::set(red)));
  auto u = ok(find_host_by_id(t, tenant_a, h.id));
  EXPECT_EQ(u->kind, HostKind::client);
  EXPECT_EQ(u->availability, HostAvailability::intermittent);
  // An owner set through update_host counts as an admin decision, so inventory and enrollment
  // cannot replace it afterwards.
  EXPECT_EQ(u->owner_source, "admin");
  EXPECT_EQ(u->labels.as_object().at("host.kind"), "client");
  EXPECT_EQ(u->labels.as_object().at("owner"), "red");

  // Unlike the lookup, respelling trims the name first, including the no-break space and the tab.
  // What remains differs from "Mail-1" only in case, so it is accepted.
  ok(respell_host_name(t, tenant_a, h.id, " \u00a0MAIL-1\t"));
  auto r = ok(find_host_by_id(t, tenant_a, h.id));
  EXPECT_EQ(r->name, "MAIL-1");
  EXPECT_EQ(r->labels.as_object().at("host.name"), "MAIL-1");
  auto stamp = r->updated_at;
  // This call and the next succeed without touching the row: one repeats the stored spelling, the
  // other is a different name, which only rename_host may set.
  ok(respell_host_name(t, tenant_a, h.id, "MAIL-1"));
  ok(respell_host_name(t, tenant_a, h.id, "mail-2"));
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->name, "MAIL-1");
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->updated_at, stamp);

  ok(rename_host(t, tenant_a, h.id, "mail-2"));
  EXPECT_EQ(ok(find_host_by_id(t, tenant_a, h.id))->labels.as_object().at("host.name"), "mail-2");
  auto other = host(t, "mail-3");
  // Names are unique without regard to case, so "MAIL-2" collides with "mail-2". This comes last
  // because the error leaves the transaction unusable.
  auto clash = rename_host(t, tenant_a, other.id, "MAIL-2");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is_unique_violation());
}

TEST_F(Hosts, DeletingAHostDeletesItsAgentsAndLabels) {
  auto t = tx();
  auto h = host(t, "gone");
  ok(replace_host_labels(t, tenant_a, h.id, "manual", {{"a", "b"}}));
  auto a = agent(t, h.id, "vector", "v-1");
  EXPECT_TRUE(ok(delete_host(t, tenant_a, h.id)));
  // Deleting a host that is already gone is not an error; it returns false.
  EXPECT_FALSE(ok(delete_host(t, tenant_a, h.id)));
  EXPECT_FALSE(ok(find_agent_instance_by_id(t, tenant_a, a.id)));
  // The count has no condition on the host, so it also covers the built-in labels.
  EXPECT_EQ(ok(t.query_value<std::int64_t>("SELECT count(*) FROM host_label")), 0);
}

TEST_F(Hosts, PagesSortNullsLastAndContinueByKeyset) {
  auto t = tx();
  Uuid red = team(t, "red"), blue = team(t, "blue");
  std::vector<HostRecord> hosts;
  // Created in an order unlike the alphabetical one, so that a tie broken by name instead of by id
  // would show up below.
  for (auto name : {"d", "b", "a", "c", "e"}) hosts.push_back(host(t, name));
  ASSERT_TRUE(ok(set_host_owner(t, tenant_a, hosts[0].id, red, "admin")));
  ASSERT_TRUE(ok(set_host_owner(t, tenant_a, hosts[2].id, blue, "admin")));
  ASSERT_TRUE(ok(set_host_owner(t, tenant_a, hosts[3].id, red, "admin")));

  auto names = [](const std::vector<HostPageRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.name;
    return out;
  };
  // The whole list walked page by page (2 rows a page), for each order.
  struct Case {
    std::string sort, expected;
  } cases[] = {{"", "abcde"}, {"-name", "edcba"}, {"owner", "adcbe"}, {"-owner", "dcabe"}};
  // Hosts d and c belong to red, a to blue, b and e to nobody. Ascending by owner gives a, then d
  // and c, then b and e; descending gives d, c, a, b, e. Hosts without an owner come last both
  // ways, and ties keep the same order in both directions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto sort = resolve_host_sort_column(c.sort);
    ASSERT_TRUE(sort);
    HostQuery q;
    q.where("h.tenant_id = {}", tenant_a);
    EXPECT_EQ(ok(count_host_page(t, q)), 5);
    std::string walked;
    // Five hosts make pages of 2, 2 and 1, and the short page ends the walk. The limit of five
    // rounds stops a continuation that never advances from looping forever.
    for (int page = 0; page < 5; ++page) {
      auto rows = ok(list_host_page(t, q, *sort, 2));
      walked += names(rows);
      if (rows.size() < 2) break;
      // The sort key alone cannot mark the place, since rows share keys or have none. By owner the
      // pages are "ad", "cb" and "e", so the last one continues after b, whose key is NULL.
      q.continue_after(*sort, rows.back().sort_key, rows.back().id);
    }
    EXPECT_EQ(walked, c.expected);
  }

  // Filters bind their values; the selector matches effective labels.
  ok(replace_host_labels(t, tenant_a, hosts[1].id, "manual", {{"env", "prod"}}));
  HostQuery q;
  q.where("h.tenant_id = {}", tenant_a).where("strpos(lower(h.name), {}) > 0", std::string("b"));
  EXPECT_EQ(names(ok(list_host_page(t, q, *resolve_host_sort_column(std::nullopt), 10))), "b");
  auto selector = core::parse_selector_expression("env=prod");
  ASSERT_TRUE(selector) << selector.error().message;
  HostQuery s;
  // This query has no tenant condition, so the session's row policy alone limits it to the tenant.
  s.where_labels_match(*selector);
  EXPECT_EQ(names(ok(list_host_page(t, s, *resolve_host_sort_column(std::nullopt), 10))), "b");
  EXPECT_EQ(ok(count_host_page(t, s)), 1);
}

TEST_F(Hosts, PageRowsCarryTheNewestAgentLastSeen) {
  auto t = tx();
  auto h = host(t, "seen");
  auto empty = host(t, "unseen");
  auto a1 = agent(t, h.id, "vector", "v-1");
  auto a2 = agent(t, h.id, "telegraf", "t-1");
  ok(t.execute("UPDATE agent_instance SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = $1",
               a1.id));
  ok(t.execute("UPDATE agent_instance SET last_seen_at = '2026-02-01T00:00:00Z' WHERE id = $1",
               a2.id));
  auto sort = resolve_host_sort_column("-last_seen_at");
  ASSERT_TRUE(sort);
  auto rows = ok(list_host_page(t, HostQuery(), *sort, 10));
  // Two agents on one host still give one row for that host.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, h.id);
  ASSERT_TRUE(rows[0].last_seen_at);
  EXPECT_EQ(core::format_rfc3339_seconds(*rows[0].last_seen_at), "2026-02-01T00:00:00Z");
  // PostgreSQL puts NULLs first in a descending sort unless told otherwise, so this checks that a
  // host never seen still comes last.
  EXPECT_EQ(rows[1].id, empty.id);
  EXPECT_FALSE(rows[1].sort_key);

  // After the row with a key, the NULL rows; after a NULL row, only larger ids.
  HostQuery q;
  q.continue_after(*sort, rows[0].sort_key, rows[0].id);
  EXPECT_EQ(ok(list_host_page(t, q, *sort, 10)).size(), 1u);
  HostQuery n;
  n.continue_after(*sort, std::nullopt, rows[1].id);
  EXPECT_TRUE(ok(list_host_page(t, n, *sort, 10)).empty());
}

TEST(HostSort, ResolvesNamesAndRefusesOthers) {
  EXPECT_EQ(resolve_host_sort_column(std::nullopt)->field->name, "name");
  // A leading minus asks for descending order and is not part of the field name.
  EXPECT_TRUE(resolve_host_sort_column("-kind")->descending);
  // Field names are matched by exact case, and the error lists the accepted ones.
  EXPECT_EQ(resolve_host_sort_column("Name").error(),
            "unknown sort field Name (one of name, kind, owner, last_seen_at)");
}

// Every tenant session reads under the tenant's row policy, which is
// checked before any condition that calls a function on a column: such a
// condition was then checked on every one of the tenant's rows. A lookup by
// host name, and enrollment's lookups, read only the rows they find,
// however many hosts and agents the tenant has.
TEST_F(Hosts, LookupsByHostNameReadOnlyTheRowsTheyFind) {
  Uuid web_id;
  {
    auto t = tx();
    const auto web = host(t, "Web-7.example");
    web_id = web.id;
    agent(t, web.id, "vector", "web-7-vector");
    // Three thousand other hosts make a full scan unmistakable next to the limit of 20 rows
    // checked below.
    ok(
        t.execute("INSERT INTO host (id, tenant_id, name) SELECT gen_random_uuid(), $1, "
                  "'other-' || g FROM generate_series(1, 3000) g",
                  tenant_a));
    // One agent for each added host, which with the first agent makes the 3001 expected from
    // count_agent_instances.
    ok(t.execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
               "SELECT gen_random_uuid(), h.tenant_id, h.id, 'vector', 'vector-' || h.name "
               "FROM host h WHERE h.tenant_id = $1 AND h.name LIKE 'other-%'",
               tenant_a));
    ok(t.commit());
  }
  // Refreshes the planner's statistics after the bulk insert; with outdated ones it could take the
  // tables for small and choose a full scan.
  admin("ANALYZE taldrin.host; ANALYZE taldrin.agent_instance; ANALYZE taldrin.host_label");
  auto t = tx();
  // Adds up rows read by sequential scans and rows fetched through indexes. The view covers the
  // current transaction only, so other sessions do not disturb the figures, but the lookups have
  // to run on this same t.
  auto rows_read = [&](std::string_view table) {
    return ok(t.query_value<std::int64_t>(
        "SELECT coalesce(sum(seq_tup_read + coalesce(idx_tup_fetch, 0)), 0)::bigint "
        "FROM pg_stat_xact_user_tables WHERE relname = $1",
        std::string(table)));
  };
  struct Lookup {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Lookup> lookups = {
      {"find_host_by_name",
       [&] { EXPECT_TRUE(ok(find_host_by_name(t, tenant_a, "WEB-7.example"))); }},
      {"upsert_host of a known name",
       [&] {
         EXPECT_EQ(ok(upsert_host(t, tenant_a, "web-7.EXAMPLE", HostKind::server,
                                  HostAvailability::always_on, std::nullopt))
                       .id,
                   web_id);
       }},
      {"lock_enrolling_agent_instances by name",
       [&] {
         ok(lock_enrolling_agent_instances(t, tenant_a, "vector", std::nullopt, "web-7.example"));
       }},
      {"lock_enrolling_agent_instances by instance id",
       [&] {
         // No host is called "new-host", so only the instance id can lead to the existing agent.
         ok(lock_enrolling_agent_instances(t, tenant_a, "vector", std::string("web-7-vector"),
                                           "new-host"));
       }},
      {"count_agent_instances", [&] { EXPECT_EQ(ok(count_agent_instances(t, tenant_a)), 3001); }},
  };
  for (const auto& lookup : lookups) {
    // The counters grow throughout the transaction, so each lookup is judged by the difference
    // between before and after.
    const auto hosts = rows_read("host");
    const auto agents = rows_read("agent_instance");
    lookup.run();
    // The limit leaves room for a few repeated reads while staying far below the 3000 rows of a
    // scan.
    EXPECT_LE(rows_read("host") - hosts, 20) << lookup.what;
    EXPECT_LE(rows_read("agent_instance") - agents, 20) << lookup.what;
  }
}

}  // namespace
}  // namespace td::store
