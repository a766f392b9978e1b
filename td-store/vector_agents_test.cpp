/*
 * Runs the merge of reported facts against the test database and reads back the agent's facts,
 * last-seen time and address, and the host's name with its label. The merge is only queued on its
 * transaction and runs with the commit, so each test commits before it looks and then reads
 * through a new transaction. Where a test loops over a table of cases, they work on the same rows
 * in order, each starting from what the one before left.
 */
#include "td-store/vector_agents.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-core/time.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::tenant_a;

// Throws when the text is no JSON or its value is no object.
boost::json::object members(std::string_view json) { return boost::json::parse(json).as_object(); }

class VectorFacts : public td::testing::StoreAgentsTest {
 protected:
  // One report's merge, committed.
  void merge(const Uuid& agent, std::string_view json) {
    // The sighting has a time but no address. Because a time is given, the agent's row is written
    // on every call, even when the facts stay the same.
    auto t = tx();
    ok(merge_reported_facts_at_commit(t, tenant_a, agent, members(json),
                                      {core::now(), std::nullopt}));
    // The queued statement runs here; without the commit nothing would be stored.
    ok(t.commit());
  }
};

TEST_F(VectorFacts, ReportedFactsMergeIntoTheStoredOnesAndRespellTheHost) {
  Uuid agent_id, host_id;
  {
    auto t = tx();
    host_id = host(t, "web-1").id;
    agent_id = agent(t, host_id, "vector", "vec-1").id;
    // Gives the first merge one key to keep, os, and one to overwrite, uptime_seconds.
    ok(
        t.execute("UPDATE agent_instance SET facts = '{\"os\": \"linux\", \"uptime_seconds\": 1}' "
                  "WHERE id = $1",
                  agent_id));
    ok(t.commit());
  }
  // Reads the text form of jsonb, in which Postgres puts shorter keys first: os, then hostname,
  // then uptime_seconds, whatever order the report used. The expected texts below rely on this.
  auto facts = [&] {
    auto t = tx();
    return ok(t.query_value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1",
                                         agent_id));
  };
  auto host_row = [&] {
    auto t = tx();
    return ok(find_host_by_id(t, tenant_a, host_id));
  };

  struct Case {
    const char* what;
    const char* members;
    const char* facts;
    const char* host;
  };
  // The third case starts from uptime 30 and a host named WEB-1, both left by the second. The
  // padded name in the second is trimmed for the host alone; the stored fact keeps its blank and
  // its tab.
  const Case cases[] = {
      {"members set over the stored ones, the others kept", R"({"uptime_seconds": 15})",
       R"({"os": "linux", "uptime_seconds": 15})", "web-1"},
      {"a host name in another letter case respells the host",
       R"({"hostname": " WEB-1\t", "uptime_seconds": 30})",
       R"({"os": "linux", "hostname": " WEB-1\t", "uptime_seconds": 30})", "WEB-1"},
      {"another host name never renames it", R"({"hostname": "mail-2"})",
       R"({"os": "linux", "hostname": "mail-2", "uptime_seconds": 30})", "WEB-1"},
  };
  for (const auto& c : cases) {
    merge(agent_id, c.members);
    EXPECT_EQ(facts(), c.facts) << c.what;
    EXPECT_EQ(host_row()->name, c.host) << c.what;
  }
  // The label followed the respelling and was left alone by mail-2, which went into the facts
  // only.
  EXPECT_EQ(host_row()->labels.as_object().at("host.name"), "WEB-1");

  // Unchanged facts still bring the host's spelling up to date (renamed
  // meanwhile by someone else).
  merge(agent_id, R"({"hostname": "web-1"})");
  {
    auto t = tx();
    // The merge just before stored web-1 in the facts, so the next one brings nothing new for them
    // and has only the host's name to correct.
    ok(t.execute("UPDATE host SET name = 'Web-1' WHERE id = $1", host_id));
    ok(t.commit());
  }
  merge(agent_id, R"({"hostname": "web-1"})");
  EXPECT_EQ(host_row()->name, "web-1");
  EXPECT_EQ(host_row()->labels.as_object().at("host.name"), "web-1");
}

TEST_F(VectorFacts, FactsThatAreNoObjectAreReplacedByTheMembers) {
  Uuid agent_id;
  {
    auto t = tx();
    agent_id = agent(t, host(t, "web-1").id, "vector", "vec-1").id;
    // An array matters here because Postgres would append the object to it, giving [1, {...}]; the
    // merge has to start from an empty object instead.
    ok(t.execute("UPDATE agent_instance SET facts = '[1]' WHERE id = $1", agent_id));
    ok(t.commit());
  }
  merge(agent_id, R"({"uptime_seconds": 5})");
  auto t = tx();
  EXPECT_EQ(ok(t.query_value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1",
                                          agent_id)),
            R"({"uptime_seconds": 5})");
}

TEST_F(VectorFacts, AMergeAtCommitRecordsTheSightingEvenWhenTheFactsStay) {
  Uuid agent_id, host_id;
  {
    auto t = tx();
    host_id = host(t, "web-1").id;
    agent_id = agent(t, host_id, "vector", "vec-1").id;
    // The facts equal what the first two cases report, so any change they make to the row comes
    // from the sighting.
    ok(t.execute("UPDATE agent_instance SET facts = '{\"uptime_seconds\": 5}', "
                 "last_seen_at = '2026-03-01T00:00:00Z', last_source_ip = '10.0.0.1' "
                 "WHERE id = $1",
                 agent_id));
    ok(t.commit());
  }
  // Dereferences the parsed time unchecked, so it takes only well-formed literals.
  auto at = [](const char* text) { return *core::parse_rfc3339(text); };
  struct Case {
    const char* what;
    const char* members;
    Sighting sighting;
    const char* seen;  // day, address, host name and its label
  };
  // The first case moves the day from 1 to 2 March. The second reports 1 February, which loses to
  // the stored time, and its absent address leaves the one from the first case. The third moves
  // the day to 3 March and changes only the letter case of the host's name.
  const Case cases[] = {
      {"a later sighting with an address", R"({"uptime_seconds": 5})",
       {at("2026-03-02T00:00:00Z"), InetAddress::parse("10.0.0.2")},
       "2026-03-02 10.0.0.2 web-1 web-1"},
      {"an earlier one never moves the time back", R"({"uptime_seconds": 5})",
       {at("2026-02-01T00:00:00Z"), std::nullopt}, "2026-03-02 10.0.0.2 web-1 web-1"},
      {"no address keeps the stored one; the host is respelled with its label",
       R"({"hostname": "WEB-1"})", {at("2026-03-03T00:00:00Z"), std::nullopt},
       "2026-03-03 10.0.0.2 WEB-1 WEB-1"},
  };
  for (const auto& c : cases) {
    auto t = tx();
    ok(merge_reported_facts_at_commit(t, tenant_a, agent_id, members(c.members), c.sighting));
    ok(t.commit());
    auto u = tx();
    // Joins the four values into one text so that a case is a single comparison. The time is
    // converted to UTC first, or the day could depend on the session's time zone.
    EXPECT_EQ(ok(u.query_value<std::string>(
                  "SELECT to_char(a.last_seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || ' ' || "
                  "host(a.last_source_ip) || ' ' || h.name || ' ' || (h.labels->>'host.name') "
                  "FROM agent_instance a JOIN host h ON h.id = a.host_id WHERE a.id = $1",
                  agent_id)),
              c.seen)
        << c.what;
  }
  auto t = tx();
  // The third report added hostname and, not mentioning uptime_seconds, left it at 5.
  EXPECT_EQ(ok(t.query_value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1",
                                          agent_id)),
            R"({"hostname": "WEB-1", "uptime_seconds": 5})");
}

}  // namespace
}  // namespace td::store
