#pragma once
// What the Fleet protocol stores of an Elastic agent beyond its instance
// row: the current state of its components and units, the policy change
// of a revision, and the delivery marks of the actions a check-in hands
// out.
//
// Every function runs on the caller's transaction and never commits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-store/agents_actions.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// One row of agent_component: a component (unit_id '') or one of its units.
struct AgentComponentRow {
  std::string component_id;
  std::string unit_id;
  std::optional<std::string> unit_type;
  std::string state;
  std::optional<std::string> message;

  friend bool operator==(const AgentComponentRow&, const AgentComponentRow&) = default;
};

template <>
struct RowShape<AgentComponentRow> {
  using T = AgentComponentRow;
  static constexpr auto columns = row_columns<T>(
      col("component_id", &T::component_id), col("unit_id", &T::unit_id),
      col("unit_type", &T::unit_type), col("state", &T::state), col("message", &T::message));
};

// The agent's rows become exactly `rows` (all deleted when empty); of two
// rows with one key the first stays.
StoreResult<void> replace_agent_components(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                           const std::vector<AgentComponentRow>& rows);

// A row as listed: what was reported, its payload and when it was written.
struct ListedAgentComponent {
  AgentComponentRow reported;
  std::optional<boost::json::value> payload;
  Timestamp updated_at;
};

template <>
struct RowShape<ListedAgentComponent> {
  using T = ListedAgentComponent;
  static constexpr auto columns = row_columns<T>(nest(&T::reported), col("payload", &T::payload),
                                                 col("updated_at", &T::updated_at));
};

// Ordered by component, then unit.
StoreResult<std::vector<ListedAgentComponent>> list_agent_components(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& agent);

// The first POLICY_CHANGE of the agent with that policy sequence number.
StoreResult<std::optional<AgentAction>> find_policy_change_action(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& agent,
                                                                  std::int64_t policy_seq);

// Sets the members on the stored facts (an object; anything else counts as
// an empty one) in one statement, writing only on a change, and follows a
// change of letter case of the host name the members report ("hostname",
// else the local metadata's).
StoreResult<void> merge_agent_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                    const boost::json::object& members);

// Stamps delivered_at and counts one more delivery of each action.
StoreResult<void> mark_agent_actions_delivered(Tx& tx, const Uuid& tenant,
                                               const std::vector<Uuid>& ids);

}  // namespace td::store
