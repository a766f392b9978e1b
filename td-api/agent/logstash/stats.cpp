#include "td-api/agent/logstash/stats.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace td::api::agent::logstash {

namespace {

constexpr std::string_view REFUSAL = "not a Logstash stats document: ";

// Counts stay optional here: a plugin that reports only what it sent gives
// no received sample.
struct PluginEvents {
  std::optional<std::uint64_t> in;
  std::optional<std::uint64_t> out;
  static constexpr auto describe() {
    return core::record<PluginEvents>("Events", {},
                                      core::field("in", &PluginEvents::in).defaulted(),
                                      core::field("out", &PluginEvents::out).defaulted());
  }
};

struct Plugin {
  std::string id;
  std::optional<std::string> name;
  std::optional<PluginEvents> events;
  static constexpr auto describe() {
    using core::field;
    return core::record<Plugin>("Plugin", {}, field("id", &Plugin::id),
                                field("name", &Plugin::name).defaulted(),
                                field("events", &Plugin::events).defaulted());
  }
};

struct Pipeline {
  std::optional<std::string> hash;
  std::optional<std::string> ephemeral_id;
  std::optional<td::logstash::Reloads> reloads;
  std::map<std::string, std::vector<Plugin>> plugins;
  static constexpr auto describe() {
    using core::field;
    return core::record<Pipeline>("Pipeline", {}, field("hash", &Pipeline::hash).defaulted(),
                                  field("ephemeral_id", &Pipeline::ephemeral_id).defaulted(),
                                  field("reloads", &Pipeline::reloads).defaulted(),
                                  field("plugins", &Pipeline::plugins).defaulted());
  }
};

// Pipelines other than "main" are never read, so a malformed one of them
// does not refuse the document.
struct Document {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> ephemeral_id;
  std::optional<std::string> version;
  std::optional<std::string> status;
  std::optional<boost::json::value> pipelines;
  static constexpr auto describe() {
    using core::field;
    return core::record<Document>("LogstashStats", {}, field("id", &Document::id).defaulted(),
                                  field("name", &Document::name).defaulted(),
                                  field("ephemeral_id", &Document::ephemeral_id).defaulted(),
                                  field("version", &Document::version).defaulted(),
                                  field("status", &Document::status).defaulted(),
                                  field("pipelines", &Document::pipelines).defaulted());
  }
};

std::string refused(std::string_view reason) { return std::string(REFUSAL) + std::string(reason); }

}  // namespace

td::Result<LogstashStats, std::string> parse_logstash_stats(std::string_view body) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  auto value = core::read_json(body, options);
  if (!value) return std::unexpected(refused(value.error().message()));
  auto document = core::from_json<Document>(*value);
  if (!document) return std::unexpected(refused(document.error().detail()));
  if (!document->id && !document->version) return std::unexpected(refused("no id or version"));

  LogstashStats stats{document->id,      document->name,   document->ephemeral_id,
                      document->version, document->status, std::nullopt};
  const auto* pipelines = document->pipelines ? document->pipelines->if_object() : nullptr;
  const auto* main = pipelines ? pipelines->if_contains("main") : nullptr;
  if (main != nullptr) {
    auto pipeline = core::from_json<Pipeline>(*main);
    if (!pipeline) return std::unexpected(refused(pipeline.error().detail()));
    LogstashMainPipeline out{pipeline->hash, pipeline->ephemeral_id, pipeline->reloads, {}};
    for (const auto& [section, plugins] : pipeline->plugins)
      for (const auto& p : plugins)
        out.plugins.push_back({section, p.id, p.name, p.events ? p.events->in : std::nullopt,
                               p.events ? p.events->out : std::nullopt});
    stats.main = std::move(out);
  }
  return stats;
}

bool reload_failure_is_newer(const LogstashMainPipeline& main) {
  if (!main.reloads || !main.reloads->last_failure_timestamp) return false;
  const auto& success = main.reloads->last_success_timestamp;
  // Byte-wise; the longer text wins when one is a prefix of the other.
  return !success || main.reloads->last_failure_timestamp->compare(*success) > 0;
}

std::optional<std::string> reload_failure_message(const LogstashMainPipeline& main) {
  return td::logstash::logstash_reload_error(main.reloads);
}

std::uint64_t input_events_total(const LogstashMainPipeline& main) {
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
    if (const auto* u = t->if_uint64()) previous_total = *u;
    if (const auto* i = t->if_int64(); i && *i >= 0)
      previous_total = static_cast<std::uint64_t>(*i);
  }
  std::optional<core::Timestamp> previous_at;
  if (const auto* at = member("at"))
    if (const auto* text = at->if_string()) previous_at = core::parse_rfc3339(*text);

  boost::json::value rate = nullptr;
  if (previous_total && previous_at && total >= *previous_total && now > *previous_at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous_at).count();
    rate = static_cast<double>(total - *previous_total) /
           static_cast<double>(std::max<std::int64_t>(1, ms)) * 1000.0;
  } else if (const auto* per_second = member("per_second"); per_second && per_second->is_number()) {
    rate = *per_second;
  }
  boost::json::object fact;
  fact["total"] = total;
  fact["at"] = core::format_rfc3339(now);
  fact["per_second"] = std::move(rate);
  return fact;
}

}  // namespace td::api::agent::logstash
