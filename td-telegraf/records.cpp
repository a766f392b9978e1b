#include "td-telegraf/records.hpp"

#include "td-core/record/core.hpp"

namespace td::telegraf {

namespace {

// The wire forms: every member that may be null is optional here, and the
// readers fill the defaults.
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
        field("logs", &HeartbeatWire::logs), field("status", &HeartbeatWire::status),
        field("last", &HeartbeatWire::last));
  }
};

template <class R>
bool member_of(std::string_view key) {
  static constexpr auto names = R::describe().names;
  for (auto name : names)
    if (name == key) return true;
  return false;
}

}  // namespace

bool telegraf_heartbeat_member(const core::Path& object, std::string_view key) {
  const auto& s = object.segments;
  if (s.empty()) return member_of<HeartbeatWire>(key);
  if (s[0].kind != core::PathSegment::Kind::key) return false;
  if (s.size() == 1) return s[0].key == "statistics" && member_of<StatisticsWire>(key);
  return s.size() == 2 && s[0].key == "logs" && s[1].kind == core::PathSegment::Kind::index &&
         member_of<LogWire>(key);
}

td::Result<TelegrafHeartbeat, core::ReadError> read_telegraf_heartbeat(
    const boost::json::value& body) {
  auto wire = core::from_json<HeartbeatWire>(body);
  if (!wire) return std::unexpected(std::move(wire.error()));
  TelegrafHeartbeat out;
  out.id = std::move(wire->id);
  out.version = std::move(wire->version);
  out.schema = wire->schema;
  out.hostname = std::move(wire->hostname);
  if (wire->statistics)
    out.statistics = TelegrafStatistics{wire->statistics->errors.value_or(0),
                                        wire->statistics->warnings.value_or(0),
                                        wire->statistics->metrics.value_or(0)};
  if (wire->configurations && !wire->configurations->is_null())
    out.configurations = std::move(wire->configurations);
  for (auto& log : wire->logs.value_or(std::vector<LogWire>{}))
    out.logs.push_back(TelegrafLog{std::move(log.time), log.level.value_or(""),
                                   log.source.value_or(""), log.message.value_or("")});
  out.status = std::move(wire->status);
  out.last = wire->last;
  return out;
}

td::Result<TelegrafTelemetry, core::ReadError> read_telegraf_telemetry(
    const boost::json::value& body) {
  return core::from_json<TelegrafTelemetry>(body);
}

}  // namespace td::telegraf
