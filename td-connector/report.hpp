#pragma once
// The report every replica sends the server at the server's interval: what
// the connector is, whether it leads, the StatefulSets of its workloads
// with their pods (leader only) and its open conditions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/service.hpp"

namespace td::connector {

inline constexpr std::chrono::seconds kDefaultReportInterval{15};

// The approved workloads, with workload images also those the connector
// applies itself; ascending, without duplicates.
std::set<std::string> report_workload_names(const ConnectorContext& context);

// "key=value" pairs of spec.selector.matchLabels joined with ","; none when
// there are none.
std::optional<std::string> statefulset_label_selector(const boost::json::value& statefulset);
// "Kind/name" of the first owner reference whose controller is true.
std::optional<std::string> pod_controller_owner(const boost::json::value& pod);
bool pod_is_ready(const boost::json::value& pod);
std::int64_t pod_restart_count(const boost::json::value& pod);

// What the leader's tick found before it reports: whether the cluster
// serves PodMonitors and the statuses of its apply pass.
struct TickFindings {
  bool pod_monitors = false;
  boost::json::array workload_status;
};

// Whether an API discovery answer of monitoring.coreos.com/v1 lists the
// resource "podmonitors" itself (a subresource does not count).
bool lists_pod_monitors(const boost::json::value& discovery);

// The leader's discovery, done only with the PodMonitor setting on: a
// failure is logged and counts as not served.
bool discover_pod_monitors(const ConnectorContext& context);

// The leader's discovery and apply pass, only with workload images
// configured; nothing found on another replica.
TickFindings leader_findings(ConnectorContext& context, bool leader);

// The body of one tick's report; `leader` as read at the tick's start.
// On the leader this reads the StatefulSets and pods and sets or removes
// the "workload_missing:" conditions.
boost::json::object build_report(ConnectorContext& context, bool leader,
                                 const TickFindings& findings = {});

// The wait a 2xx report answer asks for: its `report_interval` clamped
// into 5..300 seconds, 15 when it has no usable one.
std::chrono::seconds next_report_interval(const boost::json::value& answer);

// One tick: nothing before enrollment; else the leader's findings, the
// report sent and the interval updated from a 2xx answer.
void report_tick(ConnectorContext& context, std::chrono::seconds& interval);

// Ticks until stopped, the interval waited after each.
void run_report_loop(std::shared_ptr<ConnectorContext> context, std::stop_token stop);

}  // namespace td::connector
