#include "td-connector/report.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "td-connector/apply.hpp"
#include "td-connector/relay.hpp"
#include "td-core/log.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

const log::Logger& report_log() {
  static const log::Logger logger("td_connector::runtime");
  return logger;
}

const json::value* path_of(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* at = &value;
  for (const auto key : keys) {
    const auto* object = at->if_object();
    at = object != nullptr ? object->if_contains(key) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::int64_t integer_or_zero(const json::value* value) {
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return 0;
}

std::string text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

constexpr std::string_view kMissingPrefix = "workload_missing:";

json::array report_pods(const ConnectorContext& context, const json::value& statefulset,
                        const std::string& name) {
  json::array pods;
  const auto selector = statefulset_label_selector(statefulset);
  if (!selector) return pods;
  auto listed = context.kube->list_pods(*selector);
  if (!listed || !*listed) return pods;
  const auto* items = path_of(**listed, {"items"});
  if (items == nullptr || !items->is_array()) return pods;
  const std::string owner = "StatefulSet/" + name;
  for (const auto& pod : items->get_array()) {
    if (pod_controller_owner(pod) != owner) continue;
    const auto* pod_name = path_of(pod, {"metadata", "name"});
    const auto* uid = path_of(pod, {"metadata", "uid"});
    pods.push_back(json::object{{"name", pod_name != nullptr ? *pod_name : json::value()},
                                {"uid", uid != nullptr ? *uid : json::value()},
                                {"ready", pod_is_ready(pod)},
                                {"restarts", pod_restart_count(pod)}});
  }
  return pods;
}

bool pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::set<std::string> report_workload_names(const ConnectorContext& context) {
  return approved_workload_names(context);
}

std::optional<std::string> statefulset_label_selector(const json::value& statefulset) {
  const auto* labels = path_of(statefulset, {"spec", "selector", "matchLabels"});
  if (labels == nullptr || !labels->is_object() || labels->get_object().empty())
    return std::nullopt;
  std::string out;
  for (const auto& entry : labels->get_object()) {
    if (!out.empty()) out += ',';
    out += std::string(entry.key()) + "=" + text_or_empty(&entry.value());
  }
  return out;
}

std::optional<std::string> pod_controller_owner(const json::value& pod) {
  const auto* owners = path_of(pod, {"metadata", "ownerReferences"});
  if (owners == nullptr || !owners->is_array()) return std::nullopt;
  for (const auto& ref : owners->get_array()) {
    const auto* controller = path_of(ref, {"controller"});
    if (controller == nullptr || !controller->is_bool() || !controller->get_bool()) continue;
    return text_or_empty(path_of(ref, {"kind"})) + "/" + text_or_empty(path_of(ref, {"name"}));
  }
  return std::nullopt;
}

bool pod_is_ready(const json::value& pod) {
  const auto* conditions = path_of(pod, {"status", "conditions"});
  if (conditions == nullptr || !conditions->is_array()) return false;
  return std::ranges::any_of(conditions->get_array(), [](const json::value& c) {
    const auto* type = path_of(c, {"type"});
    const auto* status = path_of(c, {"status"});
    return type != nullptr && type->is_string() && type->get_string() == "Ready" &&
           status != nullptr && status->is_string() && status->get_string() == "True";
  });
}

std::int64_t pod_restart_count(const json::value& pod) {
  const auto* statuses = path_of(pod, {"status", "containerStatuses"});
  if (statuses == nullptr || !statuses->is_array()) return 0;
  std::int64_t total = 0;
  for (const auto& status : statuses->get_array()) {
    const auto* count = path_of(status, {"restartCount"});
    if (count == nullptr) continue;
    std::int64_t n = 0;
    if (count->is_int64())
      n = count->get_int64();
    else if (count->is_uint64() && count->get_uint64() <= static_cast<std::uint64_t>(
                                                               std::numeric_limits<std::int64_t>::max()))
      n = static_cast<std::int64_t>(count->get_uint64());
    else
      continue;
    // Saturates rather than overflowing on absurd counts.
    if (n > 0 && total > std::numeric_limits<std::int64_t>::max() - n)
      total = std::numeric_limits<std::int64_t>::max();
    else if (n < 0 && total < std::numeric_limits<std::int64_t>::min() - n)
      total = std::numeric_limits<std::int64_t>::min();
    else
      total += n;
  }
  return total;
}

bool lists_pod_monitors(const json::value& discovery) {
  const auto* resources = path_of(discovery, {"resources"});
  if (resources == nullptr || !resources->is_array()) return false;
  return std::ranges::any_of(resources->get_array(), [](const json::value& resource) {
    const auto* name = path_of(resource, {"name"});
    return name != nullptr && name->is_string() && name->get_string() == "podmonitors";
  });
}

bool discover_pod_monitors(const ConnectorContext& context) {
  auto found = context.kube->get("/apis/monitoring.coreos.com/v1");
  if (!found) {
    report_log().warn("discovering monitoring.coreos.com/v1", {{"error", error_text(found.error())}});
    return false;
  }
  return *found && lists_pod_monitors(**found);
}

TickFindings leader_findings(ConnectorContext& context, bool leader) {
  TickFindings findings;
  if (!leader || context.settings.workload_images.empty()) return findings;
  if (context.settings.pod_monitors) findings.pod_monitors = discover_pod_monitors(context);
  for (auto& status : apply_workloads(context, findings.pod_monitors))
    findings.workload_status.push_back(std::move(status));
  return findings;
}

json::object build_report(ConnectorContext& context, bool leader, const TickFindings& findings) {
  const auto& settings = context.settings;
  json::array workloads;
  if (leader) {
    const auto state = context.cache.snapshot();
    const auto names = report_workload_names(context);
    // A name that left the set has no StatefulSet to be looked for, so its
    // condition goes with it.
    for (const auto& [type, message] : conditions(context))
      if (type.starts_with(kMissingPrefix) &&
          !names.contains(type.substr(kMissingPrefix.size())))
        set_condition(context, type, std::nullopt);
    for (const auto& name : names) {
      const std::string condition = std::string(kMissingPrefix) + name;
      auto statefulset = context.kube->get_statefulset(name);
      if (!statefulset) {
        report_log().warn("reading a StatefulSet",
                          {{"error", error_text(statefulset.error())}, {"workload", name}});
        continue;
      }
      if (!*statefulset) {
        set_condition(context, condition, fmt::format("the StatefulSet {} does not exist", name));
        continue;
      }
      set_condition(context, condition, std::nullopt);
      const json::value& object = **statefulset;
      workloads.push_back(
          json::object{{"name", name},
                       {"managed", state->workloads.contains(name)},
                       {"replicas", integer_or_zero(path_of(object, {"spec", "replicas"}))},
                       {"ready_replicas",
                        integer_or_zero(path_of(object, {"status", "readyReplicas"}))},
                       {"pods", report_pods(context, object, name)}});
    }
  }
  json::array condition_list;
  for (const auto& [type, message] : conditions(context))
    condition_list.push_back(json::object{{"type", type}, {"message", message}});
  json::array images;
  for (const auto& image : settings.workload_images) images.emplace_back(image);
  json::object body;
  body["version"] = kConnectorVersion;
  body["local_url"] = settings.connector_url;
  body["leader"] = leader;
  body["platform"] = settings.openshift ? "openshift" : "kubernetes";
  body["images"] = std::move(images);
  body["pod_monitors"] = leader && findings.pod_monitors;
  body["workloads"] = std::move(workloads);
  body["conditions"] = std::move(condition_list);
  body["workload_status"] = leader ? findings.workload_status : json::array();
  return body;
}

std::chrono::seconds next_report_interval(const json::value& answer) {
  const auto* interval = path_of(answer, {"report_interval"});
  std::optional<std::uint64_t> seconds;
  if (interval != nullptr && interval->is_uint64()) seconds = interval->get_uint64();
  if (interval != nullptr && interval->is_int64() && interval->get_int64() >= 0)
    seconds = static_cast<std::uint64_t>(interval->get_int64());
  if (!seconds) return kDefaultReportInterval;
  return std::chrono::seconds(std::clamp<std::uint64_t>(*seconds, 5, 300));
}

void report_tick(ConnectorContext& context, std::chrono::seconds& interval) {
  if (!context.upstream->is_enrolled()) return;
  const bool leader = context.leadership->is_leader();
  const TickFindings findings = leader_findings(context, leader);
  auto reply = context.upstream->post_json("/agent/v1/connector/report",
                                           build_report(context, leader, findings));
  if (!reply) {
    report_log().warn("report", {{"error", error_text(reply.error())}});
    return;
  }
  if (reply->status < 200 || reply->status > 299) {
    report_log().warn("report refused", {{"status", reply->status}});
    return;
  }
  interval = next_report_interval(reply_json(*reply));
}

void run_report_loop(std::shared_ptr<ConnectorContext> context, std::stop_token stop) {
  std::chrono::seconds interval = kDefaultReportInterval;
  while (!stop.stop_requested()) {
    report_tick(*context, interval);
    if (!pause_for(stop, interval)) break;
  }
}

}  // namespace td::connector
