/*
 * Checks how usage JSON turns into records and back. Each test hands JSON text to the shared
 * spec-text helpers and compares the fields read, the text core::to_json writes, or the whole
 * refusal message. Written text is also read again and must give an equal record, so reader and
 * writer have to change together. Refusals are compared word for word, including the path in
 * front, such as `products.0.match.1`.
 */
#include "td-spec/objects/usage.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;
using td::testing::read;
using td::testing::refusal;

constexpr std::string_view kSelector = R"({"matchLabels":{"os":"windows"}})";

// Expects `extra` as object members without a leading comma. The comma is added here just when
// there is something to add, because a trailing one would not be valid JSON. Since `extra` comes
// last, a key repeated in it overrides the one above.
std::string usage_with(std::string_view extra) {
  std::string text = R"({"interval":"1h","port":9400,"selector":)" + std::string(kSelector);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(UsageRecord, RequiredMembersOnly) {
  auto usage = read<Usage>(usage_with(""));
  EXPECT_EQ(usage.interval, "1h");
  EXPECT_EQ(usage.port, 9400);
  EXPECT_TRUE(usage.products.empty());
  EXPECT_FALSE(usage.apps.unmapped.has_value());
  EXPECT_FALSE(usage.web.has_value());
  // Members are written in the order describe() lists them, so `selector` moves ahead of
  // `interval` although the input had it last.
  EXPECT_EQ(
      core::to_json(usage),
      R"({"selector":{"matchLabels":{"os":"windows"}},"interval":"1h","port":9400,"apps":{}})");
  EXPECT_EQ(read<Usage>(usage_with(R"("apps":{},"products":[])")), usage);
  // A record may also be read from an array, by position in describe() order. The three members
  // after `port` have defaults, so three elements are enough.
  EXPECT_EQ(read<Usage>(R"([{"matchLabels":{"os":"windows"}},"1h",9400])"), usage);
}

TEST(UsageRecord, FullFormKeepsOrderAndTexts) {
  // The first product gives `match` before `name`, and the written text below swaps them: member
  // order is free on input, while the order of the products themselves is kept.
  auto usage = read<Usage>(usage_with(
      R"("apps":{"unmapped":"anything"},"products":[{"match":["chrome*"],"name":"browser"},)"
      R"({"name":"office","match":["winword.exe","excel.exe"]}],"web":{"domains":["example.com"]})"));
  ASSERT_EQ(usage.products.size(), 2u);
  EXPECT_EQ(usage.products[0].name, "browser");
  EXPECT_EQ(usage.products[1].match, (std::vector<std::string>{"winword.exe", "excel.exe"}));
  EXPECT_EQ(usage.apps.unmapped, "anything");
  const std::string written =
      R"({"selector":{"matchLabels":{"os":"windows"}},"interval":"1h","port":9400,)"
      R"("products":[{"name":"browser","match":["chrome*"]},{"name":"office","match":["winword.exe","excel.exe"]}],)"
      R"("apps":{"unmapped":"anything"},"web":{"domains":["example.com"]}})";
  EXPECT_EQ(core::to_json(usage), written);
  EXPECT_EQ(read<Usage>(written), usage);

  auto web = read<UsageWeb>(R"({"domains":["a.example"],"idleThreshold":"5m"})");
  EXPECT_EQ(core::to_json(web), R"({"domains":["a.example"],"idleThreshold":"5m"})");
  EXPECT_EQ(read<Usage>(usage_with(R"("port":0)")).port,
            0);  // overridden: last key wins in JSON text
}

TEST(UsageRecord, Refusals) {
  // Each pair is an input and its full refusal. An input with several members missing, such as {},
  // reports the first one in describe() order. 70000 is above 65535, the largest value the port's
  // type holds.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{}", "missing field `selector`"},
      {R"({"interval":"1h","selector":{}})", "missing field `port`"},
      {R"({"port":1,"selector":{}})", "missing field `interval`"},
      {R"({"interval":"1h","port":70000,"selector":{}})",
       "port: invalid value: integer `70000`, expected u16"},
      {R"({"interval":"1h","port":-1,"selector":{}})",
       "port: invalid value: integer `-1`, expected u16"},
      {R"({"interval":"1h","port":8080.5,"selector":{}})",
       "port: invalid type: floating point `8080.5`, expected u16"},
      {R"({"interval":60,"port":80,"selector":{}})",
       "interval: invalid type: integer `60`, expected a string"},
      {R"({"interval":"1h","port":80,"selector":"os=windows"})",
       "selector: selector must be a table"},
      {usage_with(R"("os":"windows")"),
       "unknown field `os`, expected one of `selector`, `interval`, `port`, `products`, `apps`, `web`"},
      {usage_with(R"("products":[{"match":["a"],"name":"a"},{"name":"b"}])"),
       "products.1: missing field `match`"},
      {usage_with(R"("products":[{"match":["a",3],"name":"a"}])"),
       "products.0.match.1: invalid type: integer `3`, expected a string"},
      {usage_with(R"("products":[{"match":[],"name":"a","os":"x"}])"),
       "products.0: unknown field `os`, expected `name` or `match`"},
      {usage_with(R"("products":{})"), "products: invalid type: map, expected a sequence"},
      {usage_with(R"("apps":{"os":"x"})"), "apps: unknown field `os`, expected `unmapped`"},
      {usage_with(R"("web":{"idleThreshold":"5m"})"), "web: missing field `domains`"},
      {usage_with(R"("web":{"domains":[],"os":"x"})"),
       "web: unknown field `os`, expected `domains` or `idleThreshold`"},
      {R"([{}, "1h"])", "invalid length 2, expected struct Usage with 6 elements"},
      {usage_with(R"("products":[["a"]])"),
       "products.0: invalid length 1, expected struct Product with 2 elements"},
      {usage_with(R"("web":[])"),
       "web: invalid length 0, expected struct UsageWeb with 2 elements"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Usage>(text), detail) << text;
  // An empty array is accepted here because the one member has a default; for `web` it is refused
  // above, as `domains` is required.
  EXPECT_TRUE(core::from_json<UsageApps>(json("[]")).has_value());
}

}  // namespace
}  // namespace td::spec
