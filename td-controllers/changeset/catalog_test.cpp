/*
 * Tests the choice of a bundle by version, the compilation of schemas that refer to each other,
 * and the replacement rule of the cache. They need no database: bundles and rows are built in
 * place, and the cache under test is a local one, not the process-wide one.
 */
#include "td-controllers/changeset/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::controllers::changeset {
namespace {

store::CatalogBundleSummary bundle(std::string version) {
  return {core::Uuid::v7(), std::move(version), store::Bytes{1}};
}

TEST(CatalogBundleForVersion, ExactVersionThenItsMinorReleaseThenNearestBelow) {
  // Not sorted by version, so a right choice cannot come from the position in the list alone.
  const std::vector<store::CatalogBundleSummary> bundles = {bundle("0.38"), bundle("0.39.1"),
                                                            bundle("0.39")};
  struct Case {
    std::string agent;
    std::optional<std::string> bundle;
  };
  // The pre-release 0.39.1-rc.1 does not take 0.39.1 but its minor release 0.39. For 0.40.0 the
  // nearest bundle below is 0.39, while 0.37.9 lies below all of them and gets none.
  const std::vector<Case> cases = {
      {"0.39.1", "0.39.1"},      {"v0.39.1", "0.39.1"},
      {"0.39.1-rc.1", "0.39"},   {"0.39.1+build7", "0.39"},
      {"0.39.4", "0.39"},        {"0.38.0", "0.38"},
      {"0.40.0", "0.39"},        {"not a version", "0.39"},
      {"0.37.9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = select_catalog_bundle_for_version(bundles, c.agent);
    EXPECT_EQ(found ? std::optional(found->version) : std::nullopt, c.bundle) << c.agent;
  }
  EXPECT_FALSE(select_catalog_bundle_for_version({}, "1.0.0"));
}

TEST(CompilePluginSchemas, SchemasReferToEachOtherAndARefusalFailsTheBundle) {
  // The http schema refers to common/tls, which comes after it, so this fails if schemas are
  // compiled while the registry is still being filled.
  const std::vector<store::PluginSchemaForValidation> rows = {
      {"sinks", "http",
       boost::json::parse(R"({"type":"object","properties":{"tls":{"$ref":"common/tls"}}})")},
      {"shared", "tls", boost::json::parse(R"({"$id":"common/tls","type":"object",
                              "properties":{"verify":{"type":"boolean"}}})")},
  };
  auto compiled = compile_plugin_schemas(core::AgentKind::vector, "0.39", rows);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  EXPECT_EQ((*compiled)->version, "0.39");
  EXPECT_EQ((*compiled)->validators.size(), 2u);
  const auto& http = (*compiled)->validators.at({"sinks", "http"});
  EXPECT_TRUE(
      spec::validate_json_schema(*http, boost::json::parse(R"({"tls":{"verify":true}})")).empty());
  // One finding for the number 1 shows that the reference was resolved and its boolean rule
  // applied, not skipped.
  EXPECT_EQ(spec::validate_json_schema(*http, boost::json::parse(R"({"tls":{"verify":1}})")).size(),
            1u);

  // The two good schemas come first and compile, yet the result is the error alone, not a partial
  // set.
  auto bad = rows;
  bad.push_back({"sources", "file", boost::json::parse(R"({"type":"no such type"})")});
  auto refused = compile_plugin_schemas(core::AgentKind::vector, "0.39", bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST(PluginSchemaCacheTest, KeepsOneEntryPerBundle) {
  PluginSchemaCache cache;
  const auto id = core::Uuid::v7();
  const auto other = core::Uuid::v7();
  // Two separate empty sets: the comparisons below are by pointer, so they tell which insertion an
  // entry came from.
  auto a = std::make_shared<const render::CatalogSchemaSet>();
  auto b = std::make_shared<const render::CatalogSchemaSet>();
  cache.insert(id, {1}, a);
  cache.insert(other, {1}, a);
  EXPECT_EQ(cache.find(id, {1}), a);
  EXPECT_EQ(cache.find(id, {2}), nullptr);
  // A new hash of the bundle replaces its old entry, not the other bundle's.
  cache.insert(id, {2}, b);
  EXPECT_EQ(cache.find(id, {1}), nullptr);
  EXPECT_EQ(cache.find(id, {2}), b);
  EXPECT_EQ(cache.find(other, {1}), a);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace td::controllers::changeset
