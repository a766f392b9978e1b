/*
 * Runs the value checks on tables of accepted and refused inputs, among them the limits of each
 * range. Instance keys are compared by the whole reason text, so a change of wording in
 * check_instance_key shows up here. The telemetry and params tests collect Diagnostics and compare
 * the code, path, file or message of the findings, as well as their number.
 */
#include "td-spec/check/value_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "td-core/json_read.hpp"

namespace td::spec {
namespace {

using core::AgentKind;

// One key and what check_instance_key should say of it for the given agent kind.
struct KeyCase {
  AgentKind kind;
  std::string key;
  std::string reason;  // empty: accepted
};

// The same key can pass for one kind and fail for another: "settings.agent" is right for
// elastic_agent, wrong for vector, which wants "settings.global", and an unknown section for
// logstash. The taldrin_agent row has no sections at all, so its reason ends after "one of ".
TEST(InstanceKey, FormPerAgentKind) {
  const KeyCase cases[] = {
      {AgentKind::alloy, "prometheus.scrape.default", ""},
      {AgentKind::alloy, "loki.source.file._x", ""},
      {AgentKind::alloy, "prometheus.scrape",
       R"(instance key "prometheus.scrape": alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*)"},
      {AgentKind::alloy, "prometheus.scrape.1abc",
       R"(instance key "prometheus.scrape.1abc": alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*)"},
      {AgentKind::alloy, "prometheus..x.y",
       R"(instance key "prometheus..x.y": alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*)"},
      {AgentKind::vector, "sources.my_source", ""},
      {AgentKind::vector, "sources.my-source",
       R"(instance key "sources.my-source" must be <section>.<plugin>[.<name>])"},
      {AgentKind::vector, "sinks.out.x-y", ""},
      {AgentKind::vector, "settings.global", ""},
      {AgentKind::vector, "settings.global.api", ""},
      {AgentKind::vector, "settings.agent",
       R"(instance key "settings.agent": settings keys are settings.global[.<part>])"},
      {AgentKind::vector, "settings",
       R"(instance key "settings": settings keys are settings.global[.<part>])"},
      {AgentKind::vector, "settings.global.",
       R"(instance key "settings.global.": settings keys are settings.global[.<part>])"},
      {AgentKind::telegraf, "inputs.cpu", ""},
      {AgentKind::telegraf, "inputs.cpu.host-1", ""},
      {AgentKind::telegraf, "inputs.cpu.host.1",
       R"(instance key "inputs.cpu.host.1" must be <section>.<plugin>[.<name>])"},
      {AgentKind::telegraf, "inputs",
       R"(instance key "inputs" must be <section>.<plugin>[.<name>])"},
      {AgentKind::telegraf, "input.cpu",
       R"(instance key "input.cpu": section must be one of inputs, outputs, processors, aggregators, secretstores, settings)"},
      {AgentKind::elastic_agent, "inputs.my-input", ""},
      {AgentKind::elastic_agent, "settings.agent", ""},
      {AgentKind::elastic_agent, "inputs.a.b",
       R"(instance key "inputs.a.b": elastic-agent inputs are inputs.<id>)"},
      {AgentKind::elastic_agent, "outputs.es",
       R"(instance key "outputs.es": section must be one of inputs, settings)"},
      {AgentKind::logstash, "filter.grok.main", ""},
      {AgentKind::logstash, "settings.agent",
       R"(instance key "settings.agent": section must be one of input, filter, output)"},
      {AgentKind::taldrin_agent, "inputs.cpu",
       R"(instance key "inputs.cpu": section must be one of )"},
      {AgentKind::telegraf, "in\"puts.x",
       R"(instance key "in\"puts.x": section must be one of inputs, outputs, processors, aggregators, secretstores, settings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto checked = check_instance_key(c.kind, c.key);
    if (c.reason.empty()) {
      // The message is only evaluated when the expectation fails, which is the case in which an
      // error exists to be read.
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      // An ASSERT, since reading error() below needs a refused result.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.reason);
    }
  }
}

TEST(TelemetryInterval, WholeSecondsFromFifteenToFiveMinutes) {
  // Both limits are included: "15s" and "5m" (300 seconds) pass, "14s" and "301s" do not. The last
  // two rows do not parse as durations and must give the same finding as a value out of range.
  const std::pair<std::string, bool> cases[] = {{"15s", true},    {"5m", true},    {"1.5m", true},
                                                {"14s", false},   {"301s", false}, {"15.5s", false},
                                                {"often", false}, {"", false}};
  for (const auto& [interval, passes] : cases) {
    SCOPED_TRACE(interval);
    Diagnostics out;
    check_telemetry_interval(out, AgentTelemetry{.interval = interval}, "settings/vector.toml");
    if (passes) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].code, "settings.telemetry_interval");
      EXPECT_EQ(out[0].path, "spec.telemetry.interval");
      EXPECT_EQ(out[0].file, "settings/vector.toml");
    }
  }
  // Neither missing settings nor settings without an interval give a finding.
  Diagnostics out;
  check_telemetry_interval(out, AgentTelemetry{}, "f");
  check_telemetry_interval(out, std::nullopt, "f");
  EXPECT_TRUE(out.empty());
}

TEST(SpecParams, ValuesAreScalarsOrListsOfThem) {
  // The entries a, b and e pass, e because an empty list is allowed. The others fail: c for a list
  // inside a list, d for an object, n for null and f for a null inside a list.
  auto params = core::read_json(
      R"({"a":1,"b":[1,"x",true],"e":[],"c":[[1]],"d":{"x":1},"n":null,"f":[null]})");
  ASSERT_TRUE(params.has_value());
  Diagnostics out;
  check_spec_params("suite", "suites/s.toml", params->get_object(), out);
  // Findings follow the order of the table, so n comes before f.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].code, "suite.params");
  EXPECT_EQ(out[0].message, "params.c: a value is a string, number, boolean or list of them");
  EXPECT_EQ(out[0].path, "spec.params.c");
  EXPECT_EQ(out[1].path, "spec.params.d");
  EXPECT_EQ(out[2].path, "spec.params.n");
  EXPECT_EQ(out[3].path, "spec.params.f");
}

TEST(CookieValue, CookieOctetsUpTo4096Bytes) {
  EXPECT_TRUE(is_cookie_value(""));
  EXPECT_TRUE(is_cookie_value(std::string(4096, 'a')));
  EXPECT_FALSE(is_cookie_value(std::string(4097, 'a')));
  // Has the neighbours of the forbidden characters, such as "!" and "#" on either side of the
  // double quote.
  EXPECT_TRUE(is_cookie_value("!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"));
  // The last text is built with its length, because a plain literal would end at the NUL byte and
  // leave only "a".
  for (std::string bad : std::initializer_list<std::string>{
           "a b", "a\"b", "a,b", "a;b", "a\\b", "a\tb", "caf\xc3\xa9", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_cookie_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace td::spec
