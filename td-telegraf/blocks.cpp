/*
 * Writes the blocks that the module itself adds to a Telegraf configuration in TOML. Each writer
 * appends to the caller's string, so the caller decides which blocks appear and in what order. Two
 * conventions tie them together: the tag taldrin_telemetry marks metrics meant for the telemetry
 * output, and aliases beginning with taldrin let the default status expressions pass over the
 * module's own plugins. Texts of the form ${...} are written as they stand, for Telegraf to
 * replace from its environment.
 */
#include "td-telegraf/blocks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "td-spec/canonical.hpp"
#include "td-telegraf/table.hpp"

namespace td::telegraf {

namespace json = boost::json;

// Holds when some output, the module's own aside, has write errors and has written nothing: 3
// errors with 0 metrics written fails, 3 errors with 10 written does not. Each member is tested
// with "in" before it is read, because reading an absent one is an error in the expression
// language.
const std::string_view default_fail_expression =
    R"x(outputs.exists(k, outputs[k].exists(o, !("alias" in o && o.alias.startsWith("taldrin")) && "write_errors" in o && o.write_errors > 0 && "metrics_written" in o && o.metrics_written == 0)))x";
const std::string_view default_warn_expression =
    R"x(inputs.exists(k, inputs[k].exists(i, !("alias" in i && i.alias.startsWith("taldrin")) && ("errors" in i && i.errors > 0 || "gather_timeouts" in i && i.gather_timeouts > 0 || "startup_errors" in i && i.startup_errors > 0))) || outputs.exists(k, outputs[k].exists(o, !("alias" in o && o.alias.startsWith("taldrin")) && ("errors" in o && o.errors > 0 || "metrics_dropped" in o && o.metrics_dropped > 0 || "metrics_rejected" in o && o.metrics_rejected > 0 || "buffer_fullness" in o && o.buffer_fullness > 0.8))))x";

namespace {

// The result includes its surrounding quotes, so callers add none.
std::string basic_string_of(std::string_view text) { return spec::quote_toml_basic_string(text); }

// Goes into the headers table of both the telemetry and the heartbeat output, which add the
// indentation.
constexpr std::string_view kHeaderLine = "X-Taldrin-Artifact = \"\"";

// Used by the heartbeat and by the health input, so both run at the same pace.
std::string heartbeat_interval(const spec::TelegrafSettings& settings) {
  if (settings.heartbeat && settings.heartbeat->interval) return *settings.heartbeat->interval;
  return "1m";
}

}  // namespace

// Removes every trailing slash, so that a path starting with one can be appended: "host//" becomes
// "host". A text of slashes alone becomes empty.
std::string api_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The lines belong to the plugin table being written, so they must come before any sub-table
// header such as [outputs.http.headers]; TOML would otherwise assign them to that sub-table.
std::string identity_lines(bool client_identity) {
  if (!client_identity) return {};
  return "  tls_cert = \"${TALDRIN_TLS_CERT}\"\n  tls_key = \"${TALDRIN_TLS_KEY}\"\n";
}

// Settles how the host tag gets its value: from the given agent options, from a hostname written
// here, or from the processor that lowers its case. The given options are copied, never changed in
// place.
AgentTable prepare_agent_table(const spec::TelegrafSettings& settings,
                               const json::object* agent_options, const core::Labels& labels,
                               const std::optional<std::string>& class_id) {
  AgentTable out;
  if (agent_options != nullptr) out.table = *agent_options;
  if (out.table) {
    // Options that already decide the host name win over the host_tag setting. A hostname member
    // counts whatever its value; omit_hostname counts only as a boolean true, so false or another
    // type goes on to the switch.
    const auto* omit = out.table->if_contains("omit_hostname");
    if (out.table->contains("hostname") || (omit != nullptr && omit->is_bool() && omit->get_bool()))
      return out;
  }
  switch (settings.host_tag.value_or(spec::HostTag::lowercase)) {
    case spec::HostTag::lowercase: out.host_processor = true; break;
    case spec::HostTag::agent: break;
    case spec::HostTag::inventory: {
      auto name = labels.find("host.name");
      // With a class id, or without a host.name label, no inventory name is written and the
      // processor lowers the tag's case instead.
      if (class_id || name == labels.end()) {
        out.host_processor = true;
        break;
      }
      // Without agent options a table is created here, holding hostname alone.
      if (!out.table) out.table.emplace();
      (*out.table)["hostname"] = name->second;
      break;
    }
  }
  return out;
}

void write_agent_table(std::string& out, const json::object& table) {
  out += "\n[agent]\n";
  write_plugin_table(out, "agent", 2, table);
}

// Names and versions appear only in a comment, such as "# secrets: a@v1, b@v2", so a new version
// changes the configuration's text though the store's settings stay the same. With no secrets the
// whole block is left out.
void write_secret_store_block(std::string& out, const spec::SecretVersions& versions,
                              const BlockContext& ctx) {
  if (versions.empty()) return;
  out += "\n# secrets: ";
  bool first = true;
  for (const auto& [name, version] : versions) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}@v{}", name, version);
  }
  out += "\n[[secretstores.http]]\n  id = \"taldrin\"\n";
  out += "  url = " + basic_string_of(ctx.base + "/agent/v1/telegraf/secrets") + "\n";
  out += "  token = \"${TELEGRAF_CONTROLLER_TOKEN}\"\n";
  out += ctx.identity_lines;
}

void write_health_input(std::string& out, const spec::TelegrafSettings& settings) {
  out +=
      "\n# Health-only startup: no monitoring inputs are selected.\n"
      "# Module-owned; removed automatically when a layer supplies an input.\n"
      "[[inputs.internal]]\n"
      "  alias = \"taldrin-health\"\n";
  out += "  interval = " + basic_string_of(heartbeat_interval(settings)) + "\n";
  // The namedrop pattern matches every metric, so this input gives Telegraf something to run
  // without sending any data.
  out += "  collect_memstats = false\n  namedrop = [\"*\"]\n";
}

// The order is the smallest 64-bit integer, which puts this processor ahead of those with a higher
// order, so they already see the lowered tag.
void write_host_processor(std::string& out, bool module_streams) {
  out +=
      "\n# Module-owned: the host tag in lower case, as Taldrin names hosts.\n"
      "[[processors.strings]]\n"
      "  alias = \"taldrin-host\"\n"
      "  order = -9223372036854775808\n";
  // Metrics matched by a processor's tagdrop are not lost; they pass on without being processed.
  if (module_streams) out += "  [processors.strings.tagdrop]\n    taldrin_telemetry = [\"*\"]\n";
  out += "  [[processors.strings.lowercase]]\n    tag = \"host\"\n";
}

// Members that are missing or of another type do not fail: the object's name is then empty and the
// port 0.
void write_usage_input(std::string& out, const json::object& usage) {
  std::string object;
  if (const auto* name = usage.if_contains("object"); name != nullptr && name->is_string())
    object = std::string(name->get_string());
  std::uint64_t port = 0;
  if (const auto* p = usage.if_contains("port"); p != nullptr) {
    // A parsed number that fits is held as a signed integer, while one set in code may be
    // unsigned, so both kinds are read. A negative port is ignored.
    if (p->is_uint64()) port = p->get_uint64();
    if (p->is_int64() && p->get_int64() >= 0) port = static_cast<std::uint64_t>(p->get_int64());
  }
  out += "\n# usage " + object + "\n";
  out += "[[inputs.prometheus]]\n  alias = \"taldrin-usage\"\n";
  out += fmt::format("  urls = [\"http://127.0.0.1:{}/metrics\"]\n", port);
  out += "  interval = \"5m\"\n  metric_version = 2\n";
}

// Without telemetry settings the default ones supply the interval. The limits apply either way: 5
// becomes 15, 60 stays, 900 becomes 300.
std::uint64_t telemetry_seconds(const spec::TelegrafSettings& settings) {
  const auto interval = settings.telemetry ? spec::telemetry_interval(*settings.telemetry)
                                           : spec::telemetry_interval(spec::AgentTelemetry{});
  return std::clamp<std::uint64_t>(interval.seconds, 15, 300);
}

// Writes an input and an output that belong together: the input tags its metrics taldrin_telemetry
// = "self" and the output's tagpass lets only those through. Changing the tag on one side alone
// would stop the telemetry.
void write_telemetry_blocks(std::string& out, const spec::TelegrafSettings& settings,
                            const BlockContext& ctx) {
  out +=
      "\n# Module-owned telemetry: per-plugin statistics, only to Taldrin.\n"
      "[[inputs.internal]]\n"
      "  alias = \"taldrin-telemetry\"\n";
  out += fmt::format("  interval = \"{}s\"\n", telemetry_seconds(settings));
  out +=
      "  collect_memstats = false\n"
      "  [inputs.internal.tags]\n"
      "    taldrin_telemetry = \"self\"\n"
      "[[outputs.http]]\n"
      "  alias = \"taldrin-telemetry\"\n";
  out += "  url = " + basic_string_of(ctx.base + "/agent/v1/telegraf/telemetry") + "\n";
  // After one of the listed status codes Telegraf discards the batch; after other failures it
  // keeps the metrics for another try, at most 1000 of them.
  out +=
      "  method = \"POST\"\n"
      "  data_format = \"json\"\n"
      "  json_timestamp_units = \"1ms\"\n"
      "  timeout = \"5s\"\n"
      "  metric_batch_size = 1000\n"
      "  metric_buffer_limit = 1000\n"
      "  non_retryable_statuscodes = [400, 409, 413]\n";
  out += ctx.identity_lines;
  out +=
      "  [outputs.http.tagpass]\n"
      "    taldrin_telemetry = [\"self\"]\n"
      "  [outputs.http.headers]\n"
      "    Authorization = \"Bearer ${TELEGRAF_CONTROLLER_TOKEN}\"\n"
      "    X-Taldrin-Telemetry-Version = \"1\"\n";
  out += fmt::format("    {}\n", kHeaderLine);
}

void write_heartbeat_block(std::string& out, const spec::TelegrafSettings& settings,
                           const std::optional<std::string>& class_id, const BlockContext& ctx) {
  // A class id is written as fixed text. Otherwise the placeholder is written already quoted, and
  // each agent fills in its own id.
  const std::string instance = class_id ? basic_string_of(*class_id) : "\"${TALDRIN_INSTANCE_ID}\"";
  const auto& hb = settings.heartbeat;
  const std::string level = hb && hb->log_level ? *hb->log_level : "warn";
  const std::uint32_t limit = hb && hb->log_limit ? *hb->log_limit : 50;
  out += "\n[[outputs.heartbeat]]\n  alias = \"taldrin\"\n";
  out += "  url = " + basic_string_of(ctx.base + "/agent/v1/telegraf/heartbeat") + "\n";
  out += "  instance_id = " + instance + "\n";
  out += "  token = \"${TELEGRAF_CONTROLLER_TOKEN}\"\n";
  out += "  interval = " + basic_string_of(heartbeat_interval(settings)) + "\n";
  out += "  include = [\"hostname\", \"statistics\", \"configs\", \"logs\", \"status\"]\n";
  out += ctx.identity_lines;
  out += "  [outputs.heartbeat.headers]\n";
  out += fmt::format("    {}\n", kHeaderLine);
  out += "  [outputs.heartbeat.logs]\n";
  out += "    level = " + basic_string_of(level) + "\n";
  out += fmt::format("    limit = {}\n", limit);
  // Keeps the telemetry metrics out of this output when the configuration carries the module's
  // streams.
  if (ctx.module_streams) out += "  [outputs.heartbeat.tagdrop]\n    taldrin_telemetry = [\"*\"]\n";
  const auto& status = settings.status;
  // fail and warn fall back separately, so setting one leaves the default of the other in force.
  const std::string_view fail =
      status && status->fail ? std::string_view(*status->fail) : default_fail_expression;
  const std::string_view warn =
      status && status->warn ? std::string_view(*status->warn) : default_warn_expression;
  // fail stands first, so an agent for which both expressions hold is reported as failing and not
  // merely as warning.
  out += "  [outputs.heartbeat.status]\n    order = [\"fail\", \"warn\"]\n";
  out += "    fail = " + basic_string_of(fail) + "\n";
  out += "    warn = " + basic_string_of(warn) + "\n";
}

}  // namespace td::telegraf
