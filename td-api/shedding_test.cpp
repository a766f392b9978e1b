/*
 * Tests how agent report paths are recognised, admitted under load and counted. A path maps to a
 * heartbeat kind, and admission answers with a permit or an overload error, counting each refusal
 * under its kind. Every ReportShedder test builds its own registry and shedder, so its counts
 * start from zero.
 */
#include "td-api/shedding.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::api {
namespace {

// A kind that was never refused reads 0, so a test can also show that a refusal was not counted
// under another kind.
std::uint64_t shed_count(MetricsRegistry& registry, std::string_view kind) {
  return registry.counter(AGENT_REPORTS_SHED).with({kind}).value();
}

TEST(ReportPaths, HeartbeatKinds) {
  // An empty kind means the path is not a heartbeat. The match is exact: a trailing slash, a query
  // or a capital letter is enough to miss. The connector path shares the kind "vector" with the
  // direct one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/agent/v1/alloy/heartbeat", "alloy"},
      {"/agent/v1/vector/heartbeat", "vector"},
      {"/agent/v1/telegraf/heartbeat", "telegraf"},
      {"/agent/v1/logstash/heartbeat", "logstash"},
      {"/agent/v1/connector/vector/heartbeat", "vector"},
      {"/agent/v1/alloy/heartbeat/", ""},
      {"/agent/v1/alloy/heartbeat?x=1", ""},
      {"/agent/v1/Alloy/heartbeat", ""},
      {"/agent/v1/taldrin-agent/heartbeat", ""},
      {"/agent/v1/taldrin-agent/checkin", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(heartbeat_kind(path), kind) << path;
}

TEST(ReportShedder, PermitsBoundTheHeartbeatsInProgress) {
  MetricsRegistry registry;
  ReportShedder shedder(registry, 3);
  int pending_reads = 0;
  auto pending = [&] {
    ++pending_reads;
    return std::size_t{0};
  };
  std::vector<ReportShedder::Permit> running;
  for (int i = 0; i < 3; ++i) {
    auto admitted = shedder.admit("/agent/v1/alloy/heartbeat", pending);
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->holds());
    // Left in `admitted`, the permit would be given back at the end of each pass and the fourth
    // heartbeat would get in.
    running.push_back(std::move(*admitted));
  }
  // Kinds share one set of permits: three alloy heartbeats leave no place for a vector one.
  const auto refused = shedder.admit("/agent/v1/connector/vector/heartbeat", pending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), make_overloaded_error());
  EXPECT_EQ(shed_count(registry, "vector"), 1u);
  EXPECT_EQ(shed_count(registry, "alloy"), 0u);

  // Other paths pass without a permit and without reading the backlog.
  const int reads_before = pending_reads;
  for (const char* path :
       {"/agent/v1/alloy/heartbeat/", "/agent/v1/taldrin-agent/checkin", "/api/v1/agents"}) {
    auto passed = shedder.admit(path, pending);
    ASSERT_TRUE(passed) << path;
    EXPECT_FALSE(passed->holds());
  }
  EXPECT_EQ(pending_reads, reads_before);

  running.pop_back();  // one finishes
  EXPECT_TRUE(shedder.admit("/agent/v1/telegraf/heartbeat", pending));
  // The temporary permit went back at the end of the statement: one more
  // is admitted, and the one after it is refused.
  auto last = shedder.admit("/agent/v1/telegraf/heartbeat", pending);
  ASSERT_TRUE(last);
  EXPECT_FALSE(shedder.admit("/agent/v1/telegraf/heartbeat", pending));
  // Three telegraf heartbeats were tried; only the last was refused.
  EXPECT_EQ(shed_count(registry, "telegraf"), 1u);
}

TEST(ReportShedder, LivenessBacklogRefusesAtTheLimit) {
  MetricsRegistry registry;
  ReportShedder shedder(registry, 1);
  std::size_t backlog = 50'000;
  // Reads `backlog` by reference, so a later assignment changes what the next call sees.
  const auto heartbeat = [&] {
    return shedder.admit("/agent/v1/logstash/heartbeat", [&] { return backlog; });
  };
  EXPECT_FALSE(heartbeat());
  EXPECT_EQ(shed_count(registry, "logstash"), 1u);
  // The permit the refusal took was given back: the one permit admits the
  // next heartbeat once the backlog is below the limit.
  backlog = 49'999;
  auto admitted = heartbeat();
  ASSERT_TRUE(admitted);
  // A permit moved keeps its place; let go, its place is free again.
  ReportShedder::Permit moved = std::move(*admitted);
  // The backlog is still 49,999, so it is the held permit that refuses here.
  EXPECT_FALSE(heartbeat());
  EXPECT_EQ(shed_count(registry, "logstash"), 2u);
  // Assigning an empty permit releases the one held before.
  moved = ReportShedder::Permit{};
  EXPECT_TRUE(heartbeat());
}

TEST(ReportShedder, CountsSuccessfulCheckinsOnly) {
  MetricsRegistry registry;
  ReportShedder shedder(registry);
  auto& checkins = registry.counter(AGENT_REPORTS).with({"taldrin-agent"});
  // 200, 204 and 299 count; 199 and 300 lie just outside the range, which gives the 3 expected
  // below.
  for (std::uint16_t status : {200, 204, 299, 300, 401, 500, 199}) {
    shedder.record_response(CHECKIN_PATH, status);
  }
  shedder.record_response("/agent/v1/taldrin-agent/checkin/", 200);
  shedder.record_response("/agent/v1/alloy/heartbeat", 200);
  EXPECT_EQ(checkins.value(), 3u);
}

TEST(ReportShedder, RefusalHasNoRequestId) {
  MetricsRegistry registry;
  // With no permits the first heartbeat is refused, even with an empty backlog.
  ReportShedder shedder(registry, 0);
  const auto refused = shedder.admit("/agent/v1/alloy/heartbeat", [] { return 0; });
  ASSERT_FALSE(refused);
  const auto answer = render_api_error_response(refused.error(), std::nullopt);
  EXPECT_EQ(answer.status, 503);
  // Without an id the field is left out of the body altogether.
  EXPECT_EQ(answer.body.find("request_id"), std::string::npos);
}

}  // namespace
}  // namespace td::api
