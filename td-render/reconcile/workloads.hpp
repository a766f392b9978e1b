#pragma once
// The document a Kubernetes connector applies for one Workload: the
// Workload's record with the full image reference, checked first against
// what the connector last reported (the image repositories it allows,
// whether it can create PodMonitors, whether it runs on OpenShift).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-spec/objects/workload.hpp"
#include "td-store/connectors.hpp"

namespace td::render {

// "<cluster>/<namespace>", the name Workloads give their connector.
std::string connector_display_name(const store::ConnectorRecord& connector);

// The first entry that does not end in "*".
std::optional<std::string> default_image_repository(std::span<const std::string> patterns);

struct WorkloadDocument {
  boost::json::value document;  // {"name", "spec"}
  std::string text;             // its compact JSON, which the digest covers
};
struct WorkloadRefusal {
  std::string reason;  // rejected_by_connector or image_unavailable
  std::string message;
};

td::Result<WorkloadDocument, WorkloadRefusal> build_workload_document(
    std::string_view name, const spec::Workload& workload, const store::ConnectorRecord& connector);

}  // namespace td::render
