#pragma once
// The events the module-owned heartbeat sink posts: Vector's own internal
// metrics and internal logs, a JSON array per request. Which of the two an
// event is, the reader finds out by trying.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"

namespace td::vector {

struct Sample {
  double value = 0;

  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Metric {
  std::string name;
  std::optional<std::string> namespace_;
  std::map<std::string, std::string> tags;
  std::optional<std::string> timestamp;
  std::optional<Sample> counter;
  std::optional<Sample> gauge;

  friend bool operator==(const Metric&, const Metric&) = default;
};

struct LogMeta {
  std::string level;  // as sent

  friend bool operator==(const LogMeta&, const LogMeta&) = default;
};

struct LogComponent {
  std::optional<std::string> component_id;
  std::optional<std::string> component_kind;
  std::optional<std::string> component_type;

  friend bool operator==(const LogComponent&, const LogComponent&) = default;
};

struct Log {
  std::string message;
  std::optional<std::string> timestamp;
  LogMeta metadata;
  std::optional<LogComponent> vector;
  std::optional<std::string> host;
  std::optional<boost::json::value> error;

  friend bool operator==(const Log&, const Log&) = default;
};

using Event = std::variant<Metric, Log>;

// The body must be one JSON array; one element that is neither event
// refuses the whole body.
td::Result<std::vector<Event>, std::string> read_vector_heartbeat_events(std::string_view body);

}  // namespace td::vector
