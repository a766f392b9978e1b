// The sample lines and the Vector and Telegraf converters: what a batch
// converts to, which statistics are dropped under which reason, and which
// batches are refused whole.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "td-api/metrics.hpp"
#include "td-api/telemetry/samples.hpp"
#include "td-api/telemetry/telegraf_telemetry.hpp"
#include "td-api/telemetry/vector_telemetry.hpp"

namespace td::api::telemetry {
namespace {

using core::Uuid;

// Fixed identities that differ in their last digit, so an expected line with tenant and agent
// swapped does not match.
const Uuid TENANT = *Uuid::parse("00000000-0000-0000-0000-00000000000a");
const Uuid AGENT = *Uuid::parse("00000000-0000-0000-0000-00000000000b");
// 2026-12-18T10:00:00Z
constexpr std::int64_t NOW_MS = 1797588000000;
const core::Timestamp NOW{std::chrono::milliseconds(NOW_MS)};

// Reads the counter from the shared metrics handle. Its value keeps growing over the whole test
// process, so tests compare differences through Drops and not the value itself.
std::uint64_t dropped(std::string_view reason) {
  static constexpr std::array<std::string_view, 1> labels = {"reason"};
  return metrics_handle().counter({SAMPLES_DROPPED, "", labels}).with({reason}).value();
}

// The drop counts a call added, by reason.
struct Drops {
  std::map<std::string, std::uint64_t> before;
  // added() looks at these reasons alone. A drop counted under a reason missing here would go
  // unnoticed, also by the tests that expect no drops, so a new reason has to be listed.
  static constexpr std::array<std::string_view, 6> REASONS = {
      "foreign", "unknown_component", "unknown_component_type", "unsupported",
      "stale",   "unknown_output"};
  // The counts are taken at construction, so a Drops has to be made before the conversion it
  // measures.
  Drops() {
    for (auto r : REASONS) before[std::string(r)] = dropped(r);
  }
  // Reasons whose count did not change are left out, so an empty map means that none of the listed
  // reasons was counted, and tests can compare with a map of just the expected ones.
  std::map<std::string, std::uint64_t> added() const {
    std::map<std::string, std::uint64_t> out;
    for (auto r : REASONS)
      if (auto n = dropped(r) - before.at(std::string(r))) out[std::string(r)] = n;
    return out;
  }
};

// The default `since` lies an hour back, well before the 300 seconds after which a metric is
// stale, so it does not interfere unless a test passes its own.
ConversionContext context(core::Timestamp since = NOW - std::chrono::hours(1)) {
  return {.tenant = TENANT, .agent = AGENT, .since = since, .now = NOW};
}

// `fraction` carries digits finer than the milliseconds of `ms` can. It is put in before the final
// Z, so `ms` should then be a whole second: 10:00:00Z with ".000000001" becomes
// 10:00:00.000000001Z.
std::string iso(std::int64_t ms, std::string_view fraction = {}) {
  const auto t = core::Timestamp{std::chrono::milliseconds(ms)};
  auto text = core::format_rfc3339(t);  // "...Z"
  if (fraction.empty()) return text;
  return text.substr(0, text.size() - 1) + std::string(fraction) + "Z";
}

TEST(SampleLines, FormsOfValuesAndLabelOrder) {
  EXPECT_EQ(encode_sample_lines({}), "");
  std::vector<TelemetrySample> samples;
  // One value for each written form: a whole number keeps a ".0" (3.0), a plain fraction stays as
  // it is, and large and small ones use an exponent without a plus sign or padding zeros (1e21,
  // 2.5e-7).
  for (double v : {3.0, 0.5, 1e21, 2.5e-7}) {
    auto labels = base_telemetry_labels(TENANT, AGENT);
    // Added after the base labels, yet expected first in the output: labels are written in byte
    // order, where "_" comes before "t".
    labels["__name__"] = "m";
    samples.push_back({labels, 12, v});
  }
  const std::string prefix =
      R"({"metric":{"__name__":"m","td_agent_id":"00000000-0000-0000-0000-00000000000b",)"
      R"("td_tenant_id":"00000000-0000-0000-0000-00000000000a"},"values":[)";
  EXPECT_EQ(encode_sample_lines(samples), prefix +
                                              R"(3.0],"timestamps":[12]})"
                                              "\n" +
                                              prefix +
                                              R"(0.5],"timestamps":[12]})"
                                              "\n" +
                                              prefix +
                                              R"(1e21],"timestamps":[12]})"
                                              "\n" +
                                              prefix +
                                              R"(2.5e-7],"timestamps":[12]})"
                                              "\n");
}

// ---- Vector ----

core::PipelineTopology vector_topology() {
  core::PipelineTopology t;
  t.telemetry_interval_seconds = 15;
  t.components = {{.id = "in", .section = "sources", .component_type = "file"},
                  {.id = "route", .section = "transforms", .component_type = "route"},
                  {.id = "out", .section = "sinks", .component_type = "http"}};
  // The edge out of `route` names the output "errors", and named_outputs below adds "declared" to
  // the same component. The two ways of making an output known are tested side by side; `in` has
  // neither.
  t.edges = {{.source = "in", .target = "route"},
             {.source = "route", .target = "out", .output = "errors"}};
  t.named_outputs = {{"route", "declared"}};
  return t;
}

// Builds one metric as JSON text. `tags` is the inside of the tags object without its braces, and
// `extra` goes in after the value object, with its own leading comma, so a test can add a second
// value or repeat a member.
std::string vmetric(std::string_view name, double value,
                    std::string tags = R"("component_id":"in")", std::int64_t ms = NOW_MS,
                    std::string_view extra = {}) {
  // The name decides the member that holds the value: "component_errors_total" gets "counter",
  // "utilization" gets "gauge". The cases with the wrong kind therefore have to spell out their
  // JSON.
  const bool counter = name.ends_with("_total");
  return fmt::format(
      R"({{"name":"{}","namespace":"vector","kind":"absolute","timestamp":"{}","tags":{{{}}},"{}":{{"value":{}}}{}}})",
      name, iso(ms), tags, counter ? "counter" : "gauge", value, extra);
}

std::string varray(const std::vector<std::string>& metrics) {
  std::string out = "[";
  for (std::size_t i = 0; i < metrics.size(); ++i) out += (i ? "," : "") + metrics[i];
  return out + "]";
}

TEST(VectorTelemetry, ConvertsSumsAndOrdersSamples) {
  Drops drops;
  // The input is out of order on purpose: sent events come before errors here and after them in
  // the expected text. The two error metrics differ in `stage` alone, a tag that is not kept, so
  // they fall into one series and add up to 1 + 4 = 5. `error_type` is not kept either.
  const auto lines = convert_vector_telemetry(
      varray({
          vmetric("component_sent_events_total", 2,
                  R"("component_id":"out","output":"_default","error_type":"x")"),
          vmetric("component_errors_total", 1, R"("component_id":"in","stage":"a")"),
          vmetric("component_errors_total", 4, R"("component_id":"in","stage":"b")"),
          vmetric("uptime_seconds", 9, R"("component_id":"")"),
          vmetric("utilization", 0.5,
                  R"("component_id":"route","component_type":"route","intentional":"false")"),
      }),
      vector_topology(), context());
  ASSERT_TRUE(lines) << lines.error().detail.value_or("");
  const std::string base =
      R"("td_agent_id":"00000000-0000-0000-0000-00000000000b","td_tenant_id":"00000000-0000-0000-0000-00000000000a")";
  const std::string at = fmt::format(R"(,"timestamps":[{}]}})", NOW_MS);
  // Lines are ordered by series name. component_type is filled in from the topology where the
  // metric did not send it ("file" for `in`, "http" for `out`), and the empty component_id of
  // uptime_seconds leaves no component label. The timestamp series is in seconds while
  // "timestamps" stays in milliseconds. Batches below without uptime_seconds expect no such
  // timestamp line.
  const std::string expected =
      R"({"metric":{"__name__":"taldrin_vector_telemetry_timestamp_seconds",)" + base +
      fmt::format(R"(}},"values":[{}.0])", NOW_MS / 1000) + at + "\n" +
      R"({"metric":{"__name__":"vector_component_errors_total","component_id":"in","component_type":"file",)" +
      base + R"(},"values":[5.0])" + at + "\n" +
      R"({"metric":{"__name__":"vector_component_sent_events_total","component_id":"out","component_type":"http","output":"_default",)" +
      base + R"(},"values":[2.0])" + at + "\n" +
      R"({"metric":{"__name__":"vector_uptime_seconds",)" + base + R"(},"values":[9.0])" + at +
      "\n" +
      R"({"metric":{"__name__":"vector_utilization","component_id":"route","component_type":"route","intentional":"false",)" +
      base + R"(},"values":[0.5])" + at + "\n";
  EXPECT_EQ(*lines, expected);
  EXPECT_TRUE(drops.added().empty());
}

TEST(VectorTelemetry, DropsStaleUnknownAndEarlyMetrics) {
  Drops drops;
  // `since` at the window's start, so that its bound is seen converted.
  const auto since = NOW - std::chrono::seconds(300);
  // The bounds are 300 seconds before NOW and 30 seconds after it. The early case is built as 301
  // seconds before plus .999999999, which is 09:54:59.999999999, one nanosecond outside. The
  // metric for "nope" also has an `intentional` that would refuse the batch on a known component;
  // here the unknown component is judged first and just that metric is dropped.
  const auto lines = convert_vector_telemetry(
      varray({
          // The window's bounds belong to it; a nanosecond beyond does not.
          vmetric("component_sent_events_total", 1, R"("component_id":"in")", NOW_MS - 300'000),
          vmetric("component_sent_events_total", 1, R"("component_id":"in")", NOW_MS + 30'000),
          fmt::format(
              R"({{"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"{}","gauge":{{"value":1}},"tags":{{"component_id":"in"}}}})",
              iso(NOW_MS + 30'000, ".000000001")),
          fmt::format(
              R"({{"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"{}","gauge":{{"value":1}},"tags":{{"component_id":"in"}}}})",
              iso(NOW_MS - 301'000, ".999999999")),
          vmetric("utilization", 1, R"("component_id":"nope","intentional":"maybe")"),
          vmetric("utilization", 1, R"("component_id":"in","component_type":"kafka")"),
          vmetric("component_sent_events_total", 1, R"("component_id":"route","output":"errors")"),
          vmetric("component_sent_events_total", 1,
                  R"("component_id":"route","output":"declared")"),
          vmetric("component_sent_events_total", 1, R"("component_id":"ghost","output":"_dropped")",
                  NOW_MS),
          vmetric("component_sent_events_total", 1, R"("component_id":"in","output":"nowhere")"),
      }),
      vector_topology(), context(since));
  ASSERT_TRUE(lines) << lines.error().detail.value_or("");
  // "in" at both bounds, and the two known outputs of "route".
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 4);
  // Stale are the two metrics one nanosecond outside the window. "nope" and "ghost" are unknown
  // components, the latter despite its output "_dropped". "kafka" contradicts the "file" type of
  // `in`, and "nowhere" is not an output of `in`. The two samples of `in` stay separate lines
  // because their timestamps differ.
  const std::map<std::string, std::uint64_t> expected = {
      {"stale", 2}, {"unknown_component", 2}, {"unknown_component_type", 1}, {"unknown_output", 1}};
  EXPECT_EQ(drops.added(), expected);

  // Before `since`: skipped and counted nowhere; at `since`: converted.
  Drops later;
  auto early = convert_vector_telemetry(
      varray({vmetric("utilization", 1, R"("component_id":"in")", NOW_MS - 60'001),
              vmetric("utilization", 2, R"("component_id":"in")", NOW_MS - 60'000)}),
      vector_topology(), context(NOW - std::chrono::seconds(60)));
  ASSERT_TRUE(early);
  EXPECT_EQ(std::count(early->begin(), early->end(), '\n'), 1);
  // The value tells which of the two was converted: 2 was sent at `since` itself and 1 a
  // millisecond before it.
  EXPECT_NE(early->find("[2.0]"), std::string::npos) << *early;
  EXPECT_TRUE(later.added().empty());
}

TEST(VectorTelemetry, RefusesMalformedBatchesWhole) {
  const std::string in = R"("component_id":"in")";
  std::vector<std::string> many(2049, vmetric("utilization", 1));
  // Both strings hold one tag fewer than their names say, because each use adds a component_id:
  // tags20 has t0 to t18, 19 tags, and tags21 adds t19 for 20. With `in` appended they reach 20,
  // the limit, and 21, one beyond it.
  std::string tags20, tags21;
  for (int i = 0; i < 19; ++i) tags20 += fmt::format(R"("t{}":"v",)", i);
  tags21 = tags20 + R"("t19":"v",)";
  struct Case {
    std::string why, body;
  };
  // Each body breaks one rule, with sizes one past the limit: 2049 metrics, 21 tags, a tag name of
  // 81 characters, a tag value of 257. In the incremental case a good metric comes first, which
  // shows that one bad metric refuses the good ones too. An empty component_id is refused for
  // component_sent_events_total, although uptime_seconds may have one.
  const std::vector<Case> cases = {
      {"not JSON", "[{"},
      {"an object", "{}"},
      {"trailing text", "[] x"},
      {"over 2048", varray(many)},
      {"incremental",
       varray(
           {vmetric("utilization", 1),
            R"({"name":"utilization","namespace":"vector","kind":"incremental","timestamp":"2026-12-18T10:00:00Z","gauge":{"value":1},"tags":{"component_id":"in"}})"})},
      {"namespace",
       R"([{"name":"utilization","namespace":"x","kind":"absolute","timestamp":"2026-12-18T10:00:00Z","gauge":{"value":1},"tags":{"component_id":"in"}}])"},
      {"unknown name", varray({vmetric("memory_used_bytes", 1)})},
      {"21 tags", varray({vmetric("utilization", 1, tags21 + in)})},
      {"long tag name",
       varray({vmetric("utilization", 1, in + ",\"" + std::string(81, 'k') + "\":\"v\"")})},
      {"long tag value",
       varray({vmetric("utilization", 1, in + R"(,"k":")" + std::string(257, 'v') + "\"")})},
      {"counter as gauge",
       varray(
           {R"({"name":"component_errors_total","namespace":"vector","kind":"absolute","timestamp":"2026-12-18T10:00:00Z","gauge":{"value":1}})"})},
      {"gauge as counter",
       varray(
           {R"({"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"2026-12-18T10:00:00Z","counter":{"value":1},"tags":{"component_id":"in"}})"})},
      {"both", varray({vmetric("utilization", 1, in, NOW_MS, R"(,"counter":{"value":1})")})},
      {"neither",
       varray(
           {R"({"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"2026-12-18T10:00:00Z","gauge":null,"counter":null,"tags":{"component_id":"in"}})"})},
      {"negative", varray({vmetric("utilization", -1)})},
      {"no offset",
       varray(
           {R"({"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"2026-12-18T10:00:00","gauge":{"value":1},"tags":{"component_id":"in"}})"})},
      {"needs a component",
       varray({vmetric("component_sent_events_total", 1, R"("component_id":"")")})},
      {"intentional True", varray({vmetric("utilization", 1, in + R"(,"intentional":"True")")})},
      {"repeated member",
       varray({vmetric("utilization", 1, in, NOW_MS, R"(,"name":"utilization")")})},
      {"tag not a string", varray({vmetric("utilization", 1, in + R"(,"k":1)")})},
      {"sample without value",
       varray(
           {R"({"name":"utilization","namespace":"vector","kind":"absolute","timestamp":"2026-12-18T10:00:00Z","gauge":{},"tags":{"component_id":"in"}})"})},
  };
  // The error is the same for each case, so `why` is what tells a failure apart. A fresh Drops per
  // case shows that a batch refused for its form adds nothing to the drop counts.
  for (const auto& c : cases) {
    Drops drops;
    auto r = convert_vector_telemetry(c.body, vector_topology(), context());
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().status, 400) << c.why;
    EXPECT_EQ(r.error().code, "telemetry.invalid") << c.why;
    EXPECT_EQ(r.error().detail.value_or(""),
              "expected bounded absolute Vector scalar metrics for this artifact");
    EXPECT_TRUE(drops.added().empty()) << c.why;
  }
  // The limits themselves pass; a repeated tag keeps its last value.
  std::vector<std::string> most(2048, vmetric("utilization", 1));
  EXPECT_TRUE(convert_vector_telemetry(varray(most), vector_topology(), context()));
  // The first metric has 21 tag entries but 20 different names, since component_id comes twice,
  // and so stays within the limit; a repeated member of the metric itself is refused above. Its
  // value -0.0 does not count as negative. The second metric has a tag name of exactly 80
  // characters and a value of exactly 256.
  EXPECT_TRUE(convert_vector_telemetry(
      varray({vmetric("utilization", -0.0, tags20 + R"("component_id":"x",)" + in),
              vmetric("utilization", 1,
                      in + ",\"" + std::string(80, 'k') + "\":\"" + std::string(256, 'v') + "\"")}),
      vector_topology(), context()));
}

TEST(VectorTelemetry, AnOverflowingSumIsRefusedAfterTheDropsAreCounted) {
  Drops drops;
  const double big = std::numeric_limits<double>::max();
  // Each value is finite and valid alone; only their sum, twice the largest double, is infinite.
  // Neither error metric has a component_id, so both fall into the same series. The metric with
  // the unknown component comes last.
  auto r = convert_vector_telemetry(varray({vmetric("component_errors_total", big, ""),
                                            vmetric("component_errors_total", big, ""),
                                            vmetric("utilization", 1, R"("component_id":"nope")")}),
                                    vector_topology(), context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "telemetry.invalid");
  // Unlike a batch refused for its form, this one leaves its drop counted: the sum is judged after
  // the metrics have been sorted into kept and dropped.
  EXPECT_EQ(drops.added(), (std::map<std::string, std::uint64_t>{{"unknown_component", 1}}));
}

// ---- Telegraf ----

core::PipelineTopology telegraf_topology() {
  core::PipelineTopology t;
  t.telemetry_interval_seconds = 10;
  // Ids are the section and a name, and the name need not be the type: "outputs.primary" is of
  // type "http" and is found by the alias "primary", while "inputs.cpu" is found by the plugin
  // name alone.
  t.components = {{.id = "inputs.cpu", .section = "inputs", .component_type = "cpu"},
                  {.id = "outputs.primary", .section = "outputs", .component_type = "http"},
                  {.id = "outputs.file", .section = "outputs", .component_type = "file"}};
  return t;
}

// Builds one metric as JSON text, with `tags` and `fields` as the insides of their objects. Unlike
// Vector's RFC 3339 text, the timestamp is a bare number of milliseconds.
std::string tmetric(std::string_view name, std::string tags, std::string fields,
                    std::int64_t ms = NOW_MS) {
  return fmt::format(R"({{"name":"{}","tags":{{{}}},"fields":{{{}}},"timestamp":{}}})", name, tags,
                     fields, ms);
}

std::string tbatch(const std::vector<std::string>& metrics) {
  std::string out = R"({"metrics":[)";
  for (std::size_t i = 0; i < metrics.size(); ++i) out += (i ? "," : "") + metrics[i];
  return out + "]}";
}

// The tag that marks a metric as the agent's own statistics. It has no comma at either end, so
// tests append further tags with a leading one.
const std::string SELF = R"("taldrin_telemetry":"self")";

TEST(TelegrafTelemetry, MapsPluginStatisticsToSeries) {
  Drops drops;
  // Dropped and rejected metrics add up to 3 + 4 = 7 with intentional "false", and the filtered
  // one is a series of its own with "true". The text field "note" is passed over because it is not
  // a known statistic. The 5 gathered metrics count for the input both as received and as sent.
  auto lines = convert_telegraf_telemetry(
      tbatch({
          tmetric("internal_write", SELF + R"(,"output":"http","alias":"primary")",
                  R"("metrics_dropped":3,"metrics_rejected":4,"metrics_filtered":1,"note":"text")"),
          tmetric("internal_gather", SELF + R"(,"input":"cpu")", R"("metrics_gathered":5)"),
          tmetric("internal_agent", SELF, R"("anything":"goes")"),
      }),
      telegraf_topology(), context());
  ASSERT_TRUE(lines) << lines.error().detail.value_or("");
  const std::string base =
      R"("td_agent_id":"00000000-0000-0000-0000-00000000000b","td_tenant_id":"00000000-0000-0000-0000-00000000000a")";
  const std::string at = fmt::format(R"(,"timestamps":[{}]}})", NOW_MS);
  // `labels` goes between the series name and the base labels, so it has to be empty or end in a
  // comma. Its names sort before "td_agent_id", which keeps the whole line in label order.
  auto line = [&](std::string series, std::string labels, std::string value) {
    return R"({"metric":{"__name__":")" + series + "\"," + labels + base + R"(},"values":[)" +
           value + "]" + at + "\n";
  };
  const std::string out = R"("component_id":"outputs.primary","component_type":"http",)";
  const std::string cpu = R"("component_id":"inputs.cpu","component_type":"cpu",)";
  // The lines are in order of series name and then of labels, so "false" comes before "true", and
  // the output's series come before the input's because "discarded" sorts before "received".
  // internal_agent gives the timestamp line and its field is ignored.
  EXPECT_EQ(*lines, line("taldrin_telegraf_telemetry_timestamp_seconds", "",
                         fmt::format("{}.0", NOW_MS / 1000)) +
                        line("telegraf_component_discarded_metrics_total",
                             out + R"("intentional":"false",)", "7.0") +
                        line("telegraf_component_discarded_metrics_total",
                             out + R"("intentional":"true",)", "1.0") +
                        line("telegraf_component_received_metrics_total", cpu, "5.0") +
                        line("telegraf_component_sent_metrics_total", cpu, "5.0"));
  EXPECT_TRUE(drops.added().empty());
}

TEST(TelegrafTelemetry, DropsWhatIsNotCurrentOwnKnownOrPresent) {
  Drops drops;
  const auto since = NOW - std::chrono::seconds(300);
  // The window is the same as for Vector, but in whole milliseconds, so one millisecond beyond a
  // bound is stale. The checks on the rest show their order: "mem" without the tag counts as
  // foreign and not as unsupported, and "Self" is foreign because the tag's value is compared with
  // its case. The alias "file" finds outputs.file, whose type is not "kafka".
  auto lines = convert_telegraf_telemetry(
      tbatch({
          tmetric("internal_gather", SELF + R"(,"input":"cpu")", R"("errors":1)", NOW_MS - 300'000),
          tmetric("internal_gather", SELF + R"(,"input":"cpu")", R"("errors":1)", NOW_MS + 30'000),
          tmetric("internal_gather", SELF + R"(,"input":"cpu")", R"("errors":1)", NOW_MS + 30'001),
          // Stale is judged before anything else about the metric.
          tmetric("mem", R"("input":"x")", "", NOW_MS - 300'001),
          tmetric("internal_gather", R"("taldrin_telemetry":"Self","input":"cpu")", ""),
          tmetric("mem", "", R"("used":1)"),
          tmetric("mem", SELF, R"("used":1)"),
          tmetric("internal_gather", SELF + R"(,"input":"disk")", R"("errors":1)"),
          tmetric("internal_write", SELF + R"(,"output":"kafka","alias":"file")", R"("errors":1)"),
      }),
      telegraf_topology(), context(since));
  ASSERT_TRUE(lines) << lines.error().detail.value_or("");
  // The two lines are the metrics of `cpu` at the window's two bounds. They would be the same
  // series, but their timestamps keep them apart.
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 2);
  const std::map<std::string, std::uint64_t> expected = {{"stale", 2},
                                                         {"foreign", 2},
                                                         {"unsupported", 1},
                                                         {"unknown_component", 1},
                                                         {"unknown_component_type", 1}};
  EXPECT_EQ(drops.added(), expected);

  // Before `since`: skipped and counted nowhere, even when unsupported.
  Drops later;
  // "mem" with the tag would count as unsupported, yet it lies a millisecond before `since` and is
  // skipped first. The one line is the timestamp series of internal_agent, which needs no fields
  // for it.
  auto early =
      convert_telegraf_telemetry(tbatch({tmetric("mem", SELF, R"("used":1)", NOW_MS - 60'001),
                                         tmetric("internal_agent", SELF, "", NOW_MS - 60'000)}),
                                 telegraf_topology(), context(NOW - std::chrono::seconds(60)));
  ASSERT_TRUE(early);
  EXPECT_EQ(std::count(early->begin(), early->end(), '\n'), 1);
  EXPECT_TRUE(later.added().empty());

  // An applied_at within a millisecond: that millisecond's start lies before it.
  auto within = convert_telegraf_telemetry(
      tbatch({tmetric("internal_agent", SELF, "", NOW_MS - 60'000)}), telegraf_topology(),
      context(NOW - std::chrono::seconds(60) + std::chrono::microseconds(500)));
  // `since` is 500 microseconds into the millisecond that the metric names, so the metric counts
  // as earlier and is skipped. A batch with nothing left is a success with empty text, not an
  // error.
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, "");
  EXPECT_TRUE(later.added().empty());
}

TEST(TelegrafTelemetry, RefusesMalformedBatchesWhole) {
  // tags20 holds 19 tags, each followed by a comma, and SELF makes the twentieth. fields64 holds
  // all 64 fields and no trailing comma, so a further field needs its own.
  std::string tags20, fields64;
  for (int i = 0; i < 19; ++i) tags20 += fmt::format(R"("t{}":"v",)", i);
  for (int i = 0; i < 64; ++i) fields64 += fmt::format(R"({}"f{}":"x")", i ? "," : "", i);
  std::vector<std::string> many(2049, tmetric("internal_agent", SELF, ""));
  struct Case {
    std::string why, body;
  };
  // Beyond the size limits, these pin how strict the form is: a repeated "metrics" or "name" is
  // refused, and so is a time with a fraction. A plugin statistic has to name its plugin and its
  // known fields have to be numbers that are not negative: "metrics_written" as the text "12" is
  // refused, while an unknown text field passes.
  const std::vector<Case> cases = {
      {"no metrics", "{}"},
      {"an array", "[]"},
      {"repeated metrics", R"({"metrics":[],"metrics":[]})"},
      {"over 2048", tbatch(many)},
      {"21 tags", tbatch({tmetric("internal_agent", tags20 + R"("t19":"v",)" + SELF, "")})},
      {"65 fields", tbatch({tmetric("internal_agent", SELF, fields64 + R"(,"f64":1)")})},
      {"long tag value",
       tbatch({tmetric("internal_agent", SELF + R"(,"k":")" + std::string(257, 'v') + "\"", "")})},
      {"fractional time", R"({"metrics":[{"name":"internal_agent","timestamp":1.5}]})"},
      {"time out of range", tbatch({tmetric("internal_agent", SELF, "", 253402207200001)})},
      {"no plugin tag", tbatch({tmetric("internal_agent", SELF, ""),
                                tmetric("internal_write", SELF, R"("errors":1)")})},
      {"string field", tbatch({tmetric("internal_write", SELF + R"(,"output":"file")",
                                       R"("metrics_written":"12")")})},
      {"negative field",
       tbatch({tmetric("internal_write", SELF + R"(,"output":"file")", R"("errors":-1)")})},
      {"repeated name", R"({"metrics":[{"name":"internal_agent","name":"x","timestamp":1}]})"},
      {"no time", R"({"metrics":[{"name":"internal_agent"}]})"},
      {"no name", R"({"metrics":[{"timestamp":1}]})"},
      {"tags that are no map",
       R"({"metrics":[{"name":"internal_agent","timestamp":1,"tags":[]}]})"},
      {"a metric that is no map", R"({"metrics":[1]})"},
      // The batch and its statistics are objects alone, as the route's
      // description says: no array form.
      {"a metric in its array form", R"({"metrics":[["internal_agent",{},{},1]]})"},
      {"a batch in its array form", R"([[]])"},
  };
  // As for Vector, the shared error text makes `why` the only clue to the failing case, and a
  // refused batch must leave the drop counts as they were.
  for (const auto& c : cases) {
    Drops drops;
    auto r = convert_telegraf_telemetry(c.body, telegraf_topology(), context());
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code, "telemetry.invalid") << c.why;
    EXPECT_EQ(r.error().detail.value_or(""),
              "expected bounded Telegraf statistics for this artifact");
    EXPECT_TRUE(drops.added().empty()) << c.why;
  }
  // The first metric sits on both limits with 20 tags and 64 fields, all of them text. The second
  // repeats a tag and a field, which is accepted although a repeated "name" is not, and its -0.0
  // does not count as negative.
  EXPECT_TRUE(convert_telegraf_telemetry(
      tbatch({tmetric("internal_agent", tags20 + SELF, fields64),
              tmetric("internal_write", SELF + R"(,"output":"file","output":"file")",
                      R"("errors":-0.0,"errors":2)")}),
      telegraf_topology(), context()));
}

}  // namespace
}  // namespace td::api::telemetry
