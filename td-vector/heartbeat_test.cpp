/*
 * Checks that heartbeat bodies are split into metrics and logs, and when a whole body is refused.
 * The cases lean on the order of the two readings: an element that fails as a metric can still
 * pass as a log, often an empty one. Repeated members are tested singly and then across two
 * events.
 */
#include "td-vector/heartbeat.hpp"

#include <gtest/gtest.h>

namespace td::vector {
namespace {

TEST(VectorHeartbeatEvents, MetricsAndLogsAreToldApartByTrying) {
  auto events = read_vector_heartbeat_events(R"([
    {"name": "uptime_seconds", "gauge": {"value": 12}},
    {"name": "component_errors_total", "namespace": "vector", "tags": {"component_id": "out"},
     "counter": {"value": 3.5}, "gauge": {"value": 1}, "timestamp": null, "extra": [1]},
    {"name": "x", "counter": {"value": "1"}},
    {"name": "x", "tags": {"n": 1}, "message": "from a log"},
    {"message": "x", "metadata": {"level": "ERROR"}, "host": null,
     "vector": {"component_id": "out", "component_kind": "sink", "component_type": "http"},
     "error": {"code": 7}},
    {}
  ])");
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 6u);
  // The integer 12 is read as the double 12.0.
  EXPECT_EQ(std::get<Metric>((*events)[0]),
            (Metric{"uptime_seconds", {}, {}, {}, {}, Sample{12.0}}));
  EXPECT_EQ(std::get<Metric>((*events)[1]), (Metric{"component_errors_total",
                                                    "vector",
                                                    {{"component_id", "out"}},
                                                    {},
                                                    Sample{3.5},
                                                    Sample{1.0}}));
  // The counter's value is a text, so the metric fails. The log knows neither name nor counter and
  // keeps its defaults.
  EXPECT_EQ(std::get<Log>((*events)[2]), Log{});
  // A numeric tag value is enough to refuse the metric, though the name is fine.
  EXPECT_EQ(std::get<Log>((*events)[3]).message, "from a log");
  const auto& log = std::get<Log>((*events)[4]);
  EXPECT_EQ(log.message, "x");
  EXPECT_EQ(log.metadata.level, "ERROR");
  EXPECT_EQ(log.vector, (LogComponent{"out", "sink", "http"}));
  EXPECT_EQ(log.host, std::nullopt);
  EXPECT_EQ(log.error, boost::json::value(boost::json::object{{"code", 7}}));
  // An element with no members is a valid log, not an error.
  EXPECT_EQ(std::get<Log>((*events)[5]), Log{});
}

// A member given twice refuses the reading that knows that member; a
// repeat elsewhere (an unknown member, a tag, inside an error) does not.
TEST(VectorHeartbeatEvents, RepeatedMembers) {
  struct Case {
    std::string element;
    std::string kind;  // metric, log or refused
  };
  // A repeated name spoils only the metric, so the element falls back to a log; a repeated message
  // spoils only the log, which does no harm while the metric reads. Refusal needs both to fail, as
  // in the cases that have no name and repeat a log member.
  const std::vector<Case> cases = {
      {R"({"name": "a", "name": "b"})", "log"},
      {R"({"name": "a", "gauge": {"value": 1, "value": 2}})", "log"},
      {R"({"name": "a", "message": "x", "message": "y"})", "metric"},
      {R"({"name": "a", "tags": {"k": "1", "k": "2"}})", "metric"},
      {R"({"name": "a", "other": 1, "other": 2})", "metric"},
      {R"({"message": "m", "message": "n"})", "refused"},
      {R"({"metadata": {"level": "a", "level": "b"}})", "refused"},
      {R"({"message": "m", "error": {"e": 1, "e": 2}})", "log"},
      {R"({"message": "m", "vector": {"component_id": "a", "component_id": "b"}})", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto events = read_vector_heartbeat_events("[" + c.element + "]");
    // A refused body has no events, so the check of the first one below must be skipped.
    if (c.kind == "refused") {
      EXPECT_FALSE(events.has_value());
      continue;
    }
    ASSERT_TRUE(events.has_value()) << events.error();
    EXPECT_EQ(std::holds_alternative<Metric>(events->front()), c.kind == "metric");
  }
  // Repeats are told apart per event.
  auto events = read_vector_heartbeat_events(
      R"([{"message": "x", "message": "y", "name": "a"}, {"name": "b", "message": "z"}])");
  // The repeated message belongs to the log reading, and the first event passes as a metric before
  // that is tried.
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(std::holds_alternative<Metric>((*events)[0]));
  EXPECT_TRUE(std::holds_alternative<Metric>((*events)[1]));
  events = read_vector_heartbeat_events(
      R"([{"message": "x", "name": "a", "name": "c"}, {"name": "b", "message": "z"}])");
  // Now the name is repeated in the first event only; the second must stay a metric, which shows
  // that the repeats of one event do not reach the next.
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(std::holds_alternative<Log>((*events)[0]));
  EXPECT_TRUE(std::holds_alternative<Metric>((*events)[1]));
}

TEST(VectorHeartbeatEvents, OneUnreadableEventRefusesTheBody) {
  // The first body has a readable metric before the bad element and is refused all the same.
  for (std::string_view body :
       {R"([{"name": "ok", "gauge": {"value": 1}}, {"metadata": null}])", R"([1])", R"(["x"])",
        R"([{"message": 3}])", R"([{"vector": {"component_id": 1}}])"}) {
    auto events = read_vector_heartbeat_events(body);
    ASSERT_FALSE(events.has_value()) << body;
    EXPECT_EQ(events.error(), "data did not match any variant of untagged enum Event");
  }
  EXPECT_FALSE(read_vector_heartbeat_events("{}").has_value());
  EXPECT_FALSE(read_vector_heartbeat_events("[").has_value());
  // An empty array is a readable body with no events.
  auto empty = read_vector_heartbeat_events("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace td::vector
