#pragma once
// What the telemetry intake keeps per process: when each agent's last
// report was let through, and the topologies of the artifacts reports
// name, shared read-only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "td-core/pipeline_topology.hpp"
#include "td-core/uuid.hpp"

namespace td::api::telemetry {

inline constexpr std::size_t TOPOLOGY_CACHE_ROOM = 4096;

struct IntakeState {
  std::mutex spacing_mutex;
  std::unordered_map<core::Uuid, std::chrono::steady_clock::time_point> last_report;

  std::mutex cache_mutex;
  // By artifact hash (its 32 bytes as a string); emptied whole when full.
  std::unordered_map<std::string, std::shared_ptr<const core::PipelineTopology>> topologies;
};

}  // namespace td::api::telemetry
