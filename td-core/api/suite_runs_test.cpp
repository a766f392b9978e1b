/*
 * Pins down which JSON the suite-run records accept, the exact text written back and the exact
 * refusal messages. Most tests are tables whose second column holds either the written form or the
 * error, so one comparison covers both paths. Start bodies go through read_body, case records are
 * built in code and written with to_json, and the filter texts call their parsers directly. Whole
 * strings are compared, so a change in key order or wording fails here.
 */
#include "td-core/api/suite_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::read_body;

struct Case {
  std::string_view input;
  std::string outcome;  // the record as written, or "refused: " and the detail
};

// Keys stand in the order of StartBody::describe(), and an unset field is written as null rather
// than left out, so a field added to the record has to be added here too.
constexpr std::string_view kAllUnset =
    R"({"suite":null,"tests":null,"source":null,"runner":null,"ref":null,)"
    R"("idempotency_key":null,"queue_timeout":null,"environment":null,"params":null,)"
    R"("retries":null,"max_parallel":null,"fail_fast":null,"evidence":null})";

// The written record with only `source` set.
std::string with_source(std::string_view source) {
  std::string out(kAllUnset);
  // 13 is the length of `"source":null`. If kAllUnset lost that text, find would give npos and
  // replace would throw std::out_of_range instead of handing back an unpatched record.
  out.replace(out.find(R"("source":null)"), 13, "\"source\":" + std::string(source));
  return out;
}

TEST(SuiteRunRecords, StartBody) {
  // The record is strict, so one unknown key refuses the whole body even beside valid ones. The
  // message lists the known keys in describe() order and has to change along with them.
  const std::string unknown_dry_run =
      "refused: unknown field `dry_run`, expected one of `suite`, `tests`, `source`, `runner`, "
      "`ref`, `idempotency_key`, `queue_timeout`, `environment`, `params`, `retries`, "
      "`max_parallel`, `fail_fast`, `evidence`";
  // When no variant of SourceBody reads, the reasons of the single variants are lost: a wrong
  // type, a missing `content` and mixed keys all give this one message, prefixed with the field.
  const std::string no_source =
      "refused: source: data did not match any variant of untagged enum SourceBody";
  // An array is read as a record by position. `[]` passes over ChangeSetSource and FilesSource,
  // which need one element each, and lands on RevisionSource, whose one field is defaulted;
  // `["CS-3"]` already fits ChangeSetSource. StartBody's own fields are not defaulted, so an array
  // needs all 13, nulls included, though `{}` is accepted. For the u32 fields, 4294967296 is 2^32,
  // one past the largest value.
  const Case cases[] = {
      {"{}", std::string(kAllUnset)},
      {R"({"suite":"smoke","dry_run":true})", unknown_dry_run},
      {R"({"suite":"smoke","tests":["checkout-*"],"runner":"host-a","ref":"abc123",)"
       R"("idempotency_key":"k","queue_timeout":"10m","environment":"staging",)"
       R"("params":{"z":1,"a":"b"},"retries":2,"max_parallel":1,"fail_fast":true,)"
       R"("evidence":"always"})",
       R"({"suite":"smoke","tests":["checkout-*"],"source":null,"runner":"host-a","ref":"abc123",)"
       R"("idempotency_key":"k","queue_timeout":"10m","environment":"staging",)"
       R"("params":{"z":1,"a":"b"},"retries":2,"max_parallel":1,"fail_fast":true,)"
       R"("evidence":"always"})"},
      // Where the tests come from: the first variant that reads.
      {R"({"source":{"change_set":"CS-12"}})", with_source(R"({"change_set":"CS-12"})")},
      {R"({"source":{"revision":41}})", with_source(R"({"revision":41})")},
      {R"({"source":{}})", with_source(R"({"revision":null})")},
      {R"({"source":{"revision":null}})", with_source(R"({"revision":null})")},
      {R"({"source":[]})", with_source(R"({"revision":null})")},
      {R"({"source":["CS-3"]})", with_source(R"({"change_set":"CS-3"})")},
      {R"({"source":null})", std::string(kAllUnset)},
      {R"({"source":{"files":[{"path":"tests/a.toml","content":"x"}]}})",
       with_source(R"({"files":[{"path":"tests/a.toml","content":"x"}]})")},
      {R"({"source":{"files":[["tests/a.toml","x"]]}})",
       with_source(R"({"files":[{"path":"tests/a.toml","content":"x"}]})")},
      {R"({"source":{"change_set":"CS-12","revision":41}})", no_source},
      {R"({"source":{"change_set":"CS-12","files":[]}})", no_source},
      {R"({"source":{"files":[{"path":"tests/a.toml"}]}})", no_source},
      {R"({"source":{"files":[{"path":"a","content":"x","mode":1}]}})", no_source},
      {R"({"source":{"revision":"41"}})", no_source},
      {R"({"source":"CS-12"})", no_source},
      {R"({"retries":-1})", "refused: retries: invalid value: integer `-1`, expected u32"},
      {R"({"retries":5})", R"({"suite":null,"tests":null,"source":null,"runner":null,"ref":null,)"
                           R"("idempotency_key":null,"queue_timeout":null,"environment":null,)"
                           R"("params":null,"retries":5,"max_parallel":null,"fail_fast":null,)"
                           R"("evidence":null})"},
      {R"({"max_parallel":1.5})",
       "refused: max_parallel: invalid type: floating point `1.5`, expected u32"},
      {R"({"max_parallel":4294967296})",
       "refused: max_parallel: invalid value: integer `4294967296`, expected u32"},
      {R"({"evidence":"off"})",
       "refused: evidence: unknown variant `off`, expected `trace` or `always`"},
      {R"({"params":["a"]})", "refused: params: invalid type: sequence, expected a map"},
      {R"({"tests":"smoke"})",
       R"(refused: tests: invalid type: string "smoke", expected a sequence)"},
      {R"({"fail_fast":"true"})",
       R"(refused: fail_fast: invalid type: string "true", expected a boolean)"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null])",
       "refused: invalid length 12, expected struct StartBody with 13 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null])",
       std::string(kAllUnset)},
      {R"(5)", "refused: invalid type: integer `5`, expected struct StartBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body<StartBody>(c.input), c.outcome) << c.input;

  // The variant taken is the one that read, not only its written form.
  auto empty = core::from_json<StartBody>(json_value(R"({"source":{}})"));
  // Has to stop the test on a failed read, since the next lines dereference the result; the
  // variant is asserted because std::get on another one would throw.
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(std::holds_alternative<RevisionSource>(*empty->source));
  EXPECT_FALSE(std::get<RevisionSource>(*empty->source).revision.has_value());
}

TEST(SuiteRunRecords, CaseRecordsWriteEveryKey) {
  auto id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  // A default-built try is number 1. Its key is `try`, a C++ keyword that no member can be named,
  // so describe() maps try_number to it.
  SuiteRunTry first;
  EXPECT_EQ(core::to_json(first),
            R"({"try":1,"result":null,"message":null,"runner":null,"duration_ms":null,)"
            R"("test_run":null})");
  SuiteRunTry second{2, "failed", "timed out", RunnerRef{id, "runner-a"}, 1500, id};
  EXPECT_EQ(core::to_json(second),
            R"({"try":2,"result":"failed","message":"timed out",)"
            R"("runner":{"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"runner-a"},)"
            R"("duration_ms":1500,"test_run":"0190a5e0-1234-7abc-8def-0123456789ab"})");

  SuiteRunCaseWaiting waiting{"no_runner_ready", "no eligible runner is ready", {}, 0};
  EXPECT_EQ(core::to_json(waiting),
            R"({"reason":"no_runner_ready","message":"no eligible runner is ready",)"
            R"("runners":[],"more":0})");
  waiting.runners.push_back({RunnerRef{id, "runner-a"}, "offline", std::nullopt, std::nullopt});
  waiting.runners.push_back({RunnerRef{id, "runner-b"}, "drained", "maintenance",
                             *core::parse_rfc3339("2026-03-01T10:00:00+02:00")});
  // `more` is a plain number that writing does not derive from the list: it stays 3 beside two
  // listed runners.
  waiting.more = 3;
  EXPECT_EQ(core::to_json(waiting),
            R"({"reason":"no_runner_ready","message":"no eligible runner is ready","runners":[)"
            R"({"runner":{"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"runner-a"},)"
            R"("state":"offline","detail":null,"since":null},)"
            R"({"runner":{"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"runner-b"},)"
            R"("state":"drained","detail":"maintenance","since":"2026-03-01T08:00:00Z"}],)"
            R"("more":3})");
}

TEST(SuiteRunTexts, StatesAndResults) {
  struct TextCase {
    std::string_view text;
    std::string outcome;  // the name read, or the message
  };
  // Single texts are matched exactly, so a capital letter or a leading blank is refused, and the
  // empty text is an error.
  const TextCase states[] = {
      {"queued", "queued"},
      {"cancelling", "cancelling"},
      {"finished", "finished"},
      {"Running", "unknown SuiteRunState \"Running\""},
      {" running", "unknown SuiteRunState \" running\""},
      {"done", "unknown SuiteRunState \"done\""},
      {"", "unknown SuiteRunState \"\""},
  };
  for (const auto& c : states) {
    auto r = parse_suite_run_state(c.text);
    // Turning the value back into text shows that the text is known, not which enumerator it
    // became; the list checks further down compare with real enumerators.
    EXPECT_EQ(r ? std::string(core::enum_text(*r)) : r.error().message, c.outcome) << c.text;
  }
  // `unknown` is a result with its own text, so it reads as a value and is no error. The spelling
  // `canceled` with one l is refused.
  const TextCase results[] = {
      {"unknown", "unknown"},
      {"cancelled", "cancelled"},
      {"passed", "passed"},
      {"PASSED", "unknown SuiteResult \"PASSED\""},
      {"canceled", "unknown SuiteResult \"canceled\""},
  };
  for (const auto& c : results) {
    auto r = parse_suite_result(c.text);
    EXPECT_EQ(r ? std::string(core::enum_text(*r)) : r.error().message, c.outcome) << c.text;
  }

  EXPECT_EQ(parse_suite_results("passed, failed"),
            (std::vector{SuiteResult::passed, SuiteResult::failed}));
  // Splits into " error ", "", "unknown" and "". Trimming removes the blanks, both empty pieces
  // are dropped, and two values remain in input order.
  EXPECT_EQ(parse_suite_results(" error ,,unknown,"),
            (std::vector{SuiteResult::error, SuiteResult::unknown}));
  // The loop sees one empty piece and drops it, so an empty filter gives an empty list, unlike the
  // empty single text above.
  EXPECT_EQ(parse_suite_results(""), std::vector<SuiteResult>{});
  EXPECT_EQ(parse_suite_run_states("queued,running"),
            (std::vector{SuiteRunState::queued, SuiteRunState::running}));
  // `queued` has already been read when the second piece fails, yet the caller gets the error
  // alone, with the piece quoted after trimming.
  EXPECT_EQ(parse_suite_run_states("queued, Done").error().message, "unknown SuiteRunState \"Done\"");
  // Unicode white space around an item is trimmed like a blank.
  EXPECT_EQ(parse_suite_run_states("\u00a0running\u3000,\vqueued\f"),
            (std::vector{SuiteRunState::running, SuiteRunState::queued}));
}

TEST(SuiteRunTexts, TimesAsTextOrSeconds) {
  struct TimeCase {
    std::string_view json;
    std::string outcome;  // the time written, or "refused: " and the message
  };
  // The JSON kind decides the path. A quoted number is text and has to be RFC 3339, so
  // "1767225600" is refused while the bare number is read. 253402300800 is the first second past
  // year 9999. 18446744073709551615 does not fit an int64 and takes the unsigned branch, with the
  // same wording. A fraction and null match no branch and end at the general message.
  const TimeCase cases[] = {
      {R"("2026-03-01T10:00:00+02:00")", R"("2026-03-01T08:00:00Z")"},
      {"0", R"("1970-01-01T00:00:00Z")"},
      {"1767225600", R"("2026-01-01T00:00:00Z")"},
      {"-1", R"("1969-12-31T23:59:59Z")"},
      {"253402300799", R"("9999-12-31T23:59:59Z")"},
      {"253402300800", "refused: failed to parse `253402300800` as UTC datetime (in seconds)"},
      {"9223372036854775807",
       "refused: failed to parse `9223372036854775807` as UTC datetime (in seconds)"},
      {"-9223372036854775808",
       "refused: failed to parse `-9223372036854775808` as UTC datetime (in seconds)"},
      {"18446744073709551615",
       "refused: failed to parse `18446744073709551615` as UTC datetime (in seconds)"},
      {R"("2026-03-01")", "refused: data did not match any variant of untagged enum Timestamp"},
      {R"("1767225600")", "refused: data did not match any variant of untagged enum Timestamp"},
      {"1.5", "refused: data did not match any variant of untagged enum Timestamp"},
      {"null", "refused: data did not match any variant of untagged enum Timestamp"},
  };
  for (const auto& c : cases) {
    auto r = core::from_json<TextOrSecondsTime>(json_value(c.json));
    EXPECT_EQ(r ? core::to_json(*r) : "refused: " + r.error().detail(), c.outcome) << c.json;
  }
  // The function formats without checking the range: -5 itself is a time that time_from_seconds
  // accepts.
  EXPECT_EQ(seconds_timestamp_error(-5), "failed to parse `-5` as UTC datetime (in seconds)");
}

}  // namespace
}  // namespace td::api
