/*
 * Compares the whole text of an impact report with literals, one case per shape of input, and
 * reports a mismatch with the name of its case.
 */
#include "td-commands/cmds/impact_report.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"

namespace td::commands {
namespace {

// A parse failure is recorded without ending the test; the case then goes on with a JSON null.
boost::json::value json_of(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

TEST(ImpactReport, TextForms) {
  struct Case {
    std::string name;
    std::string impact;
    std::vector<std::string> keys;
    std::string text;
  };
  // Labels are padded to the widest one shown: "agents changed:" is followed by five blanks next
  // to "distinct artifacts:" and by one when alone. The AGENTS cell comes from count or from
  // agents, with a dash when both are missing. The key straße becomes STRASSE, and its cell is a
  // dash because the group has no such key.
  const std::vector<Case> cases = {
      {"nothing", R"({"other": 1})", {}, ""},
      {"only changed", R"({"agents_changed": 4})", {}, "agents changed: 4\n"},
      {"null left out, zero shown",
       R"({"agents_changed": 4, "agents_render_error": null, "distinct_artifacts": 0,
           "by_kind": {"alloy": 3, "vector": 1}})",
       {},
       "agents changed:     4\ndistinct artifacts: 0\nby kind:            alloy=3,vector=1\n"},
      {"groups by the first key object",
       R"({"groups": [{"key": {"site": "ams", "tier": "web"}, "count": 2},
                      {"key": {"site": "fra", "zone": "x"}, "agents": 5},
                      {"key": {}}]})",
       {},
       "\nSITE  TIER  AGENTS\nams   web   2\nfra   -     5\n-     -     -\n"},
      {"given keys win",
       R"({"agents_changed": 1, "groups": [{"key": {"site": "ams"}, "count": 2}]})",
       {"straße"},
       "agents changed: 1\n\nSTRASSE  AGENTS\n-        2\n"},
      {"empty groups", R"({"groups": []})", {}, ""},
      {"requirements",
       R"({"requirements": [{"rule": "R", "team": "T", "four_eyes": true, "satisfied": true,
                             "reason": "X"},
                            {"rule": "R"}]})",
       {},
       "\nrequirements:\n  R team T, four eyes (satisfied): X\n  R: \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_impact_report(json_of(c.impact), c.keys), c.text) << c.name;
  }
}

}  // namespace
}  // namespace td::commands
