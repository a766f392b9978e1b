/*
 * Builds small spec trees from TOML text and checks what a host with given labels gets out of
 * them. The artifact tests compare rendered text or single fields of the parsed JSON, and the
 * finding tests compare dumped diagnostics. The HostMonitors tests call selection, resolution and
 * the secret listings directly, and the load test feeds hand-written artifacts to the estimate. No
 * state is shared between tests; each builds its own tree or input.
 */
#include "td-module/taldrin_agent.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "td-core/hash.hpp"
#include "testing/spec_compose.hpp"

namespace td::module {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

constexpr std::string_view kScript = "console.log(1);";

// The "monitors" key is present even when empty, while "usage" is absent when no Usage object
// matches.
TEST(HostAgentArtifact, HostWithNothingGetsAnEmptyMonitorList) {
  auto tree = TreeBuilder().build();
  auto text = render_host_agent_artifact(tree, {}, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"monitors\": []\n}");
}

// One tree that touches most parts of the artifact, compared as whole text so that a stray key or
// a change of order shows up. Several inputs are there for what must not appear: the label key
// "absent", which the host lacks, and `mobile = false`. Others show values filled in: the cookie's
// path and flags, allowHosts, "unmapped" and "idle_threshold".
TEST(HostAgentArtifact, WritesMonitorsTestsAndUsageSorted) {
  auto tree = TreeBuilder()
                  .add("Settings", "tests", R"(metricLabels = ["site", "absent"])")
                  .add("TestModule", "helpers", R"(script = "export const x = 1;")")
                  .add("Test", "web", R"(timeout = "20s"
evidence = "always"
script = "import { x } from \"helpers\";\nconsole.log(x);"
secrets = { pw = { secretRef = "db" } }
[browser]
startUrl = "https://a.example/home"
viewport = { width = 800, height = 600, mobile = false }
cookies = [{ name = "c", value = "v" }]
[params.path]
type = "string"
default = "home"
[files.data]
text = "hello"
)")
                  .add("Environment", "prod", R"(selector = { matchLabels = { env = "prod" } })")
                  .add("Monitor", "homepage", R"(test = "web"
interval = "1m"
selector = { matchLabels = { env = "prod" } }
environment = "prod"
)")
                  .add("Usage", "apps", R"(selector = {}
interval = "5m"
port = 9100
products = [{ name = "Office", match = ["winword.exe"] }]
web = { domains = ["a.example"] }
)")
                  .build();
  // `env` satisfies the selectors of both the monitor and its environment; `site` is there only
  // for metric_labels.
  core::Labels labels{{"env", "prod"}, {"site", "ber"}};
  auto text = render_host_agent_artifact(tree, labels, {{"db", 7}});
  ASSERT_TRUE(text.has_value()) << dump_diagnostics(text.error());
  auto value = boost::json::parse(*text);
  const auto& monitor = value.at("monitors").at(0).as_object();
  const auto& test = monitor.at("test").as_object();
  // The script is taken from the artifact itself, so the test does not depend on the exact text
  // the linker writes. It checks only that the module's code is in it and that the hash belongs to
  // it.
  std::string script(test.at("script").as_string());
  EXPECT_NE(script.find("x = 1"), std::string::npos) << "the module is linked in";
  EXPECT_EQ(test.at("script_hash").as_string(), core::sha256_hex(script));

  // The whole text, with the linked script and its hash replaced.
  std::string expected = R"({
  "monitors": [
    {
      "interval": "1m",
      "metric_labels": {
        "site": "ber"
      },
      "name": "homepage",
      "owner": "ops",
      "test": {
        "browser": {
          "allowHosts": [],
          "cookies": [
            {
              "httpOnly": false,
              "name": "c",
              "path": "/",
              "sameSite": "Lax",
              "secure": true,
              "value": "v"
            }
          ],
          "startUrl": "https://a.example/home",
          "viewport": {
            "height": 600,
            "width": 800
          }
        },
        "environment": "prod",
        "evidence": "always",
        "files": {
          "data": {
            "text": "hello"
          }
        },
        "name": "web",
        "params": {
          "path": "home"
        },
        "script": SCRIPT,
        "script_hash": HASH,
        "secrets": {
          "pw": "db@v7"
        },
        "timeout": "20s"
      },
      "timeout": "20s"
    }
  ],
  "usage": {
    "interval": "5m",
    "object": "apps",
    "port": 9100,
    "products": [
      {
        "match": [
          "winword.exe"
        ],
        "name": "Office"
      }
    ],
    "unmapped": "drop",
    "web": {
      "domains": [
        "a.example"
      ],
      "idle_threshold": "60s"
    }
  }
})";
  std::string actual = *text;
  // Replaces the first match only. The ASSERT leaves just this lambda, not the test, but it keeps
  // npos from reaching std::string::replace, which would throw.
  auto replace = [&](std::string_view what, std::string_view with) {
    auto at = actual.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    actual.replace(at, what.size(), with);
  };
  // The artifact holds the script as a JSON string, so it is serialized again to get the same
  // quotes and escapes before searching. The placeholders stand without quotes in the expected
  // text because the quotes are replaced too.
  replace(boost::json::serialize(boost::json::value(script)), "SCRIPT");
  replace("\"" + core::sha256_hex(script) + "\"", "HASH");
  EXPECT_EQ(actual, expected);

  // A host outside the monitor's selector gets only the usage section.
  auto other = render_host_agent_artifact(tree, {{"env", "dev"}}, {});
  // The Usage object has an empty selector and still matches this host, so the call succeeds
  // although no monitor is left.
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(boost::json::parse(*other).at("monitors").as_array().size(), 0u);
}

// Monitor "a" sets its own timeout of 45s over the test's 20s; "b" sets none and falls back to its
// test's 5s. The tests differ as well: "calc" has a desktop target, "bare" has no target at all,
// and neither monitor names an environment.
TEST(HostAgentArtifact, DesktopTargetAndMonitorTimeout) {
  auto tree = TreeBuilder()
                  .add("Test", "calc", R"(timeout = "20s"
script = "console.log(1);"
desktop = { app = "calc.exe" }
)")
                  .add("Test", "bare", R"(timeout = "5s"
script = "console.log(1);"
)")
                  .add("Monitor", "a", R"(test = "calc"
interval = "1m"
timeout = "45s"
selector = {}
)")
                  .add("Monitor", "b", R"(test = "bare"
interval = "1m"
selector = {}
)")
                  .build();
  auto text = render_host_agent_artifact(tree, {}, {});
  ASSERT_TRUE(text.has_value()) << dump_diagnostics(text.error());
  auto value = boost::json::parse(*text);
  // Monitors come in spec path order, so index 0 is "a" and index 1 is "b".
  const auto& a = value.at("monitors").at(0).as_object();
  EXPECT_EQ(a.at("timeout").as_string(), "45s");
  EXPECT_EQ(boost::json::serialize(a.at("test").at("desktop")), R"({"app":"calc.exe"})");
  EXPECT_FALSE(a.at("test").as_object().contains("browser"));
  EXPECT_FALSE(a.at("test").as_object().contains("environment"));
  const auto& b = value.at("monitors").at(1).as_object();
  EXPECT_EQ(b.at("timeout").as_string(), "5s");
  EXPECT_FALSE(b.at("test").as_object().contains("browser"));
  EXPECT_FALSE(b.at("test").as_object().contains("desktop"));
}

// The two monitors fail at different stages, "a" when its environment is looked up and "b" when
// its script is linked, which shows that the loop goes on after each kind of failure. The tree
// also has two matching Usage objects, whose finding must stay out while monitors have findings.
TEST(HostAgentArtifact, EveryMonitorsFindingsComeBackTogether) {
  auto tree = TreeBuilder()
                  .add("Test", "plain",
                       std::string("timeout = \"5s\"\nscript = \"") + std::string(kScript) + "\"\n")
                  .add("Test", "importing", R"(timeout = "5s"
script = "import { y } from \"gone\";\nconsole.log(y);"
)")
                  .add("Monitor", "a", R"(test = "plain"
interval = "1m"
selector = {}
environment = "nowhere"
)")
                  .add("Monitor", "b", R"(test = "importing"
interval = "1m"
selector = {}
)")
                  .add("Usage", "u1", "selector = {}\ninterval = \"1m\"\nport = 1\n")
                  .add("Usage", "u2", "selector = {}\ninterval = \"1m\"\nport = 2\n")
                  .build();
  auto text = render_host_agent_artifact(tree, {}, {});
  ASSERT_FALSE(text.has_value());
  // Each dumped line reads code|message|file. The file is the monitor's even for "b", where the
  // faulty import is in the test's script.
  EXPECT_EQ(
      dump_diagnostics(text.error()),
      "monitor.unknown_environment|monitor a: environment nowhere does not exist|other/a.toml\n"
      "test.missing_module|monitor b: line 1: test module \"gone\" does not exist|other/b.toml\n");
  // Only linking findings get a path and a line; the line counts within the script, and the import
  // is on its first.
  EXPECT_EQ(text.error()[1].path, "spec.script");
  EXPECT_EQ(text.error()[1].line, 1u);

  // Without the monitors, the two Usage objects are the finding.
  auto usage_only = TreeBuilder()
                        .add("Usage", "u1", "selector = {}\ninterval = \"1m\"\nport = 1\n")
                        .add("Usage", "u2", "selector = {}\ninterval = \"1m\"\nport = 2\n")
                        .build();
  // This finding concerns several objects, so it has no file and the dump shows "-" in its place.
  auto several = render_host_agent_artifact(usage_only, {}, {});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(dump_diagnostics(several.error()),
            "usage.several|u1, u2 all match this host; a host has one Usage object|-\n");
}

// Five monitors, each for one rule of the selection. "eu" has an empty selector and is limited by
// its environment's, "us" by its own. "lost" names an environment that does not exist, "stage" one
// without a selector that the test does not allow, and "ghost" a test that does not exist.
TEST(HostMonitors, SelectorsEnvironmentsAndMissingTests) {
  auto tree =
      TreeBuilder()
          .add("Test", "t", R"(timeout = "5s"
script = "console.log(1);"
environments = ["prod-*"]
secrets = { pw = { secretRef = "db" } }
desktop = { app = "x" }
)")
          .add("Environment", "prod-eu", R"(selector = { matchLabels = { dc = "eu" } })")
          .add("Environment", "staging", "")
          .add("Monitor", "eu",
               "test = \"t\"\ninterval = \"1m\"\nselector = {}\nenvironment = \"prod-eu\"\n")
          .add("Monitor", "ghost", "test = \"none\"\ninterval = \"1m\"\nselector = {}\n")
          .add("Monitor", "lost",
               "test = \"t\"\ninterval = \"1m\"\nselector = {}\nenvironment = \"nowhere\"\n")
          .add("Monitor", "stage",
               "test = \"t\"\ninterval = \"1m\"\nselector = {}\nenvironment = \"staging\"\n")
          .add("Monitor", "us",
               "test = \"t\"\ninterval = \"1m\"\nselector = { matchLabels = { dc = \"us\" } }\n")
          .build();
  auto names = [&](const core::Labels& labels) {
    std::string out;
    for (const auto& m : host_monitors(tree, labels)) out += m.name() + " ";
    return out;
  };
  // "lost" and "stage" are on both hosts, since a missing environment or one without a selector
  // excludes nothing. "ghost" is on neither because it has no Test.
  EXPECT_EQ(names({{"dc", "eu"}}), "eu lost stage ");
  EXPECT_EQ(names({{"dc", "us"}}), "lost stage us ");

  std::string found;
  // Being selected does not mean being able to run: of the three monitors on this host only "eu"
  // resolves, and the other two fail at the first and the second environment check.
  for (const auto& m : host_monitors(tree, {{"dc", "eu"}})) {
    auto run = resolve_monitor_run(tree, *m.monitor, *m.test);
    found +=
        m.name() + ":" + (run ? "ok" : run.error()[0].code + " " + run.error()[0].message) + "\n";
  }
  EXPECT_EQ(found,
            "eu:ok\n"
            "lost:monitor.unknown_environment environment nowhere does not exist\n"
            "stage:monitor.environment_not_allowed test t does not run with environment staging "
            "(its environments)\n");

  // All three selected monitors use the test that needs "db", but only "eu" resolves, so the name
  // comes from it alone.
  EXPECT_EQ(host_agent_own_inputs(tree, {{"dc", "eu"}}),
            (std::set<std::string, std::less<>>{"db"}));
  // A single use, for the same reason. The file is the monitor's path, not the path of the test
  // that declares the secret.
  EXPECT_EQ(desktop_monitor_secret_uses(tree, {{"dc", "eu"}}),
            (std::vector<MonitorSecretUse>{{"eu", "other/eu.toml", "db"}}));
}

// The first six codes cover the whole rename table. The seventh is not in it and must come back
// unchanged, in its old place.
TEST(HostMonitors, ParameterFindingsAreRecodedForMonitors) {
  Diagnostics in(7);
  const char* codes[] = {"param.type",      "param.missing",      "param.browser", "param.desktop",
                         "param.start_url", "param.not_settable", "spec.other"};
  for (int i = 0; i < 7; ++i) in[i].code = codes[i];
  std::string out;
  for (const auto& d : recode_param_diagnostics("monitor", in)) out += d.code + " ";
  EXPECT_EQ(out,
            "monitor.param_type monitor.param_missing monitor.browser monitor.desktop "
            "monitor.start_url monitor.param_not_settable spec.other ");
}

// Expected values follow timeout / interval in seconds: 30 / 60 is 0.5, and a zero interval gives
// 0. A missing interval and the unreadable "soon" both leave the plain timeout, 30. A missing
// timeout gives 0 / 60. In the mixed case 1.5 / 3 goes to desktop, and 1 / 4 goes to browser
// because its "desktop" is null. The last two inputs have the wrong shape and give zeros.
TEST(MonitorLoad, SharesOfEngineTime) {
  struct Case {
    const char* artifact;
    double browser;
    double desktop;
  };
  const Case cases[] = {
      {R"({"monitors":[{"timeout":"30s","interval":"1m","test":{}}]})", 0.5, 0},
      {R"({"monitors":[{"timeout":"30s","interval":"0","test":{}}]})", 0, 0},
      {R"({"monitors":[{"timeout":"30s","test":{}}]})", 30, 0},
      {R"({"monitors":[{"timeout":"30s","interval":"soon","test":{}}]})", 30, 0},
      {R"({"monitors":[{"interval":"1m","test":{}}]})", 0, 0},
      {R"({"monitors":[{"timeout":"1500ms","interval":"3s","test":{"desktop":{"app":"x"}}},
                       {"timeout":"1s","interval":"4s","test":{"desktop":null}}]})",
       0.25, 0.5},
      {R"({"monitors":{}})", 0, 0},
      {R"([])", 0, 0},
  };
  for (const auto& c : cases) {
    auto [browser, desktop] = estimate_monitor_load(boost::json::parse(c.artifact));
    EXPECT_DOUBLE_EQ(browser, c.browser) << c.artifact;
    EXPECT_DOUBLE_EQ(desktop, c.desktop) << c.artifact;
  }
}

}  // namespace
}  // namespace td::module
