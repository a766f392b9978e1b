/*
 * Tests the status recorders against a real store, and the operating system facts as a plain
 * function. Each recorder call runs in its own committed transaction, so the next step and the
 * reloads see what it wrote. Most checks compare the agent's event history, in the order written,
 * with an expected list, which catches surplus events as well as missing ones. The row object
 * handed to a recorder is a snapshot: tests reload it to act as a new request, or keep it to act
 * as a stale one.
 */
#include "td-api/agent/status.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/store_agents.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;
using td::testing::ok;
using td::testing::tenant_a;

// One row of the history without its ids and times, so that whole lists can be compared with ==.
struct Event {
  std::string field;
  std::optional<std::string> from;
  std::string to;
  friend bool operator==(const Event&, const Event&) = default;
};

class AgentStatusTest : public td::testing::StoreAgentsTest {
 protected:
  // Commits the host and agent before returning, since later steps open transactions of their own.
  store::AgentInstance fresh(std::string_view host_name = "web-1") {
    auto t = tx();
    auto h = host(t, host_name);
    auto a = agent(t, h.id, "vector", std::string(host_name) + "-vector");
    ok(t.commit());
    return a;
  }

  store::AgentInstance reload(const store::AgentInstance& a) {
    auto t = tx();
    return *ok(store::find_agent_instance_by_id(t, tenant_a, a.id));
  }

  // Ordering by id gives the order of writing, which the expected lists rely on.
  std::vector<Event> events(const store::AgentInstance& a) {
    auto t = tx();
    auto rows =
        ok(t.query("SELECT field, from_value, to_value FROM agent_status_event "
                   "WHERE agent_instance_id = $1 ORDER BY id",
                   a.id));
    std::vector<Event> out;
    for (const auto& row : rows)
      out.push_back({*row.template get<std::string>(0),
                     *row.template get<std::optional<std::string>>(1),
                     *row.template get<std::string>(2)});
    return out;
  }

  // Runs one recorder in its own committed transaction.
  template <class F>
  auto record(F&& f) {
    auto t = tx();
    auto r = f(t);
    EXPECT_TRUE(r) << (r ? "" : r.error().code);
    ok(t.commit());
    return r;
  }
};

// "v1.2" is stored as version 1.2.0, so the later texts change only the raw column. "nightly" has
// no readable version: the column becomes null and its event ends in an empty text.
TEST_F(AgentStatusTest, VersionsAndHealthWriteOneEventPerChange) {
  auto a = fresh();
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_agent_version(t, a, "v1.2"); }));
  a = reload(a);
  // The same raw text again changes neither column, so the recorder returns false and adds nothing
  // to the list below.
  EXPECT_FALSE(*record([&](store::Tx& t) { return record_agent_version(t, a, "v1.2"); }));
  // Other texts of the same version are stored, each an event whose from
  // and to are equal.
  for (const char* same : {"1.2.0", "vector 1.2.0 (x86_64-unknown-linux-gnu)"}) {
    EXPECT_TRUE(*record([&](store::Tx& t) { return record_agent_version(t, a, same); }));
    a = reload(a);
    EXPECT_EQ(a.version_raw, same);
  }
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_agent_version(t, a, "nightly"); }));
  a = reload(a);
  EXPECT_EQ(a.version, std::nullopt);
  // Three reports give two events: the first changes state and message, the second equals the
  // stored row, the third changes only the message.
  for (const char* message : {"disk", "disk", "cpu"})
    (void)record(
        [&](store::Tx& t) { return set_agent_health(t, a, core::Health::degraded, message); });
  EXPECT_EQ(events(a), (std::vector<Event>{
                           {"version", std::nullopt, "1.2.0"},
                           {"version", "1.2.0", "1.2.0"},  // only the raw text changed
                           {"version", "1.2.0", "1.2.0"},
                           {"version", "1.2.0", ""},
                           {"health", "pending", "degraded"},
                           {"health", "degraded", "degraded"},  // only the message changed
                       }));
}

// Walks one agent through its sync states: out_of_sync to in_sync with the desired hash, to
// updating with another one, then a render error that the desired hash does not lift.
TEST_F(AgentStatusTest, AppliedArtifactsMoveTheSyncState) {
  auto a = fresh();
  core::Bytes desired, other;
  {
    auto t = tx();
    auto d = ok(store::insert_artifact(t, tenant_a, core::AgentKind::vector, "desired", {}));
    auto o = ok(store::insert_artifact(t, tenant_a, core::AgentKind::vector, "other", {}));
    desired.assign(d.begin(), d.end());
    other.assign(o.begin(), o.end());
    // Starts with a sync reason as well, so the test can see that applying the desired artifact
    // clears it.
    ok(
        t.execute("UPDATE agent_instance SET desired_artifact = $2, sync = 'out_of_sync', "
                  "sync_reason = 'reload_failed' WHERE id = $1",
                  a.id, desired));
    ok(t.commit());
  }
  a = reload(a);
  // Two ways to be refused: 31 bytes fail the length check, while 32 bytes of value 7 pass it but
  // match no stored artifact. Both must leave the history empty.
  core::Bytes short_hash(desired.begin(), desired.end() - 1);
  core::Bytes unknown(32, 7);
  EXPECT_FALSE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, short_hash); }));
  EXPECT_FALSE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, unknown); }));
  EXPECT_TRUE(events(a).empty());

  EXPECT_TRUE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, desired); }));
  // The reload matters: record_applied_artifact takes the from value of its event, and the earlier
  // sync state, from the row it is given. With the first snapshot, the next applied event would
  // start from null instead of the desired hash.
  a = reload(a);
  EXPECT_EQ(a.sync, core::Sync::in_sync);
  EXPECT_EQ(a.sync_reason, std::nullopt);
  // A repeat is still true, because the hash names a known artifact, but it adds no second applied
  // event.
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, desired); }));
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, other); }));
  a = reload(a);
  EXPECT_EQ(a.sync, core::Sync::updating);
  // The hash is not the desired one, so the CASE without an ELSE sets the revision to null.
  EXPECT_EQ(a.applied_revision_id, std::nullopt);

  // A render error stays one and writes no sync event.
  {
    auto t = tx();
    ok(t.execute("UPDATE agent_instance SET sync = 'render_error' WHERE id = $1", a.id));
    ok(t.commit());
  }
  a = reload(a);
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_applied_artifact(t, a, desired); }));
  EXPECT_EQ(reload(a).sync, core::Sync::render_error);

  const auto d = core::hex_encode(desired), o = core::hex_encode(other);
  EXPECT_EQ(events(a), (std::vector<Event>{
                           {"applied", std::nullopt, d},
                           {"sync", "out_of_sync", "in_sync"},
                           {"applied", d, o},
                           {"applied", o, d},
                       }));
}

// Two heartbeats of one agent read the same row; the first to commit stores
// its report. The later one reports what that stale row held, and it is the
// stored row, not the stale one, that decides whether anything is written.
TEST_F(AgentStatusTest, AReportEqualToAStaleRowIsStillRecorded) {
  auto a = fresh();
  core::Bytes first, second;
  {
    auto t = tx();
    auto f = ok(store::insert_artifact(t, tenant_a, core::AgentKind::vector, "first", {}));
    auto s = ok(store::insert_artifact(t, tenant_a, core::AgentKind::vector, "second", {}));
    first.assign(f.begin(), f.end());
    second.assign(s.begin(), s.end());
    ok(t.commit());
  }
  (void)record([&](store::Tx& t) { return record_agent_version(t, a, "1.2.0"); });
  (void)record([&](store::Tx& t) { return set_agent_health(t, a, core::Health::healthy, "ok"); });
  (void)record([&](store::Tx& t) { return record_applied_artifact(t, a, first); });
  // This snapshot holds 1.2.0, healthy and the first artifact. From here on it is passed to both
  // heartbeats and never reloaded, so it disagrees with the stored row once the earlier one has
  // committed.
  const auto stale = reload(a);

  // The earlier heartbeat, read from the same row, commits its report.
  (void)record([&](store::Tx& t) { return record_agent_version(t, stale, "1.3.0"); });
  (void)record(
      [&](store::Tx& t) { return set_agent_health(t, stale, core::Health::degraded, "disk"); });
  (void)record([&](store::Tx& t) { return record_applied_artifact(t, stale, second); });
  // Marks where the later heartbeat's events begin, so the check below can skip those of the setup
  // and the earlier heartbeat.
  const auto before = events(a).size();

  // The later one reports again what the stale row holds.
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_agent_version(t, stale, "1.2.0"); }));
  (void)record([&](store::Tx& t) { return set_agent_health(t, stale, core::Health::healthy, "ok"); });
  EXPECT_TRUE(*record([&](store::Tx& t) { return record_applied_artifact(t, stale, first); }));

  const auto now = reload(a);
  EXPECT_EQ(now.version, "1.2.0");
  EXPECT_EQ(now.health, core::Health::healthy);
  EXPECT_EQ(now.health_message, "ok");
  EXPECT_EQ(now.applied_artifact, first);
  auto all = events(a);
  std::vector<std::string> later;
  // Keeps only field and target value. The test sets no desired artifact, so the applied event
  // comes without a sync event.
  for (auto i = before; i < all.size(); ++i) later.push_back(all[i].field + ":" + all[i].to);
  EXPECT_EQ(later, (std::vector<std::string>{"version:1.2.0", "health:healthy",
                                              "applied:" + core::hex_encode(first)}));
  // The version and health events start from the stored values, not from
  // the stale row's.
  EXPECT_EQ(all[before].from, "1.3.0");
  EXPECT_EQ(all[before + 1].from, "degraded");
}

TEST_F(AgentStatusTest, TheMostSpecificZoneLabelsTheHostOfItsOldestAgent) {
  auto first = fresh("db-1");
  store::AgentInstance second;
  {
    auto t = tx();
    // Created on the same host after the first agent, which makes it the younger one.
    second = agent(t, first.host_id, "telegraf", "db-1-telegraf");
    ok(
        t.execute("INSERT INTO network_zone (id, tenant_id, cidr, labels) VALUES "
                  "($1, $3, '10.0.0.0/8', '{\"zone\":\"corp\",\"site\":\"any\"}'), "
                  "($2, $3, '10.1.0.0/16', '{\"zone\":\"lab\"}')",
                  Uuid::v7(), Uuid::v7(), tenant_a));
    ok(t.commit());
  }
  auto zone_labels = [&] {
    auto t = tx();
    // Sorting by key makes the text stable, and coalesce turns "no labels" into an empty string
    // instead of null.
    return ok(t.query_value<std::string>(
        "SELECT coalesce(string_agg(key || '=' || value, ',' ORDER BY key), '') FROM host_label "
        "WHERE host_id = $1 AND source = 'zone'",
        first.host_id));
  };
  auto ip = [](const char* text) { return store::InetAddress::parse(text); };
  struct Case {
    const char* name;
    const store::AgentInstance* agent;
    std::optional<store::InetAddress> source;
    bool changed;
    const char* labels;
  };
  // The cases build on each other and must keep their order. The second passes the same row as the
  // first, so the source still differs from the recorded one; its false comes from the store
  // finding the labels unchanged.
  const Case cases[] = {
      {"inside both: the /16", &first, ip("10.1.2.3"), true, "zone=lab"},
      {"the same again", &first, ip("10.1.2.3"), false, "zone=lab"},
      {"the /8 only", &first, ip("10.9.0.1"), true, "site=any,zone=corp"},
      {"a younger agent changes nothing", &second, ip("10.1.2.3"), false, "site=any,zone=corp"},
      {"no zone: the labels go", &first, ip("192.0.2.1"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        *record([&](store::Tx& t) { return record_agent_source_zone(t, *c.agent, c.source); }),
        c.changed);
    EXPECT_EQ(zone_labels(), c.labels);
  }
  // The source last recorded is not looked at again.
  auto seen = first;
  seen.last_source_ip = ip("10.1.2.3");
  EXPECT_FALSE(
      *record([&](store::Tx& t) { return record_agent_source_zone(t, seen, ip("10.1.2.3")); }));
}

TEST(AgentFacts, OperatingSystemAndArchitecture) {
  struct Case {
    std::optional<std::string> os, arch;
    std::map<std::string, std::string> facts;
  };
  // Covers mixed case, a name without an alias, an empty text that keeps its key, and absent
  // inputs that leave theirs out.
  const Case cases[] = {
      {"MacOS", "X86_64", {{"os", "darwin"}, {"arch", "amd64"}}},
      {"Linux", "aarch64", {{"os", "linux"}, {"arch", "arm64"}}},
      {std::nullopt, "RISCV64", {{"arch", "riscv64"}}},
      {"", std::nullopt, {{"os", ""}}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_os_arch_facts(c.os, c.arch), c.facts);
}

}  // namespace
}  // namespace td::api::agent
