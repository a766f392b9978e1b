/*
 * Pins down the heartbeat helpers with small literal inputs: how a batch of events becomes a
 * summary, how that summary becomes a health report, and how the user agent, artifact comments and
 * a hexadecimal header are read. Tests that expect a summary go through summary_of, which turns a
 * refusal into an exception, while the refusal test calls the reader itself to see the error text.
 * The tests share no state and need no database, so they can run in any order.
 */
#include "td-api/agent/vector/heartbeat.hpp"

#include <gtest/gtest.h>

namespace td::api::agent::vector {
namespace {

// Throws on a refused body so that the running test fails with the reader's message; meant for
// bodies that should be accepted.
VectorHeartbeatSummary summary_of(std::string_view body) {
  auto s = summarize_vector_events(body);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

TEST(VectorHeartbeatSummary, MetricsGiveVersionUptimeErrorsAndHost) {
  auto s = summary_of(R"([
    {"name":"uptime_seconds","kind":"absolute","gauge":{"value":12.5},"tags":{"host":"Web-1"}},
    {"name":"component_errors_total","counter":{"value":2},"tags":{"component_id":"out"}},
    {"name":"component_errors_total","counter":{"value":3},"tags":{"component_id":"out","host":"x"}},
    {"name":"component_errors_total","counter":{"value":1}},
    {"name":"component_errors_total","tags":{"component_id":"none"}},
    {"name":"build_info","gauge":{"value":1},"tags":{"version":"0.46.1","revision":"abc"}},
    {"name":"uptime_seconds"},
    {"name":"other_metric","counter":{"value":9}}
  ])");
  EXPECT_EQ(s.uptime_seconds, 12.5);
  // The first host seen stays; the later "x" does not replace it.
  EXPECT_EQ(s.hostname, "Web-1");
  EXPECT_EQ(s.version, "0.46.1 (abc)");
  // Counts add up per component, 2 + 3 = 5 for "out". An event without a component_id counts under
  // the empty id, and one without a counter still creates an entry of 0.
  const std::map<std::string, double> errors = {{"", 1}, {"none", 0}, {"out", 5}};
  EXPECT_EQ(s.component_errors, errors);
  EXPECT_EQ(s.component_errors.begin()->first, "");  // the empty id first
  EXPECT_TRUE(s.log_lines.empty());
  EXPECT_FALSE(s.reload_rejected);
}

TEST(VectorHeartbeatSummary, TheLastBuildInfoDecidesTheVersion) {
  struct Case {
    const char* body;
    std::optional<std::string> version;
  };
  // A later build_info replaces the version whole: one with a revision but no version clears it
  // instead of leaving the earlier "0.46.1 (abc)".
  const Case cases[] = {
      {R"([{"name":"build_info","tags":{"version":"0.46.1"}}])", "0.46.1"},
      {R"([{"name":"build_info","tags":{"version":"0.46.1","revision":"abc"}},
           {"name":"build_info","tags":{"revision":"def"}}])",
       std::nullopt},
      {R"([{"name":"build_info","tags":{"version":"1"}},{"name":"build_info","tags":{"version":"2"}}])",
       "2"},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(summary_of(c.body).version, c.version);
  }
}

TEST(VectorHeartbeatSummary, LogEventsBecomeLinesWithTheirErrorMerged) {
  auto s = summary_of(R"([
    {"message":"boom","metadata":{"level":"ERROR"},"vector":{"component_id":"out"},
     "timestamp":"2026-01-02T03:04:05Z","error":"disk full","host":"h1"},
    {"message":"disk full again","error":"disk full"},
    {"message":"m","error":{"code":5}},
    {"message":"n","error":null},
    {"name":7,"message":"no string name"},
    {"name":"x","tags":{"n":1}},
    {}
  ])");
  // Seven events give seven lines: a name that is not a string, a tag that is not a string and an
  // empty object each lead to a log line, not a refusal.
  ASSERT_EQ(s.log_lines.size(), 7u);
  EXPECT_EQ(s.log_lines[0],
            (VectorLogLine{"ERROR", "out", "boom disk full", "2026-01-02T03:04:05Z"}));
  // The error text is already part of the message, so it is not appended a second time.
  EXPECT_EQ(s.log_lines[1].message, "disk full again");
  EXPECT_EQ(s.log_lines[2].message, R"(m {"code":5})");
  EXPECT_EQ(s.log_lines[3].message, "n");
  EXPECT_EQ(s.log_lines[4].message, "no string name");
  EXPECT_EQ(s.log_lines[5], (VectorLogLine{"", "", "", std::nullopt}));
  EXPECT_EQ(s.hostname, "h1");
}

TEST(VectorHeartbeatSummary, RejectedReloadsAndUnhandledErrorsAreSpotted) {
  const std::string rejected = "Config reload rejected due to non-reloadable global options.";
  const std::string fatal = "An error occurred that Vector couldn't handle";
  auto s = summary_of(R"([{"message":")" + rejected + R"( data_dir"},{"message":")" + fatal +
                      R"(: first."},{"message":")" + fatal + R"(: second."}])");
  EXPECT_TRUE(s.reload_rejected);
  EXPECT_EQ(s.fatal_error, fatal + ": second.");

  // Near misses: a lower-case first letter and a missing last letter must both fail to match.
  auto near =
      summary_of(R"([{"message":"config reload rejected due to non-reloadable global options."},
    {"message":"An error occurred that Vector couldn't handl"}])");
  EXPECT_FALSE(near.reload_rejected);
  EXPECT_FALSE(near.fatal_error);
}

TEST(VectorHeartbeatSummary, WhatIsNotAnArrayOfEventsIsRefused) {
  for (const char* body : {R"({"name":"x"})", "[1]", "[\"text\"]", "[{\"message\":5}]",
                           "[{\"metadata\":{\"level\":3}}]", "[] x", "", "[{]"}) {
    SCOPED_TRACE(body);
    auto s = summarize_vector_events(body);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("not a JSON array of Vector events: ")) << s.error();
  }
  // Columns count from 1, so the x after "[] " is at column 4.
  EXPECT_EQ(summarize_vector_events("[] x").error(),
            "not a JSON array of Vector events: trailing characters at line 1 column 4");
}

TEST(VectorHeartbeatSummary, VersionFromTheUserAgent) {
  struct Case {
    const char* agent;
    std::optional<std::string> version;
  };
  // A bare "Vector/" gives an empty version, which differs from none. The match is case-sensitive,
  // and the first matching word wins.
  const Case cases[] = {
      {"Vector/v0.46.1 (x86_64-unknown-linux-gnu)", "0.46.1"},
      {"curl/8 Vector/0.40.0", "0.40.0"},
      {"Vector/", ""},
      {"Vector/vv", ""},
      {"vector/0.40.0", std::nullopt},
      {"Vector/1 Vector/2", "1"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(vector_version_from_user_agent(c.agent), c.version);
  }
}

TEST(VectorHeartbeatSummary, HealthFromFatalErrorsThenErrorLines) {
  struct Case {
    const char* name;
    std::string body;
    HealthReport health;
  };
  // Levels compare without regard to case, so "error" and "Error" make the count of 2 while WARN
  // is left out. The message quotes the first line with its error already merged.
  const Case cases[] = {
      {"empty", "[]", {core::Health::healthy, std::nullopt}},
      {"two error lines",
       R"([{"message":"boom","error":"disk full","metadata":{"level":"error"}},
           {"message":"warn","metadata":{"level":"WARN"}},
           {"message":"again","metadata":{"level":"Error"},"vector":{"component_id":"out"}}])",
       {core::Health::degraded, "2 error log entries; first: boom disk full"}},
      {"the tap's own errors do not count",
       R"([{"message":"t","metadata":{"level":"ERROR"},"vector":{"component_id":"taldrin_tap_0"}}])",
       {core::Health::healthy, std::nullopt}},
      {"an unhandled error wins",
       R"([{"message":"x","metadata":{"level":"ERROR"}},
           {"message":"An error occurred that Vector couldn't handle: oops","error":"e"}])",
       {core::Health::failed, "An error occurred that Vector couldn't handle: oops"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vector_health_from_summary(summary_of(c.body)), c.health);
  }
}

TEST(VectorHeartbeatSummary, InstanceKeysAndTheComponentsTheyName) {
  // The carriage return is dropped, "#instance" without the space is no key line, and the last
  // line counts without a newline.
  EXPECT_EQ(artifact_instance_keys("# instance sources.in\r\n[sources.in]\n# instance "
                                   "transforms.p.parse\n#instance x\n# instance sinks.out"),
            (std::vector<std::string>{"sources.in", "transforms.p.parse", "sinks.out"}));
  struct Case {
    const char* key;
    std::optional<std::string> id;
  };
  // The id is the last part of the two-part and three-part keys here; four parts, an unknown first
  // part or no dot give none.
  const Case cases[] = {{"sources.in", "in"},         {"transforms.pipe.parse", "parse"},
                        {"enrichment_tables.t", "t"}, {"sinks.a.b.c", std::nullopt},
                        {"other.in", std::nullopt},   {"sources", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(instance_key_component_id(c.key), c.id);
  }
}

TEST(VectorHeartbeatSummary, ArtifactHeaderBytes) {
  struct Case {
    const char* value;
    std::optional<core::Bytes> bytes;
  };
  // An odd number of digits gives none, whereas an empty value gives zero bytes, distinct from the
  // absent header checked last.
  const Case cases[] = {{"0aFf", core::Bytes{0x0a, 0xff}},
                        {"abc", std::nullopt},
                        {"zz", std::nullopt},
                        {"", core::Bytes{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Headers headers;
    headers.add("X-Taldrin-Artifact", c.value);
    // The name was added in mixed case, so this also shows that the lookup ignores case.
    EXPECT_EQ(get_header_hex_bytes(headers, "x-taldrin-artifact"), c.bytes);
  }
  EXPECT_EQ(get_header_hex_bytes(http::Headers{}, "X-Taldrin-Artifact"), std::nullopt);
}

}  // namespace
}  // namespace td::api::agent::vector
