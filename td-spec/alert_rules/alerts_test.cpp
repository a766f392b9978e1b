/*
 * Pins the text that the rule functions produce, as JSON for rules and groups and as PromQL for
 * expanded Template alerts. Since whole strings are compared in many cases, a change in key order,
 * spacing or line breaks shows up here. Specs are read from JSON through tmpl(), alerts are built
 * by expr_alert(), and several results also go through check_promql, because the expansion itself
 * does not check its text.
 */
#include "td-spec/alert_rules/alerts.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "td-core/json_read.hpp"
#include "td-spec/promql.hpp"

namespace td::spec {
namespace {

// Uses EXPECT and falls back to a JSON null or an empty TemplateSpec, so bad input is reported as
// a failure with its text instead of dereferencing a missing result.
TemplateSpec tmpl(std::string_view text) {
  auto value = core::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto read = read_template_spec(value ? *value : boost::json::value());
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? std::move(*read) : TemplateSpec{};
}

// The default window is where the [10m] ranges in the expected texts come from. for_ is set to a
// different duration, so it would be noticed if it slipped into an expression.
Alert expr_alert(std::string expr, std::string window = "10m") {
  Alert alert;
  alert.expr = std::move(expr);
  alert.window = std::move(window);
  alert.for_ = "5m";
  return alert;
}

// Without useTag or forEach, uses can only be told apart by host, hence the plain "on (host)"
// grouping wherever this spec is used.
const TemplateSpec kPlain =
    tmpl(R"({"agentKind":"telegraf","instances":{"inputs.ping":{"options":{}}}})");

TEST(UsageRuleGroup, OffGivesNothing) { EXPECT_FALSE(usage_rule_group(false).has_value()); }

TEST(UsageRuleGroup, FourRulesInOrderEvaluatedDaily) {
  auto group = usage_rule_group(true);
  ASSERT_TRUE(group.has_value());
  // The raw strings carry the delimiter j because the expressions contain a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      boost::json::serialize(rule_group_to_json(*group)),
      R"j({"name":"taldrin:usage","interval":"1d","rules":[)j"
      R"j({"record":"taldrin:app_active_seconds:increase1d","expr":"increase(taldrin_app_active_seconds_total[1d])"},)j"
      R"j({"record":"taldrin:web_active_seconds:increase1d","expr":"increase(taldrin_web_active_seconds_total[1d])"},)j"
      R"j({"alert":"TaldrinUsageCollectionStale","expr":"time() - taldrin_usage_last_collection_timestamp_seconds > 7200",)j"
      R"j("for":"30m","annotations":{"summary":"A host has stopped collecting software usage"}},)j"
      R"j({"alert":"TaldrinUsageCollectionFailing","expr":"taldrin_usage_up == 0",)j"
      R"j("for":"30m","annotations":{"summary":"A host's usage collection is failing"}}]})j");
  for (const auto& rule : group->rules)
    EXPECT_TRUE(check_promql(rule.expr).has_value()) << rule.expr;
}

TEST(RuleJson, KeysInOrderEmptiesLeftOutMapsSorted) {
  Rule rule;
  rule.expr = "up";
  // expr is written even for an otherwise empty rule, and it is the only key that is.
  EXPECT_EQ(boost::json::serialize(rule_to_json(rule)), R"({"expr":"up"})");
  rule = new_alert_rule("Down", "up == 0", "gone");
  // Inserted as team, severity but expected as severity, team: the std::map sorts them.
  rule.labels = {{"team", "x"}, {"severity", "page"}};
  rule.annotations.emplace("description", "d");
  EXPECT_EQ(
      boost::json::serialize(rule_to_json(rule)),
      R"({"alert":"Down","expr":"up == 0","for":"30m","labels":{"severity":"page","team":"x"},)"
      R"("annotations":{"description":"d","summary":"gone"}})");
  // A missing interval leaves its key out, while an empty rule list still appears as [].
  EXPECT_EQ(boost::json::serialize(rule_group_to_json(RuleGroup{"g", std::nullopt, {}})),
            R"({"name":"g","rules":[]})");
}

TEST(QuotePromqlString, EscapesBackslashesAndQuotes) {
  EXPECT_EQ(quote_promql_string("ping"), R"("ping")");
  // Backslashes have to be doubled before quotes are escaped. The other way round, the backslash
  // added in front of the quote would be doubled too.
  EXPECT_EQ(quote_promql_string(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quote_promql_string(""), R"("")");
}

TEST(AlertParamReferences, LongestNameRunsInOrderWithRepeats) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(alert_param_references("a > $param.maxLoss and b < $param.min_2x + $param.maxLoss"),
            (Names{"maxLoss", "min_2x", "maxLoss"}));
  // A reference followed by a character outside the name set still counts and yields an empty
  // name.
  EXPECT_EQ(alert_param_references("x > $param. 3"), Names{""});
  // The "$" ends the first name at once, and the search goes on from there, so the second
  // reference is found as well.
  EXPECT_EQ(alert_param_references("$param.$param.a"), (Names{"", "a"}));
  // "$params.x" lacks the dot straight after "$param", so it is no reference.
  EXPECT_EQ(alert_param_references("no references, $params.x"), Names{});
}

// The marker series name is the parameter name in snake case: maxLoss becomes
// taldrin_use_max_loss.
TEST(ExpandAlertExpression, WorkedExample) {
  EXPECT_EQ(
      expand_alert_expression("ping", "3", kPlain, expr_alert("ping_loss_percent > $param.maxLoss"),
                              {}),
      "(ping_loss_percent > on (host) group_left () max by (host) "
      "(max_over_time(taldrin_use_max_loss{template=\"ping\",template_version=\"3\"}[10m])))\n"
      "* on (host) group_left ()\n"
      "max by (host) (max_over_time(taldrin_use_applied{template=\"ping\",template_version=\"3\"}[10m]))");
}

TEST(ExpandAlertExpression, RepeatedReferenceWindowAndTrimmedCondition) {
  const auto text = expand_alert_expression(
      "t", "v", kPlain,
      expr_alert("  rate(x[$window]) > $param.a or rate(y[$window]) > $param.a\n", "5m"), {});
  // Both references and both windows are replaced, and the outer blanks and the final newline of
  // the condition are gone.
  EXPECT_EQ(
      text,
      "(rate(x[5m]) > on (host) group_left () max by (host) "
      "(max_over_time(taldrin_use_a{template=\"t\",template_version=\"v\"}[5m])) or rate(y[5m]) > "
      "on (host) group_left () max by (host) (max_over_time(taldrin_use_a{template=\"t\",template_version=\"v\"}[5m])))\n"
      "* on (host) group_left ()\n"
      "max by (host) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[5m]))");
  EXPECT_TRUE(check_promql(text).has_value()) << text;
}

TEST(ExpandAlertExpression, EmptyReferenceNameGivesEmptyFieldName) {
  EXPECT_EQ(
      expand_alert_expression("t", "v", kPlain, expr_alert("x > $param. 1", "1m"), {}),
      "(x > on (host) group_left () max by (host) "
      "(max_over_time(taldrin_use_{template=\"t\",template_version=\"v\"}[1m])) 1)\n"
      "* on (host) group_left ()\n"
      "max by (host) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[1m]))");
}

TEST(ExpandAlertExpression, EscapesNameAndVersionInTheSelector) {
  const auto text = expand_alert_expression(R"(a"b\c)", R"(1\")", kPlain, expr_alert("up"), {});
  // The version is 1, backslash, quote, so its selector value holds three backslashes before the
  // quote: two for the backslash and one for the quote.
  EXPECT_NE(text.find(R"({template="a\"b\\c",template_version="1\\\""})"), std::string::npos)
      << text;
  EXPECT_TRUE(check_promql(text).has_value()) << text;
}

TEST(ExpandAlertExpression, GroupingByUseTagAndFirstTaggedForEach) {
  // inputs.a has no forEach and is passed over, inputs.b supplies the tag target, and inputs.c
  // comes too late for its tag to join the grouping.
  const auto spec = tmpl(R"({"agentKind":"telegraf","useTag":"svc",
    "params":{"hosts":{"type":"list"},"other":{"type":"list"}},
    "instances":{"inputs.a":{"options":{}},
                 "inputs.b":{"forEach":{"param":"hosts","tag":"target"},"options":{}},
                 "inputs.c":{"forEach":{"param":"other","tag":"later"},"options":{}}}})");
  const auto text = expand_alert_expression("t", "v", spec, expr_alert("up == 0"), {});
  EXPECT_EQ(
      text,
      "(up == 0)\n* on (host, svc, target) group_left ()\n"
      "max by (host, svc, target) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[10m]))");
}

TEST(ExpandAlertExpression, ExtraLabelsKeepTheLatestCombination) {
  const auto spec =
      tmpl(R"({"agentKind":"telegraf","useTag":"svc","instances":{"inputs.a":{"options":{}}}})");
  // svc and host already belong to the grouping, so only team and env are left for group_left, in
  // the order given.
  const std::vector<std::string> extra{"svc", "team", "host", "env"};
  const auto text =
      expand_alert_expression("t", "v", spec, expr_alert("x > $param.maxLag", "10m"), extra);
  EXPECT_EQ(
      text,
      "(x > on (host, svc) group_left () max by (host, svc) "
      "(max_over_time(taldrin_use_max_lag{template=\"t\",template_version=\"v\"}[10m])))\n"
      "* on (host, svc) group_left (team, env)\n"
      "(max by (host, svc, team, env) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[10m]))\n"
      "and on (host, svc, team, env) topk by (host, svc) (1, max by (host, svc, team, env) "
      "(max_over_time(timestamp(taldrin_use_applied{template=\"t\",template_version=\"v\"})[10m:]))))");
  EXPECT_TRUE(check_promql(text).has_value()) << text;

  // Extra labels that are all grouping labels already add nothing.
  const std::vector<std::string> grouping_only{"host", "svc"};
  EXPECT_EQ(expand_alert_expression("t", "v", spec, expr_alert("up"), grouping_only),
            expand_alert_expression("t", "v", spec, expr_alert("up"), {}));
}

TEST(ExpandAlertExpression, AbsentIgnoresExprAndReferences) {
  Alert alert = expr_alert("x > $param.a");
  alert.absent = "up{job=\"$param.a\"}";
  // The "$param.a" inside absent stays as literal text, and nothing of the condition in expr
  // appears.
  const auto text = expand_alert_expression("t", "v", kPlain, alert, {});
  EXPECT_EQ(
      text,
      "max by (host) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[10m]))\n"
      "unless on (host) max_over_time(up{job=\"$param.a\"}[10m])");
  EXPECT_TRUE(check_promql(text).has_value()) << text;
}

TEST(ExpandAlertExpression, NeitherExprNorAbsentPassesThrough) {
  Alert alert;
  alert.window = "x";
  const auto text = expand_alert_expression("t", "v", kPlain, alert, {});
  // An empty condition gives "()", which does not parse. Rejecting it is left to the caller's
  // parse, as the last line shows.
  EXPECT_TRUE(text.starts_with("()\n* on (host) group_left ()\n")) << text;
  EXPECT_FALSE(check_promql(text).has_value());
}

}  // namespace
}  // namespace td::spec
