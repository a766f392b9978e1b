#pragma once
// The guards of a connection's runs: the limits read from the connection's
// `limits` column, the guards a run's effect trips against them, who must
// decide a run that trips one, and the owner key under which what is
// stored for a connection is kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/connections.hpp"
#include "td-core/uuid.hpp"

namespace td::api::connections {

struct Limits {
  double agents_changed_percent = 10.0;
  std::uint64_t agents_changed_min = 10;
  std::uint64_t hosts_losing_labels = 50;
  std::uint64_t members_removed = 10;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Never fails: a member that is absent or unusable keeps its default (the
// percentage takes any number, the counts only non-negative integers), and
// a value that is no object gives every default.
Limits read_connection_run_limits(const boost::json::value& limits);

// The largest number of changed agents that passes: the share of all
// agents (rounded down, saturated to the unsigned range), at least the
// minimum.
std::uint64_t agents_changed_threshold(const Limits& limits, std::uint64_t agents_total);

// The names of the tripped guards, in this order: "agents_changed",
// "hosts_losing_labels", "members_removed". A count equal to its limit
// passes.
std::vector<std::string> tripped_connection_run_guards(const Limits& limits, const Effect& effect);

// Who decides a held run: "admin" when it changes owners, touches a
// sensitive key or removes directory members, else "operator".
std::string_view connection_run_approver(const Effect& effect);

// What the guards of a connection make of an effect: the guards it trips
// (none: the run applies) and who would decide it, were it held.
struct RunVerdict {
  std::vector<std::string> exceeded;
  std::string_view approver;
};
RunVerdict judge_connection_run(const boost::json::value& stored_limits, const Effect& effect);

// "connection/" and the id: the owner key of a connection's sealed values.
std::string format_connection_owner(const core::Uuid& connection_id);

}  // namespace td::api::connections
