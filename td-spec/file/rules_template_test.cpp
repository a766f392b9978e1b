/*
 * Runs JSON templates and layers through the real readers and then the rules, and compares the
 * complete, ordered list of findings as text. Helpers read the JSON, supply a substitute for the
 * alert expression builder and flatten findings to "code | message | path" lines. Since whole
 * lists are compared, an extra, missing or reordered finding fails a test as much as a wrong
 * message does. The last tests cover the PromQL wrapper, the tag name rules and the uses of a
 * layer.
 */
#include "td-spec/file/rules_template.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-spec/template/expand.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;

// The text must pass the reader, which lets through what the rules later refuse, such as a
// parameter named 1bad. A failed read is recorded as a test failure and gives an empty spec, so
// the test runs on without dereferencing an error.
TemplateSpec tmpl(std::string_view text) {
  auto read = read_template_spec(json(text));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? std::move(*read) : TemplateSpec{};
}

// Works as tmpl does, for a layer: a refused text fails the test and leaves a default LayerSpec to
// go on with.
LayerSpec layer(std::string_view text) {
  auto read = read_layer_spec(json(text));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? std::move(*read) : LayerSpec{};
}

// A stand-in for the rule builder with the same shape of output: the
// condition, "$window" and "$param." references replaced, joined to the
// applied marker; the absent form joined with unless.
std::string build_expression(std::string_view, std::string_view, const TemplateSpec&,
                             const Alert& alert) {
  // The window goes in unchecked, so an unreadable one surfaces as a PromQL error inside this
  // part.
  const std::string applied =
      "max by (host) (max_over_time(taldrin_use_applied{template=\"t\"}[" + alert.window + "]))";
  if (alert.absent)
    return applied + "\nunless on (host) max_over_time(" + *alert.absent + "[" + alert.window +
           "])";
  std::string x = alert.expr.value_or("");
  // Both searched texts are 7 characters long. The loop searches from the start again after each
  // replacement, so it ends only if the window does not itself contain "$window".
  for (std::size_t at; (at = x.find("$window")) != std::string::npos;)
    x.replace(at, 7, alert.window);
  // Replaces the prefix for any parameter, declared or not: $param.nope becomes taldrin_use_nope.
  // An unknown parameter therefore still reads as PromQL and shows up only through the rule's own
  // reference check.
  for (std::size_t at; (at = x.find("$param.")) != std::string::npos;)
    x.replace(at, 7, "taldrin_use_");
  return "(" + x + ")\n* on (host) group_left ()\n" + applied;
}

// Also asserts level, severity and file of each finding, so the tests that use it need not. A
// finding without a path shows "-".
std::vector<std::string> findings(const Diagnostics& out) {
  std::vector<std::string> lines;
  for (const auto& d : out) {
    EXPECT_EQ(d.level, core::Level::syntax);
    EXPECT_EQ(d.severity, core::Severity::error);
    EXPECT_EQ(d.file, "f.toml");
    lines.push_back(d.code + " | " + d.message + " | " + d.path.value_or("-"));
  }
  return lines;
}

std::vector<std::string> template_findings(std::string_view text) {
  Diagnostics out;
  check_template_instances("f.toml", tmpl(text), out, build_expression);
  return findings(out);
}

std::vector<std::string> use_findings(std::string_view text) {
  Diagnostics out;
  check_template_uses("f.toml", layer(text), out);
  return findings(out);
}

using Lines = std::vector<std::string>;

// Both telegraf instances use the pair hosts and target, which counts as one, so their tags agree.
// The vector template refers to a three-segment instance without forEach, the form a component
// reference needs.
TEST(CheckTemplateInstances, CleanTemplatesHaveNoFindings) {
  EXPECT_EQ(template_findings(R"({"agentKind":"telegraf","useTag":"db",
    "params":{"maxLag":{"type":"integer","alert":true},"hosts":{"type":"list"},"mode":{"type":"string","values":["a"]}},
    "alerts":{"Lag":{"expr":"lag > $param.maxLag","window":"10m","for":"5m","labels":{"severity":"page"}},
              "Gone":{"absent":"up{job=\"db\"}","window":"1h","for":"0s"}},
    "instances":{"inputs.exec":{"forEach":{"param":"hosts","tag":"target"},
                                "options":{"cmd":{"each":true},"keys":{"tagKeys":["a"]},"m":{"param":"mode"}}},
                 "inputs.ping":{"forEach":{"param":"hosts","tag":"target"},"options":{}}}})"),
            Lines{});
  EXPECT_EQ(template_findings(R"({"agentKind":"vector","instances":{
    "sources.file.main":{"options":{}},
    "sinks.out.main":{"options":{"inputs":[{"component":"sources.file.main"}]}}}})"),
            Lines{});
}

TEST(CheckTemplateInstances, Parameters) {
  // The type error of s does not affect the others: maxLag claims its marker field without a
  // finding and max_lag, mapping to the same field, is the one reported. "applied" meets the
  // reserved entry although it is the first alert parameter. The default of r has the right type,
  // so only the clash with required is reported.
  EXPECT_EQ(
      template_findings(R"({"agentKind":"telegraf","params":{
      "1bad":{"type":"string"},
      "applied":{"type":"integer","alert":true},
      "d":{"type":"integer","default":"x"},
      "maxLag":{"type":"integer","alert":true},
      "max_lag":{"type":"number","alert":true},
      "r":{"type":"integer","required":true,"default":1},
      "s":{"type":"string","alert":true},
      "v":{"type":"list","values":["a"]}},
    "instances":{"inputs.cpu":{"options":{}}}})"),
      (Lines{
          "template.param_name | parameter name \"1bad\" must match [A-Za-z][A-Za-z0-9_]* | spec.params.1bad",
          "template.alert_param | alert parameter applied repeats or reserves a marker field | spec.params.applied",
          "template.param_default | default of d: expected a integer | spec.params.d",
          "template.alert_param | alert parameter max_lag repeats or reserves a marker field | "
          "spec.params.max_lag",
          "template.param_default | parameter r is required and has a default | spec.params.r",
          "template.alert_param | alert parameter s must be an integer or number | spec.params.s",
          "template.param_values | values are for string parameters (v) | spec.params.v",
      }));
  // A number is a fitting type for an alert parameter, so the agent kind is the sole finding.
  EXPECT_EQ(
      template_findings(R"({"agentKind":"vector","params":{"n":{"type":"number","alert":true}},
    "instances":{"sources.a.b":{"options":{}}}})"),
      (Lines{
          "template.alerts_telegraf | alert parameters are for telegraf templates | spec.params.n"}));
}

TEST(CheckTemplateInstances, NoInstancesStillChecksTheRest) {
  // Shows the order of the stages: parameters, instances, then useTag. The name x_ and the tag u
  // are well formed, so neither adds a line.
  EXPECT_EQ(
      template_findings(
          R"({"agentKind":"vector","useTag":"u","params":{"x_":{"type":"string","values":["a"]},
    "y":{"type":"integer","values":["a"]}}})"),
      (Lines{
          "template.param_values | values are for string parameters (y) | spec.params.y",
          "template.no_instances | a template needs at least one instance | spec.instances",
          "template.tags_telegraf | useTag is for telegraf templates | spec.useTag",
      }));
}

TEST(CheckTemplateInstances, VectorInstances) {
  // The malformed "bad key" gives one line and its unknown parameter none. settings.global breaks
  // two rules, as it has two segments. In sinks.out.main, f has a second key and so is data, but
  // the object inside it is checked; g names its own instance and passes. Only sources.f.each is
  // tagged, so no line about differing tags follows.
  EXPECT_EQ(
      template_findings(
          R"({"agentKind":"vector","params":{"s":{"type":"string"},"l":{"type":"list"}},
    "instances":{
      "bad key":{"options":{"x":{"param":"nope"}}},
      "settings.global":{"options":{}},
      "sinks.out.main":{"options":{"a":{"param":"nope"},"b":[{"each":true}],"c":{"component":"sources.f.each"},
                                   "d":{"component":"sources.none.x"},"e":{"tagKeys":[]},
                                   "f":{"param":"s","x":{"param":"also data"}},"g":{"component":"sinks.out.main"}}},
      "sources.f.each":{"forEach":{"param":"l","tag":"t"},"options":{"v":{"each":true}}},
      "sources.file":{"options":{}},
      "sources.file.marker-2":{"options":{}},
      "sources.g.h":{"forEach":{"param":"missing"},"options":{}},
      "sources.i.j":{"forEach":{"param":"s"},"options":{}}}})"),
      (Lines{
          "spec.instance_key | instance key \"bad key\": section must be one of sources, transforms, sinks, "
          "enrichment_tables, settings | spec.instances.\"bad key\"",
          "template.settings | templates hold no settings instances | spec.instances.\"settings.global\"",
          "template.vector_name | settings.global: vector template instances are named "
          "(<section>.<type>.<name>), the name joins the component id | spec.instances.\"settings.global\"",
          "template.reference | sinks.out.main: no parameter \"nope\" | spec.instances.\"sinks.out.main\"",
          "template.reference | sinks.out.main: { each = true } needs forEach | spec.instances.\"sinks.out.main\"",
          "template.reference | sinks.out.main: component \"sources.f.each\" is no instance of the template "
          "without forEach | spec.instances.\"sinks.out.main\"",
          "template.reference | sinks.out.main: component \"sources.none.x\" is no instance of the template "
          "without forEach | spec.instances.\"sinks.out.main\"",
          "template.reference | sinks.out.main: tagKeys is for telegraf templates | "
          "spec.instances.\"sinks.out.main\"",
          "template.reference | sinks.out.main: no parameter \"also data\" | spec.instances.\"sinks.out.main\"",
          "template.tags_telegraf | forEach tags are for telegraf templates | spec.instances.\"sources.f.each\"",
          "template.vector_name | sources.file: vector template instances are named (<section>.<type>.<name>), "
          "the name joins the component id | spec.instances.\"sources.file\"",
          "template.reserved_name | sources.file.marker-2: instance names marker and marker-\u2026 are reserved | "
          "spec.instances.\"sources.file.marker-2\"",
          "template.unknown_param | sources.g.h: forEach names no parameter \"missing\" | "
          "spec.instances.\"sources.g.h\"",
          "template.for_each | sources.i.j: forEach parameter s is not a list | spec.instances.\"sources.i.j\"",
      }));
}

TEST(CheckTemplateInstances, TelegrafInstancesAndTags) {
  // The four tags make four pairs with hosts, yet the disagreement is one line at the end. The tag
  // svc is well formed and fails only because it equals useTag. The component reference in
  // inputs.a is refused for its agent kind, so the forEach of its target inputs.b is not
  // mentioned. Two-segment keys raise nothing for telegraf.
  EXPECT_EQ(
      template_findings(
          R"({"agentKind":"telegraf","useTag":"svc","params":{"hosts":{"type":"list"}},
    "instances":{
      "inputs.a":{"forEach":{"param":"hosts","tag":"host_x"},"options":{"c":{"component":"inputs.b"}}},
      "inputs.b":{"forEach":{"param":"hosts","tag":"host_y"},"options":{}},
      "inputs.c":{"forEach":{"param":"hosts","tag":"svc"},"options":{}},
      "inputs.cpu.marker":{"options":{}},
      "inputs.d":{"forEach":{"param":"hosts","tag":"__x"},"options":{}}}})"),
      (Lines{
          "template.reference | inputs.a: component references are for vector and logstash templates | "
          "spec.instances.\"inputs.a\"",
          "template.tag | inputs.c: invalid or reserved forEach tag \"svc\" | spec.instances.\"inputs.c\"",
          "template.reserved_name | inputs.cpu.marker: instance names marker and marker-\u2026 are reserved | "
          "spec.instances.\"inputs.cpu.marker\"",
          "template.tag | inputs.d: invalid or reserved forEach tag \"__x\" | spec.instances.\"inputs.d\"",
          "template.for_each | every tagged forEach of a template names the same parameter and tag | "
          "spec.instances",
      }));
  // "template" has the right form for a tag and is refused because it is reserved.
  EXPECT_EQ(
      template_findings(
          R"({"agentKind":"telegraf","useTag":"template","instances":{"inputs.a":{"options":{}}}})"),
      (Lines{"template.tag | invalid or reserved useTag \"template\" | spec.useTag"}));
}

TEST(CheckTemplateInstances, Alerts) {
  // The alert has a bad name, no expression and unreadable durations, but the kind gate comes
  // first and none of that is listed.
  EXPECT_EQ(template_findings(R"({"agentKind":"vector","useTag":"u",
    "alerts":{"bad":{"window":"x","for":"y"}},"instances":{"sources.a.b":{"options":{}}}})"),
            (Lines{"template.tags_telegraf | useTag is for telegraf templates | spec.useTag",
                   "template.alerts_telegraf | alerts are for telegraf templates | spec.alerts"}));
  // With the right kind, the missing useTag is the next gate and again hides the faults of the
  // alert.
  EXPECT_EQ(
      template_findings(R"({"agentKind":"telegraf",
    "alerts":{"bad":{"window":"x","for":"y"}},"instances":{"inputs.a":{"options":{}}}})"),
      (Lines{
          "template.use_tag | a template with alerts sets useTag: its alerts tell the uses apart by it | "
          "spec.useTag"}));
  EXPECT_EQ(
      template_findings(R"({"agentKind":"telegraf","useTag":"db",
    "params":{"maxLag":{"type":"integer","alert":true},"plain":{"type":"integer"}},
    "alerts":{
      "Both":{"expr":"up","absent":"up","window":"soon","for":"5m"},
      "Broken":{"expr":"rate(lag[$window]) >","window":"5m","for":"5m"},
      "Params":{"expr":"lag > $param.maxLag + $param.plain + $param.plain + $param.nope","window":"5m","for":"5m"},
      "Timing":{"expr":"up","window":"soon","for":"x","labels":{"1bad":"a","ok":"b"}},
      "lower":{"absent":"up{job=\"x\"}","window":"5m","for":"5m"}},
    "instances":{"inputs.a":{"options":{}}}})"),
      (Lines{
          "template.alert | alert Both has either expr or absent | spec.alerts.Both",
          "template.promql | alert Broken: unexpected \")\", expected an expression at line 1 column 17 | "
          "spec.alerts.Broken",
          "template.alert_param | alert Params: $param.plain is no alert parameter | spec.alerts.Params",
          "template.alert_param | alert Params: $param.nope is no alert parameter | spec.alerts.Params",
          "spec.invalid_duration | alert Timing: invalid window \"soon\" | spec.alerts.Timing.window",
          "spec.invalid_duration | alert Timing: invalid for \"x\" | spec.alerts.Timing.for",
          "template.alert_label | alert Timing: invalid label \"1bad\" | spec.alerts.Timing",
          "template.promql | alert Timing: unexpected \"soon\", expected a duration at line 3 column 64 | "
          "spec.alerts.Timing",
          "template.alert_name | alert name \"lower\" must match [A-Z][A-Za-z0-9_]* | spec.alerts.lower",
      }));
}

TEST(CheckTemplateInstances, EmptyBuilderLeavesTheExpressionAlone) {
  // The braces give an empty builder. With build_expression, the unbalanced "((" would be refused
  // as PromQL; here only the other alert checks run, and they pass.
  Diagnostics out;
  check_template_instances("f.toml", tmpl(R"({"agentKind":"telegraf","useTag":"db",
    "alerts":{"A":{"expr":"((","window":"5m","for":"5m"}},"instances":{"inputs.a":{"options":{}}}})"),
                           out, {});
  EXPECT_EQ(findings(out), Lines{});
}

TEST(CheckPromqlExpression, PassesTheReadersVerdict) {
  EXPECT_TRUE(check_promql_expression("sum(rate(x[5m]))").has_value());
  // Column 5 is the place just after the four characters of "sum(", where the input ends.
  EXPECT_EQ(check_promql_expression("sum(").error().message,
            "unexpected end of input, expected an expression at line 1 column 5");
}

TEST(TagNames, RuleAndReserved) {
  for (auto name : {"a", "_", "_a", "A9_b", "host_x"}) EXPECT_TRUE(is_valid_tag_name(name)) << name;
  // "é" fails because its UTF-8 bytes are no ASCII letters; "_" passes above while "__" is
  // refused.
  for (auto name : {"", "9a", "__", "__a", "a-b", "a.b", "é"})
    EXPECT_FALSE(is_valid_tag_name(name)) << name;
  for (auto name : {"host", "template", "template_version"})
    EXPECT_TRUE(is_reserved_tag_name(name)) << name;
  // The reserved names are compared whole, so a longer name that begins with one is free.
  EXPECT_FALSE(is_reserved_tag_name("hosts"));
}

TEST(CheckTemplateUses, DefaultsAreReportedAtEveryUse) {
  // Use a sets no tags of its own and still gets both lines, because the defaults are merged in
  // before its check. In b the alert label adds no line: the kind finding covers tags and labels
  // together.
  EXPECT_EQ(
      use_findings(R"({"precedence":1,"agentKind":"vector","selector":{},
    "useDefaults":{"tags":{"host":"x"}},
    "uses":{"a":{"template":"t"},"b":{"template":"t","alertLabels":{"sev":"page"}}}})"),
      (Lines{
          "template.tags_telegraf | tags and alertLabels of uses are for telegraf layers | spec.useDefaults",
          "template.tag | tag \"host\" is reserved | spec.useDefaults",
          "template.tags_telegraf | tags and alertLabels of uses are for telegraf layers | spec.uses.a",
          "template.tag | tag \"host\" is reserved | spec.uses.a",
          "template.tags_telegraf | tags and alertLabels of uses are for telegraf layers | spec.uses.b",
          "template.tag | tag \"host\" is reserved | spec.uses.b",
      }));
}

TEST(CheckTemplateUses, NamesTagsAndWithValues) {
  // The lines for ok come before those for web- although the JSON has them the other way round.
  // The value of the tag site holds a control character, and the message names its key. Both site
  // and zone are tag and alert label, but the check stops after site. In c only the condition that
  // reads a label is checked, not the literal "lit". The default tag env is well formed and adds
  // nothing.
  EXPECT_EQ(
      use_findings(R"({"precedence":1,"agentKind":"telegraf","selector":{},
    "useDefaults":{"tags":{"env":"prod"}},
    "uses":{
      "web-":{"template":"Bad_Name"},
      "ok":{"template":"t","tags":{"1x":"v","site":"a\u0001","zone":"z"},"alertLabels":{"site":"b","zone":"z"},
            "with":{"a":{"label":"Bad Key"},"b":{"targets":"routers","extra":1},
                    "c":{"targets":"routers","where":{"x":{"label":"BAD"},"y":"lit"}},"d":{"label":"good.key/x"},
                    "e":{"targets":"routers","format":"{nope"}}}}})"),
      (Lines{
          "spec.invalid_tag | invalid tag or label \"1x\" | spec.uses.ok",
          "spec.invalid_tag | invalid tag or label \"site\" | spec.uses.ok",
          "template.tag | \"site\" is both a tag and an alert label | spec.uses.ok",
          "spec.invalid_label | with.a: invalid label key \"Bad Key\" | spec.uses.ok",
          "targets.ref | with.b: unknown key \"extra\" (targets, where, format) | spec.uses.ok",
          "spec.invalid_label | with.c: invalid label key \"BAD\" | spec.uses.ok",
          "targets.ref | with.e: format \"{nope\": unterminated { | spec.uses.ok",
          "template.use_name | use name \"web-\" must match [a-z0-9][a-z0-9_-]*, at most 63 characters | "
          "spec.uses.web-",
          "spec.invalid_name | invalid template name \"Bad_Name\" | spec.uses.web-",
      }));
}

}  // namespace
}  // namespace td::spec
