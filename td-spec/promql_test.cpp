/*
 * Tests check_promql from the outside, by turning each result into one line of text and comparing
 * it with what is expected. Tables of expressions pin down the accepted language, the exact
 * wording and position of refusals, and the numeric limits. Further tests cover deep nesting, long
 * flat chains and pseudo-random token sequences. The rule forms near the top are shared: one test
 * runs them through check_promql, and the last one writes them to a rules file for promtool, so a
 * form added there is held to both checkers.
 */
#include "td-spec/promql.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/promtool.hpp"

namespace td::spec {
namespace {

// Folds both results into one string, so a table row needs a single comparison: "up" gives
// "instant vector", and "()" gives "error: " followed by the message. The prefix keeps a refusal
// from being mistaken for a type name.
std::string outcome(std::string_view text) {
  auto r = check_promql(text);
  // promql_type_name returns a view, so it is copied into a string here to give both arms of the
  // conditional the same type. The error is read just when r holds no value.
  return r ? std::string(promql_type_name(*r)) : "error: " + r.error().message;
}

// The forms alert and recording rules are built in: the applied marker
// joined to a condition, with and without extra labels, and the absent form.
constexpr std::string_view kRuleForms[] = {
    "(ping_loss_percent > on (host) group_left () max by (host) "
    "(max_over_time(taldrin_use_max_loss{template=\"ping\",template_version=\"3\"}[10m])))\n"
    "* on (host) group_left ()\n"
    "max by (host) (max_over_time(taldrin_use_applied{template=\"ping\",template_version=\"3\"}[10m]))",

    "(lag > on (host, db) group_left () max by (host, db) "
    "(max_over_time(taldrin_use_{template=\"t\",template_version=\"v\"}[5m])))\n"
    "* on (host, db, target) group_left (env, team)\n"
    "(max by (host, db, target, env, team) (max_over_time(taldrin_use_applied{template=\"t\",template_version=\"v\"}[5m]))\n"
    "and on (host, db, target, env, team) topk by (host, db, target) (1, max by (host, db, target, env, team) "
    "(max_over_time(timestamp(taldrin_use_applied{template=\"t\",template_version=\"v\"})[5m:]))))",

    "max by (host) (max_over_time(taldrin_use_applied{template=\"a \\\"b\\\" \\\\c\",template_version=\"v\"}[1h]))\n"
    "unless on (host) max_over_time(up{job=\"node\"}[1h])",

    "increase(taldrin_app_active_seconds_total[1d])",
    "time() - taldrin_usage_last_collection_timestamp_seconds > 7200",
    "taldrin_usage_up == 0",
};

TEST(Promql, AcceptsTheRuleForms) {
  // Comparing the type, and not merely success, also catches a form that still parses but comes
  // out as a scalar or range vector. The text is streamed so that a failure shows which form
  // broke.
  for (auto text : kRuleForms) EXPECT_EQ(outcome(text), "instant vector") << text;
}

TEST(Promql, AcceptsTheLanguage) {
  struct Case {
    std::string_view text;
    std::string_view type;
  };
  // Rows compare the resulting type alone. Some pairs guard details that are easy to lose: offset
  // and @ are taken in either order, grouping may stand before or after the aggregated argument,
  // keywords such as SUM, BY and AND are read in any case, a matcher list may end in a comma, and
  // a "#" comment may come before or after the expression. A subquery without a step, as in
  // [30m:], turns an instant vector into a range vector.
  const Case cases[] = {
      {"up", "instant vector"},
      {"job:rate5m:sum", "instant vector"},
      {"up[5m]", "range vector"},
      {"up[1h30m] offset -1d @ 1609746000", "range vector"},
      {"up @ start() offset 5m", "instant vector"},
      {"rate(http_requests_total{job=~\"api|web\",code!=\"200\",}[5m]) ", "instant vector"},
      {"sum without (instance) (rate(x[5m]))", "instant vector"},
      {"sum(rate(x[5m])) by (job, le)", "instant vector"},
      {"SUM BY (a) (up) AND up", "instant vector"},
      {"histogram_quantile(0.9, sum by (le) (rate(h_bucket[5m])))", "instant vector"},
      {"topk(3, up)", "instant vector"},
      {"quantile(0.5, up)", "instant vector"},
      {"count_values(\"v\", up)", "instant vector"},
      {"1 + 2 * 3 ^ -1 ^ 2", "scalar"},
      {"2 > bool 1", "scalar"},
      {"-up", "instant vector"},
      {"up / ignoring (x) group_left up", "instant vector"},
      {"up * on (a) group_right (b) up", "instant vector"},
      {"up atan2 up", "instant vector"},
      {"label_replace(up, \"a\", \"$1\", \"b\", \"(.*)\")", "instant vector"},
      {"label_join(up, \"a\", \",\", \"b\", \"c\", \"d\")", "instant vector"},
      {"max_over_time(rate(x[1m])[1h:5m])", "instant vector"},
      {"rate(x[5m])[30m:]", "range vector"},
      {"{__name__=~\"job:.*\"}", "instant vector"},
      {"{a=\"b\"}", "instant vector"},
      {"0x1F + Inf - NaN + .5 + 1e3 + 2.", "scalar"},
      {"'single' ", "string"},
      {"`raw \\ text`", "string"},
      {"\"\\u00e9\\x41\\101\\n\"", "string"},
      {"# a comment\nup # another", "instant vector"},
      {"day_of_week()", "instant vector"},
      {"round(up, 5)", "instant vector"},
      {"time()", "scalar"},
      {"vector(1)", "instant vector"},
      {"rate(up[5m])", "instant vector"},
      {"sum by () (up)", "instant vector"},
      {"absent(nonexistent{job=\"x\"})", "instant vector"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.type) << c.text;
}

TEST(Promql, RefusesWithPlaceAndReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "unexpected end of input, expected an expression at line 1 column 1"},
      {"()", "unexpected \")\", expected an expression at line 1 column 2"},
      {"up{", "unexpected end of input, expected a label name at line 1 column 4"},
      {"up{a=1}", "unexpected \"1\", expected a quoted string at line 1 column 6"},
      {"up{a==\"b\"}", "unexpected \"==\", expected =, !=, =~ or !~ at line 1 column 5"},
      {"up up", "unexpected \"up\" at line 1 column 4"},
      {"up\n  +", "unexpected end of input, expected an expression at line 2 column 4"},
      {"foo(up)", "unknown function \"foo\" at line 1 column 1"},
      {"rate(up)",
       "argument 1 of \"rate\" must be a range vector, not an instant vector at line 1 column 6"},
      {"rate(up[5m], 1)", "function \"rate\" takes 1 argument, not 2 at line 1 column 1"},
      {"round()", "function \"round\" takes 1 to 2 arguments, not 0 at line 1 column 1"},
      {"label_join(up, \"a\")",
       "function \"label_join\" takes at least 3 arguments, not 2 at line 1 column 1"},
      {"sum(up[5m])",
       "\"sum\" aggregates an instant vector, not a range vector at line 1 column 5"},
      {"topk(up)", "aggregation \"topk\" takes 2 arguments, not 1 at line 1 column 1"},
      {"topk(\"a\", up)",
       "the parameter of \"topk\" must be a scalar, not a string at line 1 column 6"},
      {"sum by (a) (up) by (b)", "\"sum\" is grouped twice at line 1 column 17"},
      {"sum by (a:b) (up)", "unexpected \"a:b\", expected a label name at line 1 column 9"},
      {"(up)[5m]",
       "a range applies to a vector selector only (a subquery is written [5m:]) at line 1 column 5"},
      {"up[5m][1m:]",
       "a subquery applies to an instant vector, not to a range vector at line 1 column 7"},
      {"up offset 5m[5m]", "a range goes before offset and @ at line 1 column 13"},
      {"up[0s]", "a range must be longer than 0s at line 1 column 4"},
      {"up[30m1h]",
       "invalid duration \"30m1h\": units go from the longest to the shortest, each once at line 1 column 4"},
      {"up[5m:0s]", "a subquery step must be longer than 0s at line 1 column 7"},
      {"up[5]", "unexpected \"5\", expected a duration at line 1 column 4"},
      {"up offset 5m offset 1m", "offset is given twice at line 1 column 14"},
      {"rate(up[5m]) offset 5m",
       "offset applies to a selector, a range or a subquery only at line 1 column 14"},
      {"up @ 1 @ 2", "@ is given twice at line 1 column 8"},
      {"up @ later",
       "unexpected \"later\", expected a timestamp, start() or end() at line 1 column 6"},
      {"1 > 2", "a comparison between scalars needs bool at line 1 column 3"},
      {"up + bool up", "bool applies to comparison operators only at line 1 column 6"},
      {"1 and up", "set operator \"and\" needs instant vectors on both sides at line 1 column 3"},
      {"up + on (a) 1", "on and ignoring match instant vectors only at line 1 column 4"},
      {"up and on (a) group_left up",
       "set operator \"and\" takes no group_left or group_right at line 1 column 15"},
      {"up * on (a) group_left (a) up",
       "label \"a\" is both in on and in the group list at line 1 column 13"},
      {"up + \"s\"",
       "operator \"+\" takes scalars and instant vectors, not a string at line 1 column 4"},
      {"up[5m] * 2",
       "operator \"*\" takes scalars and instant vectors, not a range vector at line 1 column 8"},
      {"-\"a\"",
       "a sign applies to a scalar or an instant vector, not to a string at line 1 column 1"},
      {"{}",
       "a vector selector needs a metric name or a matcher that does not match the empty value at line 1 column 1"},
      {"{a=\"\",b=~\".*\",c!=\"x\",d!~\"y\"}",
       "a vector selector needs a metric name or a matcher that does not match the empty value at line 1 column 1"},
      {"up{a=~\"(\"}", "invalid regular expression \"(\": missing ): ( at line 1 column 7"},
      {"up{__name__=\"x\"}", "the metric name is given twice at line 1 column 4"},
      {"\"open", "unterminated quoted string at line 1 column 1"},
      {"up{a=\"b\nc\"}", "unterminated quoted string at line 1 column 6"},
      {"up{a=\"b\\qc\"}", "invalid escape sequence in quoted string at line 1 column 8"},
      {"5min", "bad number or duration \"5min\" at line 1 column 1"},
      {"up ! up", "unexpected character \"!\" at line 1 column 4"},
      {"up \u00e9", "unexpected character \"\u00e9\" at line 1 column 4"},
      {"offset", "unexpected \"offset\", expected an expression at line 1 column 1"},
      {"5m", "unexpected duration \"5m\", expected an expression at line 1 column 1"},
      {"max_over_time(up == 0[10m])",
       "a range applies to a vector selector only (a subquery is written [5m:]) at line 1 column 22"},
  };
  // These rows are all refusals, so the table leaves out the "error: " prefix that outcome() adds,
  // and it is put back here.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.text), "error: " + std::string(c.error)) << c.text;
}

// What the rule loader cannot hold is refused here, not later where the rule
// is loaded: zero offsets, durations and numbers beyond their types, @
// timestamps that are no 64-bit count of seconds, and a quote escaped inside
// quotes of the other kind.
TEST(Promql, RefusesWhatTheLoaderCannotHold) {
  // Accepted and refused texts are mixed here, so the second member holds the full string, prefix
  // included. It shares its name with the helper function, which stays callable below because the
  // member is reached through c.
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Rows sit on both sides of each limit. The longest accepted duration, 106751d23h47m16s854ms, is
  // 9223372036.854 seconds; a signed 64-bit count of nanoseconds ends at 9223372036.854775807, so
  // one more millisecond is refused. Likewise 9.2e18 is below 2^63, about 9.223e18, and 9.3e18 is
  // above it. Hexadecimal numbers stop at 2^63 - 1, decimal ones at the largest double, while
  // 1e-400, too small for a double, is still accepted.
  const Case cases[] = {
      {"up offset 0s", "error: an offset must not be 0s at line 1 column 11"},
      {"up offset -0m0s", "error: an offset must not be 0s at line 1 column 12"},
      {"up offset -1ms", "instant vector"},
      {"up[292y]", "range vector"},
      {"up[106751d23h47m16s854ms]", "range vector"},
      {"up[106751d23h47m16s855ms]",
       "error: duration \"106751d23h47m16s855ms\" is out of range (292 years at most) at line 1 "
       "column 4"},
      {"up[293y]",
       "error: duration \"293y\" is out of range (292 years at most) at line 1 column 4"},
      {"up offset 99999999999999999999999y",
       "error: duration \"99999999999999999999999y\" is out of range (292 years at most) at line 1 "
       "column 11"},
      {"rate(up[5m])[1h:300y]",
       "error: duration \"300y\" is out of range (292 years at most) at line 1 column 17"},
      {"up @ Inf", "error: the @ timestamp \"Inf\" is out of range at line 1 column 6"},
      {"up @ -inf", "error: the @ timestamp \"-inf\" is out of range at line 1 column 6"},
      {"up @ NaN", "error: the @ timestamp \"NaN\" is out of range at line 1 column 6"},
      {"up @ 9.3e18", "error: the @ timestamp \"9.3e18\" is out of range at line 1 column 6"},
      {"up @ - 9223372036854775808",
       "error: the @ timestamp \"- 9223372036854775808\" is out of range at line 1 column 6"},
      {"up @ 9.2e18", "instant vector"},
      {"up @ -1e9", "instant vector"},
      {"up @ 0x7fffffff", "instant vector"},
      {"1e309", "error: number \"1e309\" is out of range at line 1 column 1"},
      {"up > 2e999", "error: number \"2e999\" is out of range at line 1 column 6"},
      {"1e-400 + 1.7976931348623157e308", "scalar"},
      {"0x7FFFFFFFFFFFFFFF", "scalar"},
      {"0x8000000000000000",
       "error: number \"0x8000000000000000\" is out of range at line 1 column 1"},
      {"0x10000000000000000000",
       "error: number \"0x10000000000000000000\" is out of range at line 1 column 1"},
      {"0x1.8", "error: bad number or duration \"0x1.8\" at line 1 column 1"},
      {"0xg", "error: bad number or duration \"0xg\" at line 1 column 1"},
      {"\"a\\'b\"", "error: invalid escape sequence in quoted string at line 1 column 3"},
      {"'a\\\"b'", "error: invalid escape sequence in quoted string at line 1 column 3"},
      {"\"a\\\"b\" + 'a\\'b'",
       "error: operator \"+\" takes scalars and instant vectors, not a "
       "string at line 1 column 8"},
      {"up{a=\"it\\'s\"}", "error: invalid escape sequence in quoted string at line 1 column 9"},
      {"up{a='it\\'s',b=\"\\\"x\\\"\"}", "instant vector"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(Promql, NestingIsBounded) {
  // Builds n openings, the inner text and n closings: nested("(", 2, "1", ")") gives "((1))". An
  // empty closing makes a plain prefix chain, as needed for "-" and "2^".
  auto nested = [](std::string_view open, std::size_t n, std::string_view inner,
                   std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < n; ++i) out += close;
    return out;
  };
  // The limit is inclusive: exactly kPromqlMaxDepth parentheses are still accepted.
  EXPECT_EQ(outcome(nested("(", kPromqlMaxDepth, "1", ")")), "scalar");
  // The 64 is spelled out in the text, so changing kPromqlMaxDepth means changing this string too.
  const std::string deep_error = "the expression nests more than 64 levels deep";
  // One text for each construct that counts towards the depth: parentheses, signs, function calls,
  // aggregations and power chains. "^" groups to the right, so each exponent sits inside the one
  // before it. With 100000 levels, a recursive reader that missed the limit on one of these paths
  // would be likely to run out of stack.
  for (const auto& text : {nested("(", 100000, "1", ")"), nested("-", 100000, "1", ""),
                           nested("abs(", 100000, "up", ")"), nested("sum(", 100000, "up", ")"),
                           nested("2^", 100000, "2", "")}) {
    auto r = check_promql(text);
    // Stops the test here if the text was accepted, since the next line reads the error.
    ASSERT_FALSE(r.has_value());
    // Compares the beginning only, because the position that follows differs from text to text.
    EXPECT_TRUE(r.error().message.starts_with(deep_error)) << r.error().message;
  }
  // Long flat chains are no nesting.
  std::string chain = "up";
  // Gives 10001 operands joined by 10000 operators, far more than the depth limit, so the test
  // fails if a left-grouping chain is counted as nesting.
  for (int i = 0; i < 10000; ++i) chain += " + up";
  EXPECT_EQ(outcome(chain), "instant vector");
}

// Token soup never crashes the reader and always gets an answer.
TEST(Promql, ArbitraryTextGetsAnAnswer) {
  // Mixes whole tokens with broken ones: lone quotes, a backslash, unfinished numbers such as "0x"
  // and "1e", and "\xc3", the first byte of a two-byte UTF-8 character without its second.
  constexpr std::string_view kPieces[] = {
      "up",  "(",  ")",  "{",  "}",  "[",          "]",       ",",   ":",    "@",    "+",
      "-",   "^",  "==", "=~", "!",  "=",          "\"a\"",   "'",   "`",    "5m",   "1",
      ".5",  "0x", "1e", "by", "on", "group_left", "offset",  "sum", "rate", "topk", "bool",
      "and", " ",  "\n", "#",  "\\", "start()",    "a=\"b\"", "\xc3"};
  // A fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::uint32_t state = 12345;
  // Linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by definition. It
  // returns bits 16 to 30, a value from 0 to 32767, because the low bits of such a generator
  // repeat after short periods. The first call returns 21468.
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // From 0 to 23 pieces, so the empty text can occur too. The first draw, 21468 % 24, gives 12
    // pieces.
    const auto length = next() % 24;
    for (std::uint32_t i = 0; i < length; ++i) text += kPieces[next() % std::size(kPieces)];
    auto r = check_promql(text);
    // Either answer is fine, as a random sequence may happen to be valid; a refusal just has to
    // carry a message.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
  }
}

// The outside checker agrees on the rule forms.
TEST(Promql, PromtoolAgreesOnTheRuleForms) {
  const std::string promtool = td::testing::find_promtool();
  // A missing promtool fails the test instead of skipping it, and stops it before anything is
  // written or run.
  ASSERT_FALSE(promtool.empty()) << td::testing::PROMTOOL_MISSING;
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("promql_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "rules.yml";
  {
    // The enclosing block matters: the stream's destructor flushes and closes the file at its end,
    // before promtool reads it.
    std::ofstream out(file);
    out << "groups:\n- name: g\n  rules:\n";
    int n = 0;
    for (auto text : kRuleForms) {
      // Numbered names r0, r1 and so on keep the records distinct. The "|" opens a YAML literal
      // block, where quotes, backslashes and line breaks stand as written, so the expressions need
      // no escaping.
      out << "  - record: r" << n++ << "\n    expr: |\n";
      std::string_view rest = text;
      // Writes the form line by line, because each line of a literal block must be indented deeper
      // than its key. The first form has two line breaks and so gives three lines.
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        out << "      " << rest.substr(0, nl) << "\n";
        // The last line has no line break, and npos + 1 would wrap to 0 and start the same text
        // again without end, so rest is emptied explicitly.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
  }
  const std::string command = promtool + " check rules " + file.string() + " >/dev/null 2>&1";
  // Zero means the shell ran and promtool accepted the whole file. Its output is discarded, so a
  // failure here doesn't show which form was refused. EXPECT rather than ASSERT lets the cleanup
  // below run either way.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace td::spec
