/*
 * Pins down the request id rule, the form of generated ids, the labels under which durations are
 * recorded and the id's place in problem documents. The metrics test uses a registry of its own,
 * so its exact counts are not disturbed by other recordings.
 */
#include "td-api/observe.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "td-api/error.hpp"

namespace td::api {
namespace {

TEST(RequestIds, ClientIdsKeptOnlyWithinTheRule) {
  // Exactly the longest accepted length; adding one character below makes 129 and must be refused.
  const std::string longest(128, 'a');
  const std::vector<std::string> kept = {
      "abc-123", "A.b/c:d=e_f+g", longest, "0", "550e8400-e29b-41d4-a716-446655440000",
  };
  for (const auto& id : kept) {
    EXPECT_TRUE(is_acceptable_request_id(id)) << id;
    EXPECT_EQ(choose_request_id(id), id);
  }
  // The last entry passes its length of 5 because construction from the bare literal would stop at
  // the embedded NUL and yield the acceptable "nul".
  const std::vector<std::string> replaced = {
      "",           longest + "a", "has space",
      "a,b",        "caf\xc3\xa9", "tab\t",
      "semi;colon", "q?x",         std::string("nul\0x", 5),
  };
  for (const auto& id : replaced) {
    EXPECT_FALSE(is_acceptable_request_id(id)) << id;
    const auto chosen = choose_request_id(id);
    EXPECT_NE(chosen, id);
    EXPECT_EQ(chosen.size(), 36u);
    // In the hyphenated form the version digit follows 8 + 1 + 4 + 1 characters, which is index
    // 14.
    EXPECT_EQ(chosen[14], '7') << chosen;  // UUID version 7
  }
}

TEST(RequestIds, NewIdsDifferAndSortByTime) {
  std::string previous = choose_request_id(std::nullopt);
  for (int i = 0; i < 100; ++i) {
    const auto next = choose_request_id(std::nullopt);
    // Strictly less, and many of these ids may fall within one millisecond, so the order has to
    // hold inside a millisecond too.
    EXPECT_LT(previous, next);
    EXPECT_EQ(next, [&] {
      std::string lower = next;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    previous = next;
  }
}

TEST(RequestObservation, RecordsUnderTheRouteTemplateAndStatus) {
  MetricsRegistry registry;
  RouteMetrics metrics(registry);
  RequestObservation matched("client-id-1");
  EXPECT_EQ(matched.request_id(), "client-id-1");
  const auto done = matched.finish(metrics, "GET", "/api/v1/agents/{id}", 200);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.latency_ms, static_cast<std::uint64_t>(done.seconds * 1000));

  RequestObservation unmatched(std::nullopt);
  unmatched.finish(metrics, "POST", "", 404);
  RequestObservation again("x");
  again.finish(metrics, "GET", "/api/v1/agents/{id}", 200);

  // Asking again with the same descriptor has to yield the family RouteMetrics writes to. The two
  // GET requests share one series although their ids differ, since the id is no label.
  auto& family = registry.histogram(HTTP_REQUEST_DURATION);
  EXPECT_EQ(family.with({"/api/v1/agents/{id}", "GET", "200"}).snapshot().count, 2u);
  EXPECT_EQ(family.with({"unmatched", "POST", "404"}).snapshot().count, 1u);
  const auto text = registry.render();
  EXPECT_NE(
      text.find("taldrin_http_request_duration_seconds_count{route=\"unmatched\",method=\"POST\","
                "status=\"404\"} 1\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE taldrin_http_request_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(text.find("le=\"0.001\""), std::string::npos);
  EXPECT_NE(text.find("le=\"60\""), std::string::npos);
}

TEST(RequestObservation, ProblemDocumentsCarryTheRequestsId) {
  RequestObservation seen("trace-me");
  const auto answer =
      render_api_error_response(make_not_found_error("endpoint"), seen.request_id());
  // The closing brace in the expected text also requires request_id to be the last member of the
  // document.
  EXPECT_NE(answer.body.find(R"("request_id":"trace-me"})"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace td::api
