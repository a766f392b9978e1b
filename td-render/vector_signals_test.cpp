/*
 * Tests the signal check on small TOML configurations, using a made-up catalog in place of real
 * plugin schemas. The lookup helper turns that catalog into the callback that the check expects,
 * and messages cuts the findings down to their text for comparison. Later tests call the schema
 * reader and the resolver directly, for cases that a configuration can't show well, such as what
 * the memo holds.
 */
#include "td-render/vector_signals.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/diagnostic.hpp"

namespace td::render {
namespace {

namespace json = boost::json;

// Catalog extensions by "section.type".
const json::value kSchemas = json::parse(R"({
  "sources.file": {"x-taldrin-signals": {"out": ["logs"]}},
  "sources.host_metrics": {"x-taldrin-signals": {"out": ["metrics"]}},
  "sources.quiet": {"x-taldrin-signals": {"out": []}},
  "sources.opentelemetry": {"x-taldrin-signals": {"out": ["logs", "metrics", "traces"]}},
  "transforms.remap": {"x-taldrin-signals": {"in": ["logs", "metrics"], "out": ["logs", "metrics"]}},
  "transforms.log_to_metric": {"x-taldrin-signals": {"in": ["logs"], "out": ["metrics"]}},
  "sinks.prometheus_exporter": {"x-taldrin-signals": {"in": ["metrics"], "out": []}},
  "sinks.loki": {"x-taldrin-signals": {"in": ["logs"]}},
  "sinks.console": {"x-taldrin-signals": {"out": []}},
  "sinks.blackhole": {"type": "object"}
})");

// The result is empty both for a type that is not in the catalog and for one whose schema lacks
// the extension, such as sinks.blackhole.
std::optional<PluginSignals> lookup(std::string_view section, std::string_view type) {
  const auto* schema =
      kSchemas.get_object().if_contains(std::string(section) + "." + std::string(type));
  if (schema == nullptr) return std::nullopt;
  return plugin_signals_of_schema(*schema);
}

// Keeps the order of the findings, so expected lists must follow component ids in sorted order
// and, within one component, the order of its inputs.
std::vector<std::string> messages(std::string_view toml) {
  std::vector<std::string> out;
  for (const auto& d : check_vector_signals(toml, "0.40.1", lookup)) out.push_back(d.message);
  return out;
}

// Put before the components of a test. No source reports a finding itself, so these add nothing to
// the results when a test leaves some of them unconnected.
constexpr std::string_view kSources = R"(
[sources.app]
type = "file"
[sources.host]
type = "host_metrics"
[sources.none]
type = "quiet"
[sources.otel]
type = "opentelemetry"
)";

// The file source sends logs and the exporter accepts only metrics, so the one connection gives
// one finding. Comparing the full JSON also pins the level, severity, code and agent fields, which
// the other tests ignore.
TEST(VectorSignals, ReportsInputsThatSendNothingTheComponentAccepts) {
  const auto found = check_vector_signals(std::string(kSources) + R"(
[sinks.prom]
type = "prometheus_exporter"
inputs = ["app"]
)",
                                          "0.40.1", lookup);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(
      core::to_json(found[0]),
      R"({"level":"schema","severity":"error","code":"vector.signal_mismatch",)"
      R"("message":"prom (prometheus_exporter) accepts metrics but its input app sends logs",)"
      R"("agent_kind":"vector","agent_version":"0.40.1"})");
}

// In the first case, fix accepts and sends logs and metrics, but only logs reach it from app, so
// prom is told that fix sends logs. log_to_metric has differing sets, so count sends metrics
// whatever it receives. Of the five opentelemetry inputs three are reported: llmobs counts as
// logs, and the bare "otel" passes because metrics is among its signals.
TEST(VectorSignals, FollowsPassThroughComponentsToWhatReachesThem) {
  // For the unknown port, "app.errors" resolves as app, since file has no port rules, while
  // "ghost" names no component and stays silent. In the cycle, a and b ask each other until the
  // depth limit cuts the walk, which leaves both unknown and gives no finding.
  struct Case {
    std::string what;
    std::string components;
    std::vector<std::string> messages;
  } cases[] = {
      {"pass-through of logs",
       "[transforms.fix]\ntype = \"remap\"\ninputs = [\"app\"]\n"
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"fix\"]\n",
       {"prom (prometheus_exporter) accepts metrics but its input fix sends logs"}},
      {"pass-through of metrics",
       "[transforms.fix]\ntype = \"remap\"\ninputs = [\"host\"]\n"
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"fix\"]\n",
       {}},
      {"converting transform",
       "[transforms.count]\ntype = \"log_to_metric\"\ninputs = [\"app\"]\n"
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"count\"]\n",
       {}},
      {"transform fed the wrong signal is reported too",
       "[transforms.count]\ntype = \"log_to_metric\"\ninputs = [\"host\"]\n",
       {"count (log_to_metric) accepts logs but its input host sends metrics"}},
      {"empty sent set",
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"none\", \"host\"]\n",
       {"prom (prometheus_exporter) accepts metrics but its input none sends nothing"}},
      {"ports of opentelemetry",
       "[sinks.prom]\ntype = \"prometheus_exporter\"\n"
       "inputs = [\"otel.logs\", \"otel.metrics\", \"otel.traces\", \"otel.llmobs\", \"otel\"]\n",
       {"prom (prometheus_exporter) accepts metrics but its input otel.logs sends logs",
        "prom (prometheus_exporter) accepts metrics but its input otel.traces sends traces",
        "prom (prometheus_exporter) accepts metrics but its input otel.llmobs sends logs"}},
      {"unknown input, unknown port of a plain source",
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"ghost\", \"app.errors\"]\n",
       {"prom (prometheus_exporter) accepts metrics but its input app.errors sends logs"}},
      {"sinks without in, or without extension, are not checked",
       "[sinks.c]\ntype = \"console\"\ninputs = [\"app\"]\n"
       "[sinks.b]\ntype = \"blackhole\"\ninputs = [\"app\"]\n",
       {}},
      {"an unknown upstream makes a pass-through unknown",
       "[transforms.fix]\ntype = \"remap\"\ninputs = [\"app\", \"ghost\"]\n"
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"fix\"]\n",
       {}},
      {"a cycle of pass-throughs resolves to nothing",
       "[transforms.a]\ntype = \"remap\"\ninputs = [\"b\"]\n"
       "[transforms.b]\ntype = \"remap\"\ninputs = [\"a\"]\n"
       "[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"a\"]\n",
       {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, as the loop gives no other hint of which case broke.
    EXPECT_EQ(messages(std::string(kSources) + c.components), c.messages) << c.what;
  }
}

// In the last check, app is first a transform and then a sink, and the finding names loki, so the
// sink has won. The number 5 among its inputs is dropped, and y is left out because it has no
// type.
TEST(VectorSignals, SilentWhereItCannotJudge) {
  // The table header is never closed, so the text does not parse as TOML.
  EXPECT_TRUE(messages("[sinks.prom\ntype=").empty());
  // The byte 0xff can't occur in valid UTF-8, so the parser is given empty text instead.
  EXPECT_TRUE(
      messages("\xff[sinks.prom]\ntype = \"prometheus_exporter\"\ninputs = [\"app\"]").empty());
  // No component with signals at all.
  auto none = [](std::string_view, std::string_view) { return std::optional<PluginSignals>(); };
  EXPECT_TRUE(check_vector_signals(std::string(kSources) +
                                       "[sinks.prom]\ntype = \"prometheus_exporter\"\n"
                                       "inputs = [\"app\"]\n",
                                   "1", none)
                  .empty());
  // Entries without a type string are ignored; an id again in a later
  // section replaces the earlier component.
  EXPECT_EQ(
      messages("[sources.h]\ntype = \"host_metrics\"\n"
               "[transforms.app]\ntype = \"file\"\n"
               "[sinks.app]\ntype = \"loki\"\ninputs = [\"h\", 5]\n[sinks.y]\ninputs = [\"h\"]\n"),
      std::vector<std::string>{"app (loki) accepts logs but its input h sends metrics"});
}

TEST(PluginSignalsOfSchema, KeepsArraysOfStrings) {
  EXPECT_EQ(plugin_signals_of_schema(json::parse(R"({"type":"object"})")), std::nullopt);
  // The number is dropped and the repeated "a" merges, leaving a and b. "out" is a plain string
  // and not an array, so it stays unknown rather than becoming a set of one.
  EXPECT_EQ(plugin_signals_of_schema(
                json::parse(R"({"x-taldrin-signals":{"in":["b","a",1,"a"],"out":"logs"}})")),
            (PluginSignals{SignalSet{"a", "b"}, std::nullopt}));
  // An empty extension still gives a value, with both sets unknown, unlike the schema without an
  // extension above, which gives none.
  EXPECT_EQ(plugin_signals_of_schema(json::parse(R"({"x-taldrin-signals":{}})")), PluginSignals{});
}

}  // namespace
}  // namespace td::render

namespace td::render {
namespace {

// The steps share one memo and depend on their order: the last call succeeds only because the one
// before it stored an answer.
TEST(ResolveVectorInputSignals, RemembersOnlyWhatItWorkedOut) {
  VectorComponents components;
  components["app"] = VectorComponent{"sources", "file", {}};
  SignalsById signals;
  // The accepted set can stay unknown, because for a source the resolver returns the sent set
  // before it looks at the other.
  signals["app"] = PluginSignals{std::nullopt, SignalSet{"logs"}};
  SignalMemo memo;
  // No such component: unknown, and not remembered.
  EXPECT_EQ(resolve_vector_input_signals("ghost", components, signals, memo), std::nullopt);
  // Checks the memo itself, since a stored "unknown" and a missing entry would look the same from
  // the return value.
  EXPECT_FALSE(memo.contains("ghost"));
  // A cut at the depth limit is not remembered either.
  EXPECT_EQ(resolve_vector_input_signals("app", components, signals, memo, 65), std::nullopt);
  EXPECT_FALSE(memo.contains("app"));
  EXPECT_EQ(resolve_vector_input_signals("app", components, signals, memo), SignalSet{"logs"});
  EXPECT_TRUE(memo.contains("app"));
  // What is remembered answers before the depth limit.
  EXPECT_EQ(resolve_vector_input_signals("app", components, signals, memo, 100), SignalSet{"logs"});
}

}  // namespace
}  // namespace td::render
