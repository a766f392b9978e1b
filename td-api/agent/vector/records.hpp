#pragma once
// What a Vector agent and its installer send and receive: the enrollment
// body and answer, and the events of a heartbeat batch as Vector's `json`
// codec writes them.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"

namespace td::api::agent::vector {

// Refuses members it does not know: a misspelt option must not enroll a
// host silently. The name is shared with the other kinds' enroll bodies,
// which their refusal texts carry.
struct VectorEnrollBody {
  std::string hostname;
  std::optional<std::string> instance_id;  // only to re-enroll an instance
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> vector_version;
  std::optional<std::string> ca_file;  // written into the bootstrap

  static constexpr auto describe() {
    using R = VectorEnrollBody;
    return core::record<R>("EnrollBody", {.strict = true}, core::field("hostname", &R::hostname),
                           core::field("instance_id", &R::instance_id), core::field("os", &R::os),
                           core::field("arch", &R::arch),
                           core::field("vector_version", &R::vector_version),
                           core::field("ca_file", &R::ca_file));
  }
  friend bool operator==(const VectorEnrollBody&, const VectorEnrollBody&) = default;
};

struct VectorEnrollResponse {
  std::string instance_id;
  std::string token;
  std::string config_url;
  std::string poll_interval;
  std::string assurance;
  bool pending_approval = false;
  std::string bootstrap;
  std::string default_env;
  std::string drop_in;

  static constexpr auto describe() {
    using R = VectorEnrollResponse;
    using core::field;
    return core::record<R>(
        "VectorEnrollResponse", {}, field("instance_id", &R::instance_id),
        field("token", &R::token), field("config_url", &R::config_url),
        field("poll_interval", &R::poll_interval), field("assurance", &R::assurance),
        field("pending_approval", &R::pending_approval), field("bootstrap", &R::bootstrap),
        field("default_env", &R::default_env), field("drop_in", &R::drop_in));
  }
  friend bool operator==(const VectorEnrollResponse&, const VectorEnrollResponse&) = default;
};

struct VectorMetricValue {
  double value = 0;

  static constexpr auto describe() {
    return core::record<VectorMetricValue>("MetricValue", {},
                                           core::field("value", &VectorMetricValue::value));
  }
  friend bool operator==(const VectorMetricValue&, const VectorMetricValue&) = default;
};

// An event of `internal_metrics`; other members are ignored.
struct VectorMetricEvent {
  std::string name;
  std::optional<std::string> namespace_;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> timestamp;
  std::optional<VectorMetricValue> counter;
  std::optional<VectorMetricValue> gauge;

  static constexpr auto describe() {
    using R = VectorMetricEvent;
    using core::field;
    return core::record<R>("MetricEvent", {}, field("name", &R::name),
                           field("namespace", &R::namespace_), field("tags", &R::tags),
                           field("timestamp", &R::timestamp), field("counter", &R::counter),
                           field("gauge", &R::gauge));
  }
  friend bool operator==(const VectorMetricEvent&, const VectorMetricEvent&) = default;
};

struct VectorLogMetadata {
  std::optional<std::string> level;

  static constexpr auto describe() {
    return core::record<VectorLogMetadata>("LogMetadata", {},
                                           core::field("level", &VectorLogMetadata::level));
  }
  friend bool operator==(const VectorLogMetadata&, const VectorLogMetadata&) = default;
};

struct VectorLogSource {
  std::optional<std::string> component_id;
  std::optional<std::string> component_kind;
  std::optional<std::string> component_type;

  static constexpr auto describe() {
    using R = VectorLogSource;
    return core::record<R>("LogSource", {}, core::field("component_id", &R::component_id),
                           core::field("component_kind", &R::component_kind),
                           core::field("component_type", &R::component_type));
  }
  friend bool operator==(const VectorLogSource&, const VectorLogSource&) = default;
};

// An event of `internal_logs`; every member may be missing.
struct VectorLogEvent {
  std::optional<std::string> message;
  std::optional<std::string> timestamp;
  std::optional<VectorLogMetadata> metadata;
  std::optional<VectorLogSource> vector;
  std::optional<std::string> host;
  std::optional<boost::json::value> error;  // null counts as absent

  static constexpr auto describe() {
    using R = VectorLogEvent;
    using core::field;
    return core::record<R>("LogEvent", {}, field("message", &R::message),
                           field("timestamp", &R::timestamp), field("metadata", &R::metadata),
                           field("vector", &R::vector), field("host", &R::host),
                           field("error", &R::error));
  }
  friend bool operator==(const VectorLogEvent&, const VectorLogEvent&) = default;
};

// Tried as a metric first, then as a log event.
using VectorEvent = std::variant<VectorMetricEvent, VectorLogEvent>;

}  // namespace td::api::agent::vector

template <>
struct td::core::UntaggedName<td::api::agent::vector::VectorEvent> {
  static constexpr std::string_view name = "VectorEvent";
};
