#pragma once
// What happened to agents as the fleet views read it back: one agent's
// recorded state transitions and reported log lines, page by page; the
// detail of its newest render failure; and the number of visible agents in
// each state at evenly spaced times, replayed from the transitions.
//
// Every function runs on the caller's transaction and never commits;
// database errors are returned unchanged. Rows are read by column name.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/inventory_query.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// One row of agent_status_event. A NULL `detail` is absent; a stored JSON
// null is present.
struct AgentStatusEventRow {
  std::int64_t id = 0;
  Timestamp ts;
  std::string field;  // health, sync, version or applied
  std::optional<std::string> from_value;
  std::string to_value;
  std::optional<boost::json::value> detail;
};

template <>
struct RowShape<AgentStatusEventRow> {
  using T = AgentStatusEventRow;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("ts", &T::ts), col("field", &T::field),
                     col("from_value", &T::from_value), col("to_value", &T::to_value),
                     col("detail", &T::detail));
};

// One row of agent_log_entry.
struct AgentLogEntryRow {
  std::int64_t id = 0;
  Timestamp ts;
  std::string level;
  std::string source;
  std::optional<std::string> instance_key;
  std::string message;
  std::optional<boost::json::value> attributes;
};

template <>
struct RowShape<AgentLogEntryRow> {
  using T = AgentLogEntryRow;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("ts", &T::ts), col("level", &T::level), col("source", &T::source),
      col("instance_key", &T::instance_key), col("message", &T::message),
      col("attributes", &T::attributes));
};

// The agent's transitions with an id below `before` (all without one),
// newest first, at most `limit`.
StoreResult<std::vector<AgentStatusEventRow>> list_agent_status_events(
    Tx& tx, const Uuid& tenant, const Uuid& agent, const std::optional<std::int64_t>& before,
    std::int64_t limit);

struct AgentLogFilter {
  std::optional<std::string> level;         // the stored text exactly
  std::optional<std::string> instance_key;  // exactly; never matches a NULL key
  // Only entries below this (time, id) in the order time, then id.
  std::optional<std::pair<Timestamp, std::int64_t>> before;
};

// The agent's log lines, newest first (time, then id), at most `limit`.
StoreResult<std::vector<AgentLogEntryRow>> list_agent_log_entries(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& agent,
                                                                  const AgentLogFilter& filter,
                                                                  std::int64_t limit);

// The detail of the agent's newest transition of `sync` to render_error;
// none without one or when its detail is NULL.
StoreResult<std::optional<boost::json::value>> find_newest_render_failure(Tx& tx,
                                                                           const Uuid& tenant,
                                                                           const Uuid& agent);

// The visible agents in one state at one sample time.
struct AgentStateCount {
  Timestamp ts;
  std::string state;
  std::int64_t count = 0;
};

// For each sample time start, start + step, ..., end (whole seconds since
// the epoch) and each state of `field` ("health" or "sync"): how many of
// the agents the query's conditions select (over `a` and `h`) existed then
// and were in that state. An agent's state at a time is the from-value of
// its first transition of the field after that time (by time, then id),
// else its current value. Times and states without agents have no row.
StoreResult<std::vector<AgentStateCount>> count_agent_states_over_time(
    Tx& tx, const AgentQuery& visible, std::int64_t start, std::int64_t end, std::int64_t step,
    const std::string& field);

}  // namespace td::store
