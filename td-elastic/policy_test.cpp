#include "td-elastic/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-elastic/render.hpp"
#include "testing/result_matchers.hpp"

namespace td::elastic {
namespace {

namespace json = boost::json;
using td::testing::IsErrWith;

// Answers "value-of-{name}" for every secret, and records what it was asked.
struct FakeVault {
  std::vector<std::string> asked;
  SecretResolver resolver() {
    return [this](std::string_view name, std::int32_t version) -> std::optional<std::string> {
      asked.push_back(fmt::format("{}@{}", name, version));
      if (name == "missing") return std::nullopt;
      return fmt::format("value-of-{}", name);
    };
  }
};

TEST(ElasticPolicyReading, ResolvingMarkers) {
  struct Case {
    const char* marker;
    const char* result;  // the resolved value, or the failure
    const char* asked;
  } cases[] = {
      {R"({"$taldrin_secret":"db@v4","format":"Bearer {}"})", R"("Bearer value-of-db")", "db@4"},
      {R"({"$taldrin_secret":"db@v4","format":"{}:{}"})", R"("value-of-db:{}")", "db@4"},
      {R"({"$taldrin_secret":"db@v4","format":"fixed"})", R"("fixed")", "db@4"},
      {R"({"$taldrin_secret":"db@v4","format":3})", R"("value-of-db")", "db@4"},
      {R"({"$taldrin_secret":"a@vb@v2"})", R"("value-of-a@vb")", "a@vb@2"},
      {R"({"$taldrin_secret":"db@v-1"})", R"("value-of-db")", "db@-1"},
      {R"({"$taldrin_secret":"db@v+7"})", R"("value-of-db")", "db@7"},
      {R"({"$taldrin_secret":"db@v-2147483648"})", R"("value-of-db")", "db@-2147483648"},
      {R"({"$taldrin_secret":"db@v2147483648"})", "bad placeholder", ""},
      {R"({"$taldrin_secret":"db@v"})", "bad placeholder", ""},
      {R"({"$taldrin_secret":"db@vx"})", "bad placeholder", ""},
      {R"({"$taldrin_secret":"db@v1 "})", "bad placeholder", ""},
      {R"({"$taldrin_secret":"db"})", "bad placeholder", ""},
      {R"({"$taldrin_secret":5})", "bad placeholder", ""},
      {R"({"$taldrin_secret":"missing@v1"})", "secret missing not delivered", "missing@1"},
  };
  for (const auto& tc : cases) {
    FakeVault vault;
    json::value value = json::parse(std::string("[") + tc.marker + "]");
    auto done = resolve_secret_markers(value, vault.resolver());
    EXPECT_EQ(done ? json::serialize(value.at(0)) : done.error(), tc.result) << tc.marker;
    EXPECT_EQ(vault.asked.empty() ? "" : vault.asked.front(), tc.asked) << tc.marker;
  }
}

const char* kStored = R"({
  "agent": {},
  "inputs": [
    {
      "id": "x",
      "token": {
        "$taldrin_secret": "tok@v2"
      }
    }
  ],
  "outputs": {
    "default": {
      "api_key": {
        "$taldrin_secret": "db@v4",
        "format": "Bearer {}"
      },
      "key": {
        "$taldrin_secret": "bad"
      },
      "later": {
        "$taldrin_secret": "later@v1"
      }
    }
  },
  "upgrade": {
    "version": "8.15.0"
  }
})";

TEST(ElasticPolicyReading, ServingShowsLabelsUpToAMalformedMarker) {
  auto served = elastic_serve_text(kStored);
  // The walk stops at the malformed marker: the one after it stays an object.
  EXPECT_NE(served.find(R"("api_key": "Bearer <secret:db@v4>")"), std::string::npos) << served;
  EXPECT_NE(served.find(R"("token": "<secret:tok@v2>")"), std::string::npos) << served;
  EXPECT_NE(served.find("\"$taldrin_secret\": \"later@v1\""), std::string::npos) << served;
  EXPECT_EQ(elastic_serve_text("not json"), "null");

  const char* good = R"({
  "b": {
    "$taldrin_secret": "db@v4"
  },
  "a": []
})";
  EXPECT_EQ(elastic_serve_text(good), "{\n  \"b\": \"<secret:db@v4>\",\n  \"a\": []\n}");
}

TEST(ElasticPolicyReading, FleetHandOver) {
  FakeVault vault;
  std::string stored = kStored;
  stored.replace(stored.find("\"bad\""), 5, "\"k@v1\"");
  auto policy = prepare_fleet_policy(stored, "td-1234", 9, vault.resolver());
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(json::serialize(*policy),
            R"({"agent":{},"inputs":[{"id":"x","token":"value-of-tok"}],)"
            R"("outputs":{"default":{"api_key":"Bearer value-of-db","key":"value-of-k",)"
            R"("later":"value-of-later"}},"id":"td-1234","revision":9})");

  EXPECT_THAT(prepare_fleet_policy(kStored, "td-1", 1, vault.resolver()),
              IsErrWith(std::string("bad placeholder")));
  EXPECT_THAT(prepare_fleet_policy(R"({"a":{"$taldrin_secret":"missing@v1"}})", "td-1", 1,
                                   vault.resolver()),
              IsErrWith(std::string("secret missing not delivered")));
  EXPECT_FALSE(prepare_fleet_policy("{", "td-1", 1, vault.resolver()).has_value());
  auto array = prepare_fleet_policy("[1]", "td-1", 1, vault.resolver());
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(json::serialize(*array), "[1]");
}

TEST(ElasticPolicyReading, UpgradeRequest) {
  // A policy nested deeper than a general-purpose parser's default allows.
  const std::string deep = R"({"upgrade":{"version":"9.1.0"},"inputs":)" + std::string(100, '[') +
                           std::string(100, ']') + "}";
  struct Case {
    std::string text;
    const char* upgrade;  // "-" for nothing
  } cases[] = {
      {deep, R"({"version":"9.1.0"})"},
      {R"({"upgrade":{"version":"8.15.0","source_uri":"https://a/"}})",
       R"({"version":"8.15.0","source_uri":"https://a/"})"},
      {R"({"upgrade":{"version":8}})", "-"},
      {R"({"upgrade":"8.15.0"})", "-"},
      {R"({"inputs":[]})", "-"},
      {"not json", "-"},
  };
  for (const auto& tc : cases) {
    auto upgrade = read_elastic_policy_upgrade_version(tc.text);
    EXPECT_EQ(upgrade ? json::serialize(*upgrade) : "-", tc.upgrade) << tc.text;
  }
}

TEST(ElasticPolicyReading, InstancesAndTopology) {
  const char* policy =
      R"({"inputs":[{"id":"x","type":"filestream","use_output":"a"},)"
      R"({"id":"x-b","type":"filestream","use_output":"b"},)"
      R"({"id":"y-b","type":"winlog","use_output":"b"},)"
      R"({"type":5},)"
      R"({"id":"z","type":"tcp"}],)"
      R"("outputs":{"a":{"type":"elasticsearch"},"b":{"type":"logstash"},"c":[]}})";

  auto instances = elastic_read_instances(policy, "8.15.0");
  ASSERT_TRUE(instances.has_value());
  ASSERT_EQ(instances->size(), 6u);
  EXPECT_EQ((*instances)[0].section, "policy");
  EXPECT_EQ((*instances)[0].address, "policy");
  EXPECT_EQ(json::serialize(*(*instances)[0].options), json::serialize(json::parse(policy)));
  EXPECT_FALSE((*instances)[0].unknown_message.has_value());
  EXPECT_EQ((*instances)[1].plugin_type, "filestream");
  EXPECT_EQ((*instances)[1].address, "inputs.x");
  EXPECT_EQ((*instances)[1].unknown_message,
            "input type filestream is not supported by Elastic Agent 8.15.0");
  EXPECT_EQ((*instances)[4].address, "inputs.");
  EXPECT_EQ((*instances)[4].plugin_type, "");
  EXPECT_THAT(elastic_read_instances("{", "8"),
              IsErrWith(std::string("rendered policy is not JSON")));
  EXPECT_EQ(elastic_read_instances(R"({"inputs":{}})", "8")->size(), 1u);

  auto topology = elastic_policy_topology(policy);
  ASSERT_TRUE(topology.has_value());
  std::vector<std::string> components;
  for (const auto& c : topology->components)
    components.push_back(c.id + "|" + c.section + "|" + c.component_type + "|" +
                         c.instance_key.value_or("-"));
  EXPECT_THAT(components,
              ::testing::ElementsAre(
                  "outputs.a|outputs|elasticsearch|-", "outputs.b|outputs|logstash|-",
                  "outputs.c|outputs||-", "inputs.x|inputs|filestream|inputs.x",
                  "inputs.x-b|inputs|filestream|inputs.x", "inputs.y-b|inputs|winlog|inputs.y-b",
                  "inputs.z|inputs|tcp|inputs.z"));
  std::vector<std::string> edges;
  for (const auto& e : topology->edges) edges.push_back(e.source + ">" + e.target);
  EXPECT_THAT(edges, ::testing::ElementsAre("inputs.x>outputs.a", "inputs.x-b>outputs.b",
                                            "inputs.y-b>outputs.b"));
  EXPECT_FALSE(topology->telemetry_interval_seconds.has_value());
  EXPECT_THAT(elastic_policy_topology("x"), IsErrWith(std::string("artifact is not JSON")));
}

// A rendered policy read back on the hand-over road carries the secret's
// value where the spec had its reference.
TEST(ElasticPolicyReading, RenderedPolicyRoundTrip) {
  spec::EffectiveConfig config;
  spec::AppliedRoute route;
  route.output =
      json::parse(R"({"type":"elasticsearch","api_key":{"secretRef":"es","format":"k {}"}})")
          .as_object();
  config.routes.emplace("default", route);
  config.upgrade_to = spec::UpgradeTarget{"9.0.0", "l", "f", 1};
  ElasticRenderInput in;
  in.agent_base_url = "https://t.example";
  auto text = render_elastic_policy(config, in, {{"es", 2}});
  ASSERT_TRUE(text.has_value());
  FakeVault vault;
  auto policy = prepare_fleet_policy(*text, "td-x", 3, vault.resolver());
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(json::serialize(*policy),
            R"({"agent":{"features":{},"logging":{"level":"info"},"monitoring":{"enabled":false}},)"
            R"("fleet":{"hosts":["https://t.example"]},"inputs":[],)"
            R"("outputs":{"default":{"api_key":"k value-of-es","type":"elasticsearch"}},)"
            R"("id":"td-x","revision":3})");
  EXPECT_THAT(vault.asked, ::testing::ElementsAre("es@2"));
  EXPECT_EQ(json::serialize(*read_elastic_policy_upgrade_version(*text)), R"({"version":"9.0.0"})");
}

}  // namespace
}  // namespace td::elastic
