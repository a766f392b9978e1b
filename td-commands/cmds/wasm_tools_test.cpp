/*
 * Exercises the module cache, the version choice, the table reader and both trial commands against
 * a fake API and a temporary directory. Answers are queued on the fake before a call and its
 * recorded requests are inspected afterwards, so the order of queued answers must match the order
 * in which the code sends. The command tests serve small WebAssembly modules that give a fixed
 * answer or echo their request, which shows both what was handed to the module and how its answer
 * is printed.
 */
#include "td-commands/cmds/wasm_tools.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "td-core/hash.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"
#include "testing/wasm_modules.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;
using td::testing::slurp;
using td::testing::spit;
using ::testing::HasSubstr;

// A context whose working and cache directories lie in one temporary directory. The cache
// directory is only named here, not created, so the loader has to make it.
struct Trial {
  FakeCommandContext f;
  td::testing::TempDir dir{"td-wasm-tools"};
  Trial() {
    f.ctx.working_dir = dir.path();
    f.ctx.cache_dir = dir.path() / "cache";
  }
  fs::path wasm_dir() const { return dir.path() / "cache" / "wasm"; }
  // The default version contains a slash, so a plain load covers both the encoded request path and
  // the replaced character in the file name.
  CommandResult<std::string> load(std::string_view version = "1.30/beta") {
    return load_tool_wasm_module(f.ctx, "telegraf", version, "parsers");
  }
};

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives mode 0. The mask below drops the file type
  // and keeps the permission and special bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ToolModules, AFetchedModuleIsCachedByDigestAndRevalidatedWithIt) {
  Trial t;
  t.f.api->answer(200, "module-bytes");
  auto first = t.load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "module-bytes");
  const std::string digest = core::sha256_hex("module-bytes");
  ASSERT_EQ(t.f.api->requests.size(), 1u);
  EXPECT_EQ(t.f.api->requests[0].path, "/api/v1/catalog/telegraf/1.30%2Fbeta/wasm/parsers");
  // With nothing cached there is no digest to offer, so the first request must be unconditional.
  EXPECT_TRUE(t.f.api->requests[0].headers.empty());
  EXPECT_EQ(slurp(t.wasm_dir() / "telegraf-1.30_beta-parsers.sha256"), digest + "\n");
  EXPECT_EQ(slurp(t.wasm_dir() / (digest + ".wasm")), "module-bytes");
  EXPECT_EQ(mode_of(t.wasm_dir()), 0700u);

  // A digest file with blanks around it still names the module; the server
  // says it is current.
  spit(t.wasm_dir() / "telegraf-1.30_beta-parsers.sha256", "  " + digest + " \n\n");
  // A 304 has no body, so the bytes expected below can only come from the cached file.
  t.f.api->answer(304);
  auto second = t.load();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "module-bytes");
  ASSERT_EQ(t.f.api->requests.size(), 2u);
  EXPECT_THAT(t.f.api->requests[1].headers,
              ::testing::Contains(std::pair<std::string, std::string>("if-none-match",
                                                                      "\"" + digest + "\"")));
}

TEST(ToolModules, AnAlteredCacheIsFetchedAgainOnlineAndNeverRunOffline) {
  Trial t;
  t.f.api->answer(200, "module-bytes");
  ASSERT_TRUE(t.load());
  const std::string digest = core::sha256_hex("module-bytes");
  // The digest file is left alone, so the cache still looks usable until the bytes are hashed.
  spit(t.wasm_dir() / (digest + ".wasm"), "tampered");

  // Offline: the altered module is refused rather than run.
  t.f.api->fail("connection refused");
  auto offline = t.load();
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().message, HasSubstr("does not match its digest"));

  // Online with 304: one unconditional download replaces it.
  t.f.api->answers.clear();
  // Two answers for one load: the 304 meets a module whose hash is wrong, and the 200 serves the
  // download that follows.
  t.f.api->answer(304);
  t.f.api->answer(200, "module-bytes");
  auto online = t.load();
  ASSERT_TRUE(online) << online.error().message;
  EXPECT_EQ(*online, "module-bytes");
  EXPECT_EQ(slurp(t.wasm_dir() / (digest + ".wasm")), "module-bytes");

  // Offline with an intact cache: the cached module, with a notice.
  t.f.api->answers.clear();
  // Emptied so that the notice checked below can only come from this load.
  t.f.err->clear();
  // The transport's error carries its cause, which the notice shows.
  for (int i = 0; i < 8; ++i)
    t.f.api->answers.push_back(std::unexpected(td::commands::CommandError{
        td::commands::CommandError::Kind::plain, "GET /x", {"connection refused"}, {}}));
  auto cached = t.load();
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, "module-bytes");
  EXPECT_THAT(*t.f.err, HasSubstr("offline ("));
  EXPECT_THAT(*t.f.err, HasSubstr("(GET /x: connection refused); using the cached module\n"));
}

TEST(ToolModules, ADigestFileNamingAnythingButADigestIsNoCache) {
  Trial t;
  fs::create_directories(t.wasm_dir());
  spit(t.dir.path() / "outside.wasm", "outside");
  // Seen from cache/wasm this name plus ".wasm" is the outside.wasm written above, so the file
  // does exist. Only the check of the digest's form keeps it from being used.
  spit(t.wasm_dir() / "telegraf-1.30-parsers.sha256", "../../outside\n");
  t.f.api->fail("connection refused");
  auto loaded = t.load("1.30");
  EXPECT_FALSE(loaded);
  // No conditional request was made from the foreign name.
  for (const auto& r : t.f.api->requests) EXPECT_TRUE(r.headers.empty());

  // Other refusals are the repeated request's API error.
  Trial u;
  // The loader repeats a refused request to get the server's error, so one load uses up two
  // answers.
  u.f.api->answer(404, R"({"detail":"wasm module not found"})", kJsonHeaders);
  u.f.api->answer(404, R"({"detail":"wasm module not found"})", kJsonHeaders);
  auto missing = u.load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(u.f.api->requests.size(), 2u);
  EXPECT_FALSE(fs::exists(u.wasm_dir() / "telegraf-1.30_beta-parsers.sha256"));

  // A context without a cache directory (an in-process run) fetches nothing.
  FakeCommandContext bare;
  // The cache directory is checked before a request is built, so the fake has nothing recorded.
  auto refused = load_tool_wasm_module(bare.ctx, "vector", "0.40.0", "vrl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no cache directory for tool modules");
  EXPECT_TRUE(bare.api->requests.empty());
}

TEST(ToolModules, TheMostCommonVersionWinsAndTheGreaterTextBreaksTies) {
  FakeCommandContext f;
  f.api->answer(200,
                R"({"groups":[{"key":{"version":"1.29.0"},"count":3},{"key":{"version":""},"count":9},)"
                R"({"key":{},"count":9},{"key":{"version":"1.30.1"},"count":3},{"key":{"version":"1.9.0"},"count":1.5}]})",
                kJsonHeaders);
  auto version = most_common_agent_version(f.ctx, "telegraf");
  ASSERT_TRUE(version) << version.error().message;
  // The two groups counted 9 have no usable version and drop out, and the count 1.5 is read as 0.
  // That leaves 1.29.0 and 1.30.1 at 3 each, and the greater text wins.
  EXPECT_EQ(*version, "1.30.1");
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/agents/summary?kind=telegraf&group_by=version");
  f.api->answer(200, R"({"groups":[]})", kJsonHeaders);
  auto none = most_common_agent_version(f.ctx, "vector");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no vector agents to take the version from; give --version");
}

TEST(EnrichmentTables, JsonArraysOrCsvWithAHeader) {
  // Covers a CRLF line end, a blank line between header and data, and blanks around cells, none of
  // which may reach the keys or values.
  auto csv = parse_enrichment_table("code, name\r\n\nDE , Germany\n");
  ASSERT_TRUE(csv) << csv.error();
  ASSERT_EQ(csv->size(), 1u);
  EXPECT_EQ(json::serialize((*csv)[0]), R"({"code":"DE","name":"Germany"})");
  // The bad row is on the fourth line of the text, but the blank line is not counted, so it is row
  // 3.
  EXPECT_EQ(parse_enrichment_table("code,name\nDE,Germany\n\nFR,France,x\n").error(),
            "row 3: 3 cells for 2 columns");
  EXPECT_EQ(parse_enrichment_table(" \n\n").error(), "an empty table");
  // The last byte of "Franc\xd2" starts a two-byte UTF-8 sequence that the newline cuts short.
  EXPECT_EQ(parse_enrichment_table("code,name\nFR,Franc\xd2\n").error(), "a CSV table is not UTF-8");
  EXPECT_EQ(parse_enrichment_table(R"([{"a":1},2])").error(), "a JSON table is an array of objects");
  auto object = parse_enrichment_table("{\"a\":1}\n");  // read as CSV
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->empty());
  auto rows = parse_enrichment_table(R"([{"b":1,"a":2}])");
  ASSERT_TRUE(rows);
  // The keys keep the order of the file, b before a.
  EXPECT_EQ(json::serialize((*rows)[0]), R"({"b":1,"a":2})");
}

// The module echoes the request it was handed inside the answer, so the
// test sees what the host passed on.
TEST(VectorVrl, RunsTheModuleOnTheEventsAndTablesAndCountsErrors) {
  Trial t;
  const std::string module = td::testing::wrapping_module(
      R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"diagnostics_text":"warning: x\n","results":[{"event":)",
      R"(,"output":{"a":1,"r":0.5,"w":2.0},"dropped":false},{"event":null,"dropped":true,"error":"aborted"}]})");
  spit(t.dir.path() / "p.vrl", ".a = 1");
  // The text is not one JSON value, so it is read line by line and the blank line is skipped.
  spit(t.dir.path() / "ev.json", "{\"m\":1}\n\n[1,2]\n");
  spit(t.dir.path() / "geo.csv", "code,name\nDE,Germany\n");
  t.f.api->answer(200, module);
  // Status 3 comes from the error in the module's second result; the run itself succeeds.
  EXPECT_EQ(run_command_line(t.f, "vector-vrl --version 0.40.0 --program p.vrl --time "
                                  "2026-01-01T00:00:00Z --table geo=geo.csv ev.json"),
            3)
      << *t.f.err;
  EXPECT_EQ(t.f.api->requests[0].path, "/api/v1/catalog/vector/0.40.0/wasm/vrl");
  // Numbers as the project's JSON writer gives them: shortest digits, whole floats with ".0".
  EXPECT_THAT(*t.f.out, HasSubstr("warning: x\n{\"a\":1,\"r\":0.5,\"w\":2.0}\n# dropped (abort)\n"
                                  "\t# error: aborted\n"));
  EXPECT_THAT(*t.f.out, HasSubstr("\t# vector 0.40.0 (vrl 0.19.0): 2 event(s), 1 error(s)\n"));

  t.f.out->clear();
  // The module is already cached by the first run, so a 304 is enough for this one.
  t.f.api->answer(304);
  EXPECT_EQ(run_command_line(t.f, "-o json vector-vrl --version 0.40.0 --program p.vrl --time "
                                  "2026-01-01T00:00:00Z --table geo=geo.csv ev.json"),
            3);
  const auto answer = json::parse(*t.f.out);
  const auto& sent = answer.at("results").at(0).at("event");
  EXPECT_EQ(sent.at("program"), ".a = 1");
  // JSON lines: the object and the array on their own lines are two events.
  EXPECT_EQ(sent.at("events"), json::parse(R"([{"m":1},[1,2]])"));
  EXPECT_EQ(sent.at("default_time"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(sent.at("enrichment_tables"), json::parse(R"({"geo":[{"code":"DE","name":"Germany"}]})"));
  // The module's first result has no "error" key; the command adds it as null.
  EXPECT_TRUE(answer.at("results").at(0).at("error").is_null());

  spit(t.dir.path() / "bad.json", "{\"m\":1}\n\n\n{nope\n");
  // The bad file stops the command before a module is loaded, so no answer is queued. Such a
  // failure exits with 1, unlike the 3 of a trial that ran and reported errors.
  EXPECT_EQ(run_command_line(t.f, "vector-vrl --version 0.40.0 --program p.vrl bad.json"), 1);
  EXPECT_THAT(*t.f.err, HasSubstr("bad.json:4: "));
  EXPECT_EQ(run_command_line(t.f, "vector-vrl --version 0.40.0 --program p.vrl --table geo ev.json"), 1);
  EXPECT_THAT(*t.f.err, HasSubstr("--table geo: expected NAME=FILE"));
}

// The module's answer is fixed, so the contents of the samples and the config do not matter, only
// that the files can be read. Its first line protocol has no final newline and its second has one,
// to show that a newline is added only where needed.
TEST(TelegrafParse, SamplesAreSentAndTheSummaryNamesConflicts) {
  Trial t;
  const std::string module = td::testing::canned_module(
      R"({"abi":1,"telegraf_version":"1.30.0","results":[)"
      R"({"sample":"a.json","metrics":[{"name":"m","tags":{"host":"h"},"fields":{"value":1.5},"time":"t"}],"line_protocol":"m,host=h value=1.5"},)"
      R"({"sample":"b.json","metrics":[{"name":"m","fields":{"value":"x"},"time":"t"}],"line_protocol":"m value=\"x\"\n","warnings":["w"]},)"
      R"({"sample":"c.json","error":"no metrics"}]})");
  spit(t.dir.path() / "json.toml", "");
  for (const char* name : {"a.json", "b.json", "c.json"}) spit(t.dir.path() / "s" / name, "{}");
  t.f.api->answer(200, module);
  EXPECT_EQ(run_command_line(t.f, "telegraf-parse --version 1.30.0 --parser parquet --config "
                                  "json.toml s/a.json s/b.json s/c.json"),
            3)
      << *t.f.err;
  // The parquet parser is the one that selects the separate module.
  EXPECT_EQ(t.f.api->requests[0].path, "/api/v1/catalog/telegraf/1.30.0/wasm/parsers-parquet");
  // The field "value" is 1.5 in one sample and "x" in another, which makes the type conflict. The
  // sample with an error adds no metric, hence 2 in the summary.
  EXPECT_EQ(*t.f.out,
            "# a.json\nm,host=h value=1.5\n# b.json\nm value=\"x\"\n# warning: w\n# c.json\n"
            "# error: no metrics\n"
            "# telegraf 1.30.0: 2 metric(s); tags: host; fields: value\n"
            "# type conflict: value is float,string\n");
}

}  // namespace
}  // namespace td::commands
