#include "td-api/mgmt/connections/checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::api::mgmt::connections {
namespace {

TEST(ConnectionLimits, AcceptsTheFourKeysWithinTheirRules) {
  struct Case {
    std::string limits;
    std::optional<std::string> refusal;  // none: accepted unchanged
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"agents_changed_percent":0})", std::nullopt},
      {R"({"agents_changed_percent":100})", std::nullopt},
      {R"({"agents_changed_percent":12.5,"agents_changed_min":0,"hosts_losing_labels":7,)"
       R"("members_removed":3})",
       std::nullopt},
      {"null", "limits is an object"},
      {"[]", "limits is an object"},
      {R"("x")", "limits is an object"},
      {"3", "limits is an object"},
      {R"({"agents_changed_percent":100.5})", "invalid limit agents_changed_percent"},
      {R"({"agents_changed_percent":-1})", "invalid limit agents_changed_percent"},
      {R"({"agents_changed_percent":"5"})", "invalid limit agents_changed_percent"},
      {R"({"members_removed":3.0})", "invalid limit members_removed"},
      {R"({"members_removed":1e1})", "invalid limit members_removed"},
      {R"({"members_removed":-3})", "invalid limit members_removed"},
      {R"({"members_removed":"3"})", "invalid limit members_removed"},
      {R"({"hosts_losing_labels":null})", "invalid limit hosts_losing_labels"},
      // The first entry in the request's order is named.
      {R"({"agents_changed":1,"members_removed":-1})", "invalid limit agents_changed"},
      {R"({"members_removed":-1,"agents_changed":1})", "invalid limit members_removed"},
  };
  for (const auto& c : cases) {
    auto limits = core::read_json(c.limits);
    ASSERT_TRUE(limits.has_value()) << c.limits;
    auto checked = check_connection_limits(*limits);
    if (!c.refusal) {
      ASSERT_TRUE(checked.has_value()) << c.limits;
      EXPECT_EQ(core::to_json_text(*checked), core::to_json_text(*limits));
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.limits;
    EXPECT_EQ(checked.error().status, 422) << c.limits;
    EXPECT_EQ(checked.error().code, "connection.limits") << c.limits;
    EXPECT_EQ(checked.error().detail, c.refusal) << c.limits;
  }
}

}  // namespace
}  // namespace td::api::mgmt::connections
