// The description of the agent instance record and its companions.

#include "td-api/mgmt/published/agent_instance_schema.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::published {
namespace {

using namespace openapi;

// Comparing the written JSON checks the order of keys as well as their values, so moving a
// property can fail a test even though the schema means the same.
std::string text(const Schema& schema) { return core::to_json_text(to_json(schema)); }

// Keeps duplicates and order, both of which the collector test relies on.
std::vector<std::string> names(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

TEST(AgentInstanceSchema, PropertiesRequiredListAndNullableForms) {
  const ObjectSchema schema = describe_agent_instance_schema();
  // Adding a property means raising the 38, and the 17 too if it is required.
  EXPECT_EQ(schema.required.size(), 17u);
  EXPECT_EQ(schema.properties.size(), 38u);
  // Shows that properties keep the order they were set in; sorted by name, "applied" would come
  // first.
  EXPECT_EQ(schema.properties.begin()->first, "id");
  // The result of the lookup is dereferenced directly, so the name passed in must be a property of
  // the schema.
  auto property = [&](std::string_view name) { return text(*schema.properties.find(name)); };
  // The two nullable forms side by side: a reference becomes a oneOf with null, a plain type gets
  // null added to its type list.
  EXPECT_EQ(property("sync_reason"),
            R"({"oneOf":[{"$ref":"#/components/schemas/SyncReason"},{"type":"null"}]})");
  EXPECT_EQ(property("version"), R"({"type":["string","null"]})");
  // Labels and drain are plain references with a description, never null.
  EXPECT_EQ(property("labels"),
            R"({"$ref":"#/components/schemas/Labels","description":"The effective )"
            R"(labels of its host; absent in rollout agent lists."})");
  // Searches the whole text, so the word "null" in the description would fail this as well.
  EXPECT_EQ(property("drain").find("null"), std::string::npos);
  EXPECT_EQ(property("forget_at"),
            R"({"type":["string","null"],"format":"date-time","description":"With )"
            R"(retention.silentAgents set: when the instance is forgotten if\nit stays silent )"
            R"((schema.md `agent_instance`); null otherwise."})");
  EXPECT_EQ(property("flags"),
            R"({"type":"array","items":{"$ref":"#/components/schemas/AgentFlag"}})");
  EXPECT_TRUE(describe_artifact_ref_schema().required.empty());
  EXPECT_TRUE(describe_agent_statistics_schema().required.empty());
  EXPECT_EQ(describe_runner_facts_schema().required,
            (std::vector<std::string>{"admin_desktop", "untrusted_desktop", "online", "paired",
                                      "test_api"}));
  EXPECT_EQ(text(describe_agent_flag_schema()),
            R"({"type":"string","enum":["unsupported_version","catalog_mismatch","removed"]})");
}

TEST(AgentInstanceSchema, TheCollectorBringsEveryComponentOnceInTheDocument) {
  const auto collected = collect_agent_instance_schemas();
  const auto list = names(collected);
  // The 18 names are six enums, ArtifactRef three times, AgentHealth again and eight further
  // companions. The list must hold at least that many, or the iterator would run past its end.
  const std::vector<std::string> head(list.begin(), list.begin() + 18);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "HostAvailability", "AgentKind", "Assurance", "AgentHealth", "AgentSync",
                      "SyncReason", "ArtifactRef", "ArtifactRef", "ArtifactRef", "AgentHealth",
                      "AgentStatistics", "Diagnostic", "AgentFlag", "Labels", "RunnerFacts",
                      "AgentDrain", "AgentUpgrade", "AgentConnector"}));

  Document document;
  // The collector leaves AgentInstance out, so it is added by hand; its references are what the
  // check for unresolved ones has to follow.
  document.add_schemas({{"AgentInstance", describe_agent_instance_schema()}});
  document.add_schemas(collected);
  std::size_t artifact_refs = 0;
  // The comparison adds 1 or 0, so this counts the entries left after three were handed in.
  for (const auto& [name, schema] : document.schemas) artifact_refs += name == "ArtifactRef";
  EXPECT_EQ(artifact_refs, 1u);
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});

  // The page of agents and the list of connection runs.
  NamedSchemas page;
  add_agent_page_schemas(page);
  // The page has to lead the list, since the next check reads its schema from the front.
  EXPECT_EQ(page.front().first, "AgentPage");
  EXPECT_EQ(text(page.front().second),
            R"({"type":"object","properties":{"total":{"type":"integer","format":"int64"},)"
            R"("items":{"type":"array","items":{"$ref":"#/components/schemas/AgentInstance"}},)"
            R"("next_cursor":{"type":["string","null"]}},"required":["total","items"]})");
  EXPECT_EQ(text(describe_connection_run_items_schema()),
            R"({"type":"object","description":"An unpaginated list (bounded by configuration).",)"
            R"("properties":{"items":{"type":"array","items":{"$ref":)"
            R"("#/components/schemas/ConnectionRun"}}},"required":["items"]})");
}

}  // namespace
}  // namespace td::api::mgmt::published
