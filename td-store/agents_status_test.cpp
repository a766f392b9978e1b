/*
 * Checks how rows decode and how the state counts replay transitions, against a database. The
 * decoding test selects literal rows, so it needs no stored data. The replay tests create agents,
 * overwrite their creation time and health, and insert transitions at small epoch seconds, all in
 * one uncommitted transaction. They then print the counts as lines of time, state and count, so
 * that a missing or extra row shows up as a difference in the text.
 */
#include "td-store/agents_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include <boost/json/serialize.hpp>

#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;

class AgentStatusRows : public StoreAgentsTest {};

TEST_F(AgentStatusRows, RowsAreReadByColumnNameWithNullsAbsent) {
  auto t = tx();
  // Columns in another order and one more: the names decide.
  auto rows = decode_rows<AgentStatusEventRow>(
      t.query("SELECT 'x' AS extra, detail, to_value, from_value, field, ts, id FROM (VALUES "
              "(1::bigint, now(), 'sync', NULL::text, 'render_error', NULL::jsonb), "
              "(2, now(), 'health', 'healthy', 'failed', 'null'::jsonb)) "
              "AS r(id, ts, field, from_value, to_value, detail) ORDER BY id"));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].from_value.has_value());
  EXPECT_FALSE((*rows)[0].detail.has_value());
  // The first row holds an SQL NULL and this one a JSON null, so the optional must be filled here
  // and the value inside it null.
  ASSERT_TRUE((*rows)[1].detail.has_value());
  EXPECT_TRUE((*rows)[1].detail->is_null());
  EXPECT_EQ((*rows)[1].from_value, "healthy");

  auto logs = decode_rows<AgentLogEntryRow>(
      t.query("SELECT 7::bigint AS id, now() AS ts, 'ERROR' AS level, 'sink' AS source, "
              "NULL::text AS instance_key, 'm' AS message, NULL::jsonb AS attributes"));
  ASSERT_TRUE(logs) << logs.error().message;
  EXPECT_FALSE((*logs)[0].instance_key.has_value());
  EXPECT_FALSE((*logs)[0].attributes.has_value());

  // A NULL where none may be, or a missing column, fails the row.
  EXPECT_FALSE(decode_rows<AgentStatusEventRow>(
                   t.query("SELECT 1::bigint AS id, now() AS ts, 'sync' AS field, NULL::text AS "
                           "from_value, NULL::text AS to_value, NULL::jsonb AS detail"))
                   .has_value());
  EXPECT_FALSE(decode_rows<AgentLogEntryRow>(t.query("SELECT 1::bigint AS id")).has_value());
}

TEST_F(AgentStatusRows, StatesOverTimeReplayTheFirstLaterTransition) {
  auto t = tx();
  auto h = host(t, "web-1");
  auto a = agent(t, h.id, "vector", "a");
  auto b = agent(t, h.id, "alloy", "b");
  // The replay does not read to_value; what holds after the last transition comes from this
  // column. It therefore has to agree with the last event inserted below.
  ok(t.execute(
      "UPDATE agent_instance SET created_at = to_timestamp(1000), health = 'failed' WHERE id = $1",
      a.id));
  ok(t.execute(
      "UPDATE agent_instance SET created_at = to_timestamp(2500), health = 'healthy' WHERE id = $1",
      b.id));
  // a: pending until 1500, degraded until 2200 (two events at one time: the
  // first by id decides), failed since; the sync transitions do not count.
  for (auto [ts, from, to] : {std::tuple{1500, "pending", "degraded"},
                              std::tuple{2200, "degraded", "healthy"},
                              std::tuple{2200, "healthy", "failed"}})
    ok(t.execute(
        "INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, "
        "to_value, ts) VALUES ($1, $2, 'health', $3, $4, to_timestamp($5))",
        tenant_a, a.id, std::string(from), std::string(to), static_cast<double>(ts)));
  // Were this event not filtered out by field, agent a would show as "x" at 1000.
  ok(t.execute("INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, "
               "to_value, ts) VALUES ($1, $2, 'sync', 'x', 'y', to_timestamp(1200))",
               tenant_a, a.id));
  AgentQuery visible;
  visible.where("h.tenant_id = {}", tenant_a);
  auto counted = ok(count_agent_states_over_time(t, visible, 0, 3000, 500, "health"));
  std::string out;
  for (const auto& c : counted) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              c.ts.time_since_epoch())
                              .count()) +
           " " + c.state + " " + std::to_string(c.count) + "\n";
  }
  // Samples 0 and 500 precede both agents and give no row. Agent a's healthy span starts and ends
  // at 2200, so its first sample is ceil(4.4) = 5 and its final one 5 - 1 = 4, and the empty range
  // is dropped. Agent b has no transitions and counts by its current value from 2500 on, its
  // creation time being a sample itself.
  EXPECT_EQ(out,
            "1000 pending 1\n"
            "1500 degraded 1\n"
            "2000 degraded 1\n"
            "2500 failed 1\n"
            "2500 healthy 1\n"
            "3000 failed 1\n"
            "3000 healthy 1\n");
}

TEST_F(AgentStatusRows, StatesOverTimeTakeCreationWindowEdgesAndFractionsIntoAccount) {
  auto t = tx();
  auto h = host(t, "web-1");
  auto a = agent(t, h.id, "vector", "a");
  ok(t.execute(
      "UPDATE agent_instance SET created_at = to_timestamp(1250), health = 'failed' WHERE id = $1",
      a.id));
  // Before the first sample (left out), one without a from-value (the
  // current value stands in) and one just after a sample.
  for (auto [ts, from, to] : {std::tuple{100.0, "pending", "healthy"},
                              std::tuple{1700.5, "", "degraded"},
                              std::tuple{2000.25, "degraded", "failed"}})
    ok(t.execute(
        "INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, "
        "to_value, ts) VALUES ($1, $2, 'health', NULLIF($3, ''), $4, to_timestamp($5))",
        tenant_a, a.id, std::string(from), std::string(to), ts));
  AgentQuery visible;
  visible.where("h.tenant_id = {}", tenant_a);
  const auto text = [&](std::int64_t start, std::int64_t end, std::int64_t step) {
    std::string out;
    for (const auto& c : ok(count_agent_states_over_time(t, visible, start, end, step, "health")))
      out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                c.ts.time_since_epoch())
                                .count()) +
             " " + c.state + " " + std::to_string(c.count) + "\n";
    return out;
  };
  // The agent exists from 1250, so 1500 is its first sample. The degraded span from 1700.5 to
  // 2000.25 gets first = ceil(2.401) = 3 and final = ceil(3.0005) - 1 = 3, which is the sample at
  // 2000 alone.
  EXPECT_EQ(text(500, 3000, 500),
            "1500 failed 1\n"
            "2000 degraded 1\n"
            "2500 failed 1\n"
            "3000 failed 1\n");
  // The last sample is the last step that does not pass the end.
  EXPECT_EQ(text(1000, 2400, 700), "1700 failed 1\n2400 failed 1\n");
  // Creation lies before the window here: ceil(-350 / 100) = -3 is raised to sample 0. The failed
  // span after 2000.25 would begin at sample 5, past the last one, 4, and is dropped.
  EXPECT_EQ(text(1600, 2000, 100),
            "1600 failed 1\n1700 failed 1\n1800 degraded 1\n1900 degraded 1\n"
            "2000 degraded 1\n");
  // With the end before the start the series is empty, the last sample number is 0 - 1 = -1, and
  // no rows come out.
  EXPECT_EQ(text(3000, 2000, 100), "");
}

}  // namespace
}  // namespace td::store
