/*
 * Checks the parts that work on values alone: numbering, the scopes per signal, the ownership
 * check and the readers of Cloud answers. No test needs a database or a Cloud client. The
 * ownership and reader tests run tables of cases whose label or body is printed on failure, so a
 * new rule is best added as one more entry.
 */
#include "td-api/connections/grafana_cloud_generations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::api::connections {
namespace {

namespace json = boost::json;
using store::GrafanaCloudResource;

// Each call draws a new id and builds the name from it, so rows do not share a name. Fields not
// set here keep their defaults.
GrafanaCloudResource row(std::string signal, std::optional<std::string> secret,
                         std::int32_t generation, std::string state = "ready") {
  GrafanaCloudResource r;
  r.id = core::Uuid::v7();
  r.signal = std::move(signal);
  r.secret_name = std::move(secret);
  r.generation = generation;
  r.state = std::move(state);
  r.name = "taldrin-" + r.id.to_string();
  return r;
}

TEST(CloudGenerations, NumbersEachSeriesOnItsOwn) {
  const std::vector<GrafanaCloudResource> rows = {
      row("metrics", "b", 4), row("management", std::nullopt, 2), row("metrics", "a", 0),
      row("metrics", "a", 1, "retired"), row("metrics", "a", 5), row("logs", "a", 9)};
  // The highest metrics row named "a" is 5, hence 6. The 9 belongs to logs and the 4 to "b", so
  // neither counts, though the 9 shares the secret name.
  EXPECT_EQ(next_grafana_cloud_generation(rows, "metrics", std::string("a")), 6);
  EXPECT_EQ(next_grafana_cloud_generation(rows, "metrics", std::string("c")), 0);
  EXPECT_EQ(next_grafana_cloud_generation(rows, "management", std::nullopt), 3);
  EXPECT_EQ(next_grafana_cloud_generation({}, "metrics", std::string("a")), 0);
  const std::vector<GrafanaCloudResource> full = {
      row("logs", "a", std::numeric_limits<std::int32_t>::max())};
  auto exhausted = next_grafana_cloud_generation(full, "logs", std::string("a"));
  // Stops the test here on a value, because error() may be read only when there is none.
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "Generation exhausted");
}

TEST(CloudGenerations, ScopesBySignal) {
  // Compared in order, unlike in the ownership check, which sorts both sides.
  EXPECT_EQ(cloud_policy_scopes("management"),
            (std::vector<std::string>{"stacks:read", "accesspolicies:read",
                                      "accesspolicies:write", "accesspolicies:delete"}));
  EXPECT_EQ(cloud_policy_scopes("metrics"), std::vector<std::string>{"metrics:write"});
  EXPECT_EQ(cloud_policy_scopes("logs"), std::vector<std::string>{"logs:write"});
  EXPECT_TRUE(cloud_policy_scopes("traces").empty());
}

TEST(CloudGenerations, OwnedPolicyMustBeExactlyTheGenerations) {
  // The management signal has four scopes, which gives the cases room to reorder, add and
  // duplicate them.
  const GrafanaCloudResource owner = row("management", std::nullopt, 0);
  const api::CloudTarget target{"acme", "1234", "77", "prod-eu-west-2"};
  const std::string name = "\"" + owner.name + "\"";
  const std::string realm = R"([{"type":"stack","identifier":"77"}])";
  const std::string scopes =
      R"(["accesspolicies:delete","stacks:read","accesspolicies:write","accesspolicies:read"])";
  // Builds JSON text from fragments: an empty name_text means the owner's name, and extra has to
  // start with its own comma since it follows the realms.
  auto policy = [&](std::string scopes_text, std::string realms_text, std::string extra = "",
                    std::string name_text = "") {
    return json::parse(R"({"name":)" + (name_text.empty() ? name : name_text) + R"(,"scopes":)" +
                       scopes_text + R"(,"realms":)" + realms_text + extra + "}");
  };
  struct Case {
    const char* what;
    json::value policy;
    bool owned;
  };
  // Each refused case departs from a matching policy in one respect. The duplicated scope keeps
  // the count at four, and the two realms would each pass alone, so neither the number of scopes
  // nor the content of a realm is enough to judge by.
  const Case cases[] = {
      {"scopes in another order", policy(scopes, realm), true},
      {"conditions of empty arrays", policy(scopes, realm, R"(,"conditions":{"a":[],"b":[]})"),
       true},
      {"empty label policies",
       policy(scopes, R"([{"type":"stack","identifier":"77","labelPolicies":[]}])"), true},
      {"an extra scope",
       policy(R"(["accesspolicies:delete","stacks:read","accesspolicies:write","accesspolicies:read","logs:write"])",
              realm),
       false},
      {"a duplicated scope",
       policy(R"(["stacks:read","stacks:read","accesspolicies:write","accesspolicies:read"])",
              realm),
       false},
      {"another name", policy(scopes, realm, "", "\"taldrin-other\""), false},
      {"two realms",
       policy(scopes,
              R"([{"type":"stack","identifier":"77"},{"type":"stack","identifier":"77"}])"),
       false},
      {"an org realm", policy(scopes, R"([{"type":"org","identifier":"77"}])"), false},
      {"a numeric identifier", policy(scopes, R"([{"type":"stack","identifier":77}])"), false},
      {"label policies",
       policy(scopes,
              R"([{"type":"stack","identifier":"77","labelPolicies":[{"selector":"{a=\"b\"}"}]}])"),
       false},
      {"a condition", policy(scopes, realm, R"(,"conditions":{"allowedSubnets":["10.0.0.0/8"]})"),
       false},
  };
  for (const auto& c : cases) {
    auto checked = check_owned_cloud_policy(c.policy, owner, target);
    EXPECT_EQ(checked.has_value(), c.owned) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().message, OWNED_POLICY_DIFFERS) << c.what;
    }
  }
}

TEST(CloudGenerations, ReadsIdsAndMetadata) {
  const std::string id = core::Uuid::v7().to_string();
  EXPECT_EQ(cloud_resource_id(json::parse(R"({"id":")" + id + "\"}"))->to_string(), id);
  struct Case {
    const char* body;
    const char* error;
  };
  // The first two bodies yield text that is no UUID; the other three yield no text at all, so
  // their failure comes from the metadata reader.
  const Case cases[] = {
      {R"({"id":12})", "Cloud returned an invalid resource ID"},
      {R"({"id":"not-an-id"})", "Cloud returned an invalid resource ID"},
      {R"({"id":""})", "Cloud response missing expected metadata"},
      {R"({"id":null})", "Cloud response missing expected metadata"},
      {R"({})", "Cloud response missing expected metadata"},
  };
  for (const auto& c : cases) {
    auto read = cloud_resource_id(json::parse(c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message, c.error) << c.body;
  }
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one. A
  // whole number written with a fraction loses it, so 3.0 reads "3".
  const std::pair<const char*, const char*> numbers[] = {
      {R"({"n":42})", "42"},
      {R"({"n":-7})", "-7"},
      {R"({"n":18446744073709551615})", "18446744073709551615"},
      {R"({"n":1.5})", "1.5"},
      {R"({"n":0.1})", "0.1"},
      {R"({"n":-2.25})", "-2.25"},
      {R"({"n":3.0})", "3"},
      {R"({"n":1e300})", "1e+300"},
  };
  for (const auto& [body, text] : numbers)
    EXPECT_EQ(cloud_metadata_string(json::parse(body), "n"), text) << body;
  // 2.5 is accepted as text and fails at the UUID step.
  auto fractional_id = cloud_resource_id(json::parse(R"({"id":2.5})"));
  ASSERT_FALSE(fractional_id);
  EXPECT_EQ(fractional_id.error().message, "Cloud returned an invalid resource ID");
  // A boolean is neither a number nor a string.
  EXPECT_FALSE(cloud_metadata_string(json::parse(R"({"n":true})"), "n"));
}

}  // namespace
}  // namespace td::api::connections
