#pragma once
// An Alloy heartbeat: the remote-write request of the module-owned
// heartbeat pipeline (Alloy scraping its own metrics), reduced to a small
// summary before any database work: the version, the components of the
// served configuration by health, and the Beyla subprocess's memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/agent/alloy/messages.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-store/agents.hpp"

namespace td::api::agent::alloy {

struct AlloyHeartbeatSummary {
  std::optional<std::string> version;
  std::uint64_t healthy = 0;
  std::uint64_t unhealthy = 0;
  std::uint64_t exited = 0;
  std::optional<double> beyla_memory;  // the sum over the Beyla series

  friend bool operator==(const AlloyHeartbeatSummary&, const AlloyHeartbeatSummary&) = default;
};

// The value of the sample with the greatest timestamp, the later one on a
// tie; 0 without samples.
double latest_sample_value(const RemoteWriteSeries& series);

// Negative and NaN count 0, fractions are cut, large values saturate.
std::uint64_t sample_count_value(double value);

// Series of other names, controllers or health types are ignored; for the
// version and each health type the last matching series decides. It
// cannot fail.
AlloyHeartbeatSummary read_alloy_heartbeat_series(const std::vector<RemoteWriteSeries>& series);

struct AlloyHealth {
  core::Health health = core::Health::healthy;
  std::optional<std::string> message;

  friend bool operator==(const AlloyHealth&, const AlloyHealth&) = default;
};

// Degraded while components are unhealthy or exited; healthy counts never
// lower the health.
AlloyHealth alloy_component_health(const AlloyHeartbeatSummary& summary);

// A failed reload of the desired configuration (as the configuration fetch
// recorded it) outranks what the components say.
AlloyHealth alloy_heartbeat_health(const store::AgentInstance& agent,
                                   const AlloyHeartbeatSummary& summary);

// The members the heartbeat owns in the facts' "alloy" object.
boost::json::object alloy_heartbeat_facts(const AlloyHeartbeatSummary& summary);

}  // namespace td::api::agent::alloy
