#pragma once
// The node statistics a Logstash agent's heartbeat posts, reduced to what
// the server keeps: the node's identity and the pipeline named "main" with
// its plugins in one list. Also the pure parts of the heartbeat that read
// it: whether the last reload failed, and the input event totals and rate
// kept as the agent's fact "input_events".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/telemetry/logstash_telemetry.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-logstash/node_stats.hpp"

namespace td::api::agent::logstash {

struct LogstashMainPipeline {
  std::optional<std::string> hash;
  std::optional<std::string> ephemeral_id;
  std::optional<td::logstash::Reloads> reloads;
  // Plugin kinds in ascending name order, each kind in document order.
  std::vector<telemetry::LogstashPluginStats> plugins;
};

struct LogstashStats {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> ephemeral_id;
  std::optional<std::string> version;
  std::optional<std::string> status;
  std::optional<LogstashMainPipeline> main;
};

// Fails with "not a Logstash stats document: " and the reader's message,
// or "not a Logstash stats document: no id or version".
td::Result<LogstashStats, std::string> parse_logstash_stats(std::string_view body);

// The last reload failed after the last success (or there was none).
bool reload_failure_is_newer(const LogstashMainPipeline& main);

// The last failure's message, when it is newer than the last success.
std::optional<std::string> reload_failure_message(const LogstashMainPipeline& main);

// Events the main pipeline's inputs sent on, the server's own inputs
// (ids beginning "taldrin") left out.
std::uint64_t input_events_total(const LogstashMainPipeline& main);

// The fact "input_events" {total, at, per_second}: the rate since the
// previous fact when that one is readable and the total did not fall,
// else the previous rate (or null).
boost::json::object input_events_fact(std::uint64_t total, const boost::json::value* previous,
                                      core::Timestamp now);

}  // namespace td::api::agent::logstash
