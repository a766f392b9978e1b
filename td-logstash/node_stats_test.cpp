/*
 * Checks the reading of node statistics and the choice of the reload message. The first two tests
 * feed JSON text to read_logstash_stats, one for what is accepted and one for the exact error
 * texts; the third builds Reloads values directly and needs no JSON. The error texts are compared
 * in full, except for the syntax error.
 */
#include "td-logstash/node_stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::logstash {
namespace {

TEST(LogstashNodeStats, ReadsTheNamedPartsAndIgnoresTheRest) {
  auto empty = read_logstash_stats("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // With no member given, each field keeps its default, so an empty object is a valid document.
  EXPECT_EQ(*empty, Raw{});

  auto raw = read_logstash_stats(R"({
    "id": "n1", "name": null, "version": "8.15.0", "status": "green", "@timestamp": "x",
    "jvm": {"mem": {"heap": 1}}, "flow": [1, 2], "queue": {"id": 1},
    "pipelines": {
      "main": {
        "hash": "h", "ephemeral_id": "e", "events": {"in": 9},
        "reloads": {"successes": 2, "failures": 1, "last_error": null,
                    "last_success_timestamp": "2024-05-01T09:00:00.000Z",
                    "last_failure_timestamp": null},
        "plugins": {"inputs": [{"id": "beats", "name": "beats", "events": {"out": 4}}],
                    "codecs": [{"id": "plain_1"}]}
      },
      ".monitoring": {}
    }
  })");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(raw->id, "n1");
  // A null text reads the same as a missing one.
  EXPECT_EQ(raw->name, std::nullopt);
  EXPECT_EQ(raw->status, "green");
  // The empty ".monitoring" object still counts as a pipeline, with its members at their defaults.
  ASSERT_EQ(raw->pipelines.size(), 2u);
  const auto& main = raw->pipelines.at("main");
  ASSERT_TRUE(main.reloads.has_value());
  EXPECT_EQ(main.reloads->successes, 2u);
  EXPECT_EQ(main.reloads->last_error, std::nullopt);
  // Only "out" was given, so "in" is filled with 0.
  EXPECT_EQ(main.plugins.at("inputs"), (std::vector<RawPlugin>{{"beats", "beats", Events{0, 4}}}));
  // Events left out altogether stay empty and don't turn into two zero counts, so a reader can
  // tell the two apart.
  EXPECT_EQ(main.plugins.at("codecs")[0].events, std::nullopt);
}

TEST(LogstashNodeStats, RefusesWhatIsNotAStatsDocument) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"pipelines": {"main": {"plugins": {"inputs": [{"name": "beats"}]}}}})",
       "pipelines.main.plugins.inputs[0]: missing field `id`"},
      {R"({"pipelines": {"main": {"reloads": {"successes": -1}}}})",
       "pipelines.main.reloads.successes: invalid value: integer `-1`, expected u64"},
      {R"({"pipelines": {"main": {"plugins": {"x": [{"id": "a", "events": {"in": 1.5}}]}}}})",
       "pipelines.main.plugins.x[0].events.in: invalid type: floating point `1.5`, expected u64"},
      {R"({"pipelines": {"main": "x"}})",
       "pipelines.main: invalid type: string \"x\", expected struct RawPipeline"},
      {R"("x")", "invalid type: string \"x\", expected struct Raw"},
      {R"({"pipelines": {"main": {"reloads": {"last_error": 5}}}})",
       "pipelines.main.reloads.last_error: invalid type: integer `5`, expected struct LastError"},
      // Only texts and last_error may be null.
      {R"({"pipelines": {"main": {"reloads": null}}})",
       "pipelines.main.reloads: invalid type: unit value, expected struct Reloads"},
      {R"({"pipelines": {"main": {"plugins": {"x": [{"id": "a", "events": null}]}}}})",
       "pipelines.main.plugins.x[0].events: invalid type: unit value, expected struct Events"},
      {R"({"pipelines": {"main": {"reloads": {"successes": null}}}})",
       "pipelines.main.reloads.successes: invalid type: unit value, expected u64"},
      {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      {R"({"pipelines": {"main": {"reloads": {"failures": 1, "fail\u0075res": 2}}}})",
       "duplicate field `failures`"},
      {R"({"pipelines": {"a": {}, "a": {}}})", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto read = read_logstash_stats(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  auto syntax = read_logstash_stats("{");
  ASSERT_FALSE(syntax.has_value());
  // Only the part that gives the position is checked, which leaves the JSON reader free in the
  // rest of its wording.
  EXPECT_NE(syntax.error().find("at line 1 column"), std::string::npos) << syntax.error();
}

TEST(LogstashNodeStats, ReloadError) {
  // The error defaults to "boom", so a case passes its own only to test a missing error or one
  // without a message.
  auto reloads = [](std::optional<std::string> failed, std::optional<std::string> succeeded,
                    std::optional<LastError> error = LastError{"boom"}) {
    Reloads r;
    r.last_failure_timestamp = std::move(failed);
    r.last_success_timestamp = std::move(succeeded);
    r.last_error = std::move(error);
    return std::optional<Reloads>(r);
  };
  struct Case {
    std::optional<Reloads> reloads;
    std::optional<std::string> message;
  };
  // Timestamps are compared as text. "10:00:00.000Z" is greater than "10:00:00" because it
  // continues the same prefix, so a failure with the longer form counts as later and one with the
  // shorter form does not. Equal texts mean no failure.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {reloads(std::nullopt, std::nullopt), std::nullopt},
      {reloads("2024-05-01T10:00:00.000Z", "2024-05-01T09:00:00.000Z"), "boom"},
      {reloads("2024-05-01T10:00:00.000Z", "2024-05-01T10:05:00.000Z"), std::nullopt},
      {reloads("2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z"), std::nullopt},
      {reloads("2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00"), "boom"},
      {reloads("2024-05-01T10:00:00", "2024-05-01T10:00:00.000Z"), std::nullopt},
      {reloads("2024-05-01T10:00:00.000Z", std::nullopt), "boom"},
      {reloads("2024-05-01T10:00:00.000Z", "2024", std::nullopt), std::nullopt},
      {reloads("2024-05-01T10:00:00.000Z", "2024", LastError{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logstash_reload_error(c.reloads), c.message);
}

}  // namespace
}  // namespace td::logstash
