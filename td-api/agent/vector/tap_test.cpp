/*
 * Checks the tap functions that need neither server nor database, feeding them JSON text and
 * comparing what comes back. Sample building is compared as serialized text, and point resolution
 * runs on a small two-component artifact. The readers of a session's event maximum and redaction
 * keys are tested here too, since storing tap events depends on both.
 */
#include "td-api/agent/vector/tap.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"

namespace td::api::agent::vector {
namespace {

using td::vector::VectorTapPoint;

// One line of JSON per sample, so the comparison also covers the order of samples and of their
// members, and no samples at all is the empty string.
std::string samples_text(const std::vector<boost::json::value>& samples) {
  std::string out;
  for (const auto& s : samples) out += core::to_json_text(s) + "\n";
  return out;
}

TEST(VectorTapSamples, ElementsNamingAPointWithALogOrMetricAreKept) {
  const std::vector<VectorTapPoint> points = {{{}, "in", "source", "file"},
                                              {{"in"}, "out", "sink", "console"}};
  struct Case {
    const char* name;
    const char* events;
    std::vector<std::string> keys;
    std::string stored;
  };
  // In the index case each of the eight elements fails in its own way: a double, a string, a
  // negative, an index past the two points, no index, neither log nor metric, and two elements
  // that are no objects. In the last case the key LOG matches the member that wraps the event, so
  // nothing below it is kept.
  const Case cases[] = {
      {"a log of point 0",
       R"([{"taldrin_tap":0,"log":{"message":"hi"}}])",
       {},
       R"({"component_id":"in","component_kind":"source","component_type":"file","event":{"log":{"message":"hi"}}})"
       "\n"},
      {"a metric of point 1, the log preferred over it",
       R"([{"taldrin_tap":1,"metric":{"name":"m"}},{"taldrin_tap":1,"metric":1,"log":"l"}])",
       {},
       R"({"component_id":"out","component_kind":"sink","component_type":"console","event":{"metric":{"name":"m"}}})"
       "\n"
       R"({"component_id":"out","component_kind":"sink","component_type":"console","event":{"log":"l"}})"
       "\n"},
      {"indexes that are no index of a point",
       R"([{"taldrin_tap":1.0,"log":1},{"taldrin_tap":"1","log":1},{"taldrin_tap":-1,"log":1},
           {"taldrin_tap":2,"log":1},{"log":1},{"taldrin_tap":0},7,[0]])",
       {},
       ""},
      {"redaction at any depth, ignoring case",
       R"([{"taldrin_tap":0,"log":{"Token":"s","a":[{"TOKEN":1}],"b":2}}])",
       {"token"},
       R"({"component_id":"in","component_kind":"source","component_type":"file","event":{"log":{"Token":"<redacted>","a":[{"TOKEN":"<redacted>"}],"b":2}}})"
       "\n"},
      {"a key naming the event replaces it whole",
       R"([{"taldrin_tap":0,"log":{"a":1}}])",
       {"LOG"},
       R"({"component_id":"in","component_kind":"source","component_type":"file","event":{"log":"<redacted>"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = boost::json::parse(c.events);
    EXPECT_EQ(samples_text(build_vector_tap_samples(events.as_array(), points, c.keys)), c.stored);
  }
}

TEST(VectorTapSamples, MaxEventsIsTheLow32BitsOfA64BitInteger) {
  struct Case {
    const char* body;
    std::int32_t max;
  };
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1, and -5 survives the cut unchanged.
  // 9223372036854775808 is 2^63, one past the largest int64, so it is parsed as unsigned and gives
  // 0, as do the double, the string, the missing member and the body that is no object.
  const Case cases[] = {{R"({"max_events":100})", 100},
                        {R"({"max_events":4294967297})", 1},
                        {R"({"max_events":-5})", -5},
                        {R"({"max_events":9223372036854775808})", 0},
                        {R"({"max_events":10.0})", 0},
                        {R"({"max_events":"10"})", 0},
                        {R"({})", 0},
                        {"[]", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_tap_max_events(boost::json::parse(c.body)), c.max);
  }
}

TEST(VectorTapSamples, PointsComeFromTheArtifactAndThePatterns) {
  constexpr std::string_view artifact =
      "[sources.in]\ntype = \"file\"\n\n[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\n";
  auto points = vector_tap_points_for_session(
      artifact, boost::json::parse(R"({"outputs_patterns":["in"],"inputs_patterns":["out"]})"));
  // Stops the test here on a wrong count, as the lines below index the list. The order matters as
  // much as the content, because an event names its point by position.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].component, "in");
  EXPECT_EQ(points[0].kind, "source");
  EXPECT_EQ(points[1].component, "out");
  EXPECT_EQ(points[1].component_type, "console");
  // Unreadable artifacts and patterns that name nothing give no points.
  EXPECT_TRUE(
      vector_tap_points_for_session("[[[", boost::json::parse(R"({"outputs_patterns":["in"]})"))
          .empty());
  EXPECT_TRUE(vector_tap_points_for_session(artifact,
                                            boost::json::parse(R"({"outputs_patterns":["nope"]})"))
                  .empty());
  EXPECT_EQ(read_tap_redact_keys(boost::json::parse(R"({"redact":["a","b"]})")),
            (std::vector<std::string>{"a", "b"}));
  // One member that is no string voids the whole list; "a" is not kept.
  EXPECT_TRUE(read_tap_redact_keys(boost::json::parse(R"({"redact":["a",1]})")).empty());
}

}  // namespace
}  // namespace td::api::agent::vector
