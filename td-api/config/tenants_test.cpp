/*
 * Reads small TOML texts and compares the tenant and controller sections, or the text of the
 * refusal, with exact expectations. Good values are checked on the record that was read; bad ones
 * go through `refusal`, whose text here closes with the path of the key at fault. Tenant limits
 * are compared as JSON text because the field holds a free-form JSON value.
 */
#include "td-api/config/tenants.hpp"

#include <gtest/gtest.h>

#include "td-core/json_write.hpp"
#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(TenantsAndControllers, Defaults) {
  auto c = read_config_text("");
  ASSERT_TRUE(c);
  EXPECT_EQ(core::to_json_text(c->tenants.default_limits),
            R"({"agents":10000,"object_bytes":"50GiB","chat_bytes":"5GiB","api_rate":50})");
  EXPECT_EQ(c->controllers.shards, 16);
  EXPECT_EQ(c->controllers.workers, 4u);
  EXPECT_EQ(c->controllers.tenant_operations, 2);
}

TEST(TenantsAndControllers, GivenLimitsReplaceTheDefaultWhole) {
  auto c = read_config_text(
      "[tenants.default_limits]\nagents = 50\n[controllers]\nshards = 32\nworkers = 0\ntenant_operations = -5\n");
  ASSERT_TRUE(c) << c.error().config_text();
  // Only the given key is left. Were the table merged with the defaults, `object_bytes`,
  // `chat_bytes` and `api_rate` would show up here too.
  EXPECT_EQ(core::to_json_text(c->tenants.default_limits), R"({"agents":50})");
  EXPECT_EQ(c->controllers.shards, 32);
  // Reading keeps 0 and -5 as written instead of raising them to the 1 they count as, so the limit
  // has to be applied where the numbers are used.
  EXPECT_EQ(c->controllers.workers, 0u);
  EXPECT_EQ(c->controllers.tenant_operations, -5);
  // Any value is taken.
  auto other = read_config_text("[tenants]\ndefault_limits = [1, \"x\", 2.5, true]\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(core::to_json_text(other->tenants.default_limits), R"([1,"x",2.5,true])");
}

TEST(TenantsAndControllers, Refusals) {
  // A number of the right type but out of range is an "invalid value": 3000000000 is above the i32
  // maximum of 2147483647. A wrong type is an "invalid type" even if it would convert, as with
  // `1.0` for a usize.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[tenants]\nlimits = {}",
       "unknown field `limits`, expected `default_limits`\nin `tenants`\n"},
      {"[controllers]\nreplicas = 2",
       "unknown field `replicas`, expected one of `shards`, `workers`, `tenant_operations`\nin `controllers`\n"},
      // The lease of a running operation is the server's own.
      {"[controllers]\noperation_lease_seconds = 6",
       "unknown field `operation_lease_seconds`, expected one of `shards`, `workers`, `tenant_operations`\nin `controllers`\n"},
      {"[controllers]\noperation_lease_renewal_seconds = 2",
       "unknown field `operation_lease_renewal_seconds`, expected one of `shards`, `workers`, `tenant_operations`\nin `controllers`\n"},
      {"[controllers]\nshards = 3000000000",
       "invalid value: integer `3000000000`, expected i32\nin `controllers.shards`\n"},
      {"[controllers]\nshards = \"16\"",
       "invalid type: string \"16\", expected i32\nin `controllers.shards`\n"},
      {"[controllers]\nworkers = -1",
       "invalid value: integer `-1`, expected usize\nin `controllers.workers`\n"},
      {"[controllers]\nworkers = 1.0",
       "invalid type: floating point `1.0`, expected usize\nin `controllers.workers`\n"},
      {"[controllers]\ntenant_operations = false",
       "invalid type: boolean `false`, expected i64\nin `controllers.tenant_operations`\n"},
      {"tenants = \"x\"", "invalid type: string \"x\", expected struct Tenants\nin `tenants`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace td::api
