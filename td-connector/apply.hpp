#pragma once
// The workload apply pass the leader runs once per report tick: the
// Workloads the server assigns to this connector become their objects in
// the namespace (server-side apply, only when something differs), the
// objects a Workload no longer has are deleted (its volumes stay), and
// objects the connector did not make for a Workload are never taken over.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/service.hpp"
#include "td-connector/workloads.hpp"

namespace td::connector {

// (path, name) pairs, ordered by path and then by name.
using KeepSet = std::set<std::pair<std::string, std::string>>;

// "/api/v1/namespaces/{ns}/{resource}/{name}" for the group/version "v1",
// else "/apis/{group/version}/namespaces/{ns}/{resource}/{name}"; `path`
// is "{group/version}/{resource}".
std::string object_url(std::string_view path, std::string_view ns, std::string_view name);

// Whether the object carries both ownership labels of the Workload.
bool belongs_to_workload(const boost::json::value& object, std::string_view name);

// The build settings of one pass: the settings with the client's namespace
// and this tick's PodMonitor switch.
BuildSettings pass_build_settings(const ConnectorSettings& settings, std::string_view ns,
                                  bool pod_monitors);

// Deletes the Workload's labelled objects of the swept kinds (PodMonitors
// and Routes only with their switches on; PersistentVolumeClaims never)
// that are outside `keep`. True when there was nothing left to delete.
ConnectorResult<bool> prune_workload_objects(const KubeClient& kube, const BuildSettings& build,
                                             std::string_view name, const KeepSet& keep);

// One pass: a status record per Workload handled, in the server's order;
// none when the Workloads cannot be fetched. Records in the State the
// names of the Workloads whose StatefulSet the connector owns.
std::vector<boost::json::object> apply_workloads(ConnectorContext& context, bool pod_monitors);

}  // namespace td::connector
