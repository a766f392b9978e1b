/*
 * Defines the Workload record and the smaller records nested in it. Each struct pairs its members
 * with a describe() table that gives their JSON keys, and the generic reader and writers in
 * td-core work from those tables. A key without defaulted() is required, omit_absent leaves out
 * unset optionals, and omit_empty leaves out empty lists and maps. All the tables are strict, so a
 * misspelt key is an error and not silently dropped.
 */
#pragma once
// The Workload object: agent pods that a Kubernetes connector runs as a
// StatefulSet. Its JSON form is also the desired state the connector reads,
// so the same record always writes the same text; "replicas" and each
// spread's "maxSkew" are always written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/workload_env.hpp"
#include "td-spec/objects/workload_volumes.hpp"

namespace td::spec {

// A route by which the connector exposes a port outside the cluster.
struct WorkloadRoute {
  // Neither key is required, so an empty table is a valid route with nothing set.
  std::optional<std::string> name;
  std::optional<std::string> host;

  friend bool operator==(const WorkloadRoute&, const WorkloadRoute&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadRoute>("WorkloadRoute", {.strict = true, .omit_absent = true},
                                       core::field("name", &WorkloadRoute::name).defaulted(),
                                       core::field("host", &WorkloadRoute::host).defaulted());
  }
};

struct WorkloadPort {
  std::string name;
  // The 0 is only the value before reading: the "port" key is required. The type limits it to
  // 65535 but lets 0 through.
  std::uint16_t port = 0;
  std::optional<std::string> protocol;
  // An absent key and an empty list both end up as an empty vector, so they compare equal and
  // neither is written.
  std::vector<WorkloadRoute> routes;

  friend bool operator==(const WorkloadPort&, const WorkloadPort&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadPort>(
        "WorkloadPort", {.strict = true, .omit_absent = true},
        core::field("name", &WorkloadPort::name), core::field("port", &WorkloadPort::port),
        core::field("protocol", &WorkloadPort::protocol).defaulted(),
        core::field("routes", &WorkloadPort::routes).defaulted().omit_empty());
  }
};

// Resource name to quantity text. A table with neither key is still set.
struct WorkloadResources {
  // Being sorted maps, these compare equal whether the input lists cpu or memory first.
  std::map<std::string, std::string> requests;
  std::map<std::string, std::string> limits;

  friend bool operator==(const WorkloadResources&, const WorkloadResources&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadResources>(
        "WorkloadResources", {.strict = true, .omit_absent = true},
        core::field("requests", &WorkloadResources::requests).defaulted().omit_empty(),
        core::field("limits", &WorkloadResources::limits).defaulted().omit_empty());
  }
};

// Only the size is required once the table is present.
struct WorkloadPersistence {
  std::string size;
  // Unset is not the same as set to an empty text: the two compare unequal, and only the unset one
  // counts as absent.
  std::optional<std::string> storage_class;

  friend bool operator==(const WorkloadPersistence&, const WorkloadPersistence&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadPersistence>(
        "WorkloadPersistence", {.strict = true, .omit_absent = true},
        core::field("size", &WorkloadPersistence::size),
        core::field("storageClass", &WorkloadPersistence::storage_class).defaulted());
  }
};

// An empty table is a toleration with nothing set.
struct Toleration {
  std::optional<std::string> key;
  // The underscore is there because operator is a C++ keyword; the JSON key in describe() has
  // none.
  std::optional<std::string> operator_;
  std::optional<std::string> value;
  std::optional<std::string> effect;

  friend bool operator==(const Toleration&, const Toleration&) = default;

  static constexpr auto describe() {
    return core::record<Toleration>("Toleration", {.strict = true, .omit_absent = true},
                                    core::field("key", &Toleration::key).defaulted(),
                                    core::field("operator", &Toleration::operator_).defaulted(),
                                    core::field("value", &Toleration::value).defaulted(),
                                    core::field("effect", &Toleration::effect).defaulted());
  }
};

// One topology spread constraint.
struct WorkloadSpread {
  std::string topology_key;
  // Has no omit rule in describe(), so a spread of 1 still writes "maxSkew":1 even if the input
  // left the key out.
  std::uint32_t max_skew = 1;
  std::optional<std::string> when_unsatisfiable;

  friend bool operator==(const WorkloadSpread&, const WorkloadSpread&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadSpread>(
        "WorkloadSpread", {.strict = true, .omit_absent = true},
        core::field("topologyKey", &WorkloadSpread::topology_key),
        core::field("maxSkew", &WorkloadSpread::max_skew).defaulted(),
        core::field("whenUnsatisfiable", &WorkloadSpread::when_unsatisfiable).defaulted());
  }
};

struct WorkloadPodMonitor {
  // This is a text matched by name, not a port number, and the reader does not look it up in the
  // ports. Renaming a port means changing it here as well.
  std::string port;  // the name of one of the Workload's ports
  std::optional<std::string> path;
  std::optional<std::string> interval;
  std::optional<std::string> scrape_timeout;

  friend bool operator==(const WorkloadPodMonitor&, const WorkloadPodMonitor&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadPodMonitor>(
        "WorkloadPodMonitor", {.strict = true, .omit_absent = true},
        core::field("port", &WorkloadPodMonitor::port),
        core::field("path", &WorkloadPodMonitor::path).defaulted(),
        core::field("interval", &WorkloadPodMonitor::interval).defaulted(),
        core::field("scrapeTimeout", &WorkloadPodMonitor::scrape_timeout).defaulted());
  }
};

// The spec of a Workload object. The reader holds values to their types
// only; bounds (replicas, ports, enumerated texts, the connector's
// "<cluster>/<namespace>" form) are the Workload checks' business.
struct Workload {
  std::string connector;
  // The initializer matters only for records built in code, since "agentKind" has no defaulted()
  // and must be in the input.
  core::AgentKind agent_kind = core::AgentKind::vector;
  std::string version;
  std::optional<std::string> image;
  // A plain number and not an optional, so the record cannot tell an omitted key from the same
  // value written out. 0 is an ordinary value here, not a sign of absence.
  std::uint32_t replicas = 1;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> pod_annotations;
  std::vector<WorkloadPort> ports;
  // Three states stay apart: unset writes no key, a table with both maps empty writes
  // "resources":{}, and a filled one writes its maps.
  std::optional<WorkloadResources> resources;
  std::optional<WorkloadPersistence> persistence;
  std::vector<WorkloadVolume> volumes;
  // Unlike replicas this can be unset, and then no key is written. It holds a whole number only,
  // so a percentage text such as "25%" does not fit the type.
  std::optional<std::uint32_t> max_unavailable;
  std::map<std::string, std::string> node_selector;
  std::vector<Toleration> tolerations;
  std::optional<std::string> priority_class_name;
  std::vector<WorkloadSpread> topology_spread;
  // A vector keeps the order of the input, which matters because Kubernetes expands $(NAME)
  // references from variables defined earlier in the list.
  std::vector<WorkloadEnv> env;
  std::optional<WorkloadPodMonitor> pod_monitor;

  // Compares member by member, and lists in order: the same two tolerations swapped make two
  // Workloads unequal.
  friend bool operator==(const Workload&, const Workload&) = default;

  // A new member needs a row here too. Without one the strict reader refuses its key and the
  // writer leaves it out, while operator== still compares it, so a record would no longer equal
  // its own JSON read back. Row order matters as well: it is the order of the written keys, and
  // moving a row changes the text for an unchanged record.
  static constexpr auto describe() {
    return core::record<Workload>(
        "Workload", {.strict = true, .omit_absent = true},
        core::field("connector", &Workload::connector),
        core::field("agentKind", &Workload::agent_kind), core::field("version", &Workload::version),
        core::field("image", &Workload::image).defaulted(),
        core::field("replicas", &Workload::replicas).defaulted(),
        core::field("labels", &Workload::labels).defaulted().omit_empty(),
        core::field("podAnnotations", &Workload::pod_annotations).defaulted().omit_empty(),
        core::field("ports", &Workload::ports).defaulted().omit_empty(),
        core::field("resources", &Workload::resources).defaulted(),
        core::field("persistence", &Workload::persistence).defaulted(),
        core::field("volumes", &Workload::volumes).defaulted().omit_empty(),
        core::field("maxUnavailable", &Workload::max_unavailable).defaulted(),
        core::field("nodeSelector", &Workload::node_selector).defaulted().omit_empty(),
        core::field("tolerations", &Workload::tolerations).defaulted().omit_empty(),
        core::field("priorityClassName", &Workload::priority_class_name).defaulted(),
        core::field("topologySpread", &Workload::topology_spread).defaulted().omit_empty(),
        core::field("env", &Workload::env).defaulted().omit_empty(),
        core::field("podMonitor", &Workload::pod_monitor).defaulted());
  }
};

// Compiled once, in workload_read.cpp.
extern template Result<Workload> read_record_with_path<Workload>(const boost::json::value&);

}  // namespace td::spec

// Compiled once in workload.cpp.
extern template td::Result<td::spec::Workload, td::core::ReadError>
td::core::from_json<td::spec::Workload>(const boost::json::value&);
// These declarations stop other sources from instantiating the templates themselves, so each needs
// its matching definition in workload.cpp or the link fails.
extern template boost::json::value td::core::to_json_value<td::spec::Workload>(
    const td::spec::Workload&);
extern template std::string td::core::to_json<td::spec::Workload>(const td::spec::Workload&);
