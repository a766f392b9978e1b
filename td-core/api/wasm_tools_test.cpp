/*
 * Checks the JSON exchange with the tool modules from both ends: the exact text written for
 * requests and answers, and the records, rejections and messages that come out of reading. Most
 * reading cases go through read_vrl_answer or read_parse_answer, while the SampleResult cases call
 * the record reader directly to pin defaults and the array form. Expected texts are compared
 * whole, so key order and error wording are part of what is held fixed. The last test covers the
 * summary built from parse results.
 */
#include "td-core/api/wasm_tools.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;

TEST(VrlModuleRequestWrite, OptionalPartsOnlyWhenGiven) {
  VrlModuleRequest request;
  request.abi = 1;
  request.program = ".a = 1";
  // The two optional texts and the empty table map vanish, but `events` is written even when
  // empty, as its field has no omit rule.
  EXPECT_EQ(core::to_json(request), R"({"abi":1,"program":".a = 1","events":[]})");

  // A null event stays in the list as null, and an event's keys keep the order they came in, here
  // `z` before `a`.
  request.events = {json_value(R"({"z":1,"a":"x"})"), json_value("null")};
  request.default_time = "2026-01-01T00:00:00Z";
  request.timezone = "Europe/Berlin";
  request.enrichment_tables["zones"] = {json_value(R"({"ip":"10.0.0.1","zone":"a"})").as_object()};
  // Added after "zones" yet written before it, since the map sorts table names. A table without
  // rows still appears as [], because only a wholly empty map is left out.
  request.enrichment_tables["hosts"] = {};
  EXPECT_EQ(core::to_json(request),
            R"({"abi":1,"program":".a = 1","events":[{"z":1,"a":"x"},null],)"
            R"("default_time":"2026-01-01T00:00:00Z","timezone":"Europe/Berlin",)"
            R"("enrichment_tables":{"hosts":[],"zones":[{"ip":"10.0.0.1","zone":"a"}]}})");
}

TEST(ParseModuleRequestWrite, OptionalPartsOnlyWhenGiven) {
  // Filled by position, so the initializers follow the order in which the struct declares its
  // members: abi, parser, config_toml, metric_name, default_time, samples.
  ParseModuleRequest request{2, "json", "[parser]\n", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(core::to_json(request),
            R"({"abi":2,"parser":"json","config_toml":"[parser]\n","samples":[]})");
  request.metric_name = "m";
  request.default_time = "t";
  request.samples = {{"first", "eyJhIjoxfQ=="}};
  EXPECT_EQ(core::to_json(request),
            R"({"abi":2,"parser":"json","config_toml":"[parser]\n","metric_name":"m",)"
            R"("default_time":"t","samples":[{"name":"first","data_b64":"eyJhIjoxfQ=="}]})");
}

// read_vrl_answer has three outcomes: a response, a rejection, or an invalid answer. The first two
// both count as a value, so has_value() alone does not tell them apart and the variant has to be
// looked at.
TEST(VrlAnswerRead, ResponsesRejectionsAndInvalidAnswers) {
  // A normal answer; unknown keys are skipped and left-out lists are empty.
  auto bare = read_vrl_answer(
      R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":false,"error":null,"x":1})");
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  const auto* response = std::get_if<VrlResponse>(&*bare);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->vector_version, "0.40.0");
  EXPECT_TRUE(response->diagnostics.empty());
  EXPECT_TRUE(response->results.empty());
  EXPECT_EQ(response->diagnostics_text, "");

  // An error text wins even beside the other keys.
  for (
      std::string_view text :
      {R"({"error":"unknown time zone"})",
       R"( {"abi":1,"vector_version":"v","vrl_version":"v","compiled":true,"error":"unknown time zone"} )"}) {
    // The second text would read as a full response without its `error`, and the spaces around it
    // do no harm.
    auto rejected = read_vrl_answer(text);
    ASSERT_TRUE(rejected.has_value()) << text;
    ASSERT_TRUE(std::holds_alternative<VrlRejection>(*rejected)) << text;
    EXPECT_EQ(std::get<VrlRejection>(*rejected).message, "unknown time zone");
  }

  // The messages show which step failed. {"error":null} passes the envelope and then lacks `abi`,
  // whereas {"error":5} already fails in the envelope. 4294967296 is 2^32, one more than a u32
  // holds. A missing member is reported at the path of its object, a bad value at its own path. In
  // the text with two values the first takes 64 characters and a space follows, so the trailing
  // one starts at column 66.
  const std::pair<std::string_view, std::string_view> invalid[] = {
      {R"({"abi":1,"vector_version":"v","compiled":true})", "missing field `vrl_version`"},
      {R"({"error":null})", "missing field `abi`"},
      {R"({"abi":4294967296,"vector_version":"v","vrl_version":"v","compiled":true})",
       "abi: invalid value: integer `4294967296`, expected u32"},
      {R"({"abi":1,"vector_version":"v","vrl_version":"v","compiled":true,)"
       R"("diagnostics":[{"severity":"error","code":100,"message":"m","labels":[{"message":"l","primary":true,"start":-1,"end":2}]}]})",
       "diagnostics[0].labels[0].start: invalid value: integer `-1`, expected u64"},
      {R"({"abi":1,"vector_version":"v","vrl_version":"v","compiled":true,"results":[{"event":{}}]})",
       "results[0]: missing field `dropped`"},
      {R"({"error":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"abi":1,"vector_version":"v","vrl_version":"v","compiled":true} {"abi":2})",
       "trailing characters at line 1 column 66"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : invalid) {
    auto r = read_vrl_answer(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// A field given twice fails the reading of a module's answer; a key that
// names no field may repeat, and inside events, outputs, tags and fields
// the last value counts.
TEST(ModuleAnswerRead, AFieldGivenTwiceFailsTheRead) {
  // The members each full answer needs besides `abi`, so that the repeated key is the only thing
  // wrong with it.
  const std::string vrl_head = R"("vector_version":"v","vrl_version":"v","compiled":true)";
  // The texts are std::string and not views because some are joined at run time, and a view of
  // such a temporary would dangle.
  const std::pair<std::string, std::string_view> vrl_refused[] = {
      {R"({"abi":1,"abi":1,)" + vrl_head + "}", "duplicate field `abi`"},
      {R"({"error":"a","error":"b"})", "duplicate field `error`"},
      {R"({"abi":1,)" + vrl_head +
           R"(,"diagnostics":[{"severity":"error","code":1,"code":2,"message":"m"}]})",
       "diagnostics[0]: duplicate field `code`"},
      {R"({"abi":1,)" + vrl_head + R"(,"results":[{"event":{},"dropped":true,"dropped":false}]})",
       "results[0]: duplicate field `dropped`"},
  };
  for (const auto& [text, message] : vrl_refused) {
    auto r = read_vrl_answer(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // The error envelope is read first: a rejection wins over a repeat further in.
  auto rejected = read_vrl_answer(R"({"error":"no","diagnostics":[{"code":1,"code":2}]})");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().message;
  EXPECT_EQ(std::get<VrlRejection>(*rejected).message, "no");
  // `note` and `x` name no field of their records, so they may repeat even directly inside one.
  // The repeats in `event` and `output` lie in free JSON, where the later value replaces the
  // earlier.
  auto events = read_vrl_answer(R"({"abi":1,"note":1,"note":2,)" + vrl_head +
                                R"(,"results":[{"event":{"a":1,"a":2},"output":{"b":1,"b":[3]},)"
                                R"("x":1,"dropped":false,"x":2}]})");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  const auto& result = std::get<VrlResponse>(*events).results.at(0);
  EXPECT_EQ(boost::json::serialize(result.event), R"({"a":2})");
  EXPECT_EQ(boost::json::serialize(*result.output), R"({"b":[3]})");

  // The same rule for the parser's answer, down to a metric inside a sample: the path in the
  // message leads to the object that holds the repeat.
  const std::pair<std::string_view, std::string_view> parse_refused[] = {
      {R"({"abi":1,"abi":1,"results":[]})", "duplicate field `abi`"},
      {R"({"abi":1,"results":[{"sample":"a","sample":"b"}]})",
       "results[0]: duplicate field `sample`"},
      {R"({"abi":1,"results":[{"sample":"a","metrics":[{"name":"m","time":"t","time":"u"}]}]})",
       "results[0].metrics[0]: duplicate field `time`"},
  };
  for (const auto& [text, message] : parse_refused) {
    auto r = read_parse_answer(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  // `tags` and `fields` are maps inside a record, so their keys are data and not members; the
  // repeated `h` and `v` keep their last values, "y" and 2.5.
  auto metrics =
      read_parse_answer(R"({"abi":1,"results":[{"sample":"a","metrics":[{"name":"m","time":"t",)"
                        R"("tags":{"h":"x","h":"y"},"fields":{"v":1,"v":2.5}}]}]})");
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  const auto& metric = metrics->results->at(0).metrics.at(0);
  EXPECT_EQ(metric.tags.at("h"), "y");
  EXPECT_EQ(metric.fields.at("v"), 2.5);
  // Not JSON, or more than one value: the text reader's message.
  EXPECT_EQ(read_parse_answer(R"({"abi":1} {})").error(),
            "trailing characters at line 1 column 11");
}

// Reads an answer with parts left out and writes it again. The written form is fuller than the one
// read: `notes` comes back as [], and the first result gains null for `output` and `error`, since
// those fields have no omit rule.
TEST(VrlResponseWrite, EveryKeyWithNullsForAbsentOutputAndError) {
  auto r = read_vrl_answer(
      R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,)"
      R"("diagnostics":[{"severity":"warning","code":620,"message":"m","labels":[{"message":"here","primary":true,"start":0,"end":4}]}],)"
      R"("diagnostics_text":"warning[620]","results":[{"event":{"a":1},"dropped":true},)"
      R"({"event":{"a":2},"output":{"a":3},"dropped":false,"error":null}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& response = std::get<VrlResponse>(*r);
  EXPECT_FALSE(response.results[0].output.has_value());
  EXPECT_EQ(
      core::to_json(response),
      R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,)"
      R"("diagnostics":[{"severity":"warning","code":620,"message":"m","labels":[{"message":"here","primary":true,"start":0,"end":4}],"notes":[]}],)"
      R"("diagnostics_text":"warning[620]","results":[{"event":{"a":1},"output":null,"dropped":true,"error":null},)"
      R"({"event":{"a":2},"output":{"a":3},"dropped":false,"error":null}]})");
}

TEST(SampleResultRead, ResultsReadWithTheirDefaults) {
  // Takes only well-formed JSON, as the parsed value is dereferenced at once; the failures tested
  // below are those of the record step.
  auto read = [](std::string_view text) {
    return core::from_json<SampleResult>(*core::read_json(text));
  };
  auto bare = read(R"({"sample":"cpu"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->sample, "cpu");
  EXPECT_TRUE(bare->metrics.empty());
  EXPECT_EQ(bare->line_protocol, "");
  EXPECT_TRUE(bare->warnings.empty());
  EXPECT_FALSE(bare->error);

  // `future` names no field and is skipped, and the metric leaves out `tags`, which has a default.
  auto full = read(
      R"({"sample":"cpu","metrics":[{"name":"cpu","fields":{"usage":1},"time":"t"}],)"
      R"("line_protocol":"cpu usage=1i 1\n","warnings":["w1","w2"],"error":null,"future":true})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->metrics.size(), 1u);
  EXPECT_EQ(full->metrics[0].name, "cpu");
  EXPECT_EQ(full->metrics[0].fields.at("usage"), 1);
  EXPECT_EQ(full->line_protocol, "cpu usage=1i 1\n");
  EXPECT_EQ(full->warnings, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_FALSE(full->error);

  // `sample` is the one member without a default, so it alone can be missing with an error.
  auto missing = read(R"({"metrics":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "missing field `sample`");
  auto wrong = read(R"({"sample":"x","warnings":"w"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "warnings: invalid type: string \"w\", expected a sequence");
}

// A record may also come as an array whose values are matched by position, in the order describe()
// lists the fields: sample, metrics, line_protocol, warnings, error. Reordering that list would
// change what such an array means.
TEST(SampleResultRead, TheArrayFormTakesTheDefaultsOfItsMissingTail) {
  auto read = [](std::string_view text) {
    return core::from_json<SampleResult>(*core::read_json(text));
  };
  struct Case {
    const char* text;
    bool reads;
    std::optional<std::string> error;
  };
  // One to five values read, with defaults for the rest. An empty array fails for want of
  // `sample`, and six values are one more than the record has fields.
  for (const Case& c :
       {Case{R"(["cpu"])", true, std::nullopt}, Case{R"(["cpu",[],"",[]])", true, std::nullopt},
        Case{R"(["cpu",[],"",[],"bad"])", true, "bad"},
        Case{R"(["cpu",[],"",[],null])", true, std::nullopt}, Case{R"([])", false, std::nullopt},
        Case{R"(["cpu",[],"",[],null,1])", false, std::nullopt}}) {
    auto result = read(c.text);
    ASSERT_EQ(result.has_value(), c.reads) << c.text;
    // A failed read has no record to look at, so the `error` given for those cases is not
    // compared.
    if (!c.reads) continue;
    EXPECT_EQ(result->sample, "cpu") << c.text;
    EXPECT_TRUE(result->metrics.empty()) << c.text;
    EXPECT_EQ(result->line_protocol, "") << c.text;
    EXPECT_EQ(result->error, c.error) << c.text;
  }
}

// Three metrics are counted: one from `a` and two from `b`, whose error does not leave them out.
// `v` holds 1, 1.5 and "text", which makes three types and a conflict. `b` is boolean both times
// and `s` occurs once, so neither is listed.
TEST(ParseSummary, CountsKeysTypeConflictsAndErrorsOverEverySample) {
  SampleResult a{.sample = "a"};
  a.metrics.push_back(
      Metric{.name = "m", .tags = {{"h", "x"}}, .fields = {{"v", 1}, {"s", "t"}, {"b", true}}});
  SampleResult b{.sample = "b", .error = "bad"};
  b.metrics.push_back(
      Metric{.name = "m", .tags = {{"a", "y"}}, .fields = {{"v", 1.5}, {"b", false}}});
  b.metrics.push_back(Metric{.name = "n", .fields = {{"v", "text"}}});
  // The third sample has neither metrics nor an error and so changes no figure.
  const std::vector<SampleResult> results = {a, b, SampleResult{.sample = "empty"}};
  EXPECT_EQ(boost::json::serialize(summarize_parse_results(results)),
            R"({"metrics":3,"tag_keys":["a","h"],"field_keys":["b","s","v"],)"
            R"("type_conflicts":{"v":["float","integer","string"]},"errors":1})");
  // Without samples every key is still present, with zeros and empty lists, so a reader of the
  // summary need not test for missing keys.
  EXPECT_EQ(boost::json::serialize(summarize_parse_results({})),
            R"({"metrics":0,"tag_keys":[],"field_keys":[],"type_conflicts":{},"errors":0})");
}

}  // namespace
}  // namespace td::api
