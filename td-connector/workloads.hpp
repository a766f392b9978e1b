#pragma once
// The Kubernetes objects of one Workload: the StatefulSet of Vector pods,
// its headless Service and port Service, its PodDisruptionBudget, the
// OpenShift Routes of its ports and its PodMonitor; the pod-spec pieces
// they are made of; and the readers of what the cluster reports back.
// Everything here is pure: no I/O, no state.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/runtime.hpp"
#include "td-core/result.hpp"

namespace td::connector {

// The marks every object made for a Workload carries.
inline constexpr std::string_view kManagedByKey = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "taldrin";
inline constexpr std::string_view kWorkloadLabelKey = "taldrin.io/workload";
inline constexpr std::string_view kWorkloadHashKey = "taldrin.io/workload-hash";

// The connector's settings as one apply pass builds with them: its own
// namespace, and the PodMonitor switch the pass found for this tick in
// place of the setting's own value.
struct BuildSettings {
  ConnectorSettings settings;
  std::string ns;
};

// One object of a Workload. `path` is group, version and plural resource
// joined by "/" ("apps/v1/statefulsets", "v1/services").
struct DesiredObject {
  std::string path;
  std::string name;
  boost::json::object body;
};

// The objects in their apply order, or the first reason the Workload
// cannot run here. Never a partial list.
td::Result<std::vector<DesiredObject>, std::string> build_vector_statefulset(
    std::string_view name, std::string_view hash, const boost::json::value& desired,
    const BuildSettings& build);


// ---------------------------------------------------------------------------
// Pod-spec pieces: each gives one object or the build's error text.

td::Result<boost::json::object, std::string> translate_env_entry(const boost::json::value& entry,
                                                                 const BuildSettings& build);
td::Result<boost::json::object, std::string> translate_key_reference(
    std::string_view env_name, const BuildSettings& build, const boost::json::object& reference,
    bool secret);
td::Result<boost::json::object, std::string> translate_projection_source(
    std::string_view volume, const boost::json::value& source, const BuildSettings& build);
td::Result<boost::json::object, std::string> translate_object_projection(
    std::string_view volume, const BuildSettings& build, const boost::json::object& object,
    bool secret);

// Selector labels as an insertion-ordered object of texts.
boost::json::array build_spread_constraints(const boost::json::array& spreads,
                                            const boost::json::object& selector_labels);
boost::json::array build_service_ports(const boost::json::array& ports);

// ---------------------------------------------------------------------------
// What the cluster reports back

struct StatefulSetReadiness {
  std::string state;  // "applying" or "ready"
  std::int64_t replicas = 0;
  std::int64_t ready_replicas = 0;
  std::int64_t updated_replicas = 0;

  friend bool operator==(const StatefulSetReadiness&, const StatefulSetReadiness&) = default;
};

StatefulSetReadiness read_statefulset_status(const boost::json::value& statefulset,
                                             std::string_view hash);
// {name, host, admitted, reason} of a Route as the router admitted it.
boost::json::object read_route_admission_status(const boost::json::value& route);

}  // namespace td::connector
