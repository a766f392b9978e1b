#pragma once
// The bodies that Telegraf agents post to the server: the heartbeat output's
// report and the module's telemetry batches (statistics of its own
// inputs.internal, as Telegraf's JSON serializer writes them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/path.hpp"
#include "td-core/result.hpp"

namespace td::telegraf {

struct TelegrafStatistics {
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t metrics = 0;

  friend bool operator==(const TelegrafStatistics&, const TelegrafStatistics&) = default;
};

struct TelegrafLog {
  std::optional<std::string> time;
  std::string level;
  std::string source;
  std::string message;

  friend bool operator==(const TelegrafLog&, const TelegrafLog&) = default;
};

struct TelegrafHeartbeat {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::int64_t> schema;
  std::optional<std::string> hostname;  // with a class token, names the instance
  std::optional<TelegrafStatistics> statistics;
  std::optional<boost::json::value> configurations;  // kept as given
  std::vector<TelegrafLog> logs;
  std::optional<std::string> status;
  std::optional<std::int64_t> last;

  friend bool operator==(const TelegrafHeartbeat&, const TelegrafHeartbeat&) = default;
};

// One statistic of the module's inputs.internal.
struct TelegrafStatistic {
  std::string name;
  boost::json::object tags;
  boost::json::object fields;
  std::int64_t timestamp = 0;  // Unix milliseconds

  friend bool operator==(const TelegrafStatistic&, const TelegrafStatistic&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TelegrafStatistic>("Metric", {}, field("name", &TelegrafStatistic::name),
                                           field("tags", &TelegrafStatistic::tags).defaulted(),
                                           field("fields", &TelegrafStatistic::fields).defaulted(),
                                           field("timestamp", &TelegrafStatistic::timestamp));
  }
};

struct TelegrafTelemetry {
  std::vector<TelegrafStatistic> metrics;

  friend bool operator==(const TelegrafTelemetry&, const TelegrafTelemetry&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TelegrafTelemetry>("Batch", {},
                                           field("metrics", &TelegrafTelemetry::metrics));
  }
};

// How a telemetry batch is read: the batch and each statistic as a JSON
// object alone.
inline constexpr core::ReadOptions TELEMETRY_READING{.object_only = true};

// The heartbeat as it is read: every member that may be null is optional
// here, and the reader fills the defaults of `TelegrafHeartbeat`.
namespace wire {
struct StatisticsWire {
  std::optional<std::int64_t> errors;
  std::optional<std::int64_t> warnings;
  std::optional<std::int64_t> metrics;

  static constexpr auto describe() {
    using core::field;
    return core::record<StatisticsWire>("Statistics", {}, field("errors", &StatisticsWire::errors),
                                        field("warnings", &StatisticsWire::warnings),
                                        field("metrics", &StatisticsWire::metrics));
  }
};

struct LogWire {
  std::optional<std::string> time;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> message;

  static constexpr auto describe() {
    using core::field;
    return core::record<LogWire>("Log", {}, field("time", &LogWire::time),
                                 field("level", &LogWire::level), field("source", &LogWire::source),
                                 field("message", &LogWire::message));
  }
};

struct HeartbeatWire {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::int64_t> schema;
  std::optional<std::string> hostname;
  std::optional<StatisticsWire> statistics;
  std::optional<boost::json::value> configurations;
  std::optional<std::vector<LogWire>> logs;
  std::optional<std::string> status;
  std::optional<std::int64_t> last;

  static constexpr auto describe() {
    using core::field;
    return core::record<HeartbeatWire>(
        "Heartbeat", {}, field("id", &HeartbeatWire::id), field("version", &HeartbeatWire::version),
        field("schema", &HeartbeatWire::schema), field("hostname", &HeartbeatWire::hostname),
        field("statistics", &HeartbeatWire::statistics),
        field("configurations", &HeartbeatWire::configurations),
        field("logs", &HeartbeatWire::logs).not_null(), field("status", &HeartbeatWire::status),
        field("last", &HeartbeatWire::last));
  }
};

}  // namespace wire

// Members of other names are skipped; null stands for an absent optional
// member, but for `logs`, which is an array when given. A member given twice is found in the body's text, before it is a
// JSON value: `telegraf_heartbeat_member` tells which keys are members of a
// record at an object's path (the heartbeat, its statistics, each log).
bool telegraf_heartbeat_member(const core::Path& object, std::string_view key);
td::Result<TelegrafHeartbeat, core::ReadError> read_telegraf_heartbeat(
    const boost::json::value& body);

}  // namespace td::telegraf
