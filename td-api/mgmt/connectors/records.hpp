#pragma once
// The JSON answers of the connectors routes. Every key is written, an
// absent value as null; the report lists a connector sent are read back
// with their defaults, and a list that does not read is empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/time.hpp"
#include "td-store/agents.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/connectors.hpp"

namespace td::api::mgmt::connectors {

struct ReportPod {
  std::string name;
  std::string uid;
  bool ready = false;
  std::int64_t restarts = 0;
};

struct ReportWorkload {
  std::string name;
  bool managed = false;
  std::int64_t replicas = 0;
  std::int64_t ready_replicas = 0;
  std::vector<ReportPod> pods;
};

struct ReportCondition {
  std::string type;
  std::string message;
};

// Each list whole or empty: one element that does not read empties it.
std::vector<std::string> read_report_images(const boost::json::value& entry);
std::vector<ReportWorkload> read_report_workloads(const boost::json::value& entry);
std::vector<ReportCondition> read_report_conditions(const boost::json::value& entry);

// Online while the last report is less than 45 seconds old at `now`.
bool connector_online(const std::optional<core::Timestamp>& last_seen_at, core::Timestamp now);

// A connector's 15 keys, `instances` being the count given.
boost::json::object connector_view(const store::ConnectorRecord& row, std::int64_t instances,
                                   core::Timestamp now);

boost::json::object workload_view(const store::WorkloadRecord& row);

// The instance's facts member as text, else none.
std::optional<std::string> fact_text(const store::AgentInstance& agent, std::string_view name);

}  // namespace td::api::mgmt::connectors
