// The tap description a Logstash agent's tap runtime receives.

#include "td-api/agent/logstash/tap.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/record/core.hpp"

namespace td::api::agent::logstash {
namespace {

using namespace std::chrono_literals;

const core::Uuid session_id = *core::Uuid::parse("0190c0de-0000-7000-8000-00000000abcd");
const core::Timestamp now = *core::parse_rfc3339("2025-03-01T10:00:00Z");

LogstashTap tap_of(std::string_view body, std::optional<std::string_view> stats,
                   std::optional<core::Timestamp> ends_at = std::nullopt) {
  std::optional<boost::json::value> s;
  if (stats) s = boost::json::parse(*stats);
  return build_logstash_tap({session_id, boost::json::parse(body), ends_at}, s, now);
}

TEST(LogstashTap, ReadsTheSessionBody) {
  struct Case {
    const char* name;
    std::string body;
    // In seconds, while the body gives milliseconds: 2500 becomes 2.5, and 50 is raised to the
    // floor of 0.1.
    double interval;
    std::vector<std::string> points;
    std::uint32_t limit;
    std::uint32_t max_events;
    std::vector<std::string> redact;
  };
  // A member of the wrong kind counts as absent, and one number among strings empties the whole
  // list. Integers are cut to 32 bits before the floor applies: 4294968296 is 2^32 + 1000 and
  // gives 1.0 s, while 4294967346 is 2^32 + 50 and gives 0.1. Likewise 8589934594, twice 2^32 plus
  // 2, leaves 2, and a limit of exactly 2^32 leaves 0.
  const std::vector<Case> cases = {
      {"an interval below the floor", R"({"interval_ms":50})", 0.1, {}, 0, 0, {}},
      {"a longer interval", R"({"interval_ms":2500})", 2.5, {}, 0, 0, {}},
      {"no members at all", "{}", 0.1, {}, 0, 0, {}},
      {"members of other kinds",
       R"({"interval_ms":"1s","limit":-1,"max_events":1.5,"points":"p"})",
       0.1,
       {},
       0,
       0,
       {}},
      {"an array holding a number", R"({"points":["a",1],"redact":["x"]})", 0.1, {}, 0, 0, {"x"}},
      {"everything",
       R"({"interval_ms":1000,"points":["in","into:out"],"limit":5,"max_events":500,"redact":["password"],"extra":1})",
       1.0,
       {"in", "into:out"},
       5,
       500,
       {"password"}},
      {"a limit beyond 32 bits", R"({"limit":4294967296})", 0.1, {}, 0, 0, {}},
      {"integers beyond 32 bits keep their low 32 bits",
       R"({"interval_ms":4294968296,"limit":4294967301,"max_events":8589934594})",
       1.0,
       {},
       5,
       2,
       {}},
      {"an interval whose low 32 bits are below the floor", R"({"interval_ms":4294967346})", 0.1,
       {}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tap = tap_of(c.body, std::nullopt);
    EXPECT_EQ(tap.id, "0190c0de-0000-7000-8000-00000000abcd");
    // Compared exactly, without the small tolerance the rate cases below allow, so the division
    // must yield the very double the literal does.
    EXPECT_EQ(tap.interval, c.interval);
    EXPECT_EQ(tap.points, c.points);
    EXPECT_EQ(tap.limit, c.limit);
    EXPECT_EQ(tap.max_events, c.max_events);
    EXPECT_EQ(tap.redact, c.redact);
    EXPECT_EQ(tap.rate, 1.0) << "no statistics";
  }
}

TEST(LogstashTap, SamplesTheInputInProportionToItsRate) {
  const std::string body = R"({"interval_ms":1000,"points":["a","b"],"limit":5})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> stats;
    double rate;
  };
  // The expected rates fit 4 * points * limit / per_second, held between 0.001 and 1. Two points
  // and a limit of 5 give 40, so 1000 events per second yield 0.04; 10 would yield 4 and is capped
  // at 1; 10000000 would yield 0.000004 and is raised to 0.001. Points given as a string count as
  // none, so the floor applies.
  const std::vector<Case> cases = {
      {"1000 events per second", body, R"({"input_events":{"per_second":1000}})", 0.04},
      {"10 events per second: all of them", body, R"({"input_events":{"per_second":10}})", 1},
      {"a flood: the floor", body, R"({"input_events":{"per_second":10000000}})", 0.001},
      {"a fractional rate", body, R"({"input_events":{"per_second":2000.0}})", 0.02},
      {"no input", body, R"({"input_events":{"per_second":0}})", 1},
      {"a negative rate", body, R"({"input_events":{"per_second":-5}})", 1},
      {"a rate that is no number", body, R"({"input_events":{"per_second":"fast"}})", 1},
      {"statistics without input events", body, R"({})", 1},
      {"points given as a string", R"({"points":"a","limit":5})",
       R"({"input_events":{"per_second":1000}})", 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(tap_of(c.body, c.stats).rate, c.rate);
  }
}

TEST(LogstashTap, CountsTheSecondsLeftInWholeMilliseconds) {
  struct Case {
    const char* name;
    std::optional<core::Timestamp> ends_at;
    double seconds_left;
  };
  // Fractions of a millisecond are cut, not rounded: 1234.5 ms gives 1.234. A past end and no end
  // both give 0, so the value alone cannot tell them apart.
  for (const auto& c :
       {Case{"1.2345 s ahead", now + 1'234'500us, 1.234}, Case{"ended", now - 5s, 0},
        Case{"no end", std::nullopt, 0}, Case{"a minute ahead", now + 60s, 60}}) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(tap_of("{}", std::nullopt, c.ends_at).seconds_left, c.seconds_left);
  }
}

TEST(LogstashTap, WritesItsMembersInOrder) {
  auto tap = tap_of(R"({"interval_ms":1000,"points":["in"],"limit":5,"max_events":10,"redact":[]})",
                    R"({"input_events":{"per_second":40}})", now + 2s);
  // Comparing the whole text pins the member order and the number forms: doubles keep a decimal
  // point, integers do not, and an empty list is still written. The rate is 4 * 1 * 5 / 40 = 0.5.
  EXPECT_EQ(core::to_json(tap),
            R"({"id":"0190c0de-0000-7000-8000-00000000abcd","points":["in"],"seconds_left":2.0,)"
            R"("interval":1.0,"limit":5,"rate":0.5,"max_events":10,"redact":[]})");
}

}  // namespace
}  // namespace td::api::agent::logstash
