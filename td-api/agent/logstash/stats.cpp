/*
 * Turns the node statistics a Logstash agent posts into the small record the server keeps, and
 * derives the heartbeat's values from it. Parsing comes first; the reload checks and the input
 * total then work on the main pipeline it yields. That total goes into the rate step, which
 * compares it with the earlier fact the caller passes in. No state is held between calls, so the
 * rate depends on the caller keeping the last fact.
 */
#include "td-api/agent/logstash/stats.hpp"

#include <algorithm>
#include <chrono>

namespace td::api::agent::logstash {

namespace {

constexpr std::string_view REFUSAL = "not a Logstash stats document: ";

std::string refused(std::string_view reason) { return std::string(REFUSAL) + std::string(reason); }

}  // namespace

td::Result<LogstashStats, std::string> parse_logstash_stats(std::string_view body) {
  // The whole document is read, every pipeline with it: one that is not a
  // pipeline makes the document unreadable, whichever it is.
  auto raw = td::logstash::read_logstash_stats(body);
  if (!raw) return std::unexpected(refused(raw.error()));
  // Either one is enough to go on: an object with only a version passes, while {} reads without
  // error and is refused here.
  if (!raw->id && !raw->version) return std::unexpected(refused("no id or version"));

  LogstashStats stats{std::move(raw->id),      std::move(raw->name),   std::move(raw->ephemeral_id),
                      std::move(raw->version), std::move(raw->status), std::nullopt};
  // The key must match exactly, so a pipeline named "Main" is not taken. Without "main" the parse
  // still succeeds and stats.main stays empty.
  if (auto main = raw->pipelines.find("main"); main != raw->pipelines.end()) {
    auto& pipeline = main->second;
    LogstashMainPipeline out{std::move(pipeline.hash), std::move(pipeline.ephemeral_id),
                             std::move(pipeline.reloads), {}};
    // Kinds in ascending name order (the map's), each in document order.
    for (auto& [section, plugins] : pipeline.plugins)
      for (auto& p : plugins)
        out.plugins.push_back({section, std::move(p.id), std::move(p.name),
                               p.events ? std::optional(p.events->in) : std::nullopt,
                               p.events ? std::optional(p.events->out) : std::nullopt});
    stats.main = std::move(out);
  }
  return stats;
}

bool reload_failure_is_newer(const LogstashMainPipeline& main) {
  // Without a failure time there is nothing to compare, whatever the success time says.
  if (!main.reloads || !main.reloads->last_failure_timestamp) return false;
  const auto& success = main.reloads->last_success_timestamp;
  // Byte-wise; the longer text wins when one is a prefix of the other.
  return !success || main.reloads->last_failure_timestamp->compare(*success) > 0;
}

std::optional<std::string> reload_failure_message(const LogstashMainPipeline& main) {
  return td::logstash::logstash_reload_error(main.reloads);
}

std::uint64_t input_events_total(const LogstashMainPipeline& main) {
  // An input without an out count adds 0, so the sum is defined even when no plugin has reported
  // events.
  std::uint64_t total = 0;
  for (const auto& p : main.plugins)
    if (p.section == "inputs" && !p.id.starts_with("taldrin")) total += p.events_out.value_or(0);
  return total;
}

boost::json::object input_events_fact(std::uint64_t total, const boost::json::value* previous,
                                      core::Timestamp now) {
  const auto* before = previous ? previous->if_object() : nullptr;
  auto member = [&](std::string_view name) -> const boost::json::value* {
    return before ? before->if_contains(name) : nullptr;
  };
  std::optional<std::uint64_t> previous_total;
  if (const auto* t = member("total")) {
    // Both integer kinds must be tried: the JSON parser yields int64 for values that fit it and
    // uint64 only above that, while a fact built below holds uint64.
    if (const auto* u = t->if_uint64()) previous_total = *u;
    if (const auto* i = t->if_int64(); i && *i >= 0)
      previous_total = static_cast<std::uint64_t>(*i);
  }
  std::optional<core::Timestamp> previous_at;
  if (const auto* at = member("at"))
    if (const auto* text = at->if_string()) previous_at = core::parse_rfc3339(*text);

  boost::json::value rate = nullptr;
  // A smaller total means the counters started again, and a clock that has not advanced gives no
  // usable span. From 1000 to 1500 in 10 s the rate is 500 / 10000 * 1000 = 50 per second.
  if (previous_total && previous_at && total >= *previous_total && now > *previous_at) {
    // The cast truncates, so a span under a millisecond becomes 0; the max below then keeps the
    // divisor at 1.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous_at).count();
    rate = static_cast<double>(total - *previous_total) /
           static_cast<double>(std::max<std::int64_t>(1, ms)) * 1000.0;
  } else if (const auto* per_second = member("per_second"); per_second && per_second->is_number()) {
    // The value is copied as it stands, so an integer rate stays an integer.
    rate = *per_second;
  }
  boost::json::object fact;
  fact["total"] = total;
  fact["at"] = core::format_rfc3339(now);
  fact["per_second"] = std::move(rate);
  return fact;
}

}  // namespace td::api::agent::logstash
