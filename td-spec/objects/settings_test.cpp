/*
 * Pins the JSON format and the effective values of the settings sections. Most checks read a
 * literal through the read<T> or refusal<T> helper and then look at members, call an accessor or
 * write the record back with core::to_json. Refusal messages and written JSON are compared
 * character by character, so reordering or renaming fields in a describe() breaks these tests even
 * when the data stays equivalent. Each test builds its own records and shares no state with the
 * others.
 */
#include "td-spec/objects/settings.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;
using td::testing::read;
using td::testing::refusal;

using core::Duration;

// Builds the expected value from whole seconds and a separate nanosecond part, so 9.5 s is secs(9,
// 500'000'000) and no floating point enters the comparison.
constexpr Duration secs(std::uint64_t s, std::uint32_t nanos = 0) { return Duration{s, nanos}; }

// Defaults are checked on both routes, a record read from "{}" and one constructed in code, since
// the two must agree.
TEST(AgentSettings, EveryKeyAbsentGivesTheDefaults) {
  VectorSettings vector = read<VectorSettings>("{}");
  EXPECT_EQ(vector, VectorSettings{});
  EXPECT_EQ(vector_poll_interval(vector), secs(60));
  EXPECT_EQ(vector_heartbeat_interval(vector), secs(60));
  // Shows the intended handling of an absent table: the default record stands in for it, and its
  // own member defaults decide, here enabled with no selector.
  AgentTelemetry telemetry = vector.telemetry.value_or(AgentTelemetry{});
  EXPECT_TRUE(telemetry.enabled);
  EXPECT_EQ(telemetry_interval(telemetry), secs(15));
  EXPECT_TRUE(telemetry_applies_to(telemetry, {{"os", "linux"}}));
  // The same pattern as for telemetry gives the opposite answer, because Tap starts disabled.
  EXPECT_FALSE(vector.tap.value_or(Tap{}).enabled);
  EXPECT_TRUE(vector.projected_labels.empty());

  EXPECT_EQ(alloy_poll_interval(AlloySettings{}), secs(60));
  EXPECT_EQ(alloy_heartbeat_interval(AlloySettings{}), secs(60));
  EXPECT_EQ(logstash_poll_interval(LogstashSettings{}), secs(60));
  EXPECT_EQ(logstash_heartbeat_interval(LogstashSettings{}), secs(60));
  EXPECT_EQ(telegraf_heartbeat_interval(TelegrafSettings{}), secs(60));
  EXPECT_EQ(elastic_poll_timeout(ElasticSettings{}), secs(240));
  EXPECT_EQ(tap_max_seconds(Tap{}), 60u);
  EXPECT_EQ(tap_max_events(Tap{}), 500u);
  // Nothing may be written for an untouched record. This relies on omit_absent for the optionals,
  // omit_empty for the labels and omit_default for communityComponents.
  EXPECT_EQ(core::to_json(AlloySettings{}), "{}");
  // An empty array is a positional record with no entries, so every field takes its default.
  EXPECT_EQ(read<AlloySettings>("[]"), AlloySettings{});
}

// Covers the three outcomes for a duration text: parsed, absent and unparsable. Members are set
// directly here, which shows that the accessors do not depend on an earlier read.
TEST(AgentSettings, DurationAccessorsParseOrFallBack) {
  AlloySettings alloy;
  alloy.poll_interval = "soon";
  EXPECT_EQ(alloy_poll_interval(alloy), secs(60));
  // Zero parses, so it is returned as zero; only a text that fails to parse gets the 60 s.
  alloy.poll_interval = "0s";
  EXPECT_EQ(alloy_poll_interval(alloy), secs(0));
  alloy.poll_interval = "9.5s";
  EXPECT_EQ(alloy_poll_interval(alloy), secs(9, 500'000'000));
  alloy.heartbeat = Heartbeat{};
  EXPECT_EQ(alloy_heartbeat_interval(alloy), secs(60));  // table present, interval absent
  // The unit is applied by the accessor: 2 minutes come back as 120 seconds, while the member
  // still holds "2m".
  alloy.heartbeat->interval = "2m";
  EXPECT_EQ(alloy_heartbeat_interval(alloy), secs(120));
  alloy.heartbeat->interval = "fast";
  EXPECT_EQ(alloy_heartbeat_interval(alloy), secs(60));

  auto vector = read<VectorSettings>(R"({"heartbeat":{"interval":"1h"},"pollInterval":"90s"})");
  EXPECT_EQ(vector_heartbeat_interval(vector), secs(3600));
  EXPECT_EQ(vector_poll_interval(vector), secs(90));
  auto telegraf = read<TelegrafSettings>(R"({"heartbeat":{"interval":"5s"}})");
  EXPECT_EQ(telegraf_heartbeat_interval(telegraf), secs(5));
  // The two intervals are judged separately: the bad pollInterval "x" falls back to 60 s without
  // disturbing the heartbeat's 30 s, and the read itself succeeds.
  auto logstash = read<LogstashSettings>(
      R"({"heartbeat":{"caFile":"/etc/ca.pem","interval":"30s"},"pollInterval":"x"})");
  EXPECT_EQ(logstash_heartbeat_interval(logstash), secs(30));
  EXPECT_EQ(logstash_poll_interval(logstash), secs(60));
  EXPECT_EQ(elastic_poll_timeout(read<ElasticSettings>(R"({"pollTimeout":"10m"})")), secs(600));

  AgentTelemetry telemetry;
  telemetry.interval = "10m";
  EXPECT_EQ(telemetry_interval(telemetry), secs(600));  // no bound here; renderers bound it
  telemetry.interval = "nope";
  EXPECT_EQ(telemetry_interval(telemetry), secs(15));
}

// Each row feeds one input to both limits, which exposes their different ceilings of 300 and 500.
TEST(AgentSettings, TapLimitsAreBroughtIntoRange) {
  struct Case {
    std::optional<std::uint32_t> value;
    std::uint32_t seconds;
    std::uint32_t events;
  };
  // The rows sit on the edges: absent takes the default, 0 rises to 1, 300 is the last value the
  // seconds keep, 301 is cut only for seconds, 501 is cut for both, and the largest 32-bit value
  // must not wrap.
  const Case cases[] = {{std::nullopt, 60, 500}, {0, 1, 1},       {1, 1, 1},       {30, 30, 30},
                        {300, 300, 300},         {301, 300, 301}, {501, 300, 500}, {1000, 300, 500},
                        {4294967295u, 300, 500}};
  for (const auto& c : cases) {
    Tap tap;
    tap.max_seconds = c.value;
    tap.max_events = c.value;
    // The streamed number tells which row failed; 12345 stands for the row with no value, as no
    // row uses that number.
    EXPECT_EQ(tap_max_seconds(tap), c.seconds) << c.value.value_or(12345);
    EXPECT_EQ(tap_max_events(tap), c.events) << c.value.value_or(12345);
  }
}

// Telemetry applies only if it is enabled and the selector accepts the host's labels; the cases
// below vary one condition at a time.
TEST(AgentSettings, TelemetrySelectorDecidesPerHost) {
  auto vector =
      read<VectorSettings>(R"({"telemetry":{"selector":{"matchLabels":{"env":"prod"}}}})");
  ASSERT_TRUE(vector.telemetry.has_value());
  // The JSON gives only a selector, so this checks that a partly filled table keeps the default of
  // on.
  EXPECT_TRUE(vector.telemetry->enabled);
  // Extra host labels do no harm: env=prod is all the selector asks for, and os=linux is ignored.
  EXPECT_TRUE(telemetry_applies_to(*vector.telemetry, {{"env", "prod"}, {"os", "linux"}}));
  EXPECT_FALSE(telemetry_applies_to(*vector.telemetry, {{"env", "dev"}}));
  // A host without the env label fails the match just as one with another value does.
  EXPECT_FALSE(telemetry_applies_to(*vector.telemetry, {}));

  // An empty selector sets no condition, so it accepts even a host with no labels.
  auto empty_selector = read<AgentTelemetry>(R"({"selector":{}})");
  EXPECT_TRUE(telemetry_applies_to(empty_selector, {}));
  // With no selector to reject the host, the false result can come only from enabled.
  auto off = read<AgentTelemetry>(R"({"enabled":false})");
  EXPECT_FALSE(telemetry_applies_to(off, {}));
}

TEST(AgentSettings, PartialTablesTakeTheirOwnDefaults) {
  // An absent enabled means on for telemetry and off for taps.
  auto telemetry = read<AgentTelemetry>(R"({"interval":"30s"})");
  EXPECT_TRUE(telemetry.enabled);
  auto tap = read<Tap>(R"({"maxEvents":100})");
  EXPECT_FALSE(tap.enabled);
  EXPECT_EQ(tap.max_events, 100u);
  EXPECT_EQ(tap_max_events(tap), 100u);

  // Positional form: the entries fill enabled and maxSeconds in describe() order, and the fields
  // past the end of the array keep their defaults.
  auto array_tap = read<Tap>("[true, 30]");
  EXPECT_TRUE(array_tap.enabled);
  EXPECT_EQ(array_tap.max_seconds, 30u);
  EXPECT_FALSE(array_tap.max_events.has_value());
  EXPECT_TRUE(array_tap.redact.empty());

  auto alloy = read<AlloySettings>(
      R"({"communityComponents":true,"stabilityLevel":"public-preview","tap":{"enabled":true,"redact":["password","token"]}})");
  EXPECT_TRUE(alloy.community_components);
  EXPECT_EQ(alloy.stability_level, StabilityLevel::public_preview);
  EXPECT_EQ(alloy.tap->redact, (std::vector<std::string>{"password", "token"}));
  auto telegraf =
      read<TelegrafSettings>(R"({"hostTag":"inventory","status":{"fail":"errors > 0"}})");
  EXPECT_EQ(telegraf.host_tag, HostTag::inventory);
  EXPECT_EQ(telegraf.status->fail, "errors > 0");
  EXPECT_FALSE(telegraf.status->warn.has_value());
  // A null optional value is absent.
  EXPECT_FALSE(read<AlloySettings>(R"({"stabilityLevel":null})").stability_level.has_value());
}

// Each message starts with the path to the offending value, joined by dots, and has no prefix when
// the record itself is at fault. A list index counts as a path step, as in projectedLabels.1.
TEST(AgentSettings, Refusals) {
  // The key has a doubled l. Refusing it brings the typing error to light, where ignoring it would
  // leave the poll interval at 60 s unnoticed.
  EXPECT_EQ(
      refusal<VectorSettings>(R"({"pollIntervall":"1m"})"),
      "unknown field `pollIntervall`, expected one of `pollInterval`, `heartbeat`, `projectedLabels`, "
      "`telemetry`, `tap`");
  EXPECT_EQ(
      refusal<AlloySettings>(R"({"stabilityLevel":"beta"})"),
      "stabilityLevel: unknown variant `beta`, expected one of `experimental`, `public-preview`, "
      "`generally-available`");
  EXPECT_EQ(refusal<AlloySettings>(R"({"stabilityLevel":3})"),
            "stabilityLevel: invalid type: integer `3`, expected string or map");
  EXPECT_EQ(refusal<TelegrafSettings>(R"({"hostTag":"upper"})"),
            "hostTag: unknown variant `upper`, expected one of `lowercase`, `inventory`, `agent`");
  // A negative number is an integer of the right type but outside u32, hence "invalid value"; the
  // quoted "60" in the next check is an "invalid type", as strings are not converted.
  EXPECT_EQ(refusal<AlloySettings>(R"({"tap":{"maxSeconds":-1}})"),
            "tap.maxSeconds: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(refusal<AlloySettings>(R"({"tap":{"maxSeconds":"60"}})"),
            R"(tap.maxSeconds: invalid type: string "60", expected u32)");
  // 4294967296 is one more than a u32 can hold.
  EXPECT_EQ(refusal<VectorSettings>(R"({"heartbeat":{"logLimit":4294967296}})"),
            "heartbeat.logLimit: invalid value: integer `4294967296`, expected u32");
  // Tap has four fields, so the fifth entry has no place to go and the array is refused, not cut
  // short.
  EXPECT_EQ(refusal<Tap>("[true, 30, 100, [], 5]"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(refusal<VectorSettings>(R"({"tap":"on"})"),
            R"(tap: invalid type: string "on", expected struct Tap)");
  EXPECT_EQ(refusal<VectorSettings>(R"({"telemetry":{"selector":"env=prod"}})"),
            "telemetry.selector: selector must be a table");
  // The wording follows the number of known fields: two are joined by "or", while three or more
  // are listed after "one of".
  EXPECT_EQ(refusal<TelegrafSettings>(R"({"status":{"fail":"x","error":"y"}})"),
            "status: unknown field `error`, expected `fail` or `warn`");
  // logLevel is valid in the Heartbeat of the other agents, so this guards against merging the two
  // heartbeat types.
  EXPECT_EQ(refusal<LogstashSettings>(R"({"heartbeat":{"logLevel":"warn"}})"),
            "heartbeat: unknown field `logLevel`, expected `interval` or `caFile`");
  EXPECT_EQ(refusal<ElasticSettings>(R"({"projectedLabels":["a",1]})"),
            "projectedLabels.1: invalid type: integer `1`, expected a string");
  EXPECT_EQ(refusal<AlloySettings>("true"),
            "invalid type: boolean `true`, expected struct AlloySettings");
  EXPECT_EQ(refusal<AlloySettings>(R"({"communityComponents":"yes"})"),
            R"(communityComponents: invalid type: string "yes", expected a boolean)");
}

TEST(AgentSettings, WriterLeavesOutAbsentAndEmptyValues) {
  AlloySettings alloy;
  alloy.community_components = false;
  // A present but default tap must survive as a table; only its absent and empty members
  // disappear, leaving enabled.
  alloy.tap = Tap{};
  EXPECT_EQ(core::to_json(alloy), R"({"tap":{"enabled":false}})");
  EXPECT_EQ(core::to_json(Tap{}), R"({"enabled":false})");
  EXPECT_EQ(core::to_json(AgentTelemetry{}), R"({"enabled":true})");

  // These texts have to be in the writer's own form, with keys in describe() order, no spaces and
  // no omitted defaults, because the output is compared as a string.
  const std::string_view written[] = {
      R"({"pollInterval":"30s","stabilityLevel":"experimental","communityComponents":true,)"
      R"("heartbeat":{"interval":"10s","logLevel":"debug","logLimit":5},"projectedLabels":["zone","env"],)"
      R"("tap":{"enabled":true,"maxSeconds":30,"maxEvents":10,"redact":["secret"]}})",
  };
  for (auto text : written) {
    auto alloy_read = read<AlloySettings>(text);
    EXPECT_EQ(core::to_json(alloy_read), text);
  }
  // Includes an empty heartbeat and a tap that is merely disabled, two tables that a careless
  // writer would drop.
  auto telegraf_text = std::string_view(
      R"({"watchInterval":"2m","heartbeat":{},"status":{"fail":"a","warn":"b"},)"
      R"("telemetry":{"enabled":false,"interval":"15s","selector":{"matchLabels":{"env":"prod"}}},)"
      R"("projectedLabels":["env"],"hostTag":"agent","tap":{"enabled":false}})");
  auto telegraf = read<TelegrafSettings>(telegraf_text);
  EXPECT_EQ(core::to_json(telegraf), telegraf_text);
  // Three separate guarantees: the text is reproduced, the record read back is equal, and the
  // value form agrees with the parsed text.
  EXPECT_EQ(read<TelegrafSettings>(core::to_json(telegraf)), telegraf);
  EXPECT_EQ(core::to_json_value(telegraf), json(telegraf_text));

  // Input whose text does not come back unchanged: the empty label list is read but left out on
  // writing.
  auto elastic = read<ElasticSettings>(
      R"({"upgradeSourceUri":"https://artifacts.example/","projectedLabels":[]})");
  EXPECT_EQ(core::to_json(elastic), R"({"upgradeSourceUri":"https://artifacts.example/"})");
  auto logstash = read<LogstashSettings>(R"({"heartbeat":{"caFile":"/ca.pem"}})");
  EXPECT_EQ(core::to_json(logstash), R"({"heartbeat":{"caFile":"/ca.pem"}})");
}

TEST(RetentionSettings, AccessorsFallBackWhenAbsentOrUnparsable) {
  RetentionSettings none = read<RetentionSettings>("{}");
  // The expected seconds are whole days times 86400: 90 days make 7776000, 7 days 604800, 365 days
  // 31536000 and 30 days 2592000.
  EXPECT_EQ(retention_status_events_after(none), secs(7776000));
  EXPECT_EQ(retention_agent_logs_after(none), secs(604800));
  EXPECT_EQ(retention_secret_deliveries_after(none), secs(31536000));
  EXPECT_EQ(retention_artifacts_unreferenced_after(none), secs(2592000));
  EXPECT_EQ(retention_diagnostics_after(none), secs(604800));
  EXPECT_EQ(retention_silent_agents_after(none), std::nullopt);
  EXPECT_EQ(core::to_json(none), "{}");

  // The keys are given in alphabetical order on purpose for the check below, where the writer
  // returns them in describe() order.
  auto set = read<RetentionSettings>(
      R"({"agentLogs":"36h","artifactsUnreferenced":"1d","diagnostics":"0s","secretDeliveries":"2w",)"
      R"("silentAgents":"12h","statusEvents":"2w"})");
  EXPECT_EQ(set.status_events, "2w");  // kept as written
  // "2w" does not parse as a duration, so the result is the 90-day default and not 14 days
  // (1209600 s).
  EXPECT_EQ(retention_status_events_after(set), secs(7776000));
  EXPECT_EQ(retention_secret_deliveries_after(set), secs(31536000));
  EXPECT_EQ(retention_agent_logs_after(set), secs(36 * 3600));
  EXPECT_EQ(retention_artifacts_unreferenced_after(set), secs(86400));
  EXPECT_EQ(retention_diagnostics_after(set), secs(0));
  EXPECT_EQ(retention_silent_agents_after(set), secs(12 * 3600));
  EXPECT_EQ(
      core::to_json(set),
      R"({"statusEvents":"2w","agentLogs":"36h","secretDeliveries":"2w","artifactsUnreferenced":"1d",)"
      R"("silentAgents":"12h","diagnostics":"0s"})");

  RetentionSettings zero;
  zero.silent_agents = "0s";
  EXPECT_EQ(retention_silent_agents_after(zero), secs(0));  // zero, not none
  // An unparsable text gives none, the same as an absent one, so a mistyped period never leads to
  // agents being forgotten.
  zero.silent_agents = "soon";
  EXPECT_EQ(retention_silent_agents_after(zero), std::nullopt);
}

TEST(TenantSettings, ReadAndWrite) {
  // An explicit false for mcp equals the default and is left out on writing.
  auto assistant = read<AssistantSettings>(R"({"mcp":false,"defaultModel":"m1"})");
  EXPECT_EQ(core::to_json(assistant), R"({"defaultModel":"m1"})");
  assistant =
      read<AssistantSettings>(R"({"promptAddendum":"Be brief.","mcp":true,"defaultModel":"m1"})");
  EXPECT_EQ(core::to_json(assistant),
            R"({"defaultModel":"m1","promptAddendum":"Be brief.","mcp":true})");
  EXPECT_EQ(read<AssistantSettings>(core::to_json(assistant)), assistant);
  // null holds the place of promptAddendum, so that true lands on mcp, the third field.
  EXPECT_EQ(read<AssistantSettings>(R"(["m", null, true])").mcp, true);

  // The repeated "team" must survive both reading and writing; the list is not treated as a set.
  auto usage = read<UsageSettings>(R"({"metricLabels":["team","team","site"]})");
  EXPECT_EQ(usage.metric_labels, (std::vector<std::string>{"team", "team", "site"}));
  EXPECT_EQ(core::to_json(usage), R"({"metricLabels":["team","team","site"]})");
  EXPECT_EQ(core::to_json(UsageSettings{}), "{}");

  EXPECT_EQ(refusal<AssistantSettings>(R"({"mcp":"yes"})"),
            R"(mcp: invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(refusal<AssistantSettings>(R"({"model":"x"})"),
            "unknown field `model`, expected one of `defaultModel`, `promptAddendum`, `mcp`");
  // With a single known field the message names it alone, without "one of".
  EXPECT_EQ(refusal<UsageSettings>(R"({"metricLabel":["x"]})"),
            "unknown field `metricLabel`, expected `metricLabels`");
  EXPECT_EQ(refusal<UsageSettings>(R"({"metricLabels":["x",5]})"),
            "metricLabels.1: invalid type: integer `5`, expected a string");
  // A bare number is not taken as a count of days; periods must be strings with a unit.
  EXPECT_EQ(refusal<RetentionSettings>(R"({"statusEvents":90})"),
            "statusEvents: invalid type: integer `90`, expected a string");
  // One entry more than the six fields of RetentionSettings.
  EXPECT_EQ(refusal<RetentionSettings>(R"(["1d","1d","1d","1d","1d","1d","1d"])"),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(refusal<UsageSettings>("5"),
            "invalid type: integer `5`, expected struct UsageSettings");
}

}  // namespace
}  // namespace td::spec
