// What an Alloy heartbeat is reduced to: the series rules of the summary,
// the conversion of sample values to counts, the health that follows, and
// the facts it writes.

#include "td-api/agent/alloy/heartbeat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/encoding.hpp"

namespace td::api::agent::alloy {
namespace {

using Labels = std::map<std::string, std::string>;

// The default is one sample of value 0 at timestamp 0, enough for series such as build info where
// only the labels are read.
RemoteWriteSeries series(Labels labels, std::vector<RemoteWriteSample> samples = {{0, 0}}) {
  return {std::move(labels), std::move(samples)};
}

// A sample is written value first, then timestamp, so this is one sample at 1000. The controller
// defaults to the one the summary counts.
RemoteWriteSeries components(std::string health_type, double value,
                             std::string controller = "taldrin.config") {
  return series({{"__name__", "alloy_component_controller_running_components"},
                 {"controller_id", std::move(controller)},
                 {"health_type", std::move(health_type)}},
                {{value, 1000}});
}

// Takes the samples as given, so a case can pass several or none.
RemoteWriteSeries beyla(std::vector<RemoteWriteSample> samples) {
  return series(
      {{"__name__", "alloy_resources_process_resident_memory_bytes"}, {"subprocess", "beyla"}},
      std::move(samples));
}

TEST(AlloyHeartbeatSummary, LatestSampleIsTheNewestAndTheLastOnATie) {
  struct Case {
    std::vector<RemoteWriteSample> samples;
    double latest;
  };
  // In the first row the newer sample comes first and must still win, which rules out simply
  // taking the last. The second row ties at 2000 and yields the later 7; the third has negative
  // timestamps, where -5 is newer than -10.
  const std::vector<Case> cases = {
      {{{5, 2000}, {7, 1000}}, 5},
      {{{5, 2000}, {7, 2000}}, 7},
      {{{1, -5}, {2, -10}}, 1},
      {{}, 0},
  };
  // The labels stay empty because only the samples are read; a failure prints the number of
  // samples to identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(latest_sample_value(series({}, c.samples)), c.latest) << c.samples.size();
}

TEST(AlloyHeartbeatSummary, SampleValuesBecomeCounts) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Doubles just below 2^64 lie 2048 apart, so 18446744073709549568 is the last one that converts
  // exactly. The rows on either side of that edge catch a bound that is one step off.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {-3, 0},
      {-0.5, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {0, 0},
      {2.7, 2},
      {1e6, 1000000},
      // The largest double below 2^64 is exact; 2^64 and above saturate.
      {18446744073709549568.0, 18446744073709549568u},
      {18446744073709551616.0, max},
      {1e30, max},
      {std::numeric_limits<double>::infinity(), max},
  };
  for (const auto& [value, count] : cases) EXPECT_EQ(sample_count_value(value), count) << value;
}

TEST(AlloyHeartbeatSummary, SeriesRules) {
  struct Case {
    const char* what;
    // The expected summary is compared as a whole, so a field that a row does not name must keep
    // its default.
    std::vector<RemoteWriteSeries> series;
    AlloyHeartbeatSummary want;
  };
  // Values go through the same conversion as above: 2.9 unhealthy becomes 2 and -1 exited becomes
  // 0. In the Beyla row the second series contributes only its newest sample, 50, so the sum is
  // 150 and not 160.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"version",
       {series({{"__name__", "alloy_build_info"}, {"version", "v1.5.1"}})},
       {.version = "v1.5.1"}},
      {"the last build info decides, even without a version",
       {series({{"__name__", "alloy_build_info"}, {"version", "v1.5.1"}}),
        series({{"__name__", "alloy_build_info"}})},
       {}},
      {"counts by health type",
       {components("healthy", 4), components("unhealthy", 2.9), components("exited", -1)},
       {.healthy = 4, .unhealthy = 2}},
      {"the last series of a health type replaces, it does not add",
       {components("unhealthy", 3), components("unhealthy", 1)},
       {.unhealthy = 1}},
      {"other controllers and health types are ignored",
       {components("unhealthy", 3, "some.module"), components("unknown", 3),
        series({{"__name__", "alloy_component_controller_running_components"},
                {"health_type", "exited"}})},
       {}},
      {"Beyla series add up",
       {beyla({{100, 1}}), beyla({{50, 1}, {10, 0}})},
       {.beyla_memory = 150}},
      {"a Beyla series without samples still counts", {beyla({})}, {.beyla_memory = 0}},
      {"Alloy's own memory is not Beyla's",
       {series({{"__name__", "alloy_resources_process_resident_memory_bytes"}}, {{999, 1}}),
        series({{"__name__", "alloy_resources_process_resident_memory_bytes"},
                {"subprocess", "other"}},
               {{999, 1}})},
       {}},
      {"names compare exactly",
       {series({{"__name__", "Alloy_build_info"}, {"version", "x"}}),
        series({{"name", "alloy_build_info"}, {"version", "y"}})},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_alloy_heartbeat_series(c.series), c.want) << c.what;
}

TEST(AlloyHeartbeatHealth, ComponentsAndReloadFailures) {
  using core::Health;
  // Every row but the first expects a degraded health, and the texts fix the wording, the order
  // and the comma between the parts.
  const std::vector<std::pair<AlloyHeartbeatSummary, AlloyHealth>> components_cases = {
      {{.healthy = 9}, {Health::healthy, std::nullopt}},
      {{.exited = 2}, {Health::degraded, "components: 2 exited"}},
      {{.unhealthy = 3}, {Health::degraded, "components: 3 unhealthy"}},
      {{.healthy = 1, .unhealthy = 2, .exited = 1},
       {Health::degraded, "components: 2 unhealthy, 1 exited"}},
  };
  for (const auto& [summary, health] : components_cases)
    EXPECT_EQ(alloy_component_health(summary), health) << health.message.value_or("");

  // Two different hashes; the health rule only compares them for equality, so their contents do
  // not matter.
  const core::Bytes a(32, 0xaa), b(32, 0xbb);
  store::AgentInstance agent;
  agent.desired_artifact = a;
  agent.applied_artifact = b;
  agent.sync_reason = core::SyncReason::reload_failed;
  // On its own this would read "components: 2 exited", so a reload message below shows that the
  // failed reload outranks it.
  const AlloyHeartbeatSummary exited{.exited = 2};
  // The agent has no facts yet, so the fixed text stands in for the reason.
  EXPECT_EQ(alloy_heartbeat_health(agent, exited),
            (AlloyHealth{Health::degraded, "reload failed: the served config did not load"}));
  agent.facts = boost::json::parse(R"({"alloy":{"failure":"line 3: unknown block"}})");
  EXPECT_EQ(alloy_heartbeat_health(agent, exited),
            (AlloyHealth{Health::degraded, "reload failed: line 3: unknown block"}));
  // A failure that is a number is treated like a missing one and must not throw.
  agent.facts = boost::json::parse(R"({"alloy":{"failure":7}})");
  EXPECT_EQ(alloy_heartbeat_health(agent, {}),
            (AlloyHealth{Health::degraded, "reload failed: the served config did not load"}));
  // With nothing applied, the desired artifact still counts as not loaded.
  agent.applied_artifact.reset();
  EXPECT_EQ(alloy_heartbeat_health(agent, {}).message,
            "reload failed: the served config did not load");

  // The components decide once the desired artifact is applied, without a
  // desired artifact, or for another sync reason.
  agent.applied_artifact = a;
  // The sync reason is still reload_failed here; the equal artifacts alone hand the decision back
  // to the components.
  EXPECT_EQ(alloy_heartbeat_health(agent, exited), alloy_component_health(exited));
  agent.applied_artifact = b;
  // The applied artifact is set and differs from none, so this case depends on the check that a
  // desired artifact exists.
  agent.desired_artifact.reset();
  EXPECT_EQ(alloy_heartbeat_health(agent, exited), alloy_component_health(exited));
  agent.desired_artifact = a;
  // The artifacts differ again, which leaves the sync reason as the only condition that fails.
  agent.sync_reason = core::SyncReason::restart_required;
  EXPECT_EQ(alloy_heartbeat_health(agent, {}), (AlloyHealth{Health::healthy, std::nullopt}));
}

TEST(AlloyHeartbeatFacts, CountsInOrderAndBeylaMemoryOrNull) {
  // Comparing the text also fixes the member order, since a Boost.JSON object keeps the order of
  // insertion.
  EXPECT_EQ(boost::json::serialize(alloy_heartbeat_facts({})),
            R"({"components":{"healthy":0,"unhealthy":0,"exited":0},"beyla_memory":null})");
  // The largest count must come out digit for digit, which it would not if it passed through a
  // double or a signed integer.
  const auto facts = alloy_heartbeat_facts(
      {.healthy = 3, .exited = std::numeric_limits<std::uint64_t>::max(), .beyla_memory = 1.5e8});
  EXPECT_EQ(boost::json::serialize(facts.at("components")),
            R"({"healthy":3,"unhealthy":0,"exited":18446744073709551615})");
  // Compared as a number, so the test does not depend on how the serializer prints a double.
  EXPECT_EQ(facts.at("beyla_memory").as_double(), 1.5e8);
  // Both values are present in the summary, so the null comes from the finiteness check and not
  // from a missing memory.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_TRUE(alloy_heartbeat_facts({.beyla_memory = odd}).at("beyla_memory").is_null());
}

}  // namespace
}  // namespace td::api::agent::alloy
