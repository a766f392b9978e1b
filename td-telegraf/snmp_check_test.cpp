/*
 * Feeds whole artifacts to check_snmp_gather_time and bare plugin tables to
 * snmp_worst_case_gather_time. The first test compares the complete message, so a change of
 * wording there must be repeated here; the second compares whole seconds only. Both loop over a
 * case table and print the case's name or body on failure.
 */
#include "td-telegraf/snmp_check.hpp"

#include <gtest/gtest.h>

namespace td::telegraf {
namespace {

// Body is appended as it stands, so it must be complete TOML lines; its plain keys land in the
// same inputs.snmp element as agents.
std::string plugin(std::string_view body, std::string_view agents = R"(["a", "b"])") {
  return "[[inputs.snmp]]\n  agents = " + std::string(agents) + "\n" + std::string(body);
}

TEST(SnmpGatherTime, WarnsWhenTheWorstCaseOutlastsTheInterval) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // nullptr: no warning
    bool warns = false;   // a warning whose text is not checked
  };
  // Three requests at the default 5 s and four attempts make 60 s, which the cases set against
  // intervals of 10 s, 59 s, 1 m and 2 m.
  const std::string three_fields = "  field = [{}, {}, {}]\n";
  // With one field and retries = 0 the worst case equals the timeout, hence 11 s and 10.5 s. The
  // saturating case multiplies 3,153,600,000 s by 2^63 attempts, about 2.9e28 s, which no 64-bit
  // seconds field holds. The case that is not UTF-8 would warn by its numbers, so its empty result
  // comes from the rejected text.
  const Case cases[] = {
      {"defaults: 3 x 5s x 4 against 10s", plugin(three_fields),
       "inputs.snmp snmp: one of its 2 agents not answering holds the others' metrics for 1m "
       "(timeout \u00d7 (retries + 1) per request), longer than the interval 10s; lower timeout or "
       "retries, or split the agents"},
      {"own interval equal is not longer", plugin(three_fields + "  interval = \"1m\"\n"), nullptr},
      {"own interval shorter", plugin(three_fields + "  interval = \"59s\"\n  alias = \"core\"\n"),
       "inputs.snmp core: one of its 2 agents not answering holds the others' metrics for 1m "
       "(timeout \u00d7 (retries + 1) per request), longer than the interval 59s; lower timeout or "
       "retries, or split the agents"},
      {"one agent never warns", plugin(three_fields, R"(["a"])"), nullptr},
      {"no requests never warn", plugin("  timeout = \"1h\"\n"), nullptr},
      {"agent interval read", "[agent]\n  interval = \"2m\"\n" + plugin(three_fields), nullptr},
      {"unreadable agent interval is 10s",
       "[agent]\n  interval = \"often\"\n" +
           plugin("  field = [{}]\n  timeout = \"11s\"\n  retries = 0\n"),
       "inputs.snmp snmp: one of its 2 agents not answering holds the others' metrics for 11s "
       "(timeout \u00d7 (retries + 1) per request), longer than the interval 10s; lower timeout or "
       "retries, or split the agents"},
      {"half a second over still warns",
       plugin("  field = [{}]\n  timeout = \"10500ms\"\n  retries = 0\n"),
       "inputs.snmp snmp: one of its 2 agents not answering holds the others' metrics for 10s "
       "(timeout \u00d7 (retries + 1) per request), longer than the interval 10s; lower timeout or "
       "retries, or split the agents"},
      {"huge products saturate and still warn",
       plugin("  field = [{}]\n  timeout = \"36500d\"\n  retries = 9223372036854775807\n"), nullptr,
       true},
      {"single-table plugin is not looked at",
       "[inputs.snmp]\n  agents = [\"a\", \"b\"]\n" + three_fields, nullptr},
      {"not TOML", "[[inputs.snmp", nullptr},
      {"not UTF-8", plugin(three_fields + "  alias = \"\xff\"\n"), nullptr},
  };
  for (const auto& c : cases) {
    auto found = check_snmp_gather_time(c.text);
    if (c.message == nullptr) {
      EXPECT_EQ(found.size(), c.warns ? 1u : 0u) << c.name;
      continue;
    }
    // ASSERT leaves the test on a mismatch, since the lines below index found[0].
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].message, c.message) << c.name;
    EXPECT_EQ(found[0].code, "telegraf.snmp_gather");
    EXPECT_EQ(found[0].severity, core::Severity::warning);
    EXPECT_EQ(found[0].level, core::Level::schema);
  }
}

TEST(SnmpGatherTime, AttemptsAndTimeouts) {
  struct Case {
    const char* body;
    std::uint64_t seconds;
  };
  // Zero and negative retries both mean one attempt, 5 s in all. The quoted "2" and the timeout
  // "soon" fall back to defaults: 5 s × 1 × 4 = 20 s. One field plus one table at 2 s with two
  // attempts give 2 × 2 × 2 = 8 s. In the last case neither key is an array, so there are no
  // requests.
  const Case cases[] = {
      {"field = [{}]\nretries = 0", 5},
      {"field = [{}]\nretries = -3", 5},
      {"field = [{}]\nretries = \"2\"", 20},
      {"field = [{}]\ntimeout = \"soon\"", 20},
      {"field = [{}]\ntable = [{}]\ntimeout = \"2s\"\nretries = 1", 8},
      {"field = 3\ntable = {}", 0},
  };
  for (const auto& c : cases) {
    auto table = toml::parse(c.body);
    EXPECT_EQ(snmp_worst_case_gather_time(table).seconds, c.seconds) << c.body;
  }
}

}  // namespace
}  // namespace td::telegraf
