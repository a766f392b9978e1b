/*
 * Pins the exact JSON and the exact refusal texts of the test API's records. Requests go mostly
 * through tables: a row's input is read into the record, and the outcome is that record written
 * back or the refusal, so one string comparison covers reading, defaults and writing. Answers are
 * built in memory and only written. Because whole strings are compared, renaming, adding or
 * reordering a field in a describe() can change the expected texts here, including the name lists
 * in refusals.
 */
#include "td-core/api/tests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::read_body;
using testing::read_query;

struct Case {
  std::string_view input;
  std::string outcome;  // the record as written, or "refused: " and the detail
};

// Fields differ in how they may be left out. An optional one may be absent or null and is written
// as null; module_files, marked defaulted(), may be absent and becomes [] but refuses null;
// content must be there.
TEST(TestRecords, TryBody) {
  // The names follow the order of describe(), so a field added there has to be added here at the
  // same place.
  const std::string unknown =
      "refused: unknown field `dry_run`, expected one of `path`, `content`, `runner`, "
      "`environment`, `environment_file`, `module_files`, `params`, `session`";
  // A record may also come as an array of its members in describe() order, even nested: the second
  // row's ["test-modules/n.toml","n"] is written back as an object with path and content. The
  // array needs every element, so six are refused for TryBody although the last two could be null,
  // and eight are accepted. A refusal starts with the path to the fault: module_files[1].path is
  // in the second entry, counted from 0.
  const Case cases[] = {
      {R"({"content":"c"})",
       R"({"path":null,"content":"c","runner":null,"environment":null,)"
       R"("environment_file":null,"module_files":[],"params":null,"session":null})"},
      {R"({"path":"tests/a.toml","content":"c","runner":"r","environment":"staging",)"
       R"("environment_file":{"path":"environments/e.toml","content":"e"},)"
       R"("module_files":[{"path":"test-modules/m.toml","content":"m"},["test-modules/n.toml","n"]],)"
       R"("params":{"b":[1],"a":null},"session":"0190a5e0-1234-7abc-8def-0123456789ab"})",
       R"({"path":"tests/a.toml","content":"c","runner":"r","environment":"staging",)"
       R"("environment_file":{"path":"environments/e.toml","content":"e"},)"
       R"("module_files":[{"path":"test-modules/m.toml","content":"m"},)"
       R"({"path":"test-modules/n.toml","content":"n"}],)"
       R"("params":{"b":[1],"a":null},"session":"0190a5e0-1234-7abc-8def-0123456789ab"})"},
      {R"({"content":"c","environment_file":null,"params":null})",
       R"({"path":null,"content":"c","runner":null,"environment":null,)"
       R"("environment_file":null,"module_files":[],"params":null,"session":null})"},
      {R"({"path":"p"})", "refused: missing field `content`"},
      {R"({"content":"c","dry_run":true})", unknown},
      {R"({"content":"c","module_files":null})",
       "refused: module_files: invalid type: unit value, expected a sequence"},
      {R"({"content":"c","params":["a"]})",
       "refused: params: invalid type: sequence, expected a map"},
      {R"({"content":"c","params":"a=b"})",
       R"(refused: params: invalid type: string "a=b", expected a map)"},
      {R"({"content":"c","module_files":[{"path":"test-modules/m.toml"}]})",
       "refused: module_files[0]: missing field `content`"},
      {R"({"content":"c","module_files":[{"path":"m","content":"x"},{"content":"x"}]})",
       "refused: module_files[1]: missing field `path`"},
      {R"({"content":"c","module_files":[{"path":"m","content":"x"},{"path":5,"content":"x"}]})",
       "refused: module_files[1].path: invalid type: integer `5`, expected a string"},
      {R"({"content":"c","module_files":[{"path":"m","content":"x","hash":"h"}]})",
       "refused: module_files[0]: unknown field `hash`, expected `path` or `content`"},
      {R"({"content":"c","environment_file":{"content":"e"}})",
       "refused: environment_file: missing field `path`"},
      {R"({"content":"c","environment_file":{"path":"e","content":1}})",
       "refused: environment_file.content: invalid type: integer `1`, expected a string"},
      {R"({"content":"c","environment_file":["e"]})",
       "refused: environment_file: invalid length 1, expected struct TryEnvironmentFile with 2 "
       "elements"},
      {R"({"content":"c","session":"not-a-uuid"})",
       R"(refused: session: invalid value: string "not-a-uuid", expected a formatted UUID string)"},
      {R"(["p","c"])", "refused: invalid length 2, expected struct TryBody with 8 elements"},
      {R"([null,"c",null,null,null,[]])",
       "refused: invalid length 6, expected struct TryBody with 8 elements"},
      {R"([null,"c",null,null,null,[],null,null])",
       R"({"path":null,"content":"c","runner":null,"environment":null,)"
       R"("environment_file":null,"module_files":[],"params":null,"session":null})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_body<TryBody>(c.input), c.outcome) << c.input;
  // This body has two faults, an unknown x and no content; the unknown field is the one reported.
  EXPECT_EQ(read_body<TryModuleFile>(R"({"path":"m","x":1})"),
            "refused: unknown field `x`, expected `path` or `content`");
  EXPECT_EQ(read_body<TryModuleFile>(R"(["m"])"),
            "refused: invalid length 1, expected struct TryModuleFile with 2 elements");
}

TEST(TestRecords, ChromeRecordingImport) {
  // With several fields missing, the first in describe() order is named: {"owner":"web"} lacks
  // both name and recording, and name is reported. The refusals say ImportBody because they use
  // the name given to core::record, not the C++ type's.
  const Case cases[] = {
      {R"({"name":"t","owner":"web","recording":{}})",
       R"({"name":"t","owner":"web","selector":null,"interval":null,"recording":{}})"},
      {R"({"name":"t","owner":"web","selector":{"matchLabels":{"site":"eu"}},"interval":"5m",)"
       R"("recording":{"title":"checkout","steps":[{"type":"navigate"}]}})",
       R"({"name":"t","owner":"web","selector":{"matchLabels":{"site":"eu"}},"interval":"5m",)"
       R"("recording":{"title":"checkout","steps":[{"type":"navigate"}]}})"},
      // The recording must be there, but null is a value of it.
      {R"({"name":"t","owner":"web","recording":null,"selector":null})",
       R"({"name":"t","owner":"web","selector":null,"interval":null,"recording":null})"},
      {R"({"name":"t","owner":"web"})", "refused: missing field `recording`"},
      {R"({"owner":"web"})", "refused: missing field `name`"},
      {R"({"name":"t","recording":{}})", "refused: missing field `owner`"},
      {R"({"name":"t","owner":"web","recording":{},"monitor":true})",
       "refused: unknown field `monitor`, expected one of `name`, `owner`, `selector`, "
       "`interval`, `recording`"},
      {R"(["t","web",null,null])",
       "refused: invalid length 4, expected struct ImportBody with 5 elements"},
      {R"(["t","web",null,null,[]])",
       R"({"name":"t","owner":"web","selector":null,"interval":null,"recording":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_body<ChromeImportBody>(c.input), c.outcome) << c.input;
  }
  // Written back, an unset selector and a null recording both appear as null, so the table can't
  // tell them apart. Here the members themselves are checked: the omitted selector stays an empty
  // optional, while recording holds a JSON null.
  auto body =
      core::from_json<ChromeImportBody>(json_value(R"({"name":"t","owner":"w","recording":null})"));
  ASSERT_TRUE(body.has_value());
  EXPECT_FALSE(body->selector.has_value());
  EXPECT_TRUE(body->recording.is_null());
}

TEST(TestRecords, QueriesAndRunNow) {
  // The query record is not strict, so cursor and limit are passed over and can belong to another
  // record read from the same query. An empty value is not an absent one: "revision=" is refused
  // as an unknown variant, while an empty query leaves the field unset. A repeated key is refused
  // even when both values agree.
  const Case revisions[] = {
      {"", R"({"revision":null})"},
      {"revision=latest", R"({"revision":"latest"})"},
      {"revision=release&cursor=abc&limit=5", R"({"revision":"release"})"},
      {"revision=newest",
       "refused: revision: unknown variant `newest`, expected `release` or `latest`"},
      {"revision=", "refused: revision: unknown variant ``, expected `release` or `latest`"},
      {"revision=latest&revision=latest", "refused: duplicate field `revision`"},
  };
  for (const auto& c : revisions) {
    EXPECT_EQ(read_query<TestRevisionQuery>(c.input), c.outcome) << c.input;
  }
  // Values arrive as text and are converted by the field's type: manual takes exactly true or
  // false, so TRUE and an empty value are refused.
  const Case runs[] = {
      {"runner=host-a&page=2", R"({"runner":"host-a","result":null,"manual":null})"},
      {"result=failed&manual=false", R"({"runner":null,"result":"failed","manual":false})"},
      {"manual=true", R"({"runner":null,"result":null,"manual":true})"},
      {"manual=TRUE", "refused: manual: provided string was not `true` or `false`"},
      {"manual=", "refused: manual: provided string was not `true` or `false`"},
      {"result=cancelled",
       "refused: result: unknown variant `cancelled`, expected one of `passed`, `failed`, `error`"},
      {"runner=a&runner=b", "refused: duplicate field `runner`"},
  };
  for (const auto& c : runs) EXPECT_EQ(read_query<TestRunsQuery>(c.input), c.outcome) << c.input;

  // Both {} and [null] leave runner unset, which asks for every runner of the monitor. The body is
  // strict, so a wrong key such as runners is refused and can't turn into that wider request.
  const Case run_now[] = {
      {"{}", R"({"runner":null})"},
      {R"({"runner":"host-a"})", R"({"runner":"host-a"})"},
      {R"({"runners":["host-a"]})", "refused: unknown field `runners`, expected `runner`"},
      {"[]", "refused: invalid length 0, expected struct RunNowBody with 1 element"},
      {"[null]", R"({"runner":null})"},
  };
  for (const auto& c : run_now) EXPECT_EQ(read_body<RunNowBody>(c.input), c.outcome) << c.input;
}

TEST(TestRecords, Answers) {
  ChromeImportResult result;
  result.path = "tests/checkout.toml";
  result.content = "kind = \"Test\"\n";
  // Only path and content were set: the unset monitor is written as null and the empty lists as
  // []. In the raw string the backslashes are JSON's own escapes for the quotes and the newline in
  // content.
  EXPECT_EQ(core::to_json(result),
            R"({"path":"tests/checkout.toml","content":"kind = \"Test\"\n","monitor":null,)"
            R"("warnings":[],"dropped_passwords":0,"typed_values":[]})");
  result.monitor = ChromeImportFile{"monitors/checkout.toml", "m"};
  result.warnings.push_back(
      {core::Level::spec, core::Severity::warning, "import.unsupported_step", "step 3 skipped"});
  result.dropped_passwords = 2;
  result.typed_values.push_back({14, "#email", 17});
  EXPECT_EQ(core::to_json(result),
            R"({"path":"tests/checkout.toml","content":"kind = \"Test\"\n",)"
            R"("monitor":{"path":"monitors/checkout.toml","content":"m"},)"
            R"("warnings":[{"level":"spec","severity":"warning","code":"import.unsupported_step",)"
            R"("message":"step 3 skipped"}],"dropped_passwords":2,)"
            R"("typed_values":[{"line":14,"selector":"#email","length":17}]})");

  auto id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  ManualRunResults runs;
  EXPECT_EQ(core::to_json(runs), R"({"items":[]})");
  runs.items.push_back({RunnerRef{id, "runner-a"}, "passed", std::nullopt, id, 812});
  // An outcome without a run: the empty run_id and duration_ms are written as null, not dropped.
  runs.items.push_back(
      {RunnerRef{id, "runner-b"}, "error", "runner offline", std::nullopt, std::nullopt});
  EXPECT_EQ(
      core::to_json(runs),
      R"({"items":[{"runner":{"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"runner-a"},)"
      R"("result":"passed","message":null,"run_id":"0190a5e0-1234-7abc-8def-0123456789ab",)"
      R"("duration_ms":812},)"
      R"({"runner":{"id":"0190a5e0-1234-7abc-8def-0123456789ab","name":"runner-b"},)"
      R"("result":"error","message":"runner offline","run_id":null,"duration_ms":null}]})");
}

}  // namespace
}  // namespace td::api
