/*
 * Exercises the logging layer through a sink that records what reaches it. Routing and the spdlog
 * registry are process-wide, so each test that logs installs its own sink with route_all and uses
 * its own source names. The remaining tests look only at span and field values and need no
 * routing.
 */
#include "td-core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "td-core/log_current.hpp"
#include "td-core/log_output.hpp"

namespace td::log {
namespace {

// What a sink saw of one event, spans as their names outermost first.
struct Seen {
  // Owned copies, because the message and its context are valid only during the sink call.
  std::string source;
  Level level;
  std::string message;
  std::vector<std::string> fields;
  std::vector<std::string> spans;
};

// The base class calls sink_it_ under its mutex. The tests read `seen` without it, which works
// because they log and check on one thread.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Seen> seen;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Seen s{std::string(msg.logger_name.data(), msg.logger_name.size()),
           from_spdlog(msg.level),
           std::string(msg.payload.data(), msg.payload.size()),
           {},
           {}};
    // A null context leaves both lists empty, which is how the tests recognise a plain spdlog
    // event.
    if (const EventContext* event = current_event()) {
      for (const Field& f : event->fields) s.fields.push_back(f.name);
      if (event->span)
        for (const Span& span : event->span->chain()) s.spans.push_back(span.name());
    }
    seen.push_back(std::move(s));
  }
  void flush_() override {}
};

TEST(Log, RoutedLoggersPassFieldsAndSpanToTheSinkAtTheirSourcesLevel) {
  Logger early("td_core::log_test::early");  // made before routing: joins all the same
  early.info("before routing goes nowhere");
  auto sink = std::make_shared<RecordingSink>();
  route_all(sink, [](std::string_view source) {
    // The prefix rule gives "quiet" the level Warn; the other sources, "early" among them, get
    // Debug.
    return source.starts_with("td_core::log_test::quiet") ? Level::Warn : Level::Debug;
  });
  Logger quiet("td_core::log_test::quiet");
  Span outer("request", {{"id", 7}});
  Span inner = outer.child("step");

  early.info("with context", {{"a", 1}, {"b", "x"}}, &inner);
  early.trace("below the level");
  quiet.info("below the level");
  quiet.warn("kept");
  // Finds the very logger that the constructor of `early` registered under its source name.
  spdlog::get("td_core::log_test::early")->debug("plain spdlog event");

  EXPECT_FALSE(quiet.enabled(Level::Info));
  EXPECT_TRUE(quiet.enabled(Level::Error));
  // Six events were logged: one went to the null sink before routing and two were below their
  // level, which leaves three.
  ASSERT_EQ(sink->seen.size(), 3u);
  EXPECT_EQ(sink->seen[0].source, "td_core::log_test::early");
  EXPECT_EQ(sink->seen[0].level, Level::Info);
  EXPECT_EQ(sink->seen[0].message, "with context");
  EXPECT_THAT(sink->seen[0].fields, ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(sink->seen[0].spans, ::testing::ElementsAre("request", "step"));
  EXPECT_EQ(sink->seen[1].message, "kept");
  // The call named no span and none was current on this thread.
  EXPECT_TRUE(sink->seen[1].spans.empty());
  // Only Logger::log sets the context; a plain spdlog call carries none.
  EXPECT_EQ(sink->seen[2].message, "plain spdlog event");
  EXPECT_TRUE(sink->seen[2].fields.empty());
}

TEST(Log, AnEventWithoutASpanIsInTheCurrentSpanUntilTheScopeEnds) {
  auto sink = std::make_shared<RecordingSink>();
  route_all(sink, [](std::string_view) { return Level::Info; });
  Logger logger("td_core::log_test::current");
  Span request("request");
  Span other("other");
  Span own("own");
  // The test relies on starting with no current span; one left behind would also show up in the
  // last event.
  EXPECT_EQ(current_span(), nullptr);
  {
    CurrentSpan outer(&request);
    logger.info("in request");
    {
      CurrentSpan inner(&other);
      logger.info("in other");
      // A span given with the event wins over the current one.
      logger.info("explicit", {}, &own);
    }
    // The inner scope must put back the span it found, not simply clear it.
    EXPECT_EQ(current_span(), &request);
  }
  EXPECT_EQ(current_span(), nullptr);
  logger.info("outside");
  ASSERT_EQ(sink->seen.size(), 4u);
  EXPECT_THAT(sink->seen[0].spans, ::testing::ElementsAre("request"));
  EXPECT_THAT(sink->seen[1].spans, ::testing::ElementsAre("other"));
  EXPECT_THAT(sink->seen[2].spans, ::testing::ElementsAre("own"));
  EXPECT_TRUE(sink->seen[3].spans.empty());
}

TEST(LogSpan, ChildrenShareTheirParentsAndLeaveThemUnchanged) {
  Span root("serve", {{"replica", "r1"}});
  Span a = root.child("a");
  Span b = a.child("b", {{"n", 2}});
  // Copying shares the node, so the whole chain is reachable from the copy.
  Span copy = b;
  std::vector<std::string> names;
  for (const Span& s : copy.chain()) names.push_back(s.name());
  EXPECT_THAT(names, ::testing::ElementsAre("serve", "a", "b"));
  // Making a child leaves its parent untouched: the root still has a chain of just itself.
  EXPECT_EQ(root.chain().size(), 1u);
  EXPECT_EQ(copy.chain().front().fields().front().name, "replica");
}

TEST(LogField, IntegersKeepTheirSignednessAndTextStaysText) {
  EXPECT_EQ(Field("n", -3).value, FieldValue(std::int64_t{-3}));
  // Narrower integers widen to 64 bits and keep their signedness, so a short is stored as int64_t.
  EXPECT_EQ(Field("n", short{5}).value, FieldValue(std::int64_t{5}));
  EXPECT_EQ(Field("n", 5u).value, FieldValue(std::uint64_t{5}));
  // This is 2^64 - 1, which does not fit in int64_t, so it shows that unsigned values are not
  // routed through the signed type.
  EXPECT_EQ(Field("n", std::size_t{18446744073709551615u}).value,
            FieldValue(std::uint64_t{18446744073709551615u}));
  // bool is an integral type too, but the integer template excludes it so that it stays a bool.
  EXPECT_EQ(Field("b", true).value, FieldValue(true));
  // Guards the const char* constructor: without it, a literal would convert to bool before
  // std::string and be stored as true.
  EXPECT_EQ(Field("s", "text").value, FieldValue(std::string("text")));
  EXPECT_EQ(Field("s", std::string_view("view")).value, FieldValue(std::string("view")));
  EXPECT_EQ(Field("d", 0.5).value, FieldValue(0.5));
}

}  // namespace
}  // namespace td::log
