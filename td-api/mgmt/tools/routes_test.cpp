// The tools routes over catalog bundles stored as the import stores them
// (rows in the catalog tables, modules in the blob store), with test
// modules that answer in the catalog modules' contract.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "td-api/error.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-api/mgmt/tools/modules.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-store/catalog.hpp"
#include "testing/api_app.hpp"
#include "testing/files.hpp"
#include "testing/frame_log.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/wasm_modules.hpp"

namespace td::api::mgmt::tools {
namespace {

using core::Uuid;
using td::testing::HttpReply;
using td::testing::SeededCaller;
namespace json = boost::json;

// Answers as a VRL module does, with the request it was given as the one
// event's `event`.
const std::string kVrlPrefix =
    R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"extra":1,"results":[{"event":)";
// The prefix stops right after "event": and the request bytes go in between, so the whole answer
// parses only if the request is itself one complete JSON value. The result names neither output
// nor error, which lets a test see what the route writes for members the module left out.
const std::string kVrlSuffix = R"(,"dropped":false}]})";
// Answers as a parser module does, with the request as the one metric's
// field `request`.
const std::string kParsePrefix =
    R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"one","metrics":[{"name":"req","tags":{"b":"2","a":"1"},"fields":{"request":)";
// The second sample carries just a name and an error, so whatever else appears for it in the reply
// was filled in by the route. The extra member after time has to disappear on the way.
const std::string kParseSuffix = R"(},"time":"2026-01-01T00:00:00Z","extra":true}]},{"sample":"two","error":"bad"}]})";

// Fixture for routes that need catalog rows and module bytes. The order matters: SetUp points the
// app at store_ and dir_, a test may then change blobs_ or config_, and after that start() brings
// the app up with those settings. Bundles are added once the app is running, through the pool and
// store_ directly, not through the upload route.
class ToolsRoutes : public td::testing::ApiAppTest {
 protected:
  // The base runs first, so the blob store and data directory set here are what the app sees when
  // a test later calls start().
  void SetUp() override {
    ApiAppTest::SetUp();
    blobs_ = store_;
    config_.database.data_dir = dir_.path();
  }

  // Kept out of SetUp so that a test can still replace blobs_ or config_.database.data_dir before
  // the app starts.
  void start_with_caller() {
    start();
    caller_ = seed_tenant_caller("acme", "viewer");
  }

  // A bundle of the kind and version whose manifest lists the modules,
  // each stored under its key; returns the bundle hash.
  store::Bytes add_bundle(core::AgentKind kind, std::string version, std::string modules_json,
                          std::vector<std::pair<std::string, std::string>> modules) {
    // Fills one catalog row. The source version is simply a copy of the version, since these tests
    // choose bundles by version.
    store::CatalogBundleUpsert b;
    b.id = Uuid::v7();
    b.agent_kind = kind;
    b.version = std::move(version);
    b.source_version = b.version;
    // The hash is taken from the fresh id, not from the contents. Two bundles with identical
    // manifests therefore still get different module keys and cannot read each other's bytes.
    const auto digest = core::sha256(b.id.to_string());
    b.bundle_hash = store::Bytes(digest.begin(), digest.end());
    // The module list is spliced in as raw JSON, so a test can write entries of the wrong shape,
    // such as a bare string or a numeric name. Text that is not JSON throws here.
    b.contents = json::parse(R"({"wasm_modules":)" + modules_json + "}");
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return store::upsert_catalog_bundle(tx, b);
    });
    // Throws instead of asserting, because GoogleTest's fatal assertions cannot be used in a
    // function that returns a value.
    if (!r) throw std::runtime_error(r.error().message);
    // The manifest and the stored bytes are given separately and are not compared. A test that
    // lists a module but passes no bytes gets a bundle whose module is missing from storage.
    for (auto& [name, bytes] : modules)
      if (auto put = store_->put(catalog_module_key(b.bundle_hash, name), bytes); !put)
        throw std::runtime_error(put.error().message);
    return b.bundle_hash;
  }

  // Sends as caller_, so start_with_caller() must have run first.
  HttpReply post(std::string_view path, std::string body) {
    return send("POST", path, {caller_.bearer(), "Content-Type: application/json"},
                std::move(body));
  }

  // Throws, and so fails the test, if the body is not a JSON object. The object is returned by
  // value because the parsed document ends with this function.
  static json::object problem(const HttpReply& reply) {
    auto v = json::parse(reply.body);
    return v.as_object();
  }

  // Checks status, code and detail of an error reply. An empty detail means that the wording is
  // not checked.
  static void expect_problem(const HttpReply& reply, int status, std::string_view code,
                             std::string_view detail) {
    EXPECT_EQ(reply.status, status) << reply.body;
    // An empty body would make the parse below throw and hide the status mismatch already
    // reported.
    if (reply.body.empty()) return;
    auto p = problem(reply);
    EXPECT_EQ(p.at("code").as_string(), code) << reply.body;
    if (!detail.empty()) {
      EXPECT_EQ(p.at("detail").as_string(), detail) << reply.body;
    }
  }

  td::testing::TempDir dir_{"td-tools-"};
  // The fixture holds its own pointer, so add_bundle can still write here in tests that set blobs_
  // to null for the app.
  std::shared_ptr<td::testing::MemoryBlobStore> store_ =
      std::make_shared<td::testing::MemoryBlobStore>();
  SeededCaller caller_;
};

// The module echoes its request, so one reply shows both halves of the route: how the module's
// answer is rewritten for the caller, and what the caller's body became before it reached the
// module.
TEST_F(ToolsRoutes, VrlTrialRunsTheModuleOfTheChosenBundle) {
  start_with_caller();
  // The vrl entry stands second in the manifest, so the search has to go past an entry with
  // another name. No bytes are stored for parsers, as a trial must not need them.
  add_bundle(core::AgentKind::vector, "0.40.0", R"([{"name":"parsers"},{"name":"vrl"}])",
             {{"vrl", td::testing::wrapping_module(kVrlPrefix, kVrlSuffix)}});
  // The tables are written with z before a, to show below that they reach the module ordered by
  // name.
  auto reply = post("/api/v1/tools/vector/vrl",
                    R"({"vector_version":"0.40.0","program":".a = 1","events":[{"x":1}],)"
                    R"("timezone":"Europe/Berlin","enrichment_tables":{"z":[{"k":1}],"a":[]}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body).as_object();
  // Every member written, in order; the module's extra member is dropped.
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this list shows the order in the reply
  // text. The two diagnostics members are written although the module sent neither.
  for (const auto& kv : answer) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"abi", "vector_version", "vrl_version", "compiled",
                                            "diagnostics", "diagnostics_text", "results"}));
  const auto& result = answer.at("results").as_array().at(0).as_object();
  // The module's result had no output and no error; both are still written, as null, so a client
  // can rely on the members being there.
  EXPECT_TRUE(result.at("output").is_null());
  EXPECT_TRUE(result.at("error").is_null());
  // What the module was sent.
  const auto& sent = result.at("event").as_object();
  EXPECT_EQ(sent.at("abi").as_int64(), 1);
  EXPECT_EQ(sent.at("program").as_string(), ".a = 1");
  // The version serves to choose the bundle and is not passed on to the module.
  EXPECT_FALSE(sent.contains("vector_version"));
  EXPECT_EQ(sent.at("timezone").as_string(), "Europe/Berlin");
  // The body gave no default_time, yet the module receives one, in UTC. A program can thus count
  // on having a time.
  EXPECT_TRUE(std::string(sent.at("default_time").as_string()).ends_with("Z"));
  EXPECT_EQ(json::serialize(sent.at("enrichment_tables")), R"({"a":[],"z":[{"k":1}]})");

  // A given default time travels unchanged; no tables, no member.
  auto timed = post("/api/v1/tools/vector/vrl",
                    R"({"vector_version":"0.40.0","program":"","events":[],)"
                    R"("default_time":"2026-03-01T10:00:00+02:00","timezone":null})");
  ASSERT_EQ(timed.status, 200) << timed.body;
  // Kept in a named variable because sent2 below is a reference into it; a temporary would be gone
  // by the next statement.
  const auto timed_answer = json::parse(timed.body);
  const auto& sent2 = timed_answer.at("results").as_array().at(0).at("event").as_object();
  EXPECT_EQ(sent2.at("default_time").as_string(), "2026-03-01T10:00:00+02:00");
  // A null timezone counts as one not given: the member is left out instead of being sent as null.
  EXPECT_FALSE(sent2.contains("timezone"));
  EXPECT_FALSE(sent2.contains("enrichment_tables"));
}

// Four bundles, of which two can run. The two others separate a manifest without a usable vrl
// entry from one that lists the module but has no bytes behind it, as the two failures have
// different messages.
TEST_F(ToolsRoutes, VrlBundleAndModuleChoice) {
  start_with_caller();
  add_bundle(core::AgentKind::vector, "0.38.0", R"([{"name":"vrl"}])",
             {{"vrl", td::testing::canned_module(
                          R"({"abi":1,"vector_version":"0.38.0","vrl_version":"x","compiled":false})")}});
  add_bundle(core::AgentKind::vector, "0.40.0", R"([{"name":"vrl"}])",
             {{"vrl", td::testing::canned_module(
                          R"({"abi":1,"vector_version":"0.40.0","vrl_version":"x","compiled":false})")}});
  // None of these entries counts as the vrl module: one has another name, one is a bare string
  // instead of an object, and one has a number for its name.
  add_bundle(core::AgentKind::vector, "0.42.0", R"([{"name":"other"},"vrl",{"name":7}])", {});
  add_bundle(core::AgentKind::vector, "0.44.0", R"([{"name":"vrl"}])", {});
  struct Case {
    std::string version;
    int status;
    // Read according to status: the version the module must report for 200, the problem detail
    // otherwise.
    std::string vector_version_or_detail;
  };
  // The newest bundle that is not newer than the asked version is taken, so 0.41.3 gets 0.40.0 and
  // 0.39.1 gets 0.38.0, while 0.30.0 lies before them all. The choice is final: 0.42.5 gets 0.42.0
  // and fails there, although 0.40.0 has a working module. The word latest ends in the storage
  // message because 0.44.0, the newest, has no bytes.
  const std::vector<Case> cases = {
      {"0.40.0", 200, "0.40.0"},
      {"0.41.3", 200, "0.40.0"},
      {"0.39.1", 200, "0.38.0"},
      {"0.30.0", 404, "catalog bundle for this Vector version not found"},
      {"0.42.5", 404, "VRL module in the catalog bundle for this Vector version not found"},
      // Listed in the manifest, missing from storage.
      {"0.44.0", 404, "parser module not found"},
      // A version that does not read takes the newest bundle.
      {"latest", 404, "parser module not found"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/tools/vector/vrl",
                      R"({"vector_version":")" + c.version + R"(","program":"","events":[]})");
    if (c.status == 200) {
      ASSERT_EQ(reply.status, 200) << c.version << ": " << reply.body;
      // Each canned module reports its own bundle's version, so the reply tells which bundle was
      // really run.
      EXPECT_EQ(json::parse(reply.body).at("vector_version").as_string(),
                c.vector_version_or_detail)
          << c.version;
    } else {
      expect_problem(reply, c.status, "not_found", c.vector_version_or_detail);
    }
  }
}

// Refusals from different stages: reading the body, checking the time, the module's own refusal
// and a module that crashes. The caller's mistakes answer 400 or 422 with a reason; the crash
// answers 500 without one.
TEST_F(ToolsRoutes, VrlRefusals) {
  start_with_caller();
  // This module answers with an error member, which the route turns into a 422 carrying the
  // module's own text.
  add_bundle(core::AgentKind::vector, "0.40.0", R"([{"name":"vrl"}])",
             {{"vrl", td::testing::canned_module(R"({"error":"unknown timezone Mars/Base"})")}});
  // A trap is a failure on the server's side, so the caller sees nothing but the general message.
  add_bundle(core::AgentKind::vector, "0.41.0", R"([{"name":"vrl"}])",
             {{"vrl", td::testing::wat_module("trap")}});
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string detail_start;
  };
  // An empty body reads like an empty object, and both miss the first required field. A null
  // enrichment_tables is refused, unlike a null timezone. The bad default_time is reported as such
  // and not with the canned timezone text, which shows that the time is judged ahead of the
  // module's answer.
  const std::vector<Case> cases = {
      {"", 400, "invalid_body", "missing field `vector_version`"},
      {"{}", 400, "invalid_body", "missing field `vector_version`"},
      {R"({"vector_version":"0.40.0","program":"","events":[],"source":"x"})", 400,
       "invalid_body", "unknown field `source`"},
      {R"({"vector_version":"0.40.0","program":"","events":[],"enrichment_tables":null})", 400,
       "invalid_body", "enrichment_tables"},
      {R"({"vector_version":"0.40.0","program":"","events":[],"default_time":"yesterday"})", 422,
       "vrl.rejected", "default_time \"yesterday\": "},
      {R"({"vector_version":"0.40.0","program":"","events":[],"timezone":"Mars/Base"})", 422,
       "vrl.rejected", "unknown timezone Mars/Base"},
      {R"({"vector_version":"0.41.0","program":"","events":[]})", 500, "internal",
       "internal error"},
      {"[1", 400, "invalid_json", ""},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/tools/vector/vrl", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    auto p = problem(reply);
    EXPECT_EQ(p.at("code").as_string(), c.code) << c.body;
    EXPECT_TRUE(std::string(p.at("detail").as_string()).starts_with(c.detail_start))
        << c.body << ": " << reply.body;
    // These refusals carry their reason in the detail. A diagnostics member may be missing or
    // empty, but must not hold entries.
    EXPECT_FALSE(p.contains("diagnostics") && !p.at("diagnostics").as_array().empty());
  }
  // Without a credential the body is never looked at.
  auto anonymous = send("POST", "/api/v1/tools/vector/vrl", {}, std::string(9u << 20, 'x'));
  // The body is 9 MiB of text that is not JSON. A 401, and not a complaint about size or syntax,
  // shows that the credential is checked first.
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

// The bundle row exists, so choosing the version succeeds and the request fails at the fetch.
// Without a store this reads as a missing module, a 404, not as a server error.
TEST_F(ToolsRoutes, WithoutObjectStorageModulesAreNotFound) {
  // Must come before start_with_caller(), which starts the app with this setting.
  blobs_ = nullptr;
  start_with_caller();
  add_bundle(core::AgentKind::telegraf, "1.30.0", R"([{"name":"parsers"}])", {});
  auto reply = post("/api/v1/tools/telegraf/parse",
                    R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[]})");
  expect_problem(reply, 404, "not_found", "parser module not found");
}

// The first request goes to an echoing module to show the rewriting in both directions. The loop
// then varies just the parser, and the reported version tells which module ran.
TEST_F(ToolsRoutes, TelegrafParseChoosesTheParserModuleAndNormalisesItsAnswer) {
  start_with_caller();
  // For json the third entry decides. The parquet module leaves telegraf_version out of its
  // answer, which makes it recognisable below.
  add_bundle(core::AgentKind::telegraf, "1.30.0",
             R"([{"name":"parsers-parquet","parsers":["parquet"]},{"parsers":["csv"]},)"
             R"({"name":"parsers","parsers":["json","influx"]}])",
             {{"parsers", td::testing::wrapping_module(kParsePrefix, kParseSuffix)},
              {"parsers-parquet",
               td::testing::canned_module(R"({"abi":1,"parsers":["parquet"],"results":[]})")}});
  // This body may hold an unknown member, which the VRL trial refuses. The sample data is not
  // valid base64 on purpose: the route hands it on as it is, and judging it is left to the module.
  auto reply = post("/api/v1/tools/telegraf/parse",
                    R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"[x]\n",)"
                    R"("metric_name":null,"unknown":[1],)"
                    R"("samples":[{"name":"one","data_b64":"not base64!"}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body).as_object();
  EXPECT_EQ(answer.at("telegraf_version").as_string(), "1.30.0");
  const auto& results = answer.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  const auto& metric = results[0].at("metrics").as_array().at(0).as_object();
  // The module wrote b before a; the reply has the tags sorted by name.
  EXPECT_EQ(json::serialize(metric.at("tags")), R"({"a":"1","b":"2"})");
  EXPECT_FALSE(metric.contains("extra"));
  // A failed sample has the same shape as a good one, with empty lists and an empty line_protocol
  // beside the error.
  EXPECT_EQ(json::serialize(results[1]),
            R"({"sample":"two","metrics":[],"line_protocol":"","warnings":[],"error":"bad"})");
  const auto& sent = metric.at("fields").at("request").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : sent) keys.emplace_back(kv.key());
  // The null metric_name, the unknown member and telegraf_version are gone, while default_time has
  // been added.
  EXPECT_EQ(keys, (std::vector<std::string>{"abi", "parser", "config_toml", "default_time",
                                            "samples"}));
  EXPECT_EQ(json::serialize(sent.at("samples")), R"([{"name":"one","data_b64":"not base64!"}])");

  // The module by parser: listed elsewhere, listed without a name, not listed.
  struct Case {
    std::string parser;
    std::string telegraf_version;
  };
  // The parquet module names no version, so an empty one is expected. The csv entry has no name
  // and xml is listed nowhere; both fall back to the module called parsers, which reports 1.30.0.
  for (const auto& c : {Case{"parquet", ""}, Case{"csv", "1.30.0"}, Case{"xml", "1.30.0"}}) {
    // The version is written without a patch number and must still find the 1.30.0 bundle.
    auto r = post("/api/v1/tools/telegraf/parse",
                  R"({"telegraf_version":"1.30","parser":")" + c.parser +
                      R"(","config_toml":"","samples":[]})");
    ASSERT_EQ(r.status, 200) << c.parser << ": " << r.body;
    EXPECT_EQ(json::parse(r.body).at("telegraf_version").as_string(), c.telegraf_version)
        << c.parser;
  }
  // 1.2.0 is older than the one Telegraf bundle there is, and a newer bundle is not used in place
  // of an older one.
  expect_problem(post("/api/v1/tools/telegraf/parse",
                      R"({"telegraf_version":"1.2.0","parser":"json","config_toml":"","samples":[]})"),
                 404, "not_found", "catalog bundle for this Telegraf version not found");
  expect_problem(post("/api/v1/tools/telegraf/parse", ""), 400, "invalid_body",
                 "missing field `telegraf_version`");
  // A time without an offset or Z is refused, with the code of this route and not that of the VRL
  // trial. The wording is left open.
  expect_problem(post("/api/v1/tools/telegraf/parse",
                      R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[],"default_time":"2026-01-01T00:00:00"})"),
                 422, "parse.rejected", "");
}

// Uses up the run permits, expects a refusal that says when to retry, and then checks that giving
// the permits back is enough for the next request to run.
TEST_F(ToolsRoutes, ABusyReplicaAnswersOverloaded) {
  start_with_caller();
  add_bundle(core::AgentKind::telegraf, "1.30.0", R"([{"name":"parsers"}])",
             {{"parsers", td::testing::canned_module(R"({"abi":1,"results":[]})")}});
  // Every permit is held, each by a tenant of its own.
  std::vector<Permits::Permit> held;
  // The loop runs until no permit is given, so the test holds for whatever limit is configured.
  for (int i = 0;; ++i) {
    auto p = state_->tool_permits.try_acquire({"busy-" + std::to_string(i), "caller"});
    if (!p) break;
    held.push_back(std::move(*p));
  }
  // No permit is given back during this request, so it cannot get a turn and has to end as
  // overloaded.
  auto reply = post("/api/v1/tools/telegraf/parse",
                    R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[]})");
  expect_problem(reply, 503, "overloaded", "try again later");
  EXPECT_EQ(reply.header("retry-after"), "5");
  // Destroying the permits returns them; the request below needs one of them.
  held.clear();
  auto free = post("/api/v1/tools/telegraf/parse",
                   R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[]})");
  EXPECT_EQ(free.status, 200) << free.body;
}

// Fairness between tenants: a permit that is given back goes to the tenant already waiting, even
// if the tenant that held them all asks again at once.
TEST_F(ToolsRoutes, ATenantHoldingAllTheRunsLeavesAnotherTenantTheNextOneThatEnds) {
  start_with_caller();
  add_bundle(core::AgentKind::telegraf, "1.30.0", R"([{"name":"parsers"}])",
             {{"parsers", td::testing::canned_module(R"({"abi":1,"results":[]})")}});
  // Another tenant's callers, alone, take every run there is.
  std::vector<Permits::Permit> held;
  // Takes exactly as many permits as exist, spread over four callers of one tenant. With a total
  // of 8, for example, callers 0 to 3 would hold two each. Afterwards a run of the other tenant
  // has to wait.
  for (std::size_t i = 0; i < state_->tool_permits.total(); ++i) {
    auto p = state_->tool_permits.try_acquire({"greedy", std::to_string(i % 4)});
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  // While this tenant's run waits, one of theirs ends; they ask again at
  // once, before and after it ended.
  std::thread greedy([&] {
    while (state_->tool_permits.waiting() == 0) std::this_thread::yield();
    // Asked only after the request has been seen waiting. All permits are still held, so this must
    // fail.
    EXPECT_FALSE(state_->tool_permits.try_acquire({"greedy", "0"}));
    // Gives back one permit, which the waiting request must receive.
    held.pop_back();
    // Fails although a permit was just returned, because it belongs to the waiting tenant. Were it
    // granted here, the greedy tenant could keep the other out.
    EXPECT_FALSE(state_->tool_permits.try_acquire({"greedy", "1"}));
  });
  auto reply = post("/api/v1/tools/telegraf/parse",
                    R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[]})");
  // The thread uses held and state_ by reference, so it must have ended before the test leaves
  // this scope.
  greedy.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// Shows that a failed attempt to make the module host is not remembered: once the cause is gone,
// the next request succeeds without a restart.
TEST_F(ToolsRoutes, AHostThatCannotBeMadeFailsEachRequestUntilItCan) {
  // The data directory is a file: the module cache below it cannot be made.
  auto blocker = dir_.path() / "not-a-dir";
  { std::ofstream(blocker) << "x"; }
  // Set before the start, so that the app takes the blocked path as its data directory.
  config_.database.data_dir = blocker;
  start_with_caller();
  add_bundle(core::AgentKind::telegraf, "1.30.0", R"([{"name":"parsers"}])",
             {{"parsers", td::testing::canned_module(R"({"abi":1,"results":[]})")}});
  const std::string body =
      R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"","samples":[]})";
  // The bundle is found and its module is stored, so the host is what fails. The caller gets the
  // general message, without the path.
  expect_problem(post("/api/v1/tools/telegraf/parse", body), 500, "internal", "internal error");
  // With the file gone, a directory can be made under the same name.
  std::filesystem::remove(blocker);
  EXPECT_EQ(post("/api/v1/tools/telegraf/parse", body).status, 200);
}

// Follows the cache by counting reads of the blob store: a fetch that adds no read was a hit.
TEST_F(ToolsRoutes, ModuleCacheKeepsFourKeysInTheOrderTheyWereFetched) {
  start();
  // A plain pointer to the store the app reads from, whose call log serves as the counter.
  auto* raw = store_.get();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(raw->put("k" + std::to_string(i), "m" + std::to_string(i)));
  auto& state = state_;
  // Counts just the reads, as the log also holds the puts made above.
  auto gets = [&] {
    std::size_t n = 0;
    for (const auto& c : raw->calls())
      if (c.starts_with("get ")) ++n;
    return n;
  };
  // Fills the cache with k0 to k3, at the cost of four reads.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch_catalog_module(*state, "k" + std::to_string(i)));
  ASSERT_TRUE(fetch_catalog_module(*state, "k0"));  // a hit: no read, no move
  EXPECT_EQ(gets(), 4u);
  // The cache now holds k1 to k4. Under a least-recently-used rule the hit on k0 would have saved
  // it and k1 would have gone instead.
  ASSERT_TRUE(fetch_catalog_module(*state, "k4"));  // evicts k0, used or not
  EXPECT_EQ(gets(), 5u);
  // Still cached, so the count stays at five. This is what tells the two rules apart.
  ASSERT_TRUE(fetch_catalog_module(*state, "k1"));
  EXPECT_EQ(gets(), 5u);
  // k0 has to be read again, the sixth read, and pushes out k1, now the oldest. The size therefore
  // stays at four.
  auto again = fetch_catalog_module(*state, "k0");
  ASSERT_TRUE(again);
  // The first star opens the result, the second the shared pointer to the bytes.
  EXPECT_EQ(**again, "m0");
  EXPECT_EQ(gets(), 6u);
  EXPECT_EQ(state->tool_modules.size(), 4u);
  // A key the store does not have becomes a 404 that the handlers can return as it is.
  auto missing = fetch_catalog_module(*state, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

// A module run that fails on the server's side answers 500, and the log
// keeps the failure in its debug form.
TEST(ToolRunFailures, TheLogCarriesTheDebugForm) {
  // Created before the call, so that it is there to catch what the call logs.
  td::testing::FrameErrorLog log;
  // The message contains quotes so that the debug form and the plain text differ. The code
  // vrl.rejected is passed in but must not turn a compile failure into a 422.
  const auto answer = run_failure_answer(wasm::WasmError::compile("bad \"magic\""), "vrl.rejected");
  EXPECT_EQ(answer.status, 500);
  std::vector<std::string> failures;
  for (auto& [message, error] : log.events()) failures.push_back(error);
  EXPECT_EQ(failures, std::vector<std::string>{wasm::WasmError::compile("bad \"magic\"").debug()});
  // Makes sure that the two forms do differ; if they were equal, the check above would prove
  // nothing.
  EXPECT_NE(failures.at(0), wasm::WasmError::compile("bad \"magic\"").text());
}

// Calls the name lookup directly, without an app, for manifests of odd shape.
TEST(TelegrafModuleName, FirstEntryListingTheParserDecides) {
  struct Case {
    std::string contents;
    std::string parser;
    std::string name;
  };
  // A missing list and a list that is an object both give the default name. Where two entries list
  // json, the first wins. If that one has a number for its name, the answer is the default and not
  // b, as the search does not go on. In the last case nothing matches: a bare string, a parsers
  // member that is no list, and JSON in capitals, since the comparison is exact.
  for (const auto& c : std::vector<Case>{
           {R"({})", "json", "parsers"},
           {R"({"wasm_modules":{}})", "json", "parsers"},
           {R"({"wasm_modules":[{"name":"a","parsers":["json"]},{"name":"b","parsers":["json"]}]})",
            "json", "a"},
           {R"({"wasm_modules":[{"name":1,"parsers":["json"]},{"name":"b","parsers":["json"]}]})",
            "json", "parsers"},
           {R"({"wasm_modules":["x",{"name":"b","parsers":"json"},{"name":"c","parsers":["JSON"]}]})",
            "json", "parsers"},
       })
    EXPECT_EQ(telegraf_module_name(json::parse(c.contents), c.parser), c.name) << c.contents;
}

// ---------------------------------------------------------------------------

TEST_F(ToolsRoutes, ImportTurnsAConfigIntoALayer) {
  start_with_caller();
  // In a raw string \n stays two characters, so the text can be spliced into the JSON body, where
  // the parser turns it into a line break.
  const std::string cpu = R"([[inputs.cpu]]\npercpu = true\n)";
  auto ok = post("/api/v1/tools/import", R"({"kind":"telegraf","file_name":"Edge Hosts.conf",)"
                                         R"("config":")" + cpu + R"(","owner":"platform"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = json::parse(ok.body).as_object();
  // The path comes from the file name: lower case, a hyphen for the space, the extension dropped,
  // with the default prefix in front and .toml behind.
  EXPECT_EQ(answer.at("path").as_string(), "layers/imported/edge-hosts.toml");
  EXPECT_NE(answer.at("content").as_string().find("imported-edge-hosts"), std::string::npos)
      << answer.at("content");
  std::vector<std::string> keys;
  for (const auto& kv : answer) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "content", "instances", "files", "secrets",
                                            "warnings"}));
  // Identical requests, identical answers.
  auto twice = post("/api/v1/tools/import", R"({"kind":"telegraf","file_name":"Edge Hosts.conf",)"
                                            R"("config":")" + cpu + R"(","owner":"platform"})");
  // The whole text is compared, so the answer may hold no time, random id or other value that
  // changes between runs.
  EXPECT_EQ(twice.body, ok.body);

  struct Case {
    std::string members;
    std::string path;
  };
  // From a.b.yaml just the last extension is removed, and a prefix that ends in a slash gets no
  // second one. With an empty file name the kind is used as the name, and a null prefix means the
  // default one.
  for (const auto& c : std::vector<Case>{
           {R"("file_name":"a.b.yaml","prefix":"custom/")", "custom/a.b.toml"},
           {R"("file_name":"","precedence":null,"prefix":null)", "layers/imported/telegraf.toml"},
       }) {
    auto r = post("/api/v1/tools/import", R"({"kind":"telegraf","config":")" + cpu +
                                              R"(","owner":"platform",)" + c.members + "}");
    ASSERT_EQ(r.status, 200) << c.members << ": " << r.body;
    EXPECT_EQ(json::parse(r.body).at("path").as_string(), c.path);
  }
  // Outside layers/ the file does not read back as a spec file: the
  // reader's finding is a warning (and the content the text as written).
  auto outside = json::parse(post("/api/v1/tools/import", R"({"kind":"telegraf","config":")" +
                                                              cpu + R"(","owner":"platform",)"
                                                              R"("file_name":"a.conf","prefix":"custom"})")
                                 .body);
  ASSERT_TRUE(outside.as_object().contains("warnings")) << outside;
  ASSERT_EQ(outside.at("warnings").as_array().size(), 1u) << outside;
  EXPECT_NE(outside.at("warnings").at(0).at("message").as_string().find("layers/"),
            std::string::npos)
      << outside;
}

// The layer's selector may be written short ("env=prod") or long; both
// make the same layer, and a short text that does not read refuses the
// body with the selector reader's message.
TEST_F(ToolsRoutes, ImportTakesTheSelectorInEitherForm) {
  start_with_caller();
  // Takes the selector as raw JSON, quotes included, so the same body can carry a string, an
  // object or a number.
  const auto import = [&](const std::string& selector) {
    return post("/api/v1/tools/import",
                R"({"kind":"telegraf","file_name":"edge.conf","config":"[[inputs.cpu]]\n",)"
                R"("owner":"platform","selector":)" + selector + "}");
  };
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  auto text = import(R"j("env=prod,tier in (web,api)")j");
  ASSERT_EQ(text.status, 200) << text.body;
  auto object = import(R"({"matchLabels":{"env":"prod"},"matchExpressions":[)"
                       R"({"key":"tier","operator":"In","values":["web","api"]}]})");
  ASSERT_EQ(object.status, 200) << object.body;
  // Comparing the full replies shows that both forms lead to the same layer. The checks after it
  // make sure that the selector is in the content, as two replies that both dropped it would also
  // be equal.
  EXPECT_EQ(text.body, object.body);
  const std::string content(json::parse(text.body).at("content").as_string());
  EXPECT_NE(content.find("env = \"prod\""), std::string::npos) << content;
  EXPECT_NE(content.find("tier"), std::string::npos) << content;

  auto refused = import(R"("env in (prod")");
  EXPECT_EQ(refused.status, 400) << refused.body;
  auto p = problem(refused);
  EXPECT_EQ(p.at("code").as_string(), "invalid_body");
  EXPECT_NE(std::string(p.at("detail").as_string()).find("unbalanced ("), std::string::npos)
      << refused.body;
  // A number is neither of the two forms and is refused as well.
  EXPECT_EQ(import("42").status, 400);
}

// Failures while reading the body have no diagnostic to check here. Failures of the import itself
// answer 422 and carry exactly one, which names the file and, for syntax errors, the line.
TEST_F(ToolsRoutes, ImportFailuresCarryOneDiagnostic) {
  start_with_caller();
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string detail_start;
    std::string diagnostic;  // code of the one diagnostic, if any
    // Empty means that the diagnostic must have no line member at all.
    std::optional<std::int64_t> line = {};
  };
  const std::vector<Case> cases = {
      {"", 400, "invalid_body", "missing field `kind`", ""},
      {R"({"kind":"telegraf"})", 400, "invalid_body", "missing field `file_name`", ""},
      {R"({"kind":"hiera","file_name":"a","config":"","owner":"o"})", 400, "invalid_body", "kind",
       ""},
      {R"({"kind":"telegraf","file-name":"a","config":"","owner":"o"})", 400, "invalid_body",
       "unknown field `file-name`", ""},
      {R"({"kind":"telegraf","file_name":"a.conf","config":")" + std::string(262'145, 'x') +
           R"(","owner":"o"})",
       400, "limits", "string of 262145 bytes, the limit is 262144", ""},
      {R"({"kind":"telegraf","file_name":"a.conf","config":"\n[[inputs.cpu]\n","owner":"o"})", 422,
       "import", "", "import.parse", 2},
      {R"({"kind":"alloy","file_name":"a.conf","config":"prometheus.scrape \"a\" {\n  targets = [\n","owner":"o"})",
       422, "import", "a.conf: 3:1: ", "import.parse", 3},
      {R"({"kind":"telegraf","file_name":"a.conf","config":"","owner":"o"})", 422, "import", "",
       "import.empty"},
      // Failures that are not an empty input are named as what they are.
      {R"({"kind":"telegraf","file_name":"a.conf","config":"[[inputs.cpu]]\n","owner":"o",)"
       R"("prefix":"../outside"})",
       422, "import", "imported file path \"../outside/a.toml\" is not a valid spec path",
       "import.path"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/tools/import", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 100) << ": " << reply.body;
    auto p = problem(reply);
    EXPECT_EQ(p.at("code").as_string(), c.code);
    // An empty detail_start matches every detail, so those rows leave the wording open.
    EXPECT_TRUE(std::string(p.at("detail").as_string()).starts_with(c.detail_start))
        << reply.body.substr(0, 300);
    if (c.diagnostic.empty()) continue;
    const auto& diagnostics = p.at("diagnostics").as_array();
    ASSERT_EQ(diagnostics.size(), 1u) << reply.body;
    const auto& d = diagnostics[0].as_object();
    EXPECT_EQ(d.at("code").as_string(), c.diagnostic);
    EXPECT_EQ(d.at("level").as_string(), "syntax");
    // An empty input is graded a warning even though the request fails with 422; the other import
    // failures are errors.
    EXPECT_EQ(d.at("severity").as_string(), c.diagnostic == "import.empty" ? "warning" : "error");
    EXPECT_EQ(d.at("file").as_string(), "a.conf");
    ASSERT_EQ(d.contains("line"), c.line.has_value()) << reply.body;
    if (c.line) {
      // to_number accepts whichever integer kind the parser chose for the value.
      EXPECT_EQ(d.at("line").to_number<std::int64_t>(), *c.line) << reply.body;
    }
  }
}

// ---------------------------------------------------------------------------

class BundleUpload : public ToolsRoutes {
 protected:
  // Takes the token as an argument instead of using caller_, because these tests compare callers
  // with different rights.
  HttpReply upload(const std::string& token, std::string bytes) {
    return send("POST", "/api/v1/platform/catalog/bundles",
                {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"},
                std::move(bytes));
  }
  // Counts the queued and finished imports alike, read in platform scope because an import belongs
  // to no tenant.
  std::int64_t operations() {
    auto n = store::transact(*pool_, store::TxScope::platform(), [](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM operation WHERE kind = 'catalog.import'");
    });
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }
};

// The digest of the bytes ties everything together: it is the object id of the operation and part
// of the storage key. It is also how a repeated upload is recognised.
TEST_F(BundleUpload, StoresTheBytesAndQueuesOneImport) {
  start();
  const Uuid admin = make_user("root", true);
  // Issued without a tenant, which makes it a platform token.
  const std::string token = issue_token(std::nullopt, admin);
  const std::string bytes = "signed bundle bytes";
  const std::string digest = core::sha256_hex(std::string_view(bytes));

  auto first = upload(token, bytes);
  ASSERT_EQ(first.status, 202) << first.body;
  auto op = json::parse(first.body).as_object();
  EXPECT_EQ(first.header("location"), "/api/v1/operations/" + std::string(op.at("id").as_string()));
  EXPECT_EQ(op.at("kind").as_string(), "catalog.import");
  EXPECT_EQ(op.at("object_id").as_string(), digest);
  EXPECT_EQ(op.at("state").as_string(), "queued");
  EXPECT_FALSE(op.contains("tenant_id"));
  auto stored = store_->get("catalog/" + digest + "/bundle");
  // Two checks: that the read itself worked, and that it found something under the key.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, bytes);

  // The same bytes while the first is queued: the same operation.
  auto second = upload(token, bytes);
  ASSERT_EQ(second.status, 202) << second.body;
  // The repeated upload gets a 202 like the first one, so a client can safely send it again; the
  // id shows that no second import was queued.
  EXPECT_EQ(json::parse(second.body).at("id"), op.at("id"));
  EXPECT_EQ(operations(), 1);
  // Once it has finished, a new one.
  sql("UPDATE operation SET state = 'succeeded', finished_at = now() WHERE kind = 'catalog.import'");
  auto third = upload(token, bytes);
  ASSERT_EQ(third.status, 202) << third.body;
  // A finished import no longer answers for new uploads, so the same bundle can be imported again.
  EXPECT_NE(json::parse(third.body).at("id"), op.at("id"));
  EXPECT_EQ(operations(), 2);
  // An empty body is a bundle like any other (its import fails later).
  EXPECT_EQ(upload(token, "").status, 202);
}

// Being an administrator within a tenant is not enough, and neither is a platform token whose user
// is not a platform administrator. Both get the same refusal.
TEST_F(BundleUpload, OnlyPlatformAdminsMayUpload) {
  start();
  auto tenant = seed_tenant_caller("acme", "admin");
  const Uuid plain = make_user("plain", false);
  const std::string plain_platform = issue_token(std::nullopt, plain);

  // A tenant's administrator who is no platform administrator.
  expect_problem(upload(tenant.token, "x"), 403, "authz.denied", "platform admins only");
  auto denied = upload(plain_platform, "x");
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(problem(denied).at("code").as_string(), "authz.denied");
  EXPECT_EQ(problem(denied).at("detail").as_string(), "platform admins only");
  expect_problem(send("POST", "/api/v1/platform/catalog/bundles", {}, "x"), 401,
                 "auth.unauthenticated", "");
  // Refused uploads must leave no trace: the bytes are not stored and no import is queued.
  EXPECT_TRUE(store_->keys().empty());
  EXPECT_EQ(operations(), 0);
}

TEST_F(BundleUpload, WithoutObjectStorageNothingIsQueued) {
  blobs_ = nullptr;
  start();
  const std::string token = issue_token(std::nullopt, make_user("root", true));
  // With nowhere to put the bytes the upload fails as a server error. Queuing it anyway would
  // leave an import without a bundle to read.
  expect_problem(upload(token, "x"), 500, "internal", "internal error");
  EXPECT_EQ(operations(), 0);
}

}  // namespace
}  // namespace td::api::mgmt::tools
