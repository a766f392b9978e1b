// The facts group write against a test database: beside itself on another
// replica, the liveness flush, writers that lock a host before its agent
// (an enrollment) and writers that lock an agent before its host (a full
// heartbeat), on many agents at once, no write fails on a deadlock and
// every acknowledged report is in the facts afterwards.

#include "td-store/agents_facts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "td-core/json_read.hpp"
#include "td-core/time.hpp"
#include "td-store/agents_enroll.hpp"
#include "td-store/liveness.hpp"
#include "td-store/reconcile_rows.hpp"
#include "td-store/vector_agents.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::tenant_a;

class FactsGroups : public td::testing::StoreAgentsTest {
 protected:
  void SetUp() override {
    open_store(24);
    insert_tenants({{tenant_a, "alpha"}});
  }

  struct Agent {
    Uuid id;
    Uuid host;
    std::string name;
  };

  std::vector<Agent> seed(int n) {
    std::vector<Agent> agents;
    auto t = tx();
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("node-{}", i);
      const auto h = host(t, name);
      agents.push_back({agent(t, h.id, "vector", name).id, h.id, name});
    }
    ok(t.commit());
    return agents;
  }

  // A group as the group writer writes it: the facts, then the hosts they
  // respell in a transaction of their own.
  StoreResult<void> write_group(const std::vector<ReportedFacts>& reports) {
    auto t = platform();
    t.relax_commit();
    auto respell = write_reported_facts_and_commit(t, reports);
    if (!respell) return store_fail(std::move(respell.error()));
    return platform([&](Tx& u) { return respell_hosts(u, *respell); });
  }

  std::string facts_text(const Uuid& agent) {
    return ok(platform([&](Tx& t) {
      return t.query_value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1",
                                        agent);
    }));
  }
};

std::string spelled(const std::string& name, int round) {
  std::string out = name;
  if (round % 2 == 1) std::transform(out.begin(), out.end(), out.begin(), ::toupper);
  return out;
}

TEST_F(FactsGroups, GroupsBesideHostAndAgentLockersNeverDeadlockAndLoseNothing) {
  const auto agents = seed(120);
  constexpr int groups = 4, rounds = 40, group_size = 48;
  std::mutex mutex;
  std::vector<std::string> failures;
  // Per group writer and agent, the last round acknowledged.
  std::vector<std::map<Uuid, int>> acknowledged(groups);
  auto failed = [&](std::string_view who, const StoreError& e) {
    std::lock_guard lock(mutex);
    failures.push_back(fmt::format("{}: {} ({}) {}", who, e.message, e.sqlstate, e.detail));
  };

  std::vector<std::function<void(std::mt19937&)>> workers;
  for (int g = 0; g < groups; ++g)
    workers.push_back([&, g](std::mt19937& random) {
      for (int round = 1; round <= rounds; ++round) {
        auto picked = agents;
        std::shuffle(picked.begin(), picked.end(), random);
        picked.resize(group_size);
        std::vector<ReportedFacts> reports;
        for (const auto& a : picked) {
          boost::json::object members;
          members[fmt::format("g{}", g)] = round;
          members["hostname"] = spelled(a.name, round + g);
          reports.push_back({tenant_a, a.id, std::move(members), core::now(), std::nullopt});
        }
        if (auto w = write_group(reports); !w) {
          failed("group", w.error());
          continue;
        }
        std::lock_guard lock(mutex);
        for (const auto& a : picked) acknowledged[g][a.id] = round;
      }
    });
  // An enrollment of an agent already there: its row locked, its host's
  // labels, then its row written.
  workers.push_back([&](std::mt19937& random) {
    for (int round = 1; round <= rounds * 4; ++round) {
      const auto& a = agents[random() % agents.size()];
      auto t = tx();
      auto step = [&]() -> StoreResult<void> {
        if (auto r = lock_enrolling_agent_instances(t, tenant_a, "vector", std::nullopt, a.name);
            !r)
          return r;
        if (auto r = refresh_host_labels(t, tenant_a, {a.host}); !r) return store_fail(r.error());
        const auto v = fmt::format("1.{}.0", round);
        if (auto r = update_agent_instance_version(t, tenant_a, a.id, v, v); !r)
          return store_fail(r.error());
        return t.commit();
      }();
      if (!step) failed("enrollment", step.error());
    }
  });
  // A full heartbeat: the agent's row, then its host, then its facts.
  workers.push_back([&](std::mt19937& random) {
    for (int round = 1; round <= rounds * 4; ++round) {
      const auto& a = agents[random() % agents.size()];
      auto t = tx();
      auto step = [&]() -> StoreResult<void> {
        const auto v = fmt::format("2.{}.0", round);
        if (auto r = update_agent_instance_version(t, tenant_a, a.id, v, v); !r)
          return store_fail(r.error());
        if (auto r = refresh_host_labels(t, tenant_a, {a.host}); !r) return store_fail(r.error());
        boost::json::object members;
        members["hostname"] = spelled(a.name, round);
        if (auto r = merge_reported_facts_at_commit(t, tenant_a, a.id, members,
                                                    Sighting{core::now(), std::nullopt});
            !r)
          return store_fail(r.error());
        return t.commit();
      }();
      if (!step) failed("full heartbeat", step.error());
    }
  });
  workers.push_back([&](std::mt19937& random) {
    for (int round = 1; round <= rounds; ++round) {
      auto picked = agents;
      std::shuffle(picked.begin(), picked.end(), random);
      picked.resize(group_size);
      std::vector<AgentSeen> seen;
      for (const auto& a : picked) seen.push_back({a.id, core::now(), std::nullopt});
      auto w = platform([&](Tx& t) { return write_agent_liveness(t, seen); });
      if (!w) failed("liveness", w.error());
    }
  });

  std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers.size(); ++i)
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
      start.arrive_and_wait();
      workers[i](random);
    });
  for (auto& t : threads) t.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  for (const auto& a : agents) {
    const auto facts = core::read_json(facts_text(a.id))->as_object();
    for (int g = 0; g < groups; ++g) {
      auto it = acknowledged[g].find(a.id);
      if (it == acknowledged[g].end()) continue;
      const auto* stored = facts.if_contains(fmt::format("g{}", g));
      ASSERT_NE(stored, nullptr) << a.name;
      EXPECT_EQ(stored->to_number<int>(), it->second) << a.name << " group writer " << g;
    }
  }
}

TEST_F(FactsGroups, AGroupAnswersTheHostsItsNamesRespellAndLeavesThemToRespellHosts) {
  const auto agents = seed(3);
  auto report = [&](const Agent& a, std::string_view hostname, int uptime) {
    boost::json::object members;
    members["hostname"] = hostname;
    members["uptime_seconds"] = uptime;
    return ReportedFacts{tenant_a, a.id, std::move(members), core::now(), std::nullopt};
  };
  // The second agent's host, renamed otherwise, and the third's, named as
  // reported: only the first is respelled; a later report of one agent wins.
  auto t = platform();
  auto respell = ok(write_reported_facts_and_commit(
      t, {report(agents[0], "Node-0", 1), report(agents[1], "elsewhere", 1),
          report(agents[2], "node-2", 1), report(agents[0], " NODE-0 ", 2)}));
  EXPECT_EQ(respell, (std::vector<HostRespelling>{{tenant_a, agents[0].host, "NODE-0"}}));
  auto host_name = [&](const Agent& a) {
    return ok(platform([&](Tx& u) { return find_host_by_id(u, tenant_a, a.host); }))->name;
  };
  EXPECT_EQ(host_name(agents[0]), "node-0");
  EXPECT_EQ(core::read_json(facts_text(agents[0].id))->as_object().at("uptime_seconds"), 2);

  ok(platform([&](Tx& u) { return respell_hosts(u, respell); }));
  EXPECT_EQ(host_name(agents[0]), "NODE-0");
  EXPECT_EQ(ok(platform([&](Tx& u) { return find_host_by_id(u, tenant_a, agents[0].host); }))
                ->labels.as_object()
                .at("host.name"),
            "NODE-0");
  // Renamed meanwhile to another name: a respelling no longer applies.
  sql("UPDATE host SET name = 'other' WHERE id = $1", agents[2].host);
  ok(platform([&](Tx& u) { return respell_hosts(u, {{tenant_a, agents[2].host, "NODE-2"}}); }));
  EXPECT_EQ(host_name(agents[2]), "other");
}


// A heartbeat whose only write is its facts (merged at commit, the host
// respelled with them) beside one of the same agent that holds the agent's
// row and then refreshes the host's labels: the merge waits for the agent's
// row before it takes the host, so neither ends on a deadlock.
TEST_F(FactsGroups, AFactsOnlyMergeTakesTheAgentBeforeTheHost) {
  const auto agents = seed(1);
  const Agent& a = agents[0];
  auto holder = tx();
  ok(update_agent_instance_version(holder, tenant_a, a.id, "1.0.0", "1.0.0"));

  std::atomic<bool> done = false;
  StoreResult<void> merged;
  std::thread merger([&] {
    auto t = tx();
    boost::json::object members;
    members["hostname"] = "NODE-0";
    merged = merge_reported_facts_at_commit(t, tenant_a, a.id, members,
                                            Sighting{core::now(), std::nullopt});
    if (merged) merged = t.commit();
    done = true;
  });
  td::testing::wait_for_lock_waiter(*pool_, [&] { return done.load(); });
  const auto refreshed = refresh_host_labels(holder, tenant_a, {a.host});
  const auto committed = refreshed ? holder.commit() : StoreResult<void>{};
  merger.join();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(ok(platform([&](Tx& u) { return find_host_by_id(u, tenant_a, a.host); }))->name,
            "NODE-0");
}


// The reconciliation's flag write beside a writer that locks agents in id
// order, as the facts groups do: given its agents in the other order, it
// still takes them in id order, so the two wait on each other but never in
// a circle.
TEST_F(FactsGroups, TheFlagWriteTakesItsAgentsInIdOrder) {
  auto agents = seed(2);
  std::sort(agents.begin(), agents.end(),
            [](const Agent& x, const Agent& y) { return x.id < y.id; });
  // The first agent's row rewritten: a scan of the table now meets the
  // second one first.
  sql("UPDATE agent_instance SET flags = '{}'::text[] WHERE id = $1", agents[0].id);
  auto holder = tx();
  constexpr std::string_view lock = "SELECT id FROM agent_instance WHERE id = $1 FOR NO KEY UPDATE";
  ok(holder.query(lock, agents[0].id));

  std::atomic<bool> done = false;
  StoreResult<std::int64_t> written = 0;
  std::thread writer([&] {
    auto t = tx();
    // Read in the table's order, as a large tenant's rows are.
    ok(t.execute("SET LOCAL enable_indexscan = off"));
    ok(t.execute("SET LOCAL enable_bitmapscan = off"));
    const std::vector<FlagsWrite> writes = {{agents[1].id, {"unsupported_version"}},
                                            {agents[0].id, {"unsupported_version"}}};
    written = write_agent_flags(t, tenant_a, writes);
    if (written) {
      if (auto c = t.commit(); !c) written = store_fail(std::move(c.error()));
    }
    done = true;
  });
  td::testing::wait_for_lock_waiter(*pool_, [&] { return done.load(); });
  const auto second = holder.query(lock, agents[1].id);
  const auto committed = second ? holder.commit() : StoreResult<void>{};
  writer.join();
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 2);
}


// A heartbeat that records a new source (its host's zone labels) and its
// facts, beside one of the same agent that holds the agent's row and then
// refreshes the host's labels: the zone write takes the agent's row before
// the host's, so neither ends on a deadlock.
TEST_F(FactsGroups, AZoneChangeTakesTheAgentBeforeTheHost) {
  const auto agents = seed(1);
  const Agent& a = agents[0];
  sql("INSERT INTO network_zone (id, tenant_id, cidr, labels) "
      "VALUES ($1, $2, '10.0.0.0/8', '{\"zone\":\"lab\"}')",
      Uuid::v7(), tenant_a);
  auto holder = tx();
  ok(update_agent_instance_version(holder, tenant_a, a.id, "1.0.0", "1.0.0"));

  std::atomic<bool> done = false;
  StoreResult<void> written;
  std::thread beat([&] {
    auto t = tx();
    const auto source = InetAddress::parse("10.1.2.3");
    auto zone = update_host_zone_labels(t, tenant_a, a.host, a.id, source);
    if (!zone) {
      written = store_fail(std::move(zone.error()));
    } else {
      boost::json::object members;
      members["uptime_seconds"] = 1;
      written = merge_reported_facts_at_commit(t, tenant_a, a.id, members,
                                               Sighting{core::now(), source});
      if (written) written = t.commit();
    }
    done = true;
  });
  td::testing::wait_for_lock_waiter(*pool_, [&] { return done.load(); });
  const auto refreshed = refresh_host_labels(holder, tenant_a, {a.host});
  const auto committed = refreshed ? holder.commit() : StoreResult<void>{};
  beat.join();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(ok(platform([&](Tx& u) { return find_host_by_id(u, tenant_a, a.host); }))
                ->labels.as_object()
                .at("zone"),
            "lab");
}

}  // namespace
}  // namespace td::store
