/*
 * Turns stored connector and workload rows into the JSON objects the routes answer with. The
 * report a connector sent is free-form JSON, so it is first read into typed structs by strict
 * readers and then written out again from those. An element that does not read makes its reader
 * return none, and read_list then gives up the whole list, so a malformed report yields empty
 * lists and not an error. The functions hold no shared state and take the current time as an
 * argument where they need it.
 */
#include "td-api/mgmt/connectors/records.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/enum_text.hpp"

namespace td::api::mgmt::connectors {

namespace {

namespace json = boost::json;

// Null means the key is absent. A key whose value is JSON null gives a pointer to that value, and
// the readers below depend on the difference: absent may fall back to a default, null is refused.
const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// Absent: the default stays; present: must be of the type (null too).
bool read_text(const json::object& o, std::string_view key, std::string& out, bool required) {
  const auto* v = member(o, key);
  if (v == nullptr) return !required;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Converts nothing: 1 or "true" does not read as a bool.
bool read_bool(const json::object& o, std::string_view key, bool& out, bool required) {
  const auto* v = member(o, key);
  if (v == nullptr) return !required;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

// Accepts whole numbers only. Boost.JSON keeps 2.0 as a double, so it is refused although its
// value is whole.
bool read_int(const json::object& o, std::string_view key, std::int64_t& out, bool required) {
  const auto* v = member(o, key);
  if (v == nullptr) return !required;
  if (const auto* i = v->if_int64()) {
    out = *i;
    return true;
  }
  // Covers values held as unsigned. 9223372036854775807 is the largest accepted; one more is
  // refused here, where the cast would otherwise give a negative number.
  if (const auto* u = v->if_uint64(); u && *u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  return false;
}

// The restarts member may be absent and then counts as 0. The other three must be there, and one
// of the wrong type drops the pod and with it the workload that lists it.
std::optional<ReportPod> read_pod(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  ReportPod pod;
  if (!read_text(*o, "name", pod.name, true) || !read_text(*o, "uid", pod.uid, true) ||
      !read_bool(*o, "ready", pod.ready, true) || !read_int(*o, "restarts", pod.restarts, false))
    return std::nullopt;
  return pod;
}

std::optional<ReportWorkload> read_workload(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  ReportWorkload w;
  if (!read_text(*o, "name", w.name, true) || !read_bool(*o, "managed", w.managed, false) ||
      !read_int(*o, "replicas", w.replicas, true) ||
      !read_int(*o, "ready_replicas", w.ready_replicas, false))
    return std::nullopt;
  // No pods member leaves the list empty and the workload valid. A pods member that is null or
  // holds one bad pod refuses the whole workload.
  if (const auto* pods = member(*o, "pods")) {
    const auto* list = pods->if_array();
    if (list == nullptr) return std::nullopt;
    for (const auto& p : *list) {
      auto pod = read_pod(p);
      if (!pod) return std::nullopt;
      w.pods.push_back(std::move(*pod));
    }
  }
  return w;
}

std::optional<ReportCondition> read_condition(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  ReportCondition c;
  if (!read_text(*o, "type", c.type, true) || !read_text(*o, "message", c.message, true))
    return std::nullopt;
  return c;
}

// All or nothing: ["a", 3] read as images gives an empty list, not ["a"], so a caller never sees
// part of a list as if it were complete. An entry that is not an array, including the null
// report_entry gives for a missing key, is empty as well.
template <class T, class Read>
std::vector<T> read_list(const json::value& entry, Read read) {
  const auto* list = entry.if_array();
  if (list == nullptr) return {};
  std::vector<T> out;
  for (const auto& element : *list) {
    auto item = read(element);
    if (!item) return {};
    out.push_back(std::move(*item));
  }
  return out;
}

// Returns a copy, or null when the report is not an object or lacks the key, so callers need no
// check of their own.
json::value report_entry(const json::value& report, std::string_view key) {
  if (const auto* o = report.if_object())
    if (const auto* v = o->if_contains(key)) return *v;
  return nullptr;
}

json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::value(*text);
}

json::value time_or_null(const std::optional<core::Timestamp>& at) {
  if (!at) return nullptr;
  return json::value(core::format_rfc3339(*at));
}

json::value uuid_or_null(const std::optional<core::Uuid>& id) {
  if (!id) return nullptr;
  return json::value(id->to_string());
}

}  // namespace

std::vector<std::string> read_report_images(const boost::json::value& entry) {
  // The return type is spelled out because the two returns, nullopt and a string, have different
  // types and none could be deduced.
  return read_list<std::string>(entry, [](const json::value& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return std::string(v.get_string());
  });
}

std::vector<ReportWorkload> read_report_workloads(const boost::json::value& entry) {
  return read_list<ReportWorkload>(entry, read_workload);
}

std::vector<ReportCondition> read_report_conditions(const boost::json::value& entry) {
  return read_list<ReportCondition>(entry, read_condition);
}

// The limit is exclusive: 44 seconds after the last report is online, exactly 45 is not. A
// connector that was never seen is offline, and a last_seen_at ahead of now gives a negative age,
// which counts as online.
bool connector_online(const std::optional<core::Timestamp>& last_seen_at, core::Timestamp now) {
  if (!last_seen_at) return false;
  return now - *last_seen_at < std::chrono::seconds(45);
}

boost::json::object connector_view(const store::ConnectorRecord& row, std::int64_t instances,
                                   core::Timestamp now) {
  json::object o;
  o["id"] = row.id.to_string();
  o["name"] = row.cluster + "/" + row.namespace_;
  o["cluster"] = row.cluster;
  o["namespace"] = row.namespace_;
  o["version"] = text_or_null(row.version);
  o["assurance"] = core::enum_text(row.assurance);
  o["online"] = connector_online(row.last_seen_at, now);
  o["last_seen_at"] = time_or_null(row.last_seen_at);
  o["enrolled_at"] = core::format_rfc3339(row.enrolled_at);
  o["enrollment_token_id"] = uuid_or_null(row.enrollment_token_id);
  // A platform of another type is written as null, so the key holds a string or null whatever the
  // connector sent.
  const json::value platform = report_entry(row.report, "platform");
  o["platform"] = platform.is_string() ? platform : json::value(nullptr);
  json::array images;
  for (auto& image : read_report_images(report_entry(row.report, "images"))) images.emplace_back(image);
  o["images"] = std::move(images);
  json::array workloads;
  // Written from the structs and not copied from the report. Defaults therefore become visible,
  // such as restarts 0 for a pod that sent none, and members the structs do not know are dropped.
  for (const auto& w : read_report_workloads(report_entry(row.report, "workloads"))) {
    json::array pods;
    for (const auto& p : w.pods)
      pods.push_back(json::object{
          {"name", p.name}, {"uid", p.uid}, {"ready", p.ready}, {"restarts", p.restarts}});
    json::object item;
    item["name"] = w.name;
    item["managed"] = w.managed;
    item["replicas"] = w.replicas;
    item["ready_replicas"] = w.ready_replicas;
    item["pods"] = std::move(pods);
    workloads.push_back(std::move(item));
  }
  o["workloads"] = std::move(workloads);
  json::array conditions;
  for (const auto& c : read_report_conditions(report_entry(row.report, "conditions"))) {
    json::object item;
    item["type"] = c.type;
    item["message"] = c.message;
    conditions.push_back(std::move(item));
  }
  o["conditions"] = std::move(conditions);
  o["instances"] = instances;
  return o;
}

boost::json::object workload_view(const store::WorkloadRecord& row) {
  json::object o;
  o["name"] = row.name;
  o["connector_id"] = uuid_or_null(row.connector_id);
  o["state"] = row.state;
  o["reason"] = text_or_null(row.reason);
  o["message"] = text_or_null(row.message);
  o["revision"] = row.desired_revision_id;
  o["desired"] = row.desired ? *row.desired : json::value(nullptr);
  // True only if both hashes are set and equal. Two missing hashes do not count as a match, so a
  // workload with nothing desired shows false.
  o["applied"] = row.desired_hash && row.applied_hash && *row.desired_hash == *row.applied_hash;
  o["applied_at"] = time_or_null(row.applied_at);
  o["status"] = row.status;
  o["updated_at"] = core::format_rfc3339(row.updated_at);
  o["removed"] = row.removed_at.has_value();
  return o;
}

// Facts that are not an object, a missing member and a member that is not a string all give none,
// so the caller can write null for each.
std::optional<std::string> fact_text(const store::AgentInstance& agent, std::string_view name) {
  if (const auto* facts = agent.facts.if_object())
    if (const auto* v = facts->if_contains(name))
      if (const auto* text = v->if_string()) return std::string(*text);
  return std::nullopt;
}

}  // namespace td::api::mgmt::connectors
