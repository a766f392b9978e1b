/*
 * Each section is a plain value struct whose constexpr describe() ties JSON keys to members and
 * says what may be left out when writing. read_record_with_path<T> turns a JSON value into such a
 * struct, and the functions at the end turn the struct into the values in force. Checking is split
 * between the two steps: an unknown key, a wrong JSON type or an unknown enum text is refused on
 * reading, while an odd duration text or an out-of-range tap limit is stored and settled only when
 * its accessor is called. Code that needs an effective value must therefore call the accessor
 * instead of using the member.
 */
#pragma once
// Settings sections: the agent sections (alloy, vector, telegraf, logstash,
// elastic-agent) and the tenant-wide ones (usage, retention, assistant),
// with the accessors that give effective values.
//
// Every key of every section is optional; a spec without the Settings object
// of a name works with the section's record as constructed here. Duration
// texts stay as written and are parsed by the accessors, which fall back to
// their defaults on an absent or unparsable text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/duration.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// The enumerator order must stay in step with EnumText<StabilityLevel>::texts below:
// public_preview has the value 1 and texts[1] is "public-preview". Inserting or moving one without
// the other would pair values with the wrong spelling.
enum class StabilityLevel { experimental, public_preview, generally_available };
enum class HostTag { lowercase, inventory, agent };

}  // namespace td::spec

namespace td::core {
// A specialisation has to be declared in a namespace enclosing the primary template, so td::spec
// is closed and reopened around it. It also has to come before the describe() functions that use
// the enum as a field type.
template <>
struct EnumText<spec::StabilityLevel> {
  static constexpr std::string_view name = "StabilityLevel";
  // These are the exact texts accepted and written in JSON, with hyphens where the enumerators
  // have underscores. Any other string, such as "beta", is refused with this list in the message.
  static constexpr std::array<std::string_view, 3> texts = {"experimental", "public-preview",
                                                            "generally-available"};
};
template <>
struct EnumText<spec::HostTag> {
  static constexpr std::string_view name = "HostTag";
  // In enumerator order, like the texts above. Changing a spelling here changes the stored form,
  // so specs already written with the old text would be refused.
  static constexpr std::array<std::string_view, 3> texts = {"lowercase", "inventory", "agent"};
};
}  // namespace td::core

namespace td::spec {

// Tapping live events of agents of one kind.
struct Tap {
  // An absent key means off, the opposite of AgentTelemetry::enabled.
  bool enabled = false;
  // Kept exactly as read, even when 0 or far above the limit. tap_max_seconds and tap_max_events
  // give the usable numbers.
  std::optional<std::uint32_t> max_seconds;
  std::optional<std::uint32_t> max_events;
  std::vector<std::string> redact;

  // Compares what was written, not what takes effect: a Tap without maxSeconds differs from one
  // with maxSeconds 60, although tap_max_seconds returns 60 for both.
  friend bool operator==(const Tap&, const Tap&) = default;
  static constexpr auto describe() {
    using core::field;
    // The field order is part of the format. It sets the key order on writing, and a JSON array is
    // read by position, so [true, 30] means enabled and maxSeconds 30. A new field belongs at the
    // end. enabled has no omit_default(), so even Tap{} is written as {"enabled":false}.
    return core::record<Tap>("Tap", {.strict = true, .omit_absent = true},
                             field("enabled", &Tap::enabled).defaulted(),
                             field("maxSeconds", &Tap::max_seconds).defaulted(),
                             field("maxEvents", &Tap::max_events).defaulted(),
                             field("redact", &Tap::redact).defaulted().omit_empty());
  }
};

// The agent's own telemetry.
struct AgentTelemetry {
  // On unless switched off, so a section that gives only an interval or a selector still collects
  // telemetry.
  bool enabled = true;
  std::optional<std::string> interval;
  // Absent and empty both let every host through; a selector with matchLabels narrows the choice
  // to the hosts that carry them.
  std::optional<core::Selector> selector;

  friend bool operator==(const AgentTelemetry&, const AgentTelemetry&) = default;
  static constexpr auto describe() {
    using core::field;
    // enabled is written whatever its value, which keeps {"enabled":true} visible for a default
    // record, while absent interval and selector are left out.
    return core::record<AgentTelemetry>("AgentTelemetry", {.strict = true, .omit_absent = true},
                                        field("enabled", &AgentTelemetry::enabled).defaulted(),
                                        field("interval", &AgentTelemetry::interval).defaulted(),
                                        field("selector", &AgentTelemetry::selector).defaulted());
  }
};

// The heartbeat every rendered configuration carries (Alloy, Vector, Telegraf).
struct Heartbeat {
  // Absence here and absence of the whole Heartbeat lead to the same effective interval, 60 s.
  std::optional<std::string> interval;
  std::optional<std::string>
      log_level;  // not checked: documented values are error, warn, info, debug, trace
  // Must fit in 32 unsigned bits: 4294967296 is refused on reading, not wrapped to 0.
  std::optional<std::uint32_t> log_limit;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Heartbeat>("Heartbeat", {.strict = true, .omit_absent = true},
                                   field("interval", &Heartbeat::interval).defaulted(),
                                   field("logLevel", &Heartbeat::log_level).defaulted(),
                                   field("logLimit", &Heartbeat::log_limit).defaulted());
  }
};

// The status conditions of Telegraf's heartbeat output.
struct HeartbeatStatus {
  // Both conditions are stored as plain text, for instance "errors > 0". Reading checks that they
  // are strings, not that they make sense as conditions.
  std::optional<std::string> fail;
  std::optional<std::string> warn;

  friend bool operator==(const HeartbeatStatus&, const HeartbeatStatus&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<HeartbeatStatus>("HeartbeatStatus", {.strict = true, .omit_absent = true},
                                         field("fail", &HeartbeatStatus::fail).defaulted(),
                                         field("warn", &HeartbeatStatus::warn).defaulted());
  }
};

// Logstash's heartbeat pipeline.
struct LogstashHeartbeat {
  // A separate type from Heartbeat because the keys differ: logLevel is refused here, and caFile
  // exists only here.
  std::optional<std::string> interval;
  std::optional<std::string> ca_file;

  friend bool operator==(const LogstashHeartbeat&, const LogstashHeartbeat&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<LogstashHeartbeat>(
        "LogstashHeartbeat", {.strict = true, .omit_absent = true},
        field("interval", &LogstashHeartbeat::interval).defaulted(),
        field("caFile", &LogstashHeartbeat::ca_file).defaulted());
  }
};

// Settings object "alloy".
struct AlloySettings {
  std::optional<std::string> poll_interval;
  // Unlike the duration texts, a wrong value here makes the whole read fail; no fallback applies.
  std::optional<StabilityLevel> stability_level;
  bool community_components = false;
  // Being optional, it keeps an absent table apart from an empty one, so "heartbeat":{} is still
  // there after reading and writing back.
  std::optional<Heartbeat> heartbeat;
  std::vector<std::string> projected_labels;
  std::optional<Tap> tap;

  friend bool operator==(const AlloySettings&, const AlloySettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // communityComponents is the one flag here with omit_default(): false vanishes on writing, so
    // a default record becomes "{}". An explicit false in the input is therefore not preserved as
    // text, though the record read back is equal.
    return core::record<AlloySettings>(
        "AlloySettings", {.strict = true, .omit_absent = true},
        field("pollInterval", &AlloySettings::poll_interval).defaulted(),
        field("stabilityLevel", &AlloySettings::stability_level).defaulted(),
        field("communityComponents", &AlloySettings::community_components)
            .defaulted()
            .omit_default(),
        field("heartbeat", &AlloySettings::heartbeat).defaulted(),
        field("projectedLabels", &AlloySettings::projected_labels).defaulted().omit_empty(),
        field("tap", &AlloySettings::tap).defaulted());
  }
};

// Settings object "vector".
struct VectorSettings {
  std::optional<std::string> poll_interval;
  std::optional<Heartbeat> heartbeat;
  std::vector<std::string> projected_labels;
  // When absent, callers can use AgentTelemetry{} in its place, which means enabled, every host
  // and 15 s.
  std::optional<AgentTelemetry> telemetry;
  std::optional<Tap> tap;

  friend bool operator==(const VectorSettings&, const VectorSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // The keys appear in this order in the message for an unknown field as well as in written
    // JSON, and the tests compare both literally.
    return core::record<VectorSettings>(
        "VectorSettings", {.strict = true, .omit_absent = true},
        field("pollInterval", &VectorSettings::poll_interval).defaulted(),
        field("heartbeat", &VectorSettings::heartbeat).defaulted(),
        field("projectedLabels", &VectorSettings::projected_labels).defaulted().omit_empty(),
        field("telemetry", &VectorSettings::telemetry).defaulted(),
        field("tap", &VectorSettings::tap).defaulted());
  }
};

// Settings object "telegraf".
struct TelegrafSettings {
  // No accessor below takes this text, so whoever uses it must parse it and handle an absent or
  // odd value.
  std::optional<std::string> watch_interval;
  std::optional<Heartbeat> heartbeat;
  std::optional<HeartbeatStatus> status;
  std::optional<AgentTelemetry> telemetry;
  std::vector<std::string> projected_labels;
  std::optional<HostTag> host_tag;  // absent acts as lowercase
  std::optional<Tap> tap;

  friend bool operator==(const TelegrafSettings&, const TelegrafSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // projectedLabels comes after telemetry here but before it in VectorSettings. Aligning the two
    // would change the written key order and the meaning of positional arrays.
    return core::record<TelegrafSettings>(
        "TelegrafSettings", {.strict = true, .omit_absent = true},
        field("watchInterval", &TelegrafSettings::watch_interval).defaulted(),
        field("heartbeat", &TelegrafSettings::heartbeat).defaulted(),
        field("status", &TelegrafSettings::status).defaulted(),
        field("telemetry", &TelegrafSettings::telemetry).defaulted(),
        field("projectedLabels", &TelegrafSettings::projected_labels).defaulted().omit_empty(),
        field("hostTag", &TelegrafSettings::host_tag).defaulted(),
        field("tap", &TelegrafSettings::tap).defaulted());
  }
};

// Settings object "logstash".
struct LogstashSettings {
  std::optional<std::string> poll_interval;
  std::optional<LogstashHeartbeat> heartbeat;
  std::vector<std::string> projected_labels;
  std::optional<Tap> tap;

  friend bool operator==(const LogstashSettings&, const LogstashSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<LogstashSettings>(
        "LogstashSettings", {.strict = true, .omit_absent = true},
        field("pollInterval", &LogstashSettings::poll_interval).defaulted(),
        field("heartbeat", &LogstashSettings::heartbeat).defaulted(),
        field("projectedLabels", &LogstashSettings::projected_labels).defaulted().omit_empty(),
        field("tap", &LogstashSettings::tap).defaulted());
  }
};

// Settings object "elastic-agent".
struct ElasticSettings {
  // Falls back to 240 s through elastic_poll_timeout, not to the 60 s used for the poll intervals
  // of the other agents.
  std::optional<std::string> poll_timeout;
  std::vector<std::string> projected_labels;
  std::optional<std::string> upgrade_source_uri;

  friend bool operator==(const ElasticSettings&, const ElasticSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // An explicit "projectedLabels":[] is dropped on writing because an empty vector and an absent
    // key give the same record.
    return core::record<ElasticSettings>(
        "ElasticSettings", {.strict = true, .omit_absent = true},
        field("pollTimeout", &ElasticSettings::poll_timeout).defaulted(),
        field("projectedLabels", &ElasticSettings::projected_labels).defaulted().omit_empty(),
        field("upgradeSourceUri", &ElasticSettings::upgrade_source_uri).defaulted());
  }
};

// Settings object "usage".
struct UsageSettings {
  // Order and duplicates are kept: ["team","team","site"] is read and written back unchanged, so a
  // consumer that needs distinct names has to remove the repeats.
  std::vector<std::string> metric_labels;

  friend bool operator==(const UsageSettings&, const UsageSettings&) = default;
  static constexpr auto describe() {
    return core::record<UsageSettings>(
        "UsageSettings", {.strict = true, .omit_absent = true},
        core::field("metricLabels", &UsageSettings::metric_labels).defaulted().omit_empty());
  }
};

// Settings object "retention": duration texts as written.
struct RetentionSettings {
  // A text in a unit the parser does not take, such as "2w", is stored without complaint, and the
  // accessor then answers with its default of 90 days.
  std::optional<std::string> status_events;
  std::optional<std::string> agent_logs;
  std::optional<std::string> secret_deliveries;
  std::optional<std::string> artifacts_unreferenced;
  // The one period without a default: its accessor returns an optional, so "unset" stays apart
  // from a zero period.
  std::optional<std::string> silent_agents;
  std::optional<std::string> diagnostics;

  friend bool operator==(const RetentionSettings&, const RetentionSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // Six fields, so an array of up to six entries can be read by position and a seventh is
    // refused.
    return core::record<RetentionSettings>(
        "RetentionSettings", {.strict = true, .omit_absent = true},
        field("statusEvents", &RetentionSettings::status_events).defaulted(),
        field("agentLogs", &RetentionSettings::agent_logs).defaulted(),
        field("secretDeliveries", &RetentionSettings::secret_deliveries).defaulted(),
        field("artifactsUnreferenced", &RetentionSettings::artifacts_unreferenced).defaulted(),
        field("silentAgents", &RetentionSettings::silent_agents).defaulted(),
        field("diagnostics", &RetentionSettings::diagnostics).defaulted());
  }
};

// Settings object "assistant".
struct AssistantSettings {
  std::optional<std::string> default_model;
  std::optional<std::string> prompt_addendum;
  bool mcp = false;  // whether MCP clients may connect to the tenant

  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
  static constexpr auto describe() {
    using core::field;
    // mcp is written only when true, so its absence from written JSON means that clients may not
    // connect.
    return core::record<AssistantSettings>(
        "AssistantSettings", {.strict = true, .omit_absent = true},
        field("defaultModel", &AssistantSettings::default_model).defaulted(),
        field("promptAddendum", &AssistantSettings::prompt_addendum).defaulted(),
        field("mcp", &AssistantSettings::mcp).defaulted().omit_default());
  }
};

// ---------------------------------------------------------------------------
// Accessors. None fails: an absent or unparsable duration gives the default,
// and no bound is applied to a parsed one (zero included).

core::Duration alloy_poll_interval(const AlloySettings& settings);             // 60 s
core::Duration vector_poll_interval(const VectorSettings& settings);           // 60 s
core::Duration logstash_poll_interval(const LogstashSettings& settings);       // 60 s
core::Duration elastic_poll_timeout(const ElasticSettings& settings);          // 240 s
// Two levels can be missing, the heartbeat table and its interval; both give the default, as does
// a text that does not parse.
core::Duration alloy_heartbeat_interval(const AlloySettings& settings);        // 60 s
core::Duration vector_heartbeat_interval(const VectorSettings& settings);      // 60 s
core::Duration telegraf_heartbeat_interval(const TelegrafSettings& settings);  // 60 s
core::Duration logstash_heartbeat_interval(const LogstashSettings& settings);  // 60 s
// Takes the telemetry record itself, so the caller first decides what an absent optional means,
// for example with value_or(AgentTelemetry{}).
core::Duration telemetry_interval(const AgentTelemetry& telemetry);            // 15 s

// Whether an agent on a host with these labels collects its own telemetry:
// enabled, and the selector (when there is one) matches.
bool telemetry_applies_to(const AgentTelemetry& telemetry, const core::Labels& host_labels);

// Default and maximum of one tap: maxSeconds (60 when absent) brought into
// 1..300; maxEvents (500 when absent) brought into 1..500.
std::uint32_t tap_max_seconds(const Tap& tap);
// Has a different ceiling from the seconds: a stored 301 becomes 300 seconds but stays 301 events.
// An explicit 0 becomes 1, not the default.
std::uint32_t tap_max_events(const Tap& tap);

// Retention periods; the fallback when absent or unparsable.
core::Duration retention_status_events_after(const RetentionSettings& settings);      // 90 days
core::Duration retention_agent_logs_after(const RetentionSettings& settings);         // 7 days
core::Duration retention_secret_deliveries_after(const RetentionSettings& settings);  // 365 days
// "1d" gives 86400 s, and "0s" would give zero, not the fallback, so callers must be ready for a
// period that has already run out.
core::Duration retention_artifacts_unreferenced_after(
    const RetentionSettings& settings);                                         // 30 days
core::Duration retention_diagnostics_after(const RetentionSettings& settings);  // 7 days
// None when absent or unparsable: silent agents are then never forgotten.
std::optional<core::Duration> retention_silent_agents_after(const RetentionSettings& settings);

// Compiled once, in settings_read.cpp.
extern template Result<TelegrafSettings> read_record_with_path<TelegrafSettings>(
    const boost::json::value&);
// extern template stops each including file from instantiating the reader itself. Every
// declaration here needs its definition in settings_read.cpp; without it, callers compile but fail
// to link.
extern template Result<ElasticSettings> read_record_with_path<ElasticSettings>(
    const boost::json::value&);
extern template Result<VectorSettings> read_record_with_path<VectorSettings>(
    const boost::json::value&);
extern template Result<LogstashSettings> read_record_with_path<LogstashSettings>(
    const boost::json::value&);
extern template Result<AlloySettings> read_record_with_path<AlloySettings>(
    const boost::json::value&);
extern template Result<UsageSettings> read_record_with_path<UsageSettings>(
    const boost::json::value&);
extern template Result<RetentionSettings> read_record_with_path<RetentionSettings>(
    const boost::json::value&);
extern template Result<AssistantSettings> read_record_with_path<AssistantSettings>(
    const boost::json::value&);

}  // namespace td::spec
