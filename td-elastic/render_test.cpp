/*
 * Builds small configurations in memory, renders them and compares either the whole text, one
 * section parsed and serialized again, or the list of findings. Composed collects routes and
 * instances through chained calls, input() supplies the server address, and messages() flattens a
 * failed outcome. Rendered members are sorted, so expected policy texts list their keys
 * alphabetically, whereas the direct test of mark_secret_refs expects the stored order.
 */
#include "td-elastic/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/result_matchers.hpp"

namespace td::elastic {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// Throws on malformed text or a value that is not an object, so a mistake in the test data does
// not pass as an empty object.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Both setters return the object itself for chaining, and a test may still change config directly,
// as those with tags and an upgrade do.
struct Composed {
  spec::EffectiveConfig config;
  Composed& output(std::string name, std::string_view value) {
    spec::AppliedRoute route;
    // Copied here because the name is moved into the routes below.
    route.name = name;
    route.output = obj(value);
    config.routes.emplace(std::move(name), std::move(route));
    return *this;
  }
  Composed& component(std::string key, std::string_view value,
                      std::optional<std::string> raw = std::nullopt) {
    spec::MergedInstance instance;
    instance.options = obj(value);
    // Kept as text and parsed only while rendering, which lets a case pass something that is not
    // JSON.
    instance.raw = std::move(raw);
    config.instances.emplace(std::move(key), std::move(instance));
    return *this;
  }
};

ElasticRenderInput input(std::string url = "https://t.example") {
  ElasticRenderInput in;
  in.agent_base_url = std::move(url);
  return in;
}

// Gives an empty list for a successful outcome, so a test expecting findings fails on the
// comparison instead of reading an error that is not there. The order of the findings is kept.
std::vector<std::string> messages(const spec::RenderOutcome& outcome) {
  std::vector<std::string> out;
  if (outcome) return out;
  for (const auto& d : outcome.error()) out.push_back(d.code + "|" + d.message);
  return out;
}

// With no instances, the default agent settings and an empty inputs array are still written, while
// upgrade is absent because no version is set. Both slashes at the end of the address are removed.
TEST(ElasticPolicy, MinimalPolicyText) {
  Composed c;
  c.output("default", R"({"type":"elasticsearch","hosts":["https://es:9200"]})");
  auto rendered = render_elastic_policy(c.config, input("https://t.example//"), {});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered, R"({
  "agent": {
    "features": {},
    "logging": {
      "level": "info"
    },
    "monitoring": {
      "enabled": false
    }
  },
  "fleet": {
    "hosts": [
      "https://t.example"
    ]
  },
  "inputs": [],
  "outputs": {
    "default": {
      "hosts": [
        "https://es:9200"
      ],
      "type": "elasticsearch"
    }
  }
})");
}

TEST(ElasticPolicy, RepresentativePolicyText) {
  Composed c;
  // The member x beside secretRef must vanish, while format stays next to the marker. This being
  // the only output, the input below gets it without naming it.
  c.output(
       "default",
       R"({"type":"elasticsearch","api_key":{"secretRef":"es","format":"k:{}","x":1},"ratio":0.5})")
      .component("inputs.logs",
                 R"({"type":"filestream","streams":[{"id":"s1","paths":["/var/log/ä.log"]}]})")
      .component("settings.agent.logging", R"({"to_files":true})");
  c.config.tags = obj(R"({"env":"prod"})");
  // Of these four values only the version text reaches the policy.
  c.config.upgrade_to = spec::UpgradeTarget{"8.15.0", "l", "f", 1};
  auto in = input();
  // Its trailing slash is kept, unlike that of the Fleet host.
  in.settings.upgrade_source_uri = "https://artifacts.example/";
  // Version 3 of es is what turns the reference into "es@v3".
  auto rendered = render_elastic_policy(c.config, in, {{"es", 3}});
  ASSERT_TRUE(rendered.has_value()) << rendered.error().front().message;
  // The default logging level survives beside to_files, the tags arrive as an add_fields
  // processor, and the non-ASCII letter in the path is written unescaped.
  EXPECT_EQ(*rendered, R"({
  "agent": {
    "features": {},
    "logging": {
      "level": "info",
      "to_files": true
    },
    "monitoring": {
      "enabled": false
    }
  },
  "fleet": {
    "hosts": [
      "https://t.example"
    ]
  },
  "inputs": [
    {
      "id": "logs",
      "processors": [
        {
          "add_fields": {
            "fields": {
              "env": "prod"
            },
            "target": ""
          }
        }
      ],
      "streams": [
        {
          "id": "s1",
          "paths": [
            "/var/log/ä.log"
          ]
        }
      ],
      "type": "filestream",
      "use_output": "default"
    }
  ],
  "outputs": {
    "default": {
      "api_key": {
        "$taldrin_secret": "es@v3",
        "format": "k:{}"
      },
      "ratio": 0.5,
      "type": "elasticsearch"
    }
  },
  "upgrade": {
    "source_uri": "https://artifacts.example/",
    "version": "8.15.0"
  }
})");
}

// Covers how use_outputs, the number of routes and an own id decide the inputs. A rejected list
// leaves use_output out here because two routes exist; with a single route the default would fill
// it in.
TEST(ElasticPolicy, OutputsOfInputs) {
  struct Case {
    const char* name;
    // Names of the routes to create; their number decides whether a default output applies.
    std::vector<const char*> outputs;
    const char* value;
    // Expected inputs section as compact JSON with sorted keys.
    const char* inputs;
  } cases[] = {
      {"fan out to three outputs",
       {"a", "b", "c"},
       R"({"type":"t","use_outputs":["a","b","c"],"streams":[{"id":"s"},{"id":5},"z"]})",
       R"([{"id":"x","streams":[{"id":"s"},{"id":5},"z"],"type":"t","use_output":"a"},)"
       R"({"id":"x-b","streams":[{"id":"s-b"},{"id":5},"z"],"type":"t","use_output":"b"},)"
       R"({"id":"x-c","streams":[{"id":"s-c"},{"id":5},"z"],"type":"t","use_output":"c"}])"},
      {"a single output is used by default",
       {"only"},
       R"({"type":"t"})",
       R"([{"id":"x","type":"t","use_output":"only"}])"},
      {"two outputs give no default", {"a", "b"}, R"({"type":"t"})", R"([{"id":"x","type":"t"}])"},
      {"use_outputs as a text is dropped",
       {"a", "b"},
       R"({"type":"t","use_outputs":"a"})",
       R"([{"id":"x","type":"t"}])"},
      {"use_outputs with a non-text is dropped",
       {"a", "b"},
       R"({"type":"t","use_outputs":["a",1]})",
       R"([{"id":"x","type":"t"}])"},
      {"an own id names the input, the component key its copies",
       {"a", "b"},
       R"({"type":"t","id":"mine","use_outputs":["a","b"]})",
       R"([{"id":"mine","type":"t","use_output":"a"},{"id":"x-b","type":"t","use_output":"b"}])"},
  };
  for (const auto& tc : cases) {
    Composed c;
    for (const char* name : tc.outputs) c.output(name, R"({"type":"elasticsearch"})");
    // The doubled prefix checks that both are stripped, leaving x as the id.
    c.component("inputs.inputs.x", tc.value);
    auto rendered = render_elastic_policy(c.config, input(), {});
    ASSERT_TRUE(rendered.has_value()) << tc.name;
    EXPECT_EQ(json::serialize(json::parse(*rendered).at("inputs")), tc.inputs) << tc.name;
  }
}

// Each instance carries one kind of mistake, and one render must report them all. The duplicate
// ids come last, since they are looked for once every instance is processed.
TEST(ElasticPolicy, FindingsAreCollectedTogether) {
  Composed c;
  c.output("a", R"({"type":"elasticsearch"})");
  // Three inputs share an id and give two findings, one for each after the first. The notype case
  // has a type only in raw, which comes too late for the check.
  c.component("inputs.dup1", R"({"type":"t","id":"same"})")
      .component("inputs.dup2", R"({"type":"t","id":"same"})")
      .component("inputs.dup3", R"({"type":"t","id":"same"})")
      .component("inputs.notype", R"({})", R"({"type":"late"})")
      .component("inputs.rawarray", R"({"type":"t"})", "[1]")
      .component("inputs.rawbad", R"({"type":"t"})", "not json")
      .component("inputs.rawout", R"({"type":"t"})", R"({"use_outputs":["a"]})")
      .component("settings.agent.logging.level.x", R"({"a":1})");
  // ElementsAre also fixes the order of the findings. The blocked path reads "logging.level", the
  // part where the walk stopped, not the whole key.
  EXPECT_THAT(messages(render_elastic_policy(c.config, input(), {})),
              ElementsAre("elastic.input_type|input notype has no type",
                          "elastic.raw|input rawarray: raw must be a JSON object",
                          "elastic.raw|input rawbad: raw must be a JSON object",
                          "elastic.raw|input rawout: raw must not set use_output or use_outputs",
                          "elastic.settings|settings.agent.logging.level.x: agent setting "
                          "logging.level is not an object; nothing can be set inside it",
                          "elastic.input_id|input id same appears twice",
                          "elastic.input_id|input id same appears twice"));
}

TEST(ElasticPolicy, RawObjectsMergeUnmarked) {
  Composed c;
  c.output("a", R"({"type":"elasticsearch"})");
  // Raw replaces the ca array instead of joining it, verification_mode survives because the two
  // ssl objects merge, and the secretRef from raw is not turned into a marker. Whitespace around
  // the raw object is accepted.
  c.component("inputs.x", R"({"type":"t","ssl":{"verification_mode":"full","ca":["a"]}})",
              R"( {"ssl":{"ca":["b"]},"key":{"secretRef":"k"}} )");
  EXPECT_EQ(
      json::serialize(json::parse(*render_elastic_policy(c.config, input(), {})).at("inputs")),
      R"([{"id":"x","key":{"secretRef":"k"},"ssl":{"ca":["b"],"verification_mode":"full"},)"
      R"("type":"t","use_output":"a"}])");
}

// Shows which object a key addresses: the agent itself, an existing member, a new nested path, and
// keys whose rest follows the prefix directly or after two dots. The marker has version 0 because
// no versions are passed.
TEST(ElasticPolicy, AgentSettings) {
  struct Case {
    const char* key;
    const char* value;
    const char* agent;
  } cases[] = {
      {"settings.agent", R"({"monitoring":{"enabled":true}})",
       R"({"features":{},"logging":{"level":"info"},"monitoring":{"enabled":true}})"},
      {"settings.agent.logging", R"({"to_files":true,"level":"debug"})",
       R"({"features":{},"logging":{"level":"debug","to_files":true},"monitoring":{"enabled":false}})"},
      {"settings.agent.a.b", R"({})",
       R"({"a":{"b":{}},"features":{},"logging":{"level":"info"},"monitoring":{"enabled":false}})"},
      {"settings.agentx", R"({"y":1})",
       R"({"features":{},"logging":{"level":"info"},"monitoring":{"enabled":false},"x":{"y":1}})"},
      {"settings.agent..features", R"({"f":{"secretRef":"s"}})",
       R"({"features":{"f":{"$taldrin_secret":"s@v0"}},"logging":{"level":"info"},"monitoring":{"enabled":false}})"},
  };
  // Neither outputs nor inputs are needed to render the agent settings.
  for (const auto& tc : cases) {
    Composed c;
    c.component(tc.key, tc.value);
    auto rendered = render_elastic_policy(c.config, input(), {});
    ASSERT_TRUE(rendered.has_value()) << tc.key;
    EXPECT_EQ(json::serialize(json::parse(*rendered).at("agent")), tc.agent) << tc.key;
  }
}

// Covers a reference inside an array with a surplus member, one that is not a text and therefore
// has no name, and one whose format is null and is still copied.
TEST(ElasticPolicy, SecretMarkers) {
  EXPECT_EQ(json::serialize(mark_secret_refs(
                json::parse(R"({"a":[{"secretRef":"db","format":"Bearer {}","other":1}],)"
                            R"("b":{"secretRef":7},"c":{"secretRef":"db","format":null}})"),
                {{"db", 4}})),
            R"({"a":[{"$taldrin_secret":"db@v4","format":"Bearer {}"}],)"
            R"("b":{"$taldrin_secret":"@v0"},"c":{"$taldrin_secret":"db@v4","format":null}})");
}

// A "}" in front of the variable does not close it, a lone "$" starts none, and member names are
// not scanned. A text with one closed and one open variable is reported once.
TEST(ElasticPolicy, UnclosedVariables) {
  struct Case {
    const char* value;
    std::vector<std::string> paths;
  } cases[] = {
      {R"({"hosts":["${ES_HOST"]})", {"outputs.default.hosts.0"}},
      {R"({"hosts":["${A}:${B}"]})", {}},
      {R"({"hosts":["}${A"]})", {"outputs.default.hosts.0"}},
      {R"({"hosts":["$ and }"]})", {}},
      {R"({"${":"key names are not examined","a":"${x} ${y","b":["${","${"]})",
       {"outputs.default.a", "outputs.default.b.0", "outputs.default.b.1"}},
  };
  for (const auto& tc : cases) {
    Composed c;
    c.output("default", tc.value);
    auto rendered = render_elastic_policy(c.config, input(), {});
    // Stays empty when rendering succeeds, which is what the cases without paths expect.
    std::vector<std::string> paths;
    if (!rendered)
      for (const auto& d : rendered.error()) {
        EXPECT_EQ(d.code, "elastic.variable");
        // The path is given twice, in the message and as a field of its own, and both must agree.
        EXPECT_EQ(d.message,
                  *d.path + ": a ${ without its closing }; the agent refuses the whole policy");
        paths.push_back(*d.path);
      }
    EXPECT_EQ(paths, tc.paths) << tc.value;
  }
}

TEST(ElasticPolicy, FleetHostsAndFields) {
  // Only slashes at the end are removed: a path after the host stays, and an empty address stays
  // empty.
  for (auto [url, host] :
       {std::pair{"https://t.example///", "https://t.example"}, std::pair{"", ""},
        std::pair{"https://t.example/x", "https://t.example/x"}}) {
    auto rendered = render_elastic_policy(Composed{}.config, input(url), {});
    ASSERT_TRUE(rendered.has_value());
    EXPECT_EQ(json::parse(*rendered).at("fleet").at("hosts").at(0).as_string(), host) << url;
  }
  // The first input has a processors array, so the tags are appended after its own entry; the
  // second has a text there, which must stay untouched.
  Composed c;
  c.component("inputs.a", R"({"type":"t","processors":[{"drop_event":{}}]})")
      .component("inputs.b", R"({"type":"t","processors":"left alone"})");
  c.config.tags = obj(R"({"team":"x"})");
  // The inputs have the order of their keys, so index 0 is a and index 1 is b.
  auto inputs = json::parse(*render_elastic_policy(c.config, input(), {})).at("inputs");
  EXPECT_EQ(json::serialize(inputs.at(0).at("processors")),
            R"([{"drop_event":{}},{"add_fields":{"fields":{"team":"x"},"target":""}}])");
  EXPECT_EQ(inputs.at(1).at("processors").as_string(), "left alone");
}

}  // namespace
}  // namespace td::elastic
