/*
 * Reads pin bodies from JSON in object and array form and checks both the values and the refusal
 * texts. The reader settles only keys, types and required fields; which target fields may stand
 * together is left open, so the accepted bodies cover an agent and a selector target alike.
 */
#include "td-core/api/rollouts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

TEST(PinCreateBody, ReadsEitherTargetAndLeavesTheRulesToTheHandler) {
  // The selector is in its object form here and stays raw JSON. `expires_at` is null and must end
  // up unset.
  auto selector_pin = core::from_json<PinCreate>(json_value(
      R"({"revision":4,"reason":" hold ","starts_at":"2026-01-02T03:04:05Z","expires_at":null,)"
      R"("selector":{"matchLabels":{"env":"prod"}},"agent_kinds":["vector","alloy","vector"]})"));
  ASSERT_TRUE(selector_pin.has_value()) << selector_pin.error().detail();
  EXPECT_EQ(selector_pin->revision, 4);
  EXPECT_EQ(selector_pin->reason, " hold ");  // kept as sent
  ASSERT_TRUE(selector_pin->starts_at.has_value());
  EXPECT_EQ(core::format_rfc3339_seconds(*selector_pin->starts_at), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(selector_pin->expires_at.has_value());
  ASSERT_TRUE(selector_pin->selector.has_value());
  EXPECT_TRUE(selector_pin->selector->is_object());
  // The repeated `vector` is kept, so code that needs distinct kinds has to remove duplicates
  // itself.
  EXPECT_EQ(selector_pin->agent_kinds,
            (std::vector<core::AgentKind>{core::AgentKind::vector, core::AgentKind::alloy,
                                          core::AgentKind::vector}));
  EXPECT_FALSE(selector_pin->agent_id.has_value());

  // Null counts as absent, for the selector too.
  auto agent_pin = core::from_json<PinCreate>(json_value(
      R"({"revision":1,"reason":"x","selector":null,"agent_id":"0190f5a4-7c1e-7000-8000-000000000001"})"));
  ASSERT_TRUE(agent_pin.has_value()) << agent_pin.error().detail();
  EXPECT_FALSE(agent_pin->selector.has_value());
  ASSERT_TRUE(agent_pin->agent_id.has_value());
  EXPECT_EQ(agent_pin->agent_id->to_string(), "0190f5a4-7c1e-7000-8000-000000000001");

  // Seven elements in declaration order.
  auto positional = core::from_json<PinCreate>(
      json_value(R"([2,"why",null,null,null,null,"0190f5a4-7c1e-7000-8000-000000000001"])"));
  // In array form null fills the place of an unset option, so `agent_id` is found only as the
  // seventh element; moving a field in `describe` changes what such a body means.
  ASSERT_TRUE(positional.has_value()) << positional.error().detail();
  EXPECT_EQ(positional->revision, 2);
  EXPECT_TRUE(positional->agent_id.has_value());
}

TEST(PinCreateBody, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view detail;
  };
  // `revision` and `reason` have initial values in the struct, yet the reader still requires them.
  // A number in quotes is not converted.
  const Case cases[] = {
      {R"({"reason":"x"})", "missing field `revision`"},
      {R"({"revision":1})", "missing field `reason`"},
      {R"({"revision":"1","reason":"x"})", R"(revision: invalid type: string "1", expected i64)"},
      {R"({"revision":1,"reason":"x","agent":"a"})",
       "unknown field `agent`, expected one of `revision`, `reason`, `starts_at`, `expires_at`, "
       "`selector`, `agent_kinds`, `agent_id`"},
      {R"({"revision":1,"reason":"x","agent_kinds":["fluentd"]})",
       "agent_kinds[0]: unknown variant `fluentd`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {R"([1,"x"])", "invalid length 2, expected struct PinCreate with 7 elements"},
  };
  // The body is printed on failure to tell which case broke, as all share this line.
  for (const auto& c : cases) EXPECT_EQ(refusal<PinCreate>(c.body), c.detail) << c.body;
  // Eight elements are one more than the record has. Only the fact of a refusal is checked, not
  // its wording.
  EXPECT_NE(refusal<PinCreate>(R"([1,"x",null,null,null,null,null,null])"), "");
}

}  // namespace
}  // namespace td::api
