/*
 * Pins the metrics text format and the recorder to literal expected output. The text tests append
 * to a plain string, while nearly all registry tests build a registry of their own, so what one
 * test records can't show up in another; only the handle test asks for the process-wide one. The
 * descriptions shared by the registry tests are constants in the middle. The last test joins
 * recorded and scrape-time families into one page and has promtool judge it, so it needs that
 * program on the machine.
 */
#include "td-api/metrics.hpp"
#include "testing/promtool.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "td-api/observe.hpp"
#include "td-api/shedding.hpp"

namespace td::api {
namespace {

// Compares whole texts, so an exponent or a superfluous digit fails. It also lets NaN sit in the
// table, since as a number it would not equal itself.
TEST(MetricText, Values) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {0.0000001, "0.0000001"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {-2.25, "-2.25"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_metric_value(out, value);
    EXPECT_EQ(out, text);
  }
  // The longest tail after the point: "0." plus 323 zeros plus one digit is 326 characters, so a
  // buffer sized for everyday numbers would not hold it.
  std::string tiny;
  append_metric_value(tiny, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");  // 5e-324
}

TEST(MetricText, SampleLines) {
  std::string out;
  // The typed empty span selects the span overload; the braced lists in the next two calls go
  // through the initializer_list one.
  write_prometheus_sample_line(out, "taldrin_uptime_seconds", std::span<const MetricLabel>{}, 12);
  // Covers the three escaped characters in one value. An empty value keeps its label, written as
  // kind="", and labels stay in the order given instead of being sorted.
  write_prometheus_sample_line(out, "m", {{"tenant", "a\\b\"c\nd"}, {"kind", ""}}, 1);
  // Tab, carriage return and non-ASCII text are not among the escaped characters, so they must
  // come through byte for byte.
  write_prometheus_sample_line(out, "m", {{"shard", "-1"}, {"raw", "tab\there\r é"}}, 0.25);
  EXPECT_EQ(out,
            "taldrin_uptime_seconds 12\n"
            "m{tenant=\"a\\\\b\\\"c\\nd\",kind=\"\"} 1\n"
            "m{shard=\"-1\",raw=\"tab\there\r é\"} 0.25\n");
}

TEST(MetricText, Families) {
  std::string out;
  // With no samples the header is still written, unlike a registry family, which is left out until
  // it has a series.
  write_gauge_family(out, "taldrin_tenants", "Tenants by state.", {});
  EXPECT_EQ(out, "# HELP taldrin_tenants Tenants by state.\n# TYPE taldrin_tenants gauge\n");

  // The writers append and never clear, so the string has to be emptied before it is used again.
  out.clear();
  // The repeated "active" sample shows that the writer neither merges nor drops duplicates: both
  // lines are expected in the output.
  const std::vector<MetricSample> samples = {
      {{{"state", "active"}}, 3}, {{{"state", "active"}}, 3}, {{{"state", "deleting"}}, 0}};
  write_gauge_family(out, "taldrin_tenants", "Tenants by state.", samples);
  write_gauge(out, "taldrin_uptime_seconds", "Seconds since this replica started.", 1.5);
  EXPECT_EQ(out,
            "# HELP taldrin_tenants Tenants by state.\n# TYPE taldrin_tenants gauge\n"
            "taldrin_tenants{state=\"active\"} 3\ntaldrin_tenants{state=\"active\"} 3\n"
            "taldrin_tenants{state=\"deleting\"} 0\n"
            "# HELP taldrin_uptime_seconds Seconds since this replica started.\n"
            "# TYPE taldrin_uptime_seconds gauge\ntaldrin_uptime_seconds 1.5\n");
}

// A MetricDesc keeps only a span over its label names, so these arrays need static storage for the
// constexpr descriptions below to point at them.
constexpr std::array<std::string_view, 1> KIND = {"kind"};
constexpr std::array<std::string_view, 0> NONE = {};
constexpr MetricDesc STEP{"taldrin_controller_step_duration_seconds", "Controller step time.",
                          KIND};
// This name lacks the "_duration_seconds" ending, so its histogram doesn't get the 14 duration
// bounds that STEP gets.
constexpr MetricDesc SIZES{"taldrin_render_bytes", "Rendered sizes.", NONE};
constexpr MetricDesc EVENTS{"taldrin_events_total", "Events.", KIND};
constexpr MetricDesc QUEUE{"taldrin_queue_depth", "Queue depth.", NONE};

TEST(MetricsRegistry, BucketsByName) {
  const auto settings = prometheus_recorder_builder();
  const std::vector<double> duration = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                        0.5,   1,     2.5,  5,     10,   30,  60};
  EXPECT_EQ(settings.buckets_for("taldrin_controller_step_duration_seconds"), duration);
  EXPECT_EQ(settings.buckets_for("taldrin_http_request_duration_seconds"), duration);
  // The suffix must end the name: here "_total" follows it, so the duration bounds don't apply.
  EXPECT_NE(settings.buckets_for("taldrin_duration_seconds_total"), duration);
  EXPECT_NE(settings.buckets_for("taldrin_render_bytes"), duration);
}

TEST(MetricsRegistry, RendersFamiliesByNameAndSeriesByLabels) {
  MetricsRegistry registry;
  // The reference may be kept across later calls, as a family lives as long as its registry.
  auto& step = registry.histogram(STEP);
  step.with({"rollout"}).observe(0.001);  // a bound counts in its own bucket
  // The first bound not below 0.3 is 0.5, so the cumulative count goes from 1 to 2 at le="0.5".
  // The 100 below lies above the last bound, 60, and appears only in +Inf, making 3. The sum is
  // 0.001 + 0.3 + 100 = 100.301.
  step.with({"rollout"}).observe(0.3);
  step.with({"rollout"}).observe(100);
  // Recorded after "rollout" but expected before it, because series are written in key order. The
  // same holds for "b" and "a" below.
  step.with({"placement"}).observe(0.02);
  registry.counter(EVENTS).with({"b"}).inc(2);
  registry.counter(EVENTS).with({"a"}).inc();
  // A family without labels takes an empty value list, which names its single series. Both calls
  // therefore reach the same gauge: 7 - 2.5 = 4.5.
  registry.gauge(QUEUE).with({}).set(7);
  registry.gauge(QUEUE).with({}).add(-2.5);
  registry.histogram(SIZES);  // no series: not written

  // Compares the entire page, so order, headers and the absence of SIZES are all checked at once.
  // Bucket lines are cumulative although the histogram stores each bucket's own count.
  EXPECT_EQ(registry.render(),
            "# HELP taldrin_controller_step_duration_seconds Controller step time.\n"
            "# TYPE taldrin_controller_step_duration_seconds histogram\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.001\"} 0\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.005\"} 0\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.01\"} 0\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.025\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.05\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.1\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.25\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"0.5\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"1\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"2.5\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"5\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"10\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"30\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"60\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"placement\",le=\"+Inf\"} 1\n"
            "taldrin_controller_step_duration_seconds_sum{kind=\"placement\"} 0.02\n"
            "taldrin_controller_step_duration_seconds_count{kind=\"placement\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.001\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.005\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.01\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.025\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.05\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.1\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.25\"} 1\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"0.5\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"1\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"2.5\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"5\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"10\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"30\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"60\"} 2\n"
            "taldrin_controller_step_duration_seconds_bucket{kind=\"rollout\",le=\"+Inf\"} 3\n"
            "taldrin_controller_step_duration_seconds_sum{kind=\"rollout\"} 100.301\n"
            "taldrin_controller_step_duration_seconds_count{kind=\"rollout\"} 3\n"
            "# HELP taldrin_events_total Events.\n"
            "# TYPE taldrin_events_total counter\n"
            "taldrin_events_total{kind=\"a\"} 1\n"
            "taldrin_events_total{kind=\"b\"} 2\n"
            "# HELP taldrin_queue_depth Queue depth.\n"
            "# TYPE taldrin_queue_depth gauge\n"
            "taldrin_queue_depth 4.5\n");
}

TEST(MetricsRegistry, ConcurrentRecordingLosesNothing) {
  MetricsRegistry registry;
  auto& events = registry.counter(EVENTS);
  auto& step = registry.histogram(STEP);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three label values: k0 and k1 get three threads each and k2 gets two,
      // so 6000 + 6000 + 4000 = 16000 increments.
      const std::string kind = "k" + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        // Looks the series up in each round instead of keeping the reference, so that lookup and
        // first creation run under contention too, not just the atomic additions.
        events.with({kind}).inc();
        // All eight threads add to this one series, so its sum is updated concurrently as well as
        // its bucket.
        step.with({"same"}).observe(0.5);
      }
    });
  }
  // Recording is relaxed, so it's the joins that make every thread's updates visible to the reads
  // below.
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (const char* k : {"k0", "k1", "k2"}) total += events.with({k}).value();
  EXPECT_EQ(total, 16000u);
  const auto snap = step.with({"same"}).snapshot();
  EXPECT_EQ(snap.count, 16000u);
  // Exact equality is sound here: 0.5 and every partial sum up to 8000 are exact doubles, so the
  // order of the additions can't change the result.
  EXPECT_EQ(snap.sum, 8000.0);
}

TEST(MetricsRegistry, OneHandlePerProcess) {
  EXPECT_EQ(&metrics_handle(), &metrics_handle());
  std::thread other([] { EXPECT_EQ(&metrics_handle(), &metrics_handle()); });
  // A std::thread that is still joinable when destroyed ends the process, so it is joined before
  // leaving the test.
  other.join();
}

TEST(MetricsRegistryDeath, MisuseStopsWithTheMetricsName) {
  // The statement runs in a child process and the pattern is matched against its stderr, so the
  // registry is built inside the block. Name, help and labels agree with EVENTS; only the change
  // from counter to gauge is at fault.
  EXPECT_DEATH(
      {
        MetricsRegistry registry;
        registry.counter(EVENTS);
        registry.gauge({"taldrin_events_total", "Events.", KIND});
      },
      "metric taldrin_events_total: described again");
  // EVENTS has one label name, so two values must be refused, with both numbers in the message.
  EXPECT_DEATH(
      {
        MetricsRegistry registry;
        registry.counter(EVENTS).with({"a", "b"});
      },
      "metric taldrin_events_total: 2 label values for 1 labels");
}

TEST(MetricsExposition, PassesPromtool) {
  const std::string promtool = testing::find_promtool();
  // A missing promtool fails the test instead of skipping it, and the assertion stops here because
  // the rest needs the path.
  ASSERT_FALSE(promtool.empty()) << testing::PROMTOOL_MISSING;

  MetricsRegistry registry;
  RouteMetrics routes(registry);
  routes.observe("/api/v1/agents/{id}", "GET", 200, 0.004);
  routes.observe("", "POST", 404, 0.0001);
  // Given 0 as its second argument, the shedder is expected to refuse the very first call.
  ReportShedder shedder(registry, 0);
  EXPECT_FALSE(shedder.admit("/agent/v1/vector/heartbeat", [] { return 0; }));
  registry.gauge(QUEUE).with({}).set(3);
  // The scrape-time families are appended to the registry's text to form one page, so their names
  // must not repeat a recorded family's.
  std::string text = registry.render();
  // Quotes, a backslash and a line feed in the values put the label escaping before promtool's own
  // parser, not just before our expected strings.
  const std::vector<MetricSample> agents = {
      {{{"tenant", "acme \"prod\""}, {"kind", "vector"}}, 2},
      {{{"tenant", "back\\slash\nline"}, {"kind", "alloy"}}, 1},
  };
  write_gauge_family(text, "taldrin_agents", "Agents by tenant and kind.", agents);
  write_gauge(text, "taldrin_uptime_seconds", "Seconds since this replica started.", 12.5);

  const auto [status, output] = testing::promtool_check_metrics(promtool, text);
  EXPECT_EQ(status, 0) << output << "\n" << text;
  // Empty output is required besides status 0, so any message promtool prints about the page fails
  // the test too.
  EXPECT_EQ(output, "") << text;
}

}  // namespace
}  // namespace td::api
