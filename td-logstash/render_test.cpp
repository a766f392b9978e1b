#include "td-logstash/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-logstash/tap.hpp"
#include "td-lscl/parse.hpp"
#include "td-lscl/topology.hpp"

namespace td::logstash {
namespace {

struct Component {
  std::string key;
  std::string options;  // JSON object text
  std::optional<std::string> raw = std::nullopt;
};

spec::EffectiveConfig config_of(const std::vector<Component>& components,
                                std::string_view fields = "{}") {
  spec::EffectiveConfig config;
  for (const auto& c : components) {
    spec::MergedInstance instance;
    instance.options = boost::json::parse(c.options).as_object();
    instance.raw = c.raw;
    config.instances.insert_or_assign(c.key, std::move(instance));
  }
  config.tags = boost::json::parse(fields).as_object();
  return config;
}

LogstashRenderInput plain_input() {
  LogstashRenderInput input;
  input.agent_base_url = "https://taldrin.example";
  return input;
}

std::string render_ok(const spec::EffectiveConfig& config,
                      const LogstashRenderInput& input = plain_input(),
                      const spec::SecretVersions& secrets = {}) {
  auto out = render_logstash(config, input, secrets);
  if (!out) {
    for (const auto& d : out.error()) ADD_FAILURE() << d.code << ": " << d.message;
    return "";
  }
  return *out;
}

using Findings = std::vector<std::pair<std::string, std::string>>;

Findings render_err(const spec::EffectiveConfig& config,
                    const LogstashRenderInput& input = plain_input()) {
  auto out = render_logstash(config, input, {});
  if (out) {
    ADD_FAILURE() << "rendered:\n" << *out;
    return {};
  }
  Findings findings;
  for (const auto& d : out.error()) {
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
    EXPECT_FALSE(d.file || d.path || d.line || d.secret);
    findings.emplace_back(d.code, d.message);
  }
  return findings;
}

TEST(LogstashRender, WritesThePipelineWithItsOwnHeartbeat) {
  auto config = config_of(
      {
          {"input.beats.main", R"({"port": 5044})"},
          {"filter.mutate.tag", R"({"inputs": ["main"], "add_tag": ["seen"]})"},
          {"output.elasticsearch",
           R"({"hosts": ["https://es:9200"], "password": {"secretRef": "es"}})"},
      },
      R"({"env": "prod", "rack": 7})");
  auto input = plain_input();
  input.agent_base_url = "https://taldrin.example//";
  input.settings.heartbeat = spec::LogstashHeartbeat{"90s", std::nullopt};
  const std::string expected = R"(# Rendered by Taldrin. Do not edit; changes are made in the spec.
# secrets: es, tls
input {
  # instance input.beats.main
  beats {
    id => "main"
    port => 5044
    add_field => {
      "[@metadata][taldrin][input]" => "main"
      "[env]" => "prod"
      "[rack]" => "7"
    }
  }
  # Module-owned heartbeat (agents/logstash.md §4).
  http_poller {
    id => "taldrin_stats"
    urls => {
      "stats" => "http://127.0.0.1:9600/_node/stats"
    }
    schedule => {
      "every" => "90s"
    }
    codec => json
    add_field => {
      "[@metadata][taldrin][heartbeat]" => "true"
    }
  }
}
filter {
  if [@metadata][taldrin][heartbeat] {
    mutate {
      id => "taldrin_prune"
      remove_field => ["jvm", "os", "process", "flow", "events", "queue", "event", "host", "@version"]
    }
  }
  if [@metadata][taldrin][input] == "main" {
    # instance filter.mutate.tag
    mutate {
      id => "tag"
      add_tag => ["seen"]
    }
  }
}
output {
  if [@metadata][taldrin][input] {
    # instance output.elasticsearch
    elasticsearch {
      id => "elasticsearch"
      hosts => ["https://es:9200"]
      password => "@{taldrin:es}"
    }
  }
  if [@metadata][taldrin][heartbeat] {
    http {
      id => "taldrin_heartbeat"
      url => "https://taldrin.example/agent/v1/logstash/heartbeat"
      http_method => "post"
      format => "json"
      retry_failed => false
      automatic_retries => 0
      request_timeout => 5
      connect_timeout => 5
      socket_timeout => 5
      headers => {
        "Authorization" => "Bearer @{taldrin/token}"
        "X-Taldrin-Artifact" => "@{taldrin/artifact}"
      }
    }
  }
}
)";
  EXPECT_EQ(render_ok(config, input, {{"tls", 1}, {"es", 3}}), expected);
}

TEST(LogstashRender, WithoutComponentsStillCarriesTheHeartbeat) {
  auto text = render_ok(config_of({}));
  auto parsed = lscl::parse_ls_config(text, true);
  ASSERT_TRUE(parsed.has_value()) << text;
  ASSERT_EQ(parsed->sections.size(), 3u);
  EXPECT_EQ(parsed->sections[0].items.size(), 1u);
  EXPECT_EQ(parsed->sections[1].items.size(), 1u);
  EXPECT_EQ(parsed->sections[2].items.size(), 1u);
  EXPECT_EQ(text.find("# secrets"), std::string::npos);
  EXPECT_NE(text.find("\"every\" => \"60s\""), std::string::npos);
}

TEST(LogstashRender, HeartbeatFollowsTheSettings) {
  struct Case {
    std::string base_url;
    std::optional<std::string> interval;
    std::optional<std::string> ca_file;
    bool certificate_bound;
    std::string every;
    std::string url;
    std::vector<std::string> tls_lines;
  };
  const Case cases[] = {
      {"https://t.example",
       std::nullopt,
       std::nullopt,
       false,
       "60s",
       "https://t.example/agent/v1/logstash/heartbeat",
       {}},
      {"https://t.example///",
       "not a duration",
       std::nullopt,
       false,
       "60s",
       "https://t.example/agent/v1/logstash/heartbeat",
       {}},
      {"", "0s", std::nullopt, false, "1s", "/agent/v1/logstash/heartbeat", {}},
      {"//",
       "2m",
       "/etc/ssl/ca.pem",
       true,
       "120s",
       "/agent/v1/logstash/heartbeat",
       {R"(      ssl_certificate_authorities => ["/etc/ssl/ca.pem"])",
        R"(      ssl_certificate => "/etc/logstash/taldrin/cert.pem")",
        R"(      ssl_key => "/etc/logstash/taldrin/key.pem")"}},
      // A CA path that no Logstash string can hold is left out.
      {"http://t", "5s", "C:\\", false, "5s", "http://t/agent/v1/logstash/heartbeat", {}},
  };
  for (const auto& c : cases) {
    auto input = plain_input();
    input.agent_base_url = c.base_url;
    input.certificate_bound = c.certificate_bound;
    input.settings.heartbeat = spec::LogstashHeartbeat{c.interval, c.ca_file};
    auto text = render_ok(config_of({}), input);
    EXPECT_NE(text.find("\"every\" => \"" + c.every + "\""), std::string::npos) << c.base_url;
    EXPECT_NE(text.find("url => \"" + c.url + "\""), std::string::npos) << c.base_url;
    std::string tls;
    for (const auto& line : c.tls_lines) tls += line + "\n";
    auto headers_end = text.find("      }\n", text.find("headers => {")) + 8;
    EXPECT_EQ(text.substr(headers_end, tls.size() + 6), tls + "    }\n") << c.base_url;
  }
}

TEST(LogstashRender, RoutingConditions) {
  struct Case {
    std::optional<std::vector<std::string>> inputs;
    std::optional<std::string> when;
    std::string condition;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "[@metadata][taldrin][input]"},
      {std::vector<std::string>{"beats"}, std::nullopt,
       R"([@metadata][taldrin][input] == "beats")"},
      {std::vector<std::string>{"beats", "bench"}, std::nullopt,
       R"([@metadata][taldrin][input] in ["beats", "bench"])"},
      {std::vector<std::string>{"we\"b"}, "[type] == 'x'",
       R"([@metadata][taldrin][input] == "we\"b" and ([type] == 'x'))"},
      {std::nullopt, "[a]", "[@metadata][taldrin][input] and ([a])"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_condition(c.inputs, c.when), c.condition);

  auto text = render_ok(config_of({
      {"input.beats", "{}"},
      {"input.tcp.bench", "{}"},
      {"input.tcp.other", "{}"},
      {"filter.mutate.glob", R"({"inputs": ["be*"]})"},
      {"filter.mutate.one", R"({"inputs": ["beats", "beats"]})"},
      {"filter.mutate.when", R"({"inputs": ["*"], "when": "  [type] == 'x'  "})"},
  }));
  EXPECT_NE(text.find(R"(  if [@metadata][taldrin][input] in ["beats", "bench"] {)"
                      "\n    # instance filter.mutate.glob\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "  if [@metadata][taldrin][input] == \"beats\" {\n    # instance filter.mutate.one\n"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"(  if [@metadata][taldrin][input] in ["beats", "bench", "other"] and ([type] == 'x') {)"),
      std::string::npos);
}

TEST(LogstashRender, FiltersAreOrderedThenByKeyAndTakenOutOptionsLeaveGaps) {
  auto text = render_ok(config_of({
      {"filter.mutate.a", R"({"order": 10})"},
      {"filter.mutate.b", R"({"order": -1})"},
      {"filter.mutate.c", "{}"},
      {"filter.mutate.d", R"({"order": 0})"},
      {"filter.mutate.e", R"({"a": 1, "inputs": ["*"], "b": 2, "c": 3})"},
      {"input.beats", "{}"},
  }));
  std::vector<std::string> order;
  for (std::size_t at = text.find("# instance filter."); at != std::string::npos;
       at = text.find("# instance filter.", at + 1))
    order.push_back(text.substr(at + 11, 15));
  EXPECT_EQ(order,
            (std::vector<std::string>{"filter.mutate.b", "filter.mutate.c", "filter.mutate.d",
                                      "filter.mutate.e", "filter.mutate.a"}));
  EXPECT_NE(text.find("      id => \"e\"\n      a => 1\n      c => 3\n      b => 2\n"),
            std::string::npos)
      << text;
}

TEST(LogstashRender, InstanceChecksReportEveryProblem) {
  struct Case {
    std::string name;
    std::vector<Component> components;
    Findings findings;
  };
  const Case cases[] = {
      {"duplicate plugin id, earlier key first",
       {{"input.beats", "{}"}, {"input.tcp.beats", "{}"}},
       {{"logstash.duplicate_id",
         "input.beats and input.tcp.beats both have the plugin id \"beats\""}}},
      {"a third holder of an id is named beside the second",
       {{"filter.drop.x", "{}"}, {"filter.mutate.x", "{}"}, {"output.stdout.x", "{}"}},
       {{"logstash.duplicate_id",
         "filter.drop.x and filter.mutate.x both have the plugin id \"x\""},
        {"logstash.duplicate_id",
         "filter.mutate.x and output.stdout.x both have the plugin id \"x\""}}},
      {"reserved id",
       {{"output.http.taldrin_x", "{}"}, {"output.http", "{}"}},
       {{"logstash.reserved_id",
         "output.http.taldrin_x: plugin ids starting with \"taldrin\" are reserved"}}},
      {"key shapes",
       {{"input.a.b.c", "{}"}, {"inputs.beats", "{}"}, {"input", "{}"}, {"filter.x.y\\", "{}"}},
       {{"logstash.instance_key",
         "filter.x.y\\: logstash instances are input, filter or output plugins"},
        {"logstash.instance_key", "input: logstash instances are input, filter or output plugins"},
        {"logstash.instance_key",
         "input.a.b.c: logstash instances are input, filter or output plugins"},
        {"logstash.instance_key",
         "inputs.beats: logstash instances are input, filter or output plugins"}}},
      {"placeholder text in a key or a condition",
       {{"input.beats.a@{taldrin:s}", "{}"},
        {"filter.mutate.m", R"({"when": "[a] == \"@{taldrin:s}\""})"}},
       {{"logstash.reserved_text",
         "filter.mutate.m: when: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
        {"logstash.reserved_text",
         "input.beats.a@{taldrin:s}: instance key: @{taldrin\u2026 is reserved for Taldrin's own "
         "placeholders"}}},
      {"options that the key or the routing own",
       {{"input.beats", R"({"id": "x", "inputs": ["a"], "when": "[a]"})"},
        {"output.stdout", R"({"order": 1})"},
        {"filter.mutate.f", R"({"order": 1.5})"},
        {"filter.mutate.g", R"({"order": 18446744073709551615})"},
        {"filter.mutate.h", R"({"inputs": []})"},
        {"filter.mutate.i", R"({"inputs": ["beats", 1]})"},
        {"filter.mutate.j", R"({"when": 1})"},
        {"filter.mutate.k", R"({"when": "[a] ==", "inputs": ["nope"]})"}},
       {{"logstash.order", "filter.mutate.f: order is an integer"},
        {"logstash.order", "filter.mutate.g: order is an integer"},
        {"logstash.inputs", "filter.mutate.h: inputs is a non-empty list of input ids"},
        {"logstash.inputs", "filter.mutate.i: inputs is a non-empty list of input ids"},
        {"logstash.when", "filter.mutate.j: when is a Logstash condition"},
        {"logstash.when",
         "filter.mutate.k: when: Expected one of \"#\", \"'\", \"-\", \"[\", '\"', '/', "
         "[ \\t\\r\\n], [0-9], [A-Za-z_] at line 1, column 7"},
        {"logstash.id",
         "input.beats: the plugin id comes from the instance key, not from options.id"},
        {"logstash.input_options",
         "input.beats: inputs, order and when are options of filters and outputs"},
        {"logstash.order", "output.stdout: only filters are ordered"},
        {"logstash.unknown_input",
         "filter.mutate.k: input \"nope\" matches no input of this agent"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(render_err(config_of(c.components)), c.findings) << c.name;
}

TEST(LogstashRender, RawAttributes) {
  auto text = render_ok(config_of({
      {"input.beats", R"({"port": 1})", "ssl => true\nhost => \"0.0.0.0\""},
      {"input.tcp", "{}", " \n\t "},
  }));
  EXPECT_NE(text.find("    port => 1\n    add_field => {\n      \"[@metadata][taldrin][input]\" => "
                      "\"beats\"\n    }\n    ssl => true\n    host => \"0.0.0.0\"\n  }\n"),
            std::string::npos)
      << text;

  struct Case {
    std::string raw;
    std::string message;
  };
  const Case cases[] = {
      {"codec => json",
       "filter.mutate.m: raw: \"codec\" is already set by the typed options or "
       "the instance key"},
      {"a => 1 when => 2",
       "filter.mutate.m: raw: \"when\" is already set by the typed options "
       "or the instance key"},
      {"x => \"@{taldrin:s}\"", "filter.mutate.m: raw: @{taldrin\u2026 is reserved"},
      {"x => ",
       "filter.mutate.m: raw: Expected one of \"#\", \"'\", \"-\", \"[\", \"{\", "
       "'\"', [ \\t\\r\\n], [0-9], [A-Za-z0-9_-], [A-Za-z_] at line 1, column 6"},
  };
  for (const auto& c : cases) {
    auto findings = render_err(config_of({{"filter.mutate.m", R"({"codec": "plain"})", c.raw}}));
    EXPECT_EQ(findings, (Findings{{"logstash.raw", c.message}})) << c.raw;
  }
}

TEST(LogstashRender, AddFieldOfInputs) {
  EXPECT_EQ(render_err(config_of({{"input.beats", R"({"add_field": "x"})"}})),
            (Findings{{"logstash.add_field", "input.beats: add_field is a table"}}));
  EXPECT_EQ(
      render_err(config_of(
          {{"input.beats", R"({"add_field": {"[env]": "a", "[@metadata][taldrin][input]": "b"}})"}},
          R"({"env": "prod"})")),
      (Findings{{"logstash.add_field",
                 "input.beats: add_field \"[@metadata][taldrin][input]\" is set by Taldrin"},
                {"logstash.add_field", "input.beats: add_field \"[env]\" is set by Taldrin"}}));
  // A user's own fields stay first, in place.
  auto text = render_ok(config_of({{"input.beats", R"({"add_field": {"team": "a"}, "port": 1})"}},
                                  R"({"env": {"x": [1]}})"));
  EXPECT_NE(text.find("    add_field => {\n      \"team\" => \"a\"\n      "
                      "\"[@metadata][taldrin][input]\" => \"beats\"\n      \"[env]\" => "
                      "\"{\\\"x\\\":[1]}\"\n    }\n    port => 1\n"),
            std::string::npos)
      << text;
}

TEST(LogstashRender, ValueProblemsComeAfterTheInstanceChecks) {
  EXPECT_EQ(
      render_err(config_of({{"input.beats", R"({"path": "C:\\", "m": "@{taldrin"})"},
                            {"output.stdout", R"({"codec": 5})"}})),
      (Findings{
          {"logstash.unquotable", "input.beats: path: a Logstash string cannot end in a backslash"},
          {"logstash.reserved_text",
           "input.beats: m: @{taldrin\u2026 is reserved for Taldrin's own placeholders"},
          {"logstash.codec", "output.stdout: codec is a codec name or { <name> = { options } }"}}));
}

TEST(LogstashRender, TextThatDoesNotParseIsRefused) {
  auto findings = render_err(config_of({{"input.my plugin.x", "{}"}}));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].first, "logstash.invalid_config");
  EXPECT_TRUE(findings[0].second.starts_with("rendered config does not parse: "))
      << findings[0].second;
}

// The tap's filters sit at fixed places; the runtime text is the same in
// each of them.
TEST(LogstashRender, TapsSitAroundTheUsersPlugins) {
  auto input = plain_input();
  input.certificate_bound = true;
  input.settings.tap = spec::Tap{};
  input.settings.tap->enabled = true;
  auto config = config_of({
      {"input.beats", "{}"},
      {"filter.mutate.m", R"({"when": "[a]"})"},
      {"output.stdout", R"({"inputs": ["beats"]})"},
  });
  auto text = render_ok(config, input);
  auto parsed = lscl::parse_ls_config(text, true);
  ASSERT_TRUE(parsed.has_value()) << text;
  const auto& filters = parsed->sections[1].items;
  ASSERT_EQ(filters.size(), 4u);

  auto only_plugin = [](const lscl::LsItem& item, std::string_view condition) {
    const auto* branch = std::get_if<lscl::LsBranch>(&item.node);
    EXPECT_TRUE(branch && branch->clauses.size() == 1 && !branch->else_items);
    EXPECT_EQ(branch->clauses[0].condition, condition);
    return &branch->clauses[0].items;
  };
  auto id_of = [](const lscl::LsItem& item) {
    const auto* id = lscl::find_unique_attribute(std::get<lscl::LsPlugin>(item.node), "id");
    return std::get<lscl::LsString>(id->node).raw;
  };
  EXPECT_EQ(id_of(only_plugin(filters[0], "[@metadata][taldrin][heartbeat]")->at(0)),
            "taldrin_prune");
  EXPECT_EQ(id_of(only_plugin(filters[1], "[@metadata][taldrin][input]")->at(0)),
            "taldrin_tap_input");
  const auto* user = only_plugin(filters[2], "[@metadata][taldrin][input] and ([a])");
  ASSERT_EQ(user->size(), 2u);
  EXPECT_EQ(id_of(user->at(0)), "m");
  EXPECT_EQ(id_of(only_plugin(user->at(1), "[@metadata][taldrin][tap_on]")->at(0)),
            "taldrin_tap_m");
  const auto* into = only_plugin(filters[3], "[@metadata][taldrin][input] == \"beats\"");
  EXPECT_EQ(id_of(only_plugin(into->at(0), "[@metadata][taldrin][tap_on]")->at(0)),
            "taldrin_tap_into_stdout");
  EXPECT_NE(text.find(R"(\"cert\" => \"/etc/logstash/taldrin/cert.pem\")"), std::string::npos);

  input.settings.tap->enabled = false;
  EXPECT_EQ(render_ok(config, input).find("ruby"), std::string::npos);
}

TEST(LogstashRender, RenderedTextReadsBackAsItsTopology) {
  auto text = render_ok(config_of({
      {"input.beats.main", "{}"},
      {"input.tcp.syslog", "{}"},
      {"filter.grok.parse", R"({"inputs": ["syslog"], "when": "[type] == \"x\""})"},
      {"output.stdout", "{}"},
  }));
  auto topology = lscl::logstash_artifact_topology(text);
  ASSERT_TRUE(topology.has_value()) << topology.error();
  std::vector<std::string> keys;
  for (const auto& c : topology->components)
    keys.push_back(c.id + "=" + c.instance_key.value_or("-"));
  EXPECT_EQ(keys, (std::vector<std::string>{"main=input.beats.main", "syslog=input.tcp.syslog",
                                            "taldrin_stats=-", "taldrin_prune=-",
                                            "parse=filter.grok.parse", "stdout=output.stdout",
                                            "taldrin_heartbeat=-"}));
  EXPECT_EQ(topology->telemetry_interval_seconds, 60u);
  ASSERT_EQ(topology->components[4].filters.size(), 1u);
  EXPECT_EQ(topology->components[4].filters[0].patterns,
            (std::vector<std::string>{"[type] == \"x\""}));
}

TEST(LogstashInstances, ReadsTheSpecsPluginsBack) {
  auto text = render_ok(config_of({
      {"input.beats.main", "{}"},
      {"input.tcp", R"({"port": 1})"},
      {"output.http.web", R"({"codec": {"json": {"charset": "UTF-8"}}})"},
      {"output.stdout", R"({"codec": "json"})"},
  }));
  auto instances = read_logstash_instances(text, "8.15.0");
  ASSERT_TRUE(instances.has_value()) << instances.error();
  std::vector<std::string> rows;
  for (const auto& i : *instances)
    rows.push_back(i.section + "|" + i.plugin_type + "|" + i.address + "|" + i.label + "|" +
                   i.unknown_message.value_or("-"));
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          "input|beats|input.beats.main|input beats (main)|unknown input plugin beats in Logstash 8.15.0",
          "input|tcp|input.tcp.tcp|input tcp (tcp)|unknown input plugin tcp in Logstash 8.15.0",
          "output|http|output.http.web|output http (web)|unknown output plugin http in Logstash 8.15.0",
          "codec|json|output.http.web|codec json of output.http.web|unknown codec json in Logstash 8.15.0",
          "output|stdout|output.stdout.stdout|output stdout (stdout)|unknown output plugin stdout in Logstash 8.15.0",
      }));
  // Options as JSON, with escapes processed and barewords kept as text.
  EXPECT_EQ((*instances)[1].options->at("port"), boost::json::value(1u));
  EXPECT_EQ((*instances)[3].options->as_object().at("charset"), "UTF-8");
}

TEST(LogstashInstances, WalksBranchesAndNamesPluginsWithoutAnId) {
  auto instances = read_logstash_instances(
      "filter {\n"
      "  if [a] { mutate { id => 'x\\'y' } } else if [b] { drop {} } else { grok { id => gg id => hh } }\n"
      "  ruby { id => taldrin_tap_x }\n"
      "  dissect { id => [1] }\n"
      "}\n",
      "8.1");
  ASSERT_TRUE(instances.has_value()) << instances.error();
  std::vector<std::string> keys;
  for (const auto& i : *instances) keys.push_back(i.address);
  EXPECT_EQ(keys, (std::vector<std::string>{"filter.mutate.x'y", "filter.drop.drop",
                                            "filter.grok.grok", "filter.dissect.dissect"}));
}

TEST(LogstashInstances, UnreadableText) {
  auto bad = read_logstash_instances("input {", "8");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("rendered config does not parse: ")) << bad.error();
  auto replaced = read_logstash_instances("input { stdin { id => \"a\xff\" } }", "8");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ((*replaced)[0].address, "input.stdin.a\xef\xbf\xbd");
}

}  // namespace
}  // namespace td::logstash

namespace td::logstash {
namespace {

// Option values of every kind, with the characters quoting must get right,
// come back unchanged from the rendered text (null and booleans in the
// forms the text gives them).
class OptionValues {
 public:
  explicit OptionValues(std::uint32_t seed) : state_(seed) {}

  boost::json::value value(int depth) {
    switch (next(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return next(2) == 0;
      case 2: return static_cast<std::int64_t>(next(2000000)) - 1000000;
      case 3: return static_cast<double>(static_cast<std::int64_t>(next(20001)) - 10000) / 8.0;
      case 4:
      case 5: return boost::json::string(text());
      case 6: {
        boost::json::array array;
        for (std::uint32_t n = next(4); n > 0; --n) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        boost::json::object object;
        for (std::uint32_t n = next(4); n > 0; --n) object[text()] = value(depth - 1);
        return object;
      }
    }
  }

  // How the value reads back: null as the empty string, booleans as the
  // barewords' texts.
  static boost::json::value read_back(const boost::json::value& v) {
    if (v.is_null()) return boost::json::string();
    if (v.is_bool()) return boost::json::string(v.get_bool() ? "true" : "false");
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    if (v.is_array()) {
      boost::json::array out;
      for (const auto& e : v.get_array()) out.push_back(read_back(e));
      return out;
    }
    if (v.is_object()) {
      boost::json::object out;
      for (const auto& m : v.get_object()) out[m.key()] = read_back(m.value());
      return out;
    }
    return v;
  }

 private:
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a",           "Z",
                                                    "0",           " ",
                                                    "\"",          "'",
                                                    "\\",          "\\n",
                                                    "\n",          "\r",
                                                    "\t",          std::string(1, '\0'),
                                                    "#",           "${x}",
                                                    "%{host}",     "{",
                                                    "}",           "[",
                                                    "]",           "=>",
                                                    "caf\xc3\xa9", "\xe2\x82\xac",
                                                    "/",           "\x01"};
    std::string out;
    for (std::uint32_t n = next(6); n > 0; --n) out += pieces[next(pieces.size())];
    if (out.ends_with('\\')) out += "x";
    return out;
  }

  std::uint32_t state_;
};

TEST(LogstashRender, GeneratedOptionValuesReadBackUnchanged) {
  OptionValues values(20261218);
  for (int round = 0; round < 200; ++round) {
    boost::json::object options;
    for (int i = 0; i < 4; ++i) options["o" + std::to_string(i)] = values.value(3);
    spec::EffectiveConfig config;
    spec::MergedInstance instance;
    instance.options = options;
    config.instances.emplace("output.stdout.out", std::move(instance));

    auto text = render_logstash(config, plain_input(), {});
    ASSERT_TRUE(text.has_value()) << text.error()[0].message << "\n" << core::to_json_text(options);
    auto read = read_logstash_instances(*text, "8");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    boost::json::object expected;
    expected["id"] = "out";
    for (const auto& option : options)
      expected[option.key()] = OptionValues::read_back(option.value());
    EXPECT_EQ(core::to_json_text(*(*read)[0].options), core::to_json_text(expected)) << *text;
  }
}

}  // namespace
}  // namespace td::logstash
