/*
 * Checks how heartbeat bodies are read, from JSON text through core::read_json to the finished
 * record. One test compares the values of a minimal and a full body; the other runs a table of
 * accepted and refused shapes, then checks defaults and error texts.
 */
#include "td-telegraf/records.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"

namespace td::telegraf {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; text that fails to
// parse is reported and yields a JSON null.
boost::json::value body(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

TEST(TelegrafHeartbeatBody, ReadsWhatTheOutputSends) {
  auto minimal = read_telegraf_heartbeat(body(R"({"id":"i-1"})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->id, "i-1");
  EXPECT_TRUE(minimal->logs.empty());
  EXPECT_EQ(minimal->statistics, std::nullopt);
  EXPECT_EQ(minimal->configurations, std::nullopt);

  // Leaves out warnings and the second log's members to show the defaults, and adds an unknown
  // member, extra, which must be skipped.
  auto full = read_telegraf_heartbeat(body(R"({"id":"i","version":"1.30.1","schema":1,
      "hostname":"web-01","statistics":{"errors":2,"metrics":10},"configurations":["a"],
      "logs":[{"time":"t","level":"E","message":"m"},{}],"status":"warn","last":17,
      "extra":{"ignored":true}})"));
  ASSERT_TRUE(full.has_value()) << full.error().detail();
  EXPECT_EQ(full->statistics, (TelegrafStatistics{2, 0, 10}));
  ASSERT_EQ(full->logs.size(), 2u);
  EXPECT_EQ(full->logs[0], (TelegrafLog{"t", "E", "", "m"}));
  EXPECT_EQ(full->logs[1], (TelegrafLog{}));
  EXPECT_EQ(full->status, "warn");
  EXPECT_EQ(full->last, 17);
  EXPECT_EQ(full->schema, 1);
}

TEST(TelegrafHeartbeatBody, NullsAndShapes) {
  struct Case {
    const char* text;
    bool reads;
  };
  // The two nine-element arrays give the members by position, in the order of the wire
  // description. They differ only in the seventh, logs: null is refused there and an empty array
  // is read.
  const Case cases[] = {
      {R"({"id":"i","statistics":null,"version":null,"last":null,"configurations":null})", true},
      // Left out, not null.
      {R"({"id":"i","logs":null})", false},
      {R"(["i",null,null,null,null,null,null,null,null])", false},
      {R"(["i",null,null,null,null,null,[],null,null])", true},
      {R"({"id":"i","statistics":{}})", true},
      {R"({"id":"i","configurations":{"a":1}})", true},
      {R"({"id":"i","configurations":"text"})", true},
      {R"({"version":"1"})", false},
      {R"({"id":7})", false},
      {R"({"id":"i","schema":1.5})", false},
      {R"({"id":"i","logs":{}})", false},
      {R"({"id":"i","statistics":[1,2,3]})", true},  // a record's array form
      {R"({"id":"i","statistics":"x"})", false},
      {R"("i")", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_telegraf_heartbeat(body(c.text)).has_value(), c.reads) << c.text;
  // The table shows only that empty statistics are read; this shows that they become zeros rather
  // than an absent value.
  auto empty_stats = read_telegraf_heartbeat(body(R"({"id":"i","statistics":{}})"));
  EXPECT_EQ(empty_stats->statistics, (TelegrafStatistics{0, 0, 0}));
  // The detail starts with the member's name, so the sender can tell which part was refused.
  EXPECT_EQ(read_telegraf_heartbeat(body(R"({"id":"i","logs":null})")).error().detail(),
            "logs: invalid type: unit value, expected a sequence");
  // The record name in the message comes from the wire description, not from the C++ type
  // HeartbeatWire.
  auto not_object = read_telegraf_heartbeat(body(R"("i")"));
  EXPECT_NE(not_object.error().message.find("struct Heartbeat"), std::string::npos)
      << not_object.error().message;
}

}  // namespace
}  // namespace td::telegraf
