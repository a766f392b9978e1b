/*
 * Runs the telemetry store against a local fake HTTP server and checks what it sends, how it reads
 * answers and what it counts as dropped. Batches leave on the store's own thread, so the tests
 * poll with eventually instead of expecting a result right after enqueue. Drop counters are
 * reached through a shared metrics handle, so tests read a starting value and check the
 * difference.
 */
#include "td-api/telemetry/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/json/parse.hpp>

#include "td-api/metrics.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_proxy.hpp"

namespace td::api::telemetry {
namespace {

using testing::Answer;
using testing::FakeHttpServer;
using testing::SeenRequest;

// Waits (polling) until `done` holds; false after a minute.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Looks the counter up under the name and label that count_dropped uses, so it reads what the
// store itself has counted.
std::uint64_t dropped(std::string_view reason) {
  static constexpr std::array<std::string_view, 1> labels = {"reason"};
  return metrics_handle()
      .counter({"taldrin_telemetry_batches_dropped_total", "", labels})
      .with({reason})
      .value();
}

std::shared_ptr<TelemetryStore> open_store(const FakeHttpServer& server,
                                           std::optional<std::string> token = {}) {
  // The extra slashes make each store opened here depend on their removal: the base must end in
  // "/vm", or the request targets checked below would not match.
  auto store = TelemetryStore::open(server.url("/vm///"), std::move(token));
  if (!store) throw std::runtime_error(store.error());
  return *store;
}

TEST(TelemetryStore, BatchesArePostedInOrderAndFailuresCounted) {
  FakeHttpServer server;
  // One answer per batch, in order: "two" meets the 500 and "three" the redirect, so two of the
  // four count as lost.
  server.set_answers(
      {{204, "", {}}, {500, "", {}}, {301, "", {{"Location", "/elsewhere"}}}, {200, "", {}}});
  auto store = open_store(server, "abc");
  EXPECT_EQ(store->base_url(), server.url("/vm"));
  // Read before the first enqueue, since the forwarder could otherwise have counted a failure
  // already.
  const auto backend = dropped("backend");
  for (const char* batch : {"one", "two", "three", "four"}) ASSERT_TRUE(store->enqueue(batch));
  // The server sees a request before the store has handled its answer, which is why the drop count
  // at the end is polled separately.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 4; }));
  const auto seen = server.requests();
  const std::vector<std::string> bodies = {"one", "two", "three", "four"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/vm/api/v1/import");
    EXPECT_EQ(seen[i].body, bodies[i]);
    EXPECT_EQ(seen[i].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[i].headers.at("authorization"), "Bearer abc");
  }
  // The 500 and the redirect (never followed) are lost and counted.
  EXPECT_TRUE(eventually([&] { return dropped("backend") == backend + 2; }));
}

TEST(TelemetryStore, AFullQueueRefusesAtOnce) {
  FakeHttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<int> arrived = 0;
  // Holds each request until `release` is set, which keeps the forwarder stuck in its first post
  // while the queue fills.
  server.set_handler([&](const SeenRequest&) {
    ++arrived;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    return Answer{204, "", {}};
  });
  auto store = open_store(server);
  ASSERT_TRUE(store->enqueue("in flight"));
  // The first batch must have left the queue before the filling starts. Otherwise it would take
  // one of the 32 places and the last "waiting" batch would be refused.
  ASSERT_TRUE(eventually([&] { return arrived == 1; }));
  for (std::size_t i = 0; i < QUEUE_ROOM; ++i) ASSERT_TRUE(store->enqueue("waiting")) << i;
  const auto full = dropped("queue_full");
  auto refused = store->enqueue("one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().code, "overloaded");
  EXPECT_EQ(refused.error().retry_after, 5u);
  EXPECT_EQ(dropped("queue_full"), full + 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The batch in flight and the 32 waiting ones make 33 arrivals; the refused batch was never
  // queued.
  EXPECT_TRUE(eventually([&] { return arrived == 1 + static_cast<int>(QUEUE_ROOM); }));
}

TEST(TelemetryStore, QueriesReturnTheAnswerOnlyWhenItSucceeded) {
  FakeHttpServer server;
  const std::string ok = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  // Exactly the largest answer, padded with blanks after the document.
  const std::string largest = ok + std::string(LARGEST_ANSWER - ok.size(), ' ');
  // The first two answers serve the calls that succeed, one range and one instant query. The other
  // four serve the loop: one byte over the size limit, an error status in the document, a body
  // that isn't JSON, and a 503 whose body alone would pass.
  server.set_answers({{200, ok, {}},
                      {200, largest, {}},
                      {200, largest + " ", {}},
                      {200, R"({"status":"error"})", {}},
                      {200, "not json", {}},
                      {503, ok, {}}});
  auto store = open_store(server);
  auto range = store->query_range({"t", "c"}, "up{a=\"b c\"}", 60, 30);
  ASSERT_TRUE(range) << range.error().detail.value_or("");
  const auto target = server.requests().back().target;
  // The blank in the expression must appear as %20, and the braces, quotes and equals sign must be
  // encoded too.
  EXPECT_TRUE(target.starts_with("/vm/api/v1/query_range?query=up%7Ba%3D%22b%20c%22%7D&start="))
      << target;
  // stoll stops at the first character that isn't a digit, so the parameters that follow don't
  // disturb the parse.
  const auto start = std::stoll(target.substr(target.find("start=") + 6));
  const auto end = std::stoll(target.substr(target.find("end=") + 4));
  // Exact, not approximate, because both ends derive from one reading of the clock.
  EXPECT_EQ(end - start, 3600);
  EXPECT_NE(target.find("&step=30"), std::string::npos);

  EXPECT_TRUE(store->query_instant({"t", "c"}, "up"));
  for (int i = 0; i < 4; ++i) {
    auto failed = store->query_instant({"t", "c"}, "up");
    ASSERT_FALSE(failed) << i;
    EXPECT_EQ(failed.error().status, 503);
    EXPECT_EQ(failed.error().code, "telemetry.unavailable");
    EXPECT_EQ(failed.error().detail.value_or(""), "telemetry history is unavailable");
  }
}

TEST(TelemetryStore, TheLastTelemetryTimeIsTheFirstSampleInSeconds) {
  // The value is pasted in as raw JSON, so callers supply the quotes themselves; that lets one
  // case below pass a bare number.
  const auto answer = [](std::string_view value) {
    return boost::json::parse(
        std::string(R"({"status":"success","data":{"result":[{"metric":{},"value":[1,)") +
        std::string(value) + "]}]}}");
  };
  EXPECT_EQ(first_sample_time(answer("\"1000.5\"")),
            core::Timestamp(std::chrono::milliseconds(1'000'500)));
  EXPECT_EQ(first_sample_time(answer("\"-2.25\"")),
            core::Timestamp(std::chrono::milliseconds(-2250)));
  // These fail at different steps. "NaN" parses but isn't finite, from_chars takes neither a
  // leading plus nor "soon", the bare 1000 is not a string, and 1e300 is finite but beyond the
  // range of a timestamp.
  for (const char* value : {"\"NaN\"", "\"+Inf\"", "\"soon\"", "1000", "\"1e300\""})
    EXPECT_EQ(first_sample_time(answer(value)), std::nullopt) << value;
  EXPECT_EQ(first_sample_time(boost::json::parse(R"({"status":"success","data":{"result":[]}})")),
            std::nullopt);

  const core::Uuid tenant = core::Uuid::v7(), agent = core::Uuid::v7();
  const auto ids = "{td_tenant_id=\"" + tenant.to_string() + "\",td_agent_id=\"" +
                   agent.to_string() + "\"}[1d]))";
  EXPECT_EQ(last_telemetry_query(core::AgentKind::logstash, tenant, agent),
            "max(max_over_time(taldrin_logstash_telemetry_timestamp_seconds" + ids);
  EXPECT_EQ(last_telemetry_query(core::AgentKind::telegraf, tenant, agent),
            "max(max_over_time(taldrin_telegraf_telemetry_timestamp_seconds" + ids);
  // alloy has no word of its own and falls through to the "vector" series.
  EXPECT_EQ(last_telemetry_query(core::AgentKind::alloy, tenant, agent),
            "max(max_over_time(taldrin_vector_telemetry_timestamp_seconds" + ids);
}

// The import, the queries and the series deletion carry the bearer token
// to the store itself, never to a proxy the environment names.
TEST(TelemetryStore, NoCallGoesThroughTheEnvironmentsProxy) {
  // Set up before the store is opened, so that the proxy environment is in place when the HTTP
  // client is created.
  testing::FakeProxyEnvironment proxy;
  FakeHttpServer server;
  server.set_handler([](const SeenRequest& r) {
    // This text also occurs in the query_range target, so one branch answers both kinds of query,
    // while the import and the deletion get the 204.
    if (r.target.find("/api/v1/query") != std::string::npos)
      return Answer{200, R"({"status":"success","data":{"resultType":"vector","result":[]}})", {}};
    return Answer{204, "", {}};
  });
  auto store = open_store(server, "abc");
  ASSERT_TRUE(store->enqueue("one"));
  // The import is sent from the forwarding thread. Waiting for it here fixes its place as the
  // first request, which the checks by index below rely on.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  auto instant = store->query_instant({"t", "c"}, "up");
  EXPECT_TRUE(instant) << instant.error().detail.value_or("");
  auto range = store->query_range({"t", "c"}, "up", 5, 60);
  EXPECT_TRUE(range) << range.error().detail.value_or("");
  auto deleted = store->delete_tenant_series(core::Uuid::v7());
  EXPECT_TRUE(deleted) << deleted.error();

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/vm/api/v1/import");
  EXPECT_TRUE(seen[1].target.starts_with("/vm/api/v1/query?")) << seen[1].target;
  EXPECT_TRUE(seen[2].target.starts_with("/vm/api/v1/query_range?")) << seen[2].target;
  EXPECT_EQ(seen[3].target, "/vm/api/v1/admin/tsdb/delete_series");
  for (const auto& r : seen) EXPECT_EQ(r.headers.at("authorization"), "Bearer abc");
  EXPECT_TRUE(proxy.asked().empty()) << proxy.asked().front();
}

TEST(TelemetryStore, TokensWithControlCharactersAreRefused) {
  // The token is checked while opening, before the forwarding thread starts, so no server is
  // needed here.
  auto refused = TelemetryStore::open("https://tsdb.example", "ab\ncd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to parse header value");
}

}  // namespace
}  // namespace td::api::telemetry
