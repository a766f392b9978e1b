/*
 * Reads a Telegraf heartbeat from JSON in two stages: the body is decoded into the wire records,
 * whose members are mostly optional, and then moved into TelegrafHeartbeat with defaults filled
 * in. A separate lookup tells which keys belong to a record at a given path, using the same wire
 * descriptions, so both follow a change to them.
 */
#include "td-telegraf/records.hpp"

#include "td-core/record/core.hpp"

namespace td::telegraf {

namespace {

template <class R>
bool member_of(std::string_view key) {
  // Taken from the record's description at compile time, so a field added there is recognised here
  // without further edits.
  static constexpr auto names = R::describe().names;
  for (auto name : names)
    if (name == key) return true;
  return false;
}

}  // namespace

// The empty path is the heartbeat itself, ["statistics"] its statistics and ["logs", 3] one log.
// Elsewhere, as inside configurations, no key counts as a member.
bool telegraf_heartbeat_member(const core::Path& object, std::string_view key) {
  const auto& s = object.segments;
  if (s.empty()) return member_of<wire::HeartbeatWire>(key);
  if (s[0].kind != core::PathSegment::Kind::key) return false;
  if (s.size() == 1) return s[0].key == "statistics" && member_of<wire::StatisticsWire>(key);
  return s.size() == 2 && s[0].key == "logs" && s[1].kind == core::PathSegment::Kind::index &&
         member_of<wire::LogWire>(key);
}

td::Result<TelegrafHeartbeat, core::ReadError> read_telegraf_heartbeat(
    const boost::json::value& body) {
  auto given = core::from_json<wire::HeartbeatWire>(body);
  if (!given) return std::unexpected(std::move(given.error()));
  TelegrafHeartbeat out;
  out.id = std::move(given->id);
  out.version = std::move(given->version);
  out.schema = given->schema;
  out.hostname = std::move(given->hostname);
  // Absent or null statistics stay absent, while an empty object gives three zeros.
  if (given->statistics)
    out.statistics = TelegrafStatistics{given->statistics->errors.value_or(0),
                                        given->statistics->warnings.value_or(0),
                                        given->statistics->metrics.value_or(0)};
  // A JSON null held in the optional is treated like a missing member.
  if (given->configurations && !given->configurations->is_null())
    out.configurations = std::move(given->configurations);
  // value_or returns a copy of the logs, so moving from its elements is fine. A missing level,
  // source or message becomes an empty string; a missing time stays absent.
  for (auto& log : given->logs.value_or(std::vector<wire::LogWire>{}))
    out.logs.push_back(TelegrafLog{std::move(log.time), log.level.value_or(""),
                                   log.source.value_or(""), log.message.value_or("")});
  out.status = std::move(given->status);
  out.last = given->last;
  return out;
}

}  // namespace td::telegraf
