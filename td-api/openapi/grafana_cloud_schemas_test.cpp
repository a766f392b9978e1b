// The Grafana Cloud configuration's schemas: closed objects whose
// references all resolve among the components registered with them.

#include "td-api/openapi/grafana_cloud_schemas.hpp"

#include <gtest/gtest.h>

#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::openapi {
namespace {

TEST(GrafanaCloudSchemas, ClosedObjectsWithTheirRequiredMembers) {
  // Comparing the whole text pins the order of the members as well as their content: properties
  // appear in the order they were set, and only grafana_url and owner are listed as required.
  EXPECT_EQ(
      core::to_json_text(to_json(Schema(grafana_cloud_config_schema()))),
      R"({"type":"object","properties":{"grafana_url":{"type":"string"},)"
      R"("management":{"oneOf":[{"$ref":"#/components/schemas/CloudTarget"},{"type":"null"}]},)"
      R"("owner":{"type":"string"},"usable_by":{"type":"array","items":{"type":"string"},)"
      R"("description":"Teams allowed to create exports; empty means the connection owner only."},)"
      R"("metrics":{"oneOf":[{"$ref":"#/components/schemas/CloudMetrics"},{"type":"null"}]},)"
      R"("logs":{"oneOf":[{"$ref":"#/components/schemas/CloudLogs"},{"type":"null"}]}},)"
      R"("required":["grafana_url","owner"],"additionalProperties":false})");
  // Two plain strings, both required, stand for what strings_schema gives; additionalProperties
  // false shows that the closed flag reaches the JSON.
  EXPECT_EQ(core::to_json_text(to_json(Schema(cloud_metrics_schema()))),
            R"({"type":"object","properties":{"write_url":{"type":"string"},)"
            R"("username":{"type":"string"}},"required":["write_url","username"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(cloud_logs_schema().required, (std::vector<std::string>{"push_url", "username"}));

  NamedSchemas registered;
  register_grafana_cloud_config_schemas(registered);
  // The size is asserted first because the indexing below would be out of range on a shorter list.
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(registered[0].first, "CloudTarget");
  EXPECT_EQ(registered[1].first, "CloudMetrics");
  EXPECT_EQ(registered[2].first, "CloudLogs");
  Document document;
  // The registration leaves GrafanaCloudConfig out, so it is added by hand; the three components
  // it refers to come from the second call.
  document.add_schemas({{"GrafanaCloudConfig", grafana_cloud_config_schema()}});
  document.add_schemas(registered);
  // An empty list means that CloudTarget, CloudMetrics and CloudLogs were each found under the
  // name the configuration uses.
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
}

}  // namespace
}  // namespace td::api::openapi
