/*
 * Checks how the `catalog`, `elastic` and `telemetry` sections are read from TOML text. One test
 * reads accepted documents through read_config_text and compares the record's fields; the other
 * hands bad documents to refusal and compares the whole message, including the path of the
 * offending key. The paths and the URL are compared as plain values.
 */
#include "td-api/config/catalog.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(CatalogElasticTelemetry, DefaultsAndValues) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  // cache_dir is left out here, because the loader may move it under database.data_dir and the
  // record's default alone does not settle it.
  EXPECT_TRUE(absent->catalog.trusted_keys.empty());
  EXPECT_TRUE(absent->catalog.official_key);
  EXPECT_EQ(absent->elastic, Elastic{});
  EXPECT_EQ(absent->telemetry, Telemetry{});

  auto given = read_config_text(R"(
[catalog]
trusted_keys = ["/etc/k1.pem", "/etc/k2.pem"]
official_key = false
[elastic]
upgrade_pgp_key = "/etc/elastic.asc"
[telemetry]
url = "https://tsdb.example/"
token_file = "/run/tsdb-token"
)");
  // The lines below dereference the result, so a failed read has to end the test here.
  ASSERT_TRUE(given) << given.error().config_text();
  EXPECT_EQ(given->catalog.trusted_keys,
            (std::vector<std::filesystem::path>{"/etc/k1.pem", "/etc/k2.pem"}));
  EXPECT_FALSE(given->catalog.official_key);
  // Comparing an optional with a plain value also proves that it is set, since an empty optional
  // equals no value.
  EXPECT_EQ(given->elastic.upgrade_pgp_key, std::filesystem::path("/etc/elastic.asc"));
  EXPECT_EQ(given->telemetry.url, "https://tsdb.example/");
  EXPECT_EQ(given->telemetry.token_file, std::filesystem::path("/run/tsdb-token"));
}

TEST(CatalogElasticTelemetry, Refusals) {
  // The wording follows the number of known fields: one stands alone, two are joined by `or`,
  // three come after `one of`. A sequence item adds its index to the path, so the 1 in
  // `trusted_keys = [1]` is reported at `catalog.trusted_keys.0`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[elastic]\npgp_key = \"x\"",
       "unknown field `pgp_key`, expected `upgrade_pgp_key`\nin `elastic`\n"},
      {"[telemetry]\ntoken = \"x\"",
       "unknown field `token`, expected `url` or `token_file`\nin `telemetry`\n"},
      {"[catalog]\nkeys = []",
       "unknown field `keys`, expected one of `cache_dir`, `trusted_keys`, `official_key`\nin `catalog`\n"},
      {"[catalog]\ntrusted_keys = \"/k\"",
       "invalid type: string \"/k\", expected a sequence\nin `catalog.trusted_keys`\n"},
      {"[catalog]\ntrusted_keys = [1]",
       "invalid type: integer `1`, expected path string\nin `catalog.trusted_keys.0`\n"},
      {"[catalog]\nofficial_key = \"no\"",
       "invalid type: string \"no\", expected a boolean\nin `catalog.official_key`\n"},
      {"[catalog]\ncache_dir = 1",
       "invalid type: integer `1`, expected path string\nin `catalog.cache_dir`\n"},
      {"[telemetry]\nurl = 1",
       "invalid type: integer `1`, expected a string\nin `telemetry.url`\n"},
      {"[elastic]\nupgrade_pgp_key = {}",
       "invalid type: map, expected path string\nin `elastic.upgrade_pgp_key`\n"},
      {"elastic = true", "invalid type: boolean `true`, expected struct Elastic\nin `elastic`\n"},
      {"telemetry = 1.5",
       "invalid type: floating point `1.5`, expected struct Telemetry\nin `telemetry`\n"},
      {"catalog = \"c\"", "invalid type: string \"c\", expected struct Catalog\nin `catalog`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
