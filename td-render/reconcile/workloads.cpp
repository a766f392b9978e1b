/*
 * Turns a Workload into the JSON document and text meant for one connector, or into a refusal with
 * a reason code and a message. What the connector last reported about itself decides: its image
 * patterns, PodMonitor support and platform. The checks run in a fixed order and the first that
 * fails is the one returned, so the document is built only after they have passed. A fact absent
 * from the report counts as unsupported.
 */
#include "td-render/reconcile/workloads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-spec/check/pod_guards.hpp"

namespace td::render {

namespace {

// The report's "images": strings only; anything else counts as none.
std::vector<std::string> reported_images(const boost::json::value& report) {
  const auto* object = report.if_object();
  const auto* images = object ? object->if_contains("images") : nullptr;
  if (!images || !images->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& entry : images->get_array()) {
    // One entry of another type discards the whole list, so ["a", 1] reads as no images and the
    // build is refused.
    if (!entry.is_string()) return {};
    out.emplace_back(entry.get_string());
  }
  return out;
}

// A missing key or a report that is not an object gives false. The comparison respects JSON types,
// so the string "true" does not match true.
bool report_says(const boost::json::value& report, std::string_view key,
                 const boost::json::value& expected) {
  const auto* object = report.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value && *value == expected;
}

}  // namespace

std::string connector_display_name(const store::ConnectorRecord& connector) {
  return connector.cluster + "/" + connector.namespace_;
}

// A pattern ending in "*" names no single repository, so the first one without it is taken:
// {"reg/a*", "reg/b"} gives "reg/b". The order of the report therefore matters.
std::optional<std::string> default_image_repository(std::span<const std::string> patterns) {
  for (const auto& pattern : patterns)
    if (!pattern.ends_with("*")) return pattern;
  return std::nullopt;
}

td::Result<WorkloadDocument, WorkloadRefusal> build_workload_document(
    std::string_view name, const spec::Workload& workload,
    const store::ConnectorRecord& connector) {
  const auto display = connector_display_name(connector);
  auto refuse = [](std::string reason, std::string message) {
    return std::unexpected(WorkloadRefusal{std::move(reason), std::move(message)});
  };
  const auto patterns = reported_images(connector.report);
  // An absent, malformed or empty list ends here alike, so the steps below can rely on at least
  // one pattern.
  if (patterns.empty())
    return refuse("rejected_by_connector",
                  fmt::format("the connector {} does not manage Workloads (its chart's "
                              "workloads.enabled)",
                              display));
  const auto joined = fmt::format("{}", fmt::join(patterns, ", "));
  auto repository = workload.image ? workload.image : default_image_repository(patterns);
  if (!repository)
    return refuse("image_unavailable",
                  fmt::format("the connector allows {} and names no default: the Workload names "
                              "its image",
                              joined));
  // An image named by the Workload wins over the default but still has to match the connector's
  // patterns.
  if (!spec::allows_workload_image(patterns, *repository))
    return refuse("image_unavailable", fmt::format("the connector allows the repositories {}, "
                                                   "not {}",
                                                   joined, *repository));
  if (workload.pod_monitor && !report_says(connector.report, "pod_monitors", true))
    return refuse("rejected_by_connector",
                  fmt::format("the connector {} cannot create PodMonitors: its cluster lacks "
                              "monitoring.coreos.com/v1 or its chart's workloads.podMonitors",
                              display));
  // A single port with routes is enough to require OpenShift.
  const bool routes = std::any_of(workload.ports.begin(), workload.ports.end(),
                                  [](const auto& port) { return !port.routes.empty(); });
  if (routes && !report_says(connector.report, "platform", "openshift"))
    return refuse(
        "rejected_by_connector",
        fmt::format("the connector {} does not run on OpenShift: Routes need it", display));

  // This is a separate JSON value, so setting the image below leaves the caller's Workload
  // untouched. Repository "reg/b" and version "1.2" give "reg/b:1.2-debian".
  auto spec = core::to_json_value(workload);
  // In place when the Workload names its image, else appended last.
  spec.as_object()["image"] = fmt::format("{}:{}-debian", *repository, workload.version);
  boost::json::object document;
  document["name"] = name;
  document["spec"] = std::move(spec);
  WorkloadDocument out;
  out.document = std::move(document);
  // The text is written from out.document because the local object has been moved from. Taking
  // both from one value keeps them in agreement.
  out.text = core::to_json_text(out.document);
  return out;
}

}  // namespace td::render
