// Reading and writing the host agent's records as the agent listener does
// (the JSON text read with repeated keys refused, then the record read
// and written again): a full check-in body and a run result of 64 steps,
// against a plain Boost.JSON parse and serialize of the same bytes.
//
// Goal: each record at most 3 times the plain parse and serialize.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace {

// Every member a runner with a browser and a desktop reports.
const std::string kCheckin =
    R"({"version":"1.4.2","applied_artifact":"5f2a9c0e7b1d4a6c8e3f","health":"degraded",)"
    R"("message":"desktop locked","browser":{"available":true,"product":"chromium",)"
    R"("version":"120.0.6099.71","concurrency":4,"message":null},)"
    R"("desktop":{"enabled":true,"available":true,"user":"runner","session":2,)"
    R"("state":"logged-off","apps":["*"],"admin":false,"screen":[1920,1080,125],)"
    R"("reconnected_at":1700000000000,"holder":{"kind":"case","name":"login works",)"
    R"("case":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"},"message":"locked"},)"
    R"("results_dropped":3,"explore":{"sessions":2,"desktop":false},)"
    R"("usage":{"last_collection":null,"error":null,"products":0},"test_api":4,)"
    R"("load":{"monitors":{"busy":1,"total":2},"cases":[0,4],"sessions":{"busy":0,"total":0}},)"
    R"("live":true})";

// Builds the run result as text, so that the record and the plain benchmark start from the same
// bytes.
std::string run_result() {
  std::string steps;
  for (int i = 0; i < 64; ++i) {
    if (i) steps += ",";
    const std::string n = std::to_string(i);
    // Step i starts at 250 * i and lasts 200 + i milliseconds, so step 2 has 500 and 202. Step 63
    // alone fails, with an error and a line where the others have null. Steps 0, 8 and so on up to
    // 56 put their own number into their evidence list.
    steps += R"({"name":"step )" + n + R"( of the checkout","offset_ms":)" +
             std::to_string(i * 250) + R"(,"duration_ms":)" + std::to_string(200 + i) +
             R"(,"result":")" + (i == 63 ? "failed" : "passed") + R"(","error":)" +
             (i == 63 ? R"("element not found: button \"Pay\"")" : "null") + R"(,"line":)" +
             (i == 63 ? "112" : "null") + R"(,"evidence":[)" + (i % 8 == 0 ? n : "") + "]}";
  }
  std::string evidence;
  // Walks the same eight steps that name evidence above; the stride of 8 and the test i % 8 have
  // to change together.
  for (int i = 0; i < 64; i += 8) {
    if (i) evidence += ",";
    evidence += R"({"part":"e)" + std::to_string(i) + R"(","step":)" + std::to_string(i) +
                R"(,"kind":"screenshot","media_type":"image/jpeg"})";
  }
  // The outer fields agree with the steps: the result and message repeat the failure of step 63,
  // and that step ends at 15,750 + 263 = 16,013 ms, within the total duration of 16,112.
  return R"({"run_id":"01920000-0000-7000-8000-000000000001","test":"checkout",)"
         R"("monitor":"checkout-every-5m","revision":42,"script_hash":"9c1e44b0",)"
         R"("started_at":"2025-01-02T03:04:05.250Z","duration_ms":16112,"result":"failed",)"
         R"("message":"element not found: button \"Pay\"","steps":[)" +
         steps + R"(],"output":"opened\nfilled\n","skipped_since_last":0,"evidence":[)" + evidence +
         R"(],"request":null,"case":null,"attempt":1,"environment":"prod","soft_failures":[]})";
}

// One iteration is the full round trip: text to value, value to record T, record back to text. T
// has to match the body, or the benchmark is reported as skipped with the reader's error.
template <class T>
void read_and_write(benchmark::State& state, const std::string& body) {
  // Refusing repeated keys is extra work that the parse in plain() is not asked to do, and it
  // counts towards the record's time.
  const td::core::JsonReadOptions strict{.refuse_duplicate_keys = true};
  for (auto _ : state) {
    auto doc = td::core::read_json(body, strict);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      // After SkipWithError the loop has to be left, and there is no value to read a record from.
      break;
    }
    auto record = td::core::from_json<T>(*doc, td::core::ReadOptions{});
    if (!record) {
      state.SkipWithError(record.error().detail().c_str());
      break;
    }
    benchmark::DoNotOptimize(td::core::to_json(*record));
  }
  // Counts the body once per iteration, although it is both read and written; plain() counts the
  // same way, so the rates compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The baseline: the same bytes through Boost.JSON and back, with no record in between. A malformed
// body would throw here instead of being reported through the state.
void plain(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    benchmark::DoNotOptimize(boost::json::serialize(v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_CheckinRecord(benchmark::State& state) {
  read_and_write<td::api::CheckinRequest>(state, kCheckin);
}
BENCHMARK(BM_CheckinRecord);

// The time of BM_CheckinRecord divided by this one is the figure to hold against the goal.
void BM_CheckinPlainJson(benchmark::State& state) { plain(state, kCheckin); }
BENCHMARK(BM_CheckinPlainJson);

void BM_RunResultRecord(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the static keeps the body from being built again each time.
  static const std::string body = run_result();
  read_and_write<td::api::RunResult>(state, body);
}
BENCHMARK(BM_RunResultRecord);

void BM_RunResultPlainJson(benchmark::State& state) {
  // A separate copy from the one in BM_RunResultRecord, but equal to it, since run_result takes no
  // input and uses no random values.
  static const std::string body = run_result();
  plain(state, body);
}
BENCHMARK(BM_RunResultPlainJson);

}  // namespace
