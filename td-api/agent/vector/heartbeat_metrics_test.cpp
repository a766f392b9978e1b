/*
 * Feeds one table of heartbeat bodies to the plain metric reader, the typed reader and the
 * combined entry point and compares what they return. Each row states whether the plain reader
 * must take the body; the loop checks that split first, then that the combined answer equals the
 * typed one, then that a plain summary equals the typed summary. No expected summary is spelled
 * out in the table: the typed reader serves as the reference.
 */
#include "td-api/agent/vector/heartbeat_metrics.hpp"

#include <gtest/gtest.h>

namespace td::api::agent::vector {
namespace {

// Batches the plain reader takes give the summary the typed events give;
// every other batch is left to the typed events, whose answer (summary or
// error text) is then the whole reader's.
TEST(PlainVectorMetrics, AgreeWithTheTypedEventsOrLeaveTheBatchToThem) {
  struct Case {
    std::string_view body;
    // False does not mean malformed: an escape in a string or a 19-digit integer is valid JSON
    // that the plain reader declines.
    bool plain;
  };
  // The first row, for example, adds 0 and 2.5 for host_logs and joins version and revision into
  // "0.46.1 (abc1234 2025-04-01)".
  const Case cases[] = {
      {R"([{"name":"build_info","namespace":"vector","tags":{"host":"h-1","version":"0.46.1",)"
       R"("revision":"abc1234 2025-04-01","arch":"x86_64"},"gauge":{"value":1}},)"
       R"({"name":"uptime_seconds","namespace":"vector","tags":{"host":"h-1"},"gauge":{"value":15}},)"
       R"({"name":"component_errors_total","namespace":"vector","tags":{"host":"h-1",)"
       R"("component_id":"host_logs"},"counter":{"value":0}},)"
       R"({"name":"component_errors_total","tags":{"component_id":"host_logs"},"counter":{"value":2.5}}])",
       true},
      {" [ ] ", true},
      {"[]\n", true},
      {R"([{"name":"uptime_seconds","kind":"absolute","timestamp":"2025-04-01T10:00:00Z",)"
       R"("gauge":{"value":12.5e1},"interval_ms":null,"flag":true,"other":false}])",
       true},
      {R"([{"name":"uptime_seconds","gauge":{"value":-0}},{"name":"uptime_seconds","gauge":{"value":-3.25E-2}}])",
       true},
      {R"([{"name":"uptime_seconds","counter":{"value":1},"gauge":{"value":2}}])", true},
      {R"([{"name":"uptime_seconds","gauge":{"value":123456789012345678}}])", true},
      {R"([{"name":"build_info","tags":{"revision":"abc"}},{"name":"build_info","tags":{"version":"1"}}])",
       true},
      {R"([{"name":"component_errors_total"},{"name":"x","tags":{}}])", true},
      {R"([{"gauge":{"value":1},"name":"uptime_seconds","tags":{"host":"late"}}])", true},
      // Left to the typed events.
      {R"([{"name":"uptime_seconds","gauge":{"value":1234567890123456789}}])", false},
      {R"([{"name":"uptime_seconds","gauge":{"value":1e400}}])", false},
      {R"([{"name":"uptime_seconds","gauge":{"value":01}}])", false},
      {R"([{"name":"uptime_seconds","gauge":{"value":1.}}])", false},
      {R"([{"name":"uptime_seconds","gauge":{"value":"1"}}])", false},
      {R"([{"name":"uptime_seconds","gauge":{}}])", false},
      {R"([{"name":"uptime_seconds","gauge":null}])", false},
      {R"([{"name":"uptime_seconds","gauge":{"value":1,"value":2}}])", false},
      {R"([{"name":"a","name":"b"}])", false},
      {R"([{"name":"up\u0074ime_seconds","gauge":{"value":1}}])", false},
      {R"([{"name":"uptime_seconds","tags":{"host":"h\u00e9"}}])", false},
      {"[{\"name\":\"uptime_seconds\",\"tags\":{\"host\":\"h\xc3\xa9\"}}]", false},
      {R"([{"name":"uptime_seconds","tags":{"host":1}}])", false},
      {R"([{"name":"uptime_seconds","tags":{"host":"a","host":"b"}}])", false},
      {R"([{"name":"uptime_seconds","extra":{"nested":1}}])", false},
      {R"([{"name":"uptime_seconds","extra":[1]}])", false},
      {R"([{"name":"uptime_seconds","namespace":null}])", false},
      {R"([{"message":"Config reload rejected due to non-reloadable global options."}])", false},
      {R"([{"host":"h-1"}])", false},
      {R"([{}])", false},
      {R"([1])", false},
      {R"([{"name":"uptime_seconds"},])", false},
      {R"([{"name":"uptime_seconds"}] x)", false},
      {R"([{"name":"uptime_seconds"})", false},
      {R"({"name":"uptime_seconds"})", false},
      {"", false},
      {"[{\"name\":\"uptime_seconds\"}\f]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto plain = summarize_plain_vector_metrics(c.body);
    const auto typed = summarize_vector_events_typed(c.body);
    const auto whole = summarize_vector_events(c.body);
    // Without this check a plain reader that declined everything would still pass the two
    // comparisons below.
    EXPECT_EQ(plain.has_value(), c.plain);
    // Covers error texts too, so a refused body such as the empty one must fail with the same
    // words by both routes.
    EXPECT_EQ(whole, typed);
    if (plain) {
      // Ends the test before *typed is read if the plain reader took a body that the typed one
      // refuses; the remaining rows are then not run.
      ASSERT_TRUE(typed) << typed.error();
      EXPECT_EQ(*plain, *typed);
    }
  }
}

}  // namespace
}  // namespace td::api::agent::vector
