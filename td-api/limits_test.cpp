/*
 * Checks the steps behind a tenant's request limit: reading a JSON value as a 64-bit integer,
 * choosing the rate from the tenant's limits, then the defaults, then a fixed 50, and counting
 * requests per tenant and second. Most table tests pass the second in by hand, so a window changes
 * only where a test says so; the last one goes through enforce_tenant_api_rate, which takes the
 * limits and no second.
 */
#include "td-api/limits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace td::api {
namespace {

namespace json = boost::json;

TEST(LimitValues, ReadsIntegersAndSizedTexts) {
  // Blanks may surround the text or stand between number and unit, but not inside the unit, and
  // the unit's letter case counts. An unreadable value gives nullopt, which stays distinct from a
  // readable 0.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"5", 5},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // a u64 that does not fit
      {R"("5")", 5},
      {R"("  12 ")", 12},
      {R"("+7")", 7},
      {R"("-7")", -7},
      {R"("2KiB")", 2048},
      {R"("50GiB")", 50LL << 30},
      {R"("1TiB")", 1LL << 40},
      {R"(" 3MiB ")", 3LL << 20},
      {R"("8388608TiB")", std::nullopt},  // 2^63: overflows
      {R"("5 KiB")", 5LL << 10},
      {R"(" 2 GiB ")", 2LL << 30},
      {R"("0 KiB")", 0},
      {R"("5 K iB")", std::nullopt},
      {R"("5kib")", std::nullopt},
      {R"("KiB")", std::nullopt},
      {R"("1.5")", std::nullopt},
      {R"("ten")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {"1.0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_limit_value(json::parse(text)), expected) << text;
  }
}

TEST(TenantApiRate, LimitOfATenant) {
  const json::value defaults = json::parse(R"({"agents":10000,"api_rate":20})");
  const json::value no_defaults = json::parse("{}");
  struct Case {
    std::string tenant;
    const json::value* defaults;
    std::uint32_t limit;
  };
  // A value that cannot be read (1.5, "many") falls through to the defaults, while a readable 0
  // does not: it is raised to 1. Only the low 32 bits are kept, so 4294967297 (2^32 + 1) gives 1
  // and -1 gives 4294967295.
  const std::vector<Case> cases = {
      {R"({"api_rate":2})", &defaults, 2},
      {R"({"api_rate":0})", &defaults, 1},
      {R"({"api_rate":"5"})", &defaults, 5},
      {R"({"api_rate":1.5})", &defaults, 20},
      {R"({"api_rate":"many"})", &defaults, 20},
      {R"({"api_rate":"many"})", &no_defaults, 50},
      {R"({})", &defaults, 20},
      {R"({})", &no_defaults, 50},
      {R"({"api_rate":4294967297})", &defaults, 1},  // low 32 bits
      {R"({"api_rate":4294967296})", &defaults, 1},  // low bits 0 count as 1
      {R"({"api_rate":-1})", &defaults, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tenant_api_rate(json::parse(c.tenant), *c.defaults), c.limit) << c.tenant;
  }
  EXPECT_EQ(tenant_api_rate(json::value(nullptr), json::value(nullptr)), 50u);
}

TEST(TenantRateTable, FixedOneSecondWindows) {
  TenantRateTable table;
  const auto a = core::Uuid::v7();
  const auto b = core::Uuid::v7();
  EXPECT_TRUE(table.check(a, 2, 100));
  EXPECT_TRUE(table.check(a, 2, 100));
  // The third request in second 100 is over the limit of 2. The ASSERT ends the test before
  // error() is read from a result that holds none.
  const auto refused = table.check(a, 2, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().code, "tenant.limit_exceeded");
  EXPECT_EQ(refused.error().detail, "api_rate exceeded");
  EXPECT_EQ(refused.error().retry_after, 1u);
  EXPECT_EQ(refused.error().title, "Too Many Requests");

  // Another tenant counts on its own; the next second starts afresh.
  EXPECT_TRUE(table.check(b, 2, 100));
  EXPECT_TRUE(table.check(a, 2, 101));
  EXPECT_TRUE(table.check(a, 2, 101));
  EXPECT_FALSE(table.check(a, 2, 101));
  // Refused requests count too.
  EXPECT_FALSE(table.check(a, 2, 101));
  // A second that goes back is just another second.
  EXPECT_TRUE(table.check(a, 2, 99));
}

TEST(TenantRateTable, DefaultLimitRefusesThe51stRequest) {
  TenantRateTable table;
  const auto tenant = core::Uuid::v7();
  const auto limit = tenant_api_rate(json::parse("{}"), json::parse("{}"));
  // All calls name second 7, so the count never starts afresh.
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(table.check(tenant, limit, 7)) << i;
  EXPECT_FALSE(table.check(tenant, limit, 7));
}

TEST(TenantRateTable, EnforceUsesTheTenantsLimit) {
  TenantRateTable table;
  const auto tenant = core::Uuid::v7();
  const json::value limits = json::parse(R"({"api_rate":1000000})");
  // Under the fallback of 50, the 51st call within one second would be refused.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(enforce_tenant_api_rate(table, tenant, limits, json::value(nullptr)));
}

}  // namespace
}  // namespace td::api
