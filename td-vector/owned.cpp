/*
 * Appends the module's own parts of a Vector configuration to TOML text that is being built: a
 * heartbeat pipeline, an optional telemetry pipeline and the API block. Settings come from the
 * context's tree, or from defaults when there is none, and small helpers turn them into bounded
 * intervals, log levels and endpoint URLs. Both pipelines end in an HTTP sink, and write_identity
 * must run directly after that sink because its lines belong to whichever table was opened last.
 */
#include "td-vector/owned.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::vector {

namespace {

spec::VectorSettings settings_of(const VectorRenderContext& context) {
  return context.tree != nullptr ? spec::find_vector_settings(*context.tree)
                                 : spec::VectorSettings{};
}

// Absent and unparsable text both give nullopt, so a caller's value_or covers both with one
// default.
std::optional<std::uint64_t> whole_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::parse_duration(*text);
  if (!parsed) return std::nullopt;
  return parsed->seconds;
}

// Defaults to 60 and never returns 0: an interval of zero seconds becomes 1, since the value
// serves as scrape interval, throttle window and batch timeout.
std::uint64_t heartbeat_seconds(const spec::VectorSettings& settings) {
  auto seconds = settings.heartbeat ? whole_seconds(settings.heartbeat->interval).value_or(60) : 60;
  return std::max<std::uint64_t>(seconds, 1);
}

// Returns a list literal that is pasted unquoted into the filter condition. Each level includes
// the more severe ones, debug and trace share a list, and an unset or unknown level falls back to
// warnings and errors.
std::string_view log_levels(const spec::VectorSettings& settings) {
  const auto level = settings.heartbeat ? settings.heartbeat->log_level : std::nullopt;
  if (level == "error") return R"(["ERROR"])";
  if (level == "info") return R"(["INFO", "WARN", "ERROR"])";
  if (level == "debug" || level == "trace") return R"(["DEBUG", "INFO", "WARN", "ERROR"])";
  return R"(["WARN", "ERROR"])";
}

// Telemetry is on unless settings turn it off. With a selector, it is on just for agents whose
// labels match.
bool telemetry_on(const spec::VectorSettings& settings, const core::Labels& labels) {
  if (!settings.telemetry) return true;
  if (!settings.telemetry->enabled) return false;
  return !settings.telemetry->selector ||
         core::selector_matches_labels(*settings.telemetry->selector, labels);
}

// Defaults to 15 and is held between 15 and 300, so 5 becomes 15 and 600 becomes 300.
std::uint64_t telemetry_seconds(const spec::VectorSettings& settings) {
  auto seconds = settings.telemetry ? whole_seconds(settings.telemetry->interval).value_or(15) : 15;
  return std::clamp<std::uint64_t>(seconds, 15, 300);
}

std::string base_url(const VectorRenderContext& context) {
  std::string base = context.relay_base_url.value_or(context.agent_api_base_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A relay takes the name directly below its base, as in base/heartbeat, while the server has it
// under base/agent/v1/vector/heartbeat. Trailing slashes are already stripped, so none is doubled.
std::string endpoint(const VectorRenderContext& context, std::string_view name) {
  return context.relay_base_url ? fmt::format("{}/{}", base_url(context), name)
                                : fmt::format("{}/agent/v1/vector/{}", base_url(context), name);
}

bool windows_agent(const core::Labels& labels) {
  auto os = labels.find("os");
  // The length must be checked first: std::equal is given no end for "windows", so a longer label
  // would read past the literal and a prefix such as "win" would match.
  if (os == labels.end() || os->second.size() != 7) return false;
  return std::equal(os->second.begin(), os->second.end(), "windows", [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

void write_identity(std::string& out, const VectorRenderContext& context) {
  // Behind a relay the sink talks to the relay, so the client certificate is left out even if the
  // agent has one.
  if (context.relay_base_url || !context.client_identity) return;
  const bool windows = windows_agent(context.labels);
  out += fmt::format(
      "tls.crt_file = {}\n",
      spec::quote_toml_basic_string(windows ? "C:/ProgramData/Taldrin/vector/identity/cert.pem"
                                            : "/etc/vector/taldrin/cert.pem"));
  out += fmt::format(
      "tls.key_file = {}\n",
      spec::quote_toml_basic_string(windows ? "C:/ProgramData/Taldrin/vector/identity/key.pem"
                                            : "/etc/vector/taldrin/key.pem"));
}

constexpr std::array<std::string_view, 17> kComponentMetrics = {
    "component_received_events_total",
    "component_sent_events_total",
    "component_discarded_events_total",
    "component_errors_total",
    "component_received_event_bytes_total",
    "component_sent_event_bytes_total",
    "buffer_max_events",
    "buffer_max_event_size",
    "buffer_max_size_bytes",
    "buffer_max_size_events",
    "buffer_size_bytes",
    "buffer_size_events",
    "buffer_discarded_events_total",
    "source_buffer_utilization_level",
    "transform_buffer_utilization_level",
    "utilization",
    "uptime_seconds",
};

}  // namespace

void write_heartbeat_pipeline(std::string& out, const VectorRenderContext& context) {
  const auto settings = settings_of(context);
  const auto seconds = heartbeat_seconds(settings);
  // An absent limit means 50, but an explicit 0 is kept and switches log forwarding off.
  const std::uint32_t log_limit =
      settings.heartbeat && settings.heartbeat->log_limit ? *settings.heartbeat->log_limit : 50;

  out += fmt::format(
      "\n# Module-owned heartbeat pipeline (agents/vector.md §4).\n"
      "[sources.taldrin_metrics]\n"
      "type = \"internal_metrics\"\n"
      "scrape_interval_secs = {}\n"
      "\n"
      "[transforms.taldrin_metrics_filter]\n"
      "type = \"filter\"\n"
      "inputs = [\"taldrin_metrics\"]\n"
      "condition = 'includes([\"build_info\", \"component_errors_total\", \"uptime_seconds\"], "
      ".name)'\n",
      seconds);
  // With defaults, the throttle passes 50 log events per 60 seconds. At limit 0 none of the three
  // log components is written.
  if (log_limit != 0) {
    out += fmt::format(
        "\n[sources.taldrin_logs]\n"
        "type = \"internal_logs\"\n"
        "\n"
        "[transforms.taldrin_logs_filter]\n"
        "type = \"filter\"\n"
        "inputs = [\"taldrin_logs\"]\n"
        "condition = 'includes({}, .metadata.level)'\n"
        "\n"
        "[transforms.taldrin_logs_throttle]\n"
        "type = \"throttle\"\n"
        "inputs = [\"taldrin_logs_filter\"]\n"
        "threshold = {}\n"
        "window_secs = {}\n",
        log_levels(settings), log_limit, seconds);
  }
  // The inputs repeat the test on log_limit used above. The two must agree, because Vector rejects
  // a configuration whose sink names a component that does not exist.
  out += fmt::format(
      "\n[sinks.taldrin_heartbeat]\n"
      "type = \"http\"\n"
      "inputs = [{}]\n"
      "uri = {}\n"
      "method = \"post\"\n"
      "auth.strategy = \"bearer\"\n"
      "auth.token = \"{}\"\n"
      "batch.timeout_secs = {}\n"
      "encoding.codec = \"json\"\n"
      "healthcheck.enabled = false\n"
      "{}\n",
      log_limit != 0 ? R"("taldrin_metrics_filter", "taldrin_logs_throttle")"
                     : R"("taldrin_metrics_filter")",
      spec::quote_toml_basic_string(endpoint(context, "heartbeat")), kTokenPlaceholder, seconds,
      kArtifactHeaderLine);
  write_identity(out, context);
}

void write_telemetry_pipeline(std::string& out, const VectorRenderContext& context) {
  const auto settings = settings_of(context);
  if (!telemetry_on(settings, context.labels)) return;
  const auto seconds = telemetry_seconds(settings);
  // Builds includes(["a","b"], .name) from the metric list. The text contains double quotes, so it
  // is escaped as a TOML string when inserted.
  std::string condition = "includes([";
  for (std::size_t i = 0; i < kComponentMetrics.size(); ++i) {
    if (i != 0) condition += ',';
    condition += fmt::format("\"{}\"", kComponentMetrics[i]);
  }
  condition += "], .name)";
  // The sink prefers losing diagnostics to slowing the agent: a full buffer of 4096 events drops
  // new ones, and a failed request is not retried. Argument 0 sets both the scrape interval and
  // the batch timeout.
  out += fmt::format(
      "\n# Module-owned component diagnostics.\n"
      "[sources.taldrin_telemetry]\n"
      "type = \"internal_metrics\"\n"
      "scrape_interval_secs = {0}\n"
      "[transforms.taldrin_telemetry_filter]\n"
      "type = \"filter\"\n"
      "inputs = [\"taldrin_telemetry\"]\n"
      "condition = {1}\n"
      "[sinks.taldrin_telemetry_writer]\n"
      "type = \"http\"\n"
      "inputs = [\"taldrin_telemetry_filter\"]\n"
      "uri = {2}\n"
      "method = \"post\"\n"
      "auth.strategy = \"bearer\"\n"
      "auth.token = \"{3}\"\n"
      "encoding.codec = \"json\"\n"
      "batch.timeout_secs = {0}\n"
      "batch.max_bytes = 262144\n"
      "buffer.type = \"memory\"\n"
      "buffer.max_events = 4096\n"
      "buffer.when_full = \"drop_newest\"\n"
      "request.timeout_secs = 5\n"
      "request.retry_attempts = 0\n"
      "healthcheck.enabled = false\n"
      "request.headers.X-Taldrin-Telemetry-Version = \"1\"\n"
      "{4}\n",
      seconds, spec::quote_toml_basic_string(condition),
      spec::quote_toml_basic_string(endpoint(context, "telemetry")), kTokenPlaceholder,
      kArtifactHeaderLine);
  write_identity(out, context);
}

// Leaves the api table open, so text appended afterwards must start with its own table header or
// its keys land in this one.
void write_api_block(std::string& out) {
  out +=
      "\n# Module-owned API, reachable by the connector only (docs/connector.md §6).\n"
      "[api]\n"
      "enabled = true\n"
      "address = \"0.0.0.0:8686\"\n";
}

}  // namespace td::vector
