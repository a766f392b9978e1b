// The Logstash converter: which plugin statistics become samples, in which
// order, and what is dropped and counted.

#include "td-api/telemetry/logstash_telemetry.hpp"

#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "td-api/metrics.hpp"
#include "td-api/telemetry/samples.hpp"

namespace td::api::telemetry {
namespace {

using core::Uuid;

// `line` and `stamp` spell out both ids again as text, so a change here must be made there too.
const Uuid TENANT = *Uuid::parse("00000000-0000-0000-0000-00000000000a");
const Uuid AGENT = *Uuid::parse("00000000-0000-0000-0000-00000000000b");
// 2026-12-18T10:00:00.123456Z: the batch millisecond drops the microseconds.
const core::Timestamp NOW{std::chrono::microseconds(1797588000123456)};
// 1797588000123456 microseconds divided by 1000, with the last 456 cut off, not rounded.
constexpr std::string_view NOW_MS = "1797588000123";

// Reads the process-wide counter that the converter adds to. It keeps its value from case to case,
// so only the difference around a call means anything.
std::uint64_t unknown_dropped() {
  static constexpr std::array<std::string_view, 1> labels = {"reason"};
  return metrics_handle()
      .counter({SAMPLES_DROPPED, "", labels})
      .with({"unknown_component"})
      .value();
}

// Three ordinary components, one per section, and a managed one. A statistic that matches the
// managed one's id and type can be refused only for its flag.
core::PipelineTopology topology() {
  core::PipelineTopology t;
  t.components = {
      {.id = "beats_in", .section = "inputs", .component_type = "beats"},
      {.id = "parse", .section = "filters", .component_type = "grok"},
      {.id = "es", .section = "outputs", .component_type = "elasticsearch"},
      {.id = "taldrin_heartbeat", .section = "outputs", .component_type = "http", .managed = true},
  };
  return t;
}

// One expected output line. The doubled braces are format escapes for single ones. `value` is
// passed as text, so the cases also pin how numbers are written, such as "7.0" for a count of 7.
std::string line(std::string_view series, std::string_view id, std::string_view type,
                 std::string_view value) {
  return fmt::format(R"({{"metric":{{"__name__":"{}","component_id":"{}","component_type":"{}",)"
                     R"("td_agent_id":"00000000-0000-0000-0000-00000000000b",)"
                     R"("td_tenant_id":"00000000-0000-0000-0000-00000000000a"}},"values":[{}],)"
                     R"("timestamps":[{}]}})"
                     "\n",
                     series, id, type, value, NOW_MS);
}

// Carries no component labels. Its value is in seconds, 1797588000.123, while its timestamp stays
// in milliseconds.
std::string stamp() {
  return fmt::format(
      R"({{"metric":{{"__name__":"taldrin_logstash_telemetry_timestamp_seconds",)"
      R"("td_agent_id":"00000000-0000-0000-0000-00000000000b",)"
      R"("td_tenant_id":"00000000-0000-0000-0000-00000000000a"}},"values":[1797588000.123],)"
      R"("timestamps":[{}]}})"
      "\n",
      NOW_MS);
}

constexpr std::string_view RECEIVED = "logstash_component_received_events_total";
constexpr std::string_view SENT = "logstash_component_sent_events_total";

TEST(LogstashTelemetry, ConvertsPlacesAndCountsWhatItCannotPlace) {
  // Each case lists only the plugin lines; the loop appends the timestamp line that ends every
  // output.
  struct Case {
    std::string name;
    std::vector<LogstashPluginStats> plugins;
    std::string lines;  // before the timestamp line
    std::uint64_t dropped;
  };
  // Plugin rows read section, id, name, received, sent. In the case that expects 3 drops, the
  // first three rows fail on id, on the managed flag and on type, while the fourth matches and
  // gives two lines. In the last case 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it comes out as 9007199254740992.
  const std::vector<Case> cases = {
      {"no statistics: the timestamp alone", {}, "", 0},
      {"received then sent, in statistic order, never sorted",
       {{"outputs", "es", "elasticsearch", 7, 6}, {"inputs", "beats_in", "beats", 10, 9}},
       line(RECEIVED, "es", "elasticsearch", "7.0") + line(SENT, "es", "elasticsearch", "6.0") +
           line(RECEIVED, "beats_in", "beats", "10.0") + line(SENT, "beats_in", "beats", "9.0"),
       0},
      {"codecs are skipped uncounted, known or not",
       {{"codecs", "es", "elasticsearch", 1, 1}, {"codecs", "plain_x", "plain", 1, 1}},
       "",
       0},
      {"unknown id, managed plugin and another type each count once",
       {{"filters", "nope", "grok", 1, 1},
        {"outputs", "taldrin_heartbeat", "http", 1, 1},
        {"filters", "parse", "mutate", 1, 1},
        {"filters", "parse", "grok", 3, 2}},
       line(RECEIVED, "parse", "grok", "3.0") + line(SENT, "parse", "grok", "2.0"),
       3},
      {"only a sent count: one sent line",
       {{"inputs", "beats_in", "beats", std::nullopt, 4}},
       line(SENT, "beats_in", "beats", "4.0"),
       0},
      {"no counts at all: nothing, not counted",
       {{"inputs", "beats_in", "beats", std::nullopt, std::nullopt}},
       "",
       0},
      {"no reported name: the topology's type is the label",
       {{"filters", "parse", std::nullopt, 5, std::nullopt}},
       line(RECEIVED, "parse", "grok", "5.0"),
       0},
      {"the same id twice gives two pairs",
       {{"filters", "parse", "grok", 1, 1}, {"filters", "parse", "grok", 2, 2}},
       line(RECEIVED, "parse", "grok", "1.0") + line(SENT, "parse", "grok", "1.0") +
           line(RECEIVED, "parse", "grok", "2.0") + line(SENT, "parse", "grok", "2.0"),
       0},
      {"counts above 2^53 lose precision",
       {{"inputs", "beats_in", "beats", 9007199254740993u, std::nullopt}},
       line(RECEIVED, "beats_in", "beats", "9007199254740992.0"),
       0},
  };
  for (const auto& c : cases) {
    // Puts the case name into a failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    // Must be read before the conversion. Once the case with 3 drops has run, the counter stays 3
    // higher, yet the later cases still expect a difference of 0.
    const auto before = unknown_dropped();
    // Comparing the whole text checks the order of the lines and also that nothing extra was
    // written.
    EXPECT_EQ(convert_logstash_telemetry(c.plugins, topology(), TENANT, AGENT, NOW),
              c.lines + stamp());
    EXPECT_EQ(unknown_dropped() - before, c.dropped);
  }
}

}  // namespace
}  // namespace td::api::telemetry
