// The node statistics reader and the pure parts of the heartbeat: the
// reload-failure test and the input event rate.

#include "td-api/agent/logstash/stats.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace td::api::agent::logstash {
namespace {

// Each body breaks one rule, and the full message is compared, so the fixed prefix, the reader's
// path to the bad member and its wording are all pinned. A change in the reader's messages shows
// up here too.
TEST(LogstashStats, RefusesWhatIsNoNodeStatisticsDocument) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first two bodies read without error and fail only on the identity check; the others are
  // refused by the reader itself, with its message after the prefix.
  const Case cases[] = {
      {R"({"name":"n","pipelines":{}})", "not a Logstash stats document: no id or version"},
      {"{}", "not a Logstash stats document: no id or version"},
      {"not json", "not a Logstash stats document: expected ident at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "not a Logstash stats document: duplicate field `id`"},
      {R"({"id":"n","pipelines":{"a":{},"a":{}}})",
       "not a Logstash stats document: duplicate field `a`"},
      {R"({"id":1})",
       "not a Logstash stats document: id: invalid type: integer `1`, expected a string"},
      {R"({"id":"n","pipelines":{"main":{"plugins":{"inputs":[{"name":"beats"}]}}}})",
       "not a Logstash stats document: pipelines.main.plugins.inputs[0]: missing field `id`"},
      // Every pipeline is read, not only "main".
      {R"({"id":"n","pipelines":{"a":{"plugins":"not an object"}}})",
       "not a Logstash stats document: pipelines.a.plugins: invalid type: string \"not an "
       "object\", expected a map"},
      {R"({"id":"n","pipelines":{"main":{},"x":"y"}})",
       "not a Logstash stats document: pipelines.x: invalid type: string \"y\", expected struct "
       "RawPipeline"},
      {R"({"version":"8","pipelines":{"main":{"reloads":{"failures":-1}}}})",
       "not a Logstash stats document: pipelines.main.reloads.failures: invalid value: integer "
       "`-1`, expected u64"},
      {R"({"version":"8","pipelines":{"main":{"plugins":{"inputs":[{"id":"b","events":{"in":1.5}}]}}}})",
       "not a Logstash stats document: pipelines.main.plugins.inputs[0].events.in: invalid type: "
       "floating point `1.5`, expected u64"},
      {R"("x")", "not a Logstash stats document: invalid type: string \"x\", expected struct Raw"},
  };
  for (const auto& c : cases) {
    auto read = parse_logstash_stats(c.body);
    // The assertion must stop the test here, because error() may only be read on a result that
    // holds no value.
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
}

// The document lists outputs before inputs and carries an unknown member and a second pipeline
// "Main", so that ordering, skipping and the exact name match are all exercised by one parse.
TEST(LogstashStats, KeepsTheMainPipelineWithItsPluginsFlattenedByKind) {
  auto read = parse_logstash_stats(R"({"version":"8.14.1","status":"green","extra":[1],
    "pipelines":{
      "a":{"plugins":{}},
      "Main":{"hash":"other"},
      "main":{"hash":"h1","ephemeral_id":"e1","reloads":{"successes":2,"failures":1,
          "last_error":{"message":"boom"},"last_success_timestamp":"2024-05-01T10:00:00Z",
          "last_failure_timestamp":"2024-05-01T10:00:05Z"},
        "plugins":{"outputs":[{"id":"es","name":"elasticsearch","events":{"in":5,"out":4}}],
                   "inputs":[{"id":"b1","name":"beats","events":{"out":7}},
                             {"id":"b0","events":{}},{"id":"b2"}]}}}})");
  ASSERT_TRUE(read) << read.error();
  // The document gives no id, so this also shows that a version alone is enough to be accepted.
  EXPECT_FALSE(read->id);
  EXPECT_EQ(read->version, "8.14.1");
  ASSERT_TRUE(read->main);
  EXPECT_EQ(read->main->hash, "h1");
  // Inputs come before outputs because kinds follow name order, although the document has them the
  // other way round. Within inputs, b1 stays ahead of b0, which shows that ids are not sorted.
  const std::vector<telemetry::LogstashPluginStats> plugins = {
      // Counts missing from a plugin's events are 0; a plugin without
      // events has no counts.
      {"inputs", "b1", "beats", 0, 7},
      {"inputs", "b0", std::nullopt, 0, 0},
      {"inputs", "b2", std::nullopt, std::nullopt, std::nullopt},
      {"outputs", "es", "elasticsearch", 5, 4}};
  EXPECT_EQ(read->main->plugins, plugins);
  // The failure time is five seconds after the success time, so the failure counts as newer and
  // its message is returned.
  EXPECT_TRUE(reload_failure_is_newer(*read->main));
  EXPECT_EQ(reload_failure_message(*read->main), "boom");

  // The lookup distinguishes case: "Main" alone leaves the main pipeline empty without failing the
  // parse.
  auto only_other = parse_logstash_stats(R"({"id":"n","pipelines":{"Main":{"hash":"x"}}})");
  ASSERT_TRUE(only_other);
  EXPECT_FALSE(only_other->main);
}

// Covers each combination of present and absent times, then both orders, equality and a prefix.
// Equal times do not count as newer, since the comparison is strict.
TEST(LogstashStats, AReloadFailureCountsOnlyWhenNewerThanTheLastSuccess) {
  struct Case {
    std::optional<std::string> success;
    std::optional<std::string> failure;
    bool newer;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"2024-05-01T10:00:00Z", std::nullopt, false},
      {std::nullopt, "2024-05-01T10:00:05Z", true},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:05Z", true},
      {"2024-05-01T10:00:05Z", "2024-05-01T10:00:00Z", false},
      {"2024-05-01T10:00:05Z", "2024-05-01T10:00:05Z", false},
      // Byte-wise: the longer text wins over its prefix.
      {"2024-05-01T10:00:05", "2024-05-01T10:00:05Z", true},
  };
  for (const auto& c : cases) {
    LogstashMainPipeline main;
    // The reloads member must exist before its times can be set; it is an empty optional in a new
    // pipeline.
    main.reloads = td::logstash::Reloads{};
    main.reloads->last_success_timestamp = c.success;
    main.reloads->last_failure_timestamp = c.failure;
    EXPECT_EQ(reload_failure_is_newer(main), c.newer)
        << c.success.value_or("-") << " " << c.failure.value_or("-");
  }
}

// Only beats and tcp contribute, 10 + 5 = 15. The 100 is dropped for its id prefix, the 1000
// because it belongs to a filter, and the input without an out count adds nothing.
TEST(LogstashStats, InputTotalsLeaveTheServersOwnInputsOut) {
  LogstashMainPipeline main;
  main.plugins = {{"inputs", "beats", "beats", 1, 10},
                  {"inputs", "taldrin_tap_state", "http_poller", 1, 100},
                  {"inputs", "file", "file", 1, std::nullopt},
                  {"filters", "f", "grok", 1, 1000},
                  {"inputs", "tcp", "tcp", std::nullopt, 5}};
  EXPECT_EQ(input_events_total(main), 15u);
}

TEST(LogstashStats, TheInputRateComesFromThePreviousFact) {
  // The clock is fixed, so the spans in the cases and the "at" text in the result can be written
  // out literally.
  const core::Timestamp now{std::chrono::seconds(1714557610)};  // 2024-05-01T10:00:10Z
  struct Case {
    std::string name;
    std::optional<std::string> previous;
    std::uint64_t total;
    std::string rate;
  };
  // Ten seconds for 500 more events gives 50, which Boost.JSON writes as 5E1. The integer 7 comes
  // back as 7 because a kept rate is copied, not converted to a double. In the last case half a
  // millisecond truncates to 0 and counts as 1, so 3 / 1 * 1000 gives 3E3.
  const Case cases[] = {
      {"no previous fact", std::nullopt, 1000, "null"},
      {"ten seconds later", R"({"total":1000,"at":"2024-05-01T10:00:00Z","per_second":null})", 1500,
       "5E1"},
      {"a restart keeps the previous rate",
       R"({"total":1500,"at":"2024-05-01T10:00:00Z","per_second":50.0})", 200, "5E1"},
      {"an unreadable time keeps the previous rate",
       R"({"total":1000,"at":"yesterday","per_second":7})", 1500, "7"},
      {"a time not before now keeps none", R"({"total":1000,"at":"2024-05-01T10:00:10Z"})", 1500,
       "null"},
      {"a negative total is unreadable", R"({"total":-1,"at":"2024-05-01T10:00:00Z"})", 1500,
       "null"},
      {"under a millisecond counts as one", R"({"total":0,"at":"2024-05-01T10:00:09.9995Z"})", 3,
       "3E3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case has no previous fact, which is then passed on as a null pointer.
    std::optional<boost::json::value> previous;
    if (c.previous) previous = boost::json::parse(*c.previous);
    auto fact = input_events_fact(c.total, previous ? &*previous : nullptr, now);
    // Comparing the serialized text also fixes the member order total, at, per_second, because a
    // Boost.JSON object keeps insertion order.
    EXPECT_EQ(boost::json::serialize(fact), R"({"total":)" + std::to_string(c.total) +
                                                R"(,"at":"2024-05-01T10:00:10Z","per_second":)" +
                                                c.rate + "}");
  }
}

}  // namespace
}  // namespace td::api::agent::logstash
