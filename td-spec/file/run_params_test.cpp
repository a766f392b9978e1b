/*
 * Checks run parameter resolution and suite-run overrides through their public functions, mostly
 * by comparing exact codes and messages. Tests and environments are written as JSON fragments that
 * read_test and read_environment turn into spec objects; failures() then reduces a result to code
 * and message pairs in the order they were reported, so the comparisons also pin the order of
 * findings. The override cases work on a list of pointers into a local vector of tests and compare
 * refusals as text or as error values. A change of wording or iteration order in the resolver
 * shows up here.
 */
#include "td-spec/file/run_params.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace td::spec {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot be used in a
// function that returns one. On a parse error it records the failure and hands back a JSON null.
boost::json::value json(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : boost::json::value{};
}

// as_object throws on anything but an object, so text that fails to parse ends the test with an
// exception, after json has recorded the failure.
boost::json::object object(std::string_view text) { return json(text).as_object(); }

// body is a list of members without outer braces, placed after timeout and script; it must not be
// empty, or the JSON ends in a comma. Doubled braces are fmt's escape for literal ones.
spec::Test read_test(std::string_view body) {
  auto t = read_spec_record<spec::Test>(core::sort_json_object_keys(
      json(fmt::format(R"({{"timeout":"1s","script":"s",{}}})", body))));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().spec_detail());
  return t ? std::move(*t) : spec::Test{};
}

Environment read_environment(std::string_view values) {
  auto e = read_spec_record<Environment>(
      core::sort_json_object_keys(json(fmt::format(R"({{"values":{}}})", values))));
  EXPECT_TRUE(e.has_value());
  return e ? std::move(*e) : Environment{};
}

struct Finding {
  std::string code;
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};
std::ostream& operator<<(std::ostream& out, const Finding& f) {
  return out << f.code << ": " << f.message;
}

// The resolver returns an error only with a non-empty list, so an empty result here means success.
// For a failed run it also checks that no file, path or line is set; placing findings on a file is
// left to the reword functions.
std::vector<Finding> failures(const std::expected<ResolvedTestRun, Diagnostics>& result) {
  std::vector<Finding> out;
  if (result) return out;
  for (const auto& d : result.error()) {
    EXPECT_EQ(d.level, core::Level::spec);
    EXPECT_EQ(d.severity, core::Severity::error);
    EXPECT_FALSE(d.file || d.path || d.line) << d.message;
    out.push_back({d.code, d.message});
  }
  return out;
}

TEST(ResolveTestRunParams, ValueSourcesInOrderOfPreference) {
  // a is set in three places, b in two, c in one, and d has just a default, so each step of the
  // preference order decides one name; e has no value and is left out.
  auto test =
      read_test(R"("params":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"},)"
                R"("d":{"type":"string","default":"dflt"},"e":{"type":"string"}})");
  auto env = read_environment(R"({"a":"env","b":"env","c":"env"})");
  auto run = resolve_test_run_params(test, &env, object(R"({"a":"run","b":"run"})"),
                                     object(R"({"a":"req"})"));
  ASSERT_TRUE(run.has_value()) << failures(run).size();
  // Object equality in Boost.JSON ignores key order, which is why the order gets its own check
  // below.
  EXPECT_EQ(run->params, object(R"({"a":"req","b":"run","c":"env","d":"dflt"})"));
  // Ascending name order, whatever the order of the sources.
  std::vector<std::string> keys;
  for (const auto& entry : run->params) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ResolveTestRunParams, RequestChecks) {
  // pw is declared twice, as parameter and as secret. Its request value also satisfies the string
  // parameter, so the environment's table is not tried for it and no param.type finding joins the
  // two expected ones.
  auto test =
      read_test(R"("params":{"host":{"type":"string","required":true},"pw":{"type":"string"}},)"
                R"("secrets":{"pw":{"required":true}},)"
                R"("browser":{"startUrl":{"param":"host"}})");
  auto env = read_environment(R"({"host":"https://env.example","pw":{"secretRef":"db"}})");
  // A secret that is also a parameter is still a secret; undeclared names pass silently.
  auto run = resolve_test_run_params(
      test, &env, {}, object(R"({"pw":"x","host":"https://req.example","other":1})"));
  EXPECT_EQ(
      failures(run),
      (std::vector<Finding>{
          {"param.not_settable", "pw is a secret of the test; only its environment sets it"},
          {"param.not_settable",
           "parameter host is part of the test's target; only its environment or suite sets it"},
      }));
  auto only_host =
      read_test(R"("params":{"host":{"type":"string"}},"browser":{"startUrl":{"param":"host"}})");
  auto resolved =
      resolve_test_run_params(only_host, &env, {}, object(R"({"host":"https://req.example"})"));
  ASSERT_FALSE(resolved.has_value());
  ASSERT_EQ(resolved.error().size(), 1u);
  auto silent = resolve_test_run_params(only_host, &env, {}, {});
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->browser->start_url, "https://env.example");
}

TEST(ResolveTestRunParams, MissingAndTypeErrors) {
  auto test =
      read_test(R"("params":{"n":{"type":"integer","required":true},"opt":{"type":"integer"},)"
                R"("withDefault":{"type":"integer","required":true,"default":3},)"
                R"("tier":{"type":"string","values":["free","pro"]},"tags":{"type":"list"}})");
  auto env = read_environment(R"({"tier":"gold","tags":[{"a":1}]})");
  auto run = resolve_test_run_params(test, &env, {}, {});
  // Five parameters give three findings, in name order n, tags, tier: opt is optional and
  // withDefault falls back to 3, so both stay silent.
  EXPECT_EQ(
      failures(run),
      (std::vector<Finding>{
          {"param.missing", "parameter n is required and has no value"},
          {"param.type",
           "parameter tags from the environment: list elements must be strings, numbers or booleans"},
          {"param.type", "parameter tier from the environment: \"gold\" is not one of free, pro"},
      }));
  // With no environment, tier and tags simply have no value. The refused 1.5 leaves n unset, yet
  // it gives one param.type finding and no param.missing.
  auto typed = resolve_test_run_params(test, nullptr, object(R"({"n":1.5})"), {});
  EXPECT_EQ(failures(typed),
            (std::vector<Finding>{{"param.type", "parameter n from params: expected a integer"}}));
}

TEST(ResolveTestRunParams, Secrets) {
  auto test = read_test(
      R"("secrets":{"a":{"required":true},"b":{"secretRef":"own_b"},"c":{"required":true},)"
      R"("d":{"secretRef":"own_d"},"e":{"required":true}})");
  // d is a plain string and e a table with a second key, so both are refused. The test gives d its
  // own secretRef, so its finding shows that a bad entry does not fall back to it.
  auto env = read_environment(R"({"a":{"secretRef":"env_a"},"b":{"secretRef":"env_b"},"d":"plain",)"
                              R"("e":{"secretRef":"x","other":1}})");
  auto run = resolve_test_run_params(test, &env, {}, {});
  EXPECT_EQ(
      failures(run),
      (std::vector<Finding>{
          {"param.missing", "secret c is required and its environment names no Secret"},
          {"param.type", "secret d from the environment: expected { secretRef = \"<Secret>\" }"},
          {"param.type", "secret e from the environment: expected { secretRef = \"<Secret>\" }"},
      }));
  auto ok_test = read_test(R"("secrets":{"a":{"required":true},"b":{"secretRef":"own_b"}})");
  // The environment still holds the malformed d and e, but ok_test does not declare them, so they
  // are not looked at. b takes env_b over its own own_b.
  auto ok = resolve_test_run_params(ok_test, &env, {}, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->secrets, (std::map<std::string, std::string>{{"a", "env_a"}, {"b", "env_b"}}));
  auto own = resolve_test_run_params(ok_test, nullptr, {}, {});
  EXPECT_EQ(failures(own),
            (std::vector<Finding>{
                {"param.missing", "secret a is required and its environment names no Secret"}}));
}

TEST(ResolveTestRunParams, BrowserTarget) {
  auto test =
      read_test(R"("params":{"url":{"type":"string","required":true},"loc":{"type":"string"}},)"
                R"("browser":{"startUrl":{"param":"url"},"locale":{"param":"loc"}})");
  // A missing required parameter is reported once, not again by the target.
  EXPECT_EQ(
      failures(resolve_test_run_params(test, nullptr, {}, {})),
      (std::vector<Finding>{{"param.missing", "parameter url is required and has no value"}}));
  // A refused value is reported once as well.
  EXPECT_EQ(failures(resolve_test_run_params(test, nullptr, object(R"({"url":5})"), {})),
            (std::vector<Finding>{{"param.type", "parameter url from params: expected a string"}}));
  // An optional value left out makes the resolver report the field.
  EXPECT_EQ(failures(resolve_test_run_params(test, nullptr, object(R"({"url":"https://a"})"), {})),
            (std::vector<Finding>{{"param.missing", "locale: parameter loc has no value"}}));
  struct Case {
    std::string url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"ftp://a", false}, {"HTTP://a", false}, {"http://a", true}, {"https://a", true}}) {
    auto run = resolve_test_run_params(
        test, nullptr, object(fmt::format(R"({{"url":"{}","loc":"de"}})", c.url)), {});
    if (c.ok) {
      EXPECT_TRUE(run.has_value()) << c.url;
    } else {
      EXPECT_EQ(
          failures(run),
          (std::vector<Finding>{
              {"param.start_url", fmt::format("startUrl \"{}\" is not an http(s) URL", c.url)}}));
    }
  }
  EXPECT_EQ(failures(resolve_test_run_params(test, nullptr,
                                             object(R"({"url":"https://a","loc":"x"})"), {})),
            (std::vector<Finding>{{"param.browser", "locale \"x\" is not a BCP 47 language tag"}}));
  auto ok =
      resolve_test_run_params(test, nullptr, object(R"({"url":"https://a","loc":"de-CH"})"), {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->browser->locale, "de-CH");
  EXPECT_FALSE(ok->desktop);
}

TEST(ResolveTestRunParams, DesktopTarget) {
  // Three arguments use the same parameter, so one null byte in a reaches all three; the last case
  // still expects one finding.
  auto test = read_test(
      R"("params":{"app":{"type":"string"},"a":{"type":"string"}},)"
      R"("desktop":{"app":{"param":"app"},"args":[{"param":"a"},{"param":"a"},{"param":"a"}]})");
  auto run_with = [&](const std::string& app, const std::string& arg) {
    // Built directly instead of from JSON text, so backslashes, newlines and null bytes reach the
    // resolver without escaping.
    boost::json::object values{{"app", app}, {"a", arg}};
    return failures(resolve_test_run_params(test, nullptr, values, {}));
  };
  EXPECT_EQ(run_with("C:\\app.exe", "x"), std::vector<Finding>{});
  const std::string long_app(201, 'a');
  EXPECT_EQ(
      run_with(long_app, "x"),
      (std::vector<Finding>{
          {"param.desktop", fmt::format("desktop.app \"{}\" is empty or invalid", long_app)}}));
  EXPECT_EQ(run_with(std::string(200, 'a'), "x"), std::vector<Finding>{});
  EXPECT_EQ(run_with("   ", "x"),
            (std::vector<Finding>{{"param.desktop", "desktop.app \"   \" is empty or invalid"}}));
  EXPECT_EQ(run_with("a\nb", "x"),
            (std::vector<Finding>{{"param.desktop", "desktop.app \"a\\nb\" is empty or invalid"}}));
  // The length 3 is needed: without it the string would stop at the null byte and hold just a.
  EXPECT_EQ(run_with("app", std::string("a\0b", 3)),
            (std::vector<Finding>{{"param.desktop", "desktop.args cannot contain null bytes"}}));
}

TEST(ResolveTestRunParams, Reword) {
  auto test = read_test(R"("params":{"n":{"type":"integer","required":true}})");
  auto run = resolve_test_run_params(test, nullptr, {}, {});
  ASSERT_FALSE(run.has_value());
  // The list is passed by value, so run.error() keeps its original messages and the second call
  // below does not stack its prefix on the first.
  auto one = reword_test_run_diagnostics(run.error(), "suites/s.toml", "checkout [tier=free]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].message, "test checkout [tier=free]: parameter n is required and has no value");
  EXPECT_EQ(one[0].file, "suites/s.toml");
  EXPECT_EQ(one[0].code, "param.missing");
  auto two = reword_test_run_diagnostics(run.error(), "suites/s.toml", "setup", "login");
  EXPECT_EQ(two[0].message, "setup test login: parameter n is required and has no value");
}

// ---------------------------------------------------------------------------

std::vector<const spec::Test*> pointers(const std::vector<spec::Test>& tests) {
  // The pointers refer to elements of the caller's vector, which must outlive them and must not
  // grow meanwhile.
  std::vector<const spec::Test*> out;
  for (const auto& t : tests) out.push_back(&t);
  return out;
}

// Success gives an empty string, so an override accepted by mistake fails the comparison with the
// expected message.
std::string refusal(const std::expected<boost::json::value, RunParamError>& result,
                    std::string_view name) {
  return result ? std::string() : run_param_error_message(result.error(), name);
}

TEST(RunParamOverrides, Declarations) {
  // n and conflict are each declared by two tests: n with one type and different defaults,
  // conflict with two types. mixed is parameter and secret in the same test, and host is used as a
  // start URL.
  std::vector<spec::Test> tests{
      read_test(R"("params":{"n":{"type":"integer","default":1},"plain":{"type":"string"}})"),
      read_test(
          R"("params":{"n":{"type":"integer","default":2},"mixed":{"type":"string"}},"secrets":{"mixed":{"required":true}})"),
      read_test(
          R"("params":{"host":{"type":"string"},"conflict":{"type":"integer"}},"browser":{"startUrl":{"param":"host"}})"),
      read_test(R"("params":{"conflict":{"type":"string"}})"),
  };
  auto run = pointers(tests);
  auto n = find_run_param_declaration(run, "n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, &tests[0].params.at("n"));  // the first declaring test governs
  EXPECT_EQ(find_run_param_declaration(run, "missing").error(),
            RunParamError{run_param_error::NotDeclared{}});
  EXPECT_EQ(find_run_param_declaration(run, "host").error(),
            RunParamError{run_param_error::EnvironmentOnly{}});
  // A secret anywhere in the run wins over an earlier plain declaration, whatever the order.
  EXPECT_EQ(find_run_param_declaration(run, "mixed").error(),
            RunParamError{run_param_error::EnvironmentOnly{}});
  std::vector<const spec::Test*> reversed(run.rbegin(), run.rend());
  EXPECT_EQ(find_run_param_declaration(reversed, "mixed").error(),
            RunParamError{run_param_error::EnvironmentOnly{}});
  // The message names the types in run order, integer from the third test and string from the
  // fourth.
  auto conflict = find_run_param_declaration(run, "conflict");
  EXPECT_EQ(run_param_error_message(conflict.error(), "conflict"),
            "the tests declare parameter conflict as integer and as string");
  EXPECT_EQ(run_param_error_message(run_param_error::NotDeclared{}, "x"),
            "no test of the run declares parameter x");
  EXPECT_EQ(run_param_error_message(run_param_error::EnvironmentOnly{}, "x"),
            "x is a secret or part of a test target; only the environment sets it");
}

TEST(RunParamOverrides, ParseOverride) {
  std::vector<spec::Test> tests{read_test(
      R"("params":{"n":{"type":"integer"},"tier":{"type":"string","values":["free","pro"]},"tags":{"type":"list"},)"
      R"("cfg":{"type":"table"},"on":{"type":"boolean"}})")};
  auto run = pointers(tests);
  EXPECT_EQ(*parse_run_param_override(run, "n", " 42 "), boost::json::value(42));
  EXPECT_EQ(refusal(parse_run_param_override(run, "n", "abc"), "n"),
            "parameter n: \"abc\" is not an integer");
  EXPECT_EQ(refusal(parse_run_param_override(run, "on", "yes"), "on"),
            "parameter on: \"yes\" is not true or false");
  EXPECT_EQ(refusal(parse_run_param_override(run, "cfg", "{}"), "cfg"),
            "parameter cfg: a table parameter cannot come from a label");
  // The text converts to a string without trouble; the refusal comes from the list of allowed
  // values.
  EXPECT_EQ(refusal(parse_run_param_override(run, "tier", "gold"), "tier"),
            "parameter tier: \"gold\" is not one of free, pro");
  EXPECT_EQ(refusal(parse_run_param_override(run, "tags", "[{}]"), "tags"),
            "parameter tags: list elements must be strings, numbers or booleans");
  // Plain text splits at commas, with spaces trimmed and the empty item between the two commas
  // dropped, so four pieces give three elements.
  EXPECT_EQ(*parse_run_param_override(run, "tags", "a, b,,c"), json(R"(["a","b","c"])"));
  EXPECT_EQ(refusal(parse_run_param_override(run, "zzz", "1"), "zzz"),
            "no test of the run declares parameter zzz");
}

}  // namespace
}  // namespace td::spec
