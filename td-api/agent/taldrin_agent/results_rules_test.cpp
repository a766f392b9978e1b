/*
 * Checks the agent's intake rules on literal inputs: the multipart reader, the assignment map,
 * output cuts, quotas, summaries, posted runs, evidence items and check-in bodies. Many tests are
 * tables of input and expected answer, and print the input when a case fails. The posted-run test
 * derives its variants from one JSON text by replacement and appending. That text lacks its
 * closing brace, so each use must add it.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/multipart.hpp"
#include "td-api/agent/taldrin_agent/results.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

namespace json = boost::json;

// The media type and parameter name match in any case, and quotes are removed from the value. A
// quoted boundary may contain a space but not end with one. The 71-character case is one past the
// multipart standard's limit of 70.
TEST(FormData, BoundaryOfTheContentType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data ;BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"ends \"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(form_data_boundary(text), expected) << text;
}

// Text before the first boundary and after the closing one is ignored, spaces may follow a
// boundary, and header names match in any case. The escaped quote in the file name comes back as a
// plain quote.
TEST(FormData, ReadsPartsInOrderAsViewsOfTheBody) {
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"results\"\r\n\r\n[]\r\n"
      "--b  \r\ncontent-disposition: form-data; name=shot; filename=\"a\\\"b.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\r\n--x\r\n--b--\r\nepilogue";
  FormDataReader reader(body, "b");
  auto first = reader.next();
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  EXPECT_EQ((*first)->name, "results");
  EXPECT_EQ((*first)->bytes, "[]");
  auto second = reader.next();
  ASSERT_TRUE(second && *second) << (second ? "" : second.error());
  EXPECT_EQ((*second)->name, "shot");
  EXPECT_EQ((*second)->filename, "a\"b.jpg");
  EXPECT_EQ((*second)->content_type, "image/jpeg");
  // The content itself starts with a line break and two dashes, but `x` is not the boundary, so
  // these bytes stay. The line break before the closing boundary belongs to the boundary and is
  // not part of the content.
  EXPECT_EQ((*second)->bytes, "\r\n--x");
  auto end = reader.next();
  // The end is a success holding no part, distinct from an error, so both levels are checked.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each body fails on the first `next()` with its exact reason. The overlong header block is
// properly ended and also has no colon, which shows that its length is judged before its form.
TEST(FormData, RefusesMalformedBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no opening boundary"},
      {"--b", "boundary not followed by CRLF"},
      {"--b\r\nContent-Disposition: form-data; name=x\r\n", "part headers not ended"},
      {"--b\r\nContent-Disposition: form-data; name=x\r\n\r\nabc", "part not closed by a boundary"},
      {"--b\r\nX-Other: 1\r\n\r\n\r\n--b--", "part without Content-Disposition"},
      {"--b\r\nContent-Disposition: attachment\r\n\r\n\r\n--b--", "part is not form-data"},
      {"--b\r\nContent-Disposition: form-data; name\r\n\r\n\r\n--b--",
       "malformed Content-Disposition"},
      {"--b\r\nno colon\r\n\r\n\r\n--b--", "malformed part header"},
      {"--b\r\n" + std::string(MULTIPART_HEADER_BLOCK_LIMIT + 10, 'x') + "\r\n\r\n",
       "part headers too long"},
  };
  for (const auto& [body, error] : cases) {
    FormDataReader reader(body, "b");
    auto part = reader.next();
    ASSERT_FALSE(part) << body;
    EXPECT_EQ(part.error(), error) << body;
  }
}

TEST(RunAssignment, MapsMonitorsOfBothArtifactsWithoutRepeats) {
  AssignmentMap map;
  const std::string applied =
      R"({"monitors":[{"name":"home","test":{"name":"web","params":{"a":1,"token":"x"},)"
      R"("secrets":{"token":"api@v12","raw":"name@vx","bare":"edge@v","n":5},"evidence":"always"}},)"
      R"({"name":7,"test":{"name":"web"}},{"name":"cart","test":{"name":"shop","evidence":"loud",)"
      R"("environment":"prod"}}]})";
  // This call creates two keys, `home`/`web` and `cart`/`shop`; the monitor whose name is 7 is
  // skipped.
  add_assigned_monitors(map, applied);
  add_assigned_monitors(map, applied);  // served, the same
  // The same key with no params or secrets is a different entry, so `home` now has two.
  add_assigned_monitors(map, R"({"monitors":[{"name":"home","test":{"name":"web"}}]})");
  add_assigned_monitors(map, "not json");
  ASSERT_EQ(map.size(), 2u);
  const auto& home = map.at({"home", "web"});
  ASSERT_EQ(home.size(), 2u);
  // `token` is in both params and secrets, and the secret reference replaces `x`. `n` is not a
  // text and leaves no param.
  EXPECT_EQ(json::value(home[0].params),
            json::parse(R"({"a":1,"token":{"secretRef":"api"},"raw":{"secretRef":"name@vx"},)"
                        R"("bare":{"secretRef":"edge"}})"));
  EXPECT_EQ(home[0].evidence, spec::EvidenceMode::always);
  // A missing mode and the unknown `loud` both leave the default, `failure`.
  EXPECT_EQ(home[1].evidence, spec::EvidenceMode::failure);
  EXPECT_EQ(map.at({"cart", "shop"})[0].evidence, spec::EvidenceMode::failure);
  EXPECT_TRUE(is_assigned(map, "cart", "shop"));
  EXPECT_FALSE(is_assigned(map, "cart", "web"));
  // The entry of the run's environment, else the first.
  EXPECT_EQ(find_assigned_test(map, "cart", "shop", std::string("prod"))->environment, "prod");
  // No environment is asked for and the only entry is for `prod`, so this is the fallback and not
  // a match.
  EXPECT_EQ(find_assigned_test(map, "cart", "shop", std::nullopt)->environment, "prod");
  // Neither `home` entry has an environment, so both match and the earlier is taken. Comparing
  // addresses shows that the result points into the map.
  EXPECT_EQ(find_assigned_test(map, "home", "web", std::nullopt), &home[0]);
  EXPECT_EQ(find_assigned_test(map, "none", "web", std::nullopt), nullptr);
}

TEST(RunRecording, CutsOutputsAtCharacterBoundaries) {
  EXPECT_EQ(cut_at_utf8_boundary("abc", 3), "abc");
  EXPECT_EQ(cut_at_utf8_boundary("abcd", 3), "abc");
  EXPECT_EQ(cut_at_utf8_boundary("ab\xc3\xa9", 3), "ab");          // é split
  // The three-byte character takes offsets 1 to 3. A limit of 3 falls on its last byte and backs
  // off to 1, while a limit of 4 falls on `b` and keeps the character whole.
  EXPECT_EQ(cut_at_utf8_boundary("a\xe2\x82\xac" "b", 3), "a");    // € split
  EXPECT_EQ(cut_at_utf8_boundary("a\xe2\x82\xac" "b", 4), "a\xe2\x82\xac");
  std::string big(65'535, 'x');  // its 65,536th and 65,537th bytes form one character
  big += "\xc3\xa9";
  big += "tail";
  EXPECT_EQ(cut_at_utf8_boundary(big, MONITOR_OUTPUT_LIMIT).size(), 65'535u);
}

// An unreadable tenant size falls back to the default, but 0 does not. 9223372036854775808 is one
// more than the signed maximum, so it counts as unreadable and gives 7. A default that is not an
// object gives no quota, even if it is a readable size.
TEST(RunRecording, TheTenantsOwnObjectQuotaElseTheConfiguredDefault) {
  struct Case {
    const char* tenant;
    const char* defaults;
    std::optional<std::int64_t> quota;
  };
  const Case cases[] = {
      {R"({"object_bytes":"1 KiB"})", R"({"object_bytes":"50GiB"})", 1024},
      {R"({})", R"({"object_bytes":"50GiB"})", std::int64_t{50} << 30},
      {R"(null)", R"({"object_bytes":2048})", 2048},
      {R"({"object_bytes":"lots"})", R"({"object_bytes":"2 MiB"})", 2 << 20},
      {R"({"object_bytes":9223372036854775808})", R"({"object_bytes":7})", 7},
      {R"({"object_bytes":0})", R"({"object_bytes":7})", 0},
      {R"({})", R"({"agents":10})", std::nullopt},
      {R"({})", R"({"object_bytes":"much"})", std::nullopt},
      {R"({})", R"("50GiB")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tenant_object_quota(json::parse(c.tenant), json::parse(c.defaults)), c.quota)
        << c.tenant << " " << c.defaults;
}

TEST(RunRecording, ScriptHashesLimitSizesAndStepSummaries) {
  EXPECT_EQ(decode_script_hash("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_TRUE(decode_script_hash("abc").empty());
  EXPECT_TRUE(decode_script_hash("zz").empty());

  EXPECT_EQ(read_limit_size(json::value(10)), 10);
  EXPECT_EQ(read_limit_size(json::value(" 10 MiB ")), 10 << 20);
  // Trimming covers Unicode white space at both ends and between number and suffix: an ideographic
  // space, a no-break space and a line separator.
  EXPECT_EQ(read_limit_size(json::value("\u300010\u00a0MiB\u2028")), 10 << 20);
  EXPECT_EQ(read_limit_size(json::value("-2KiB")), -2048);
  EXPECT_EQ(read_limit_size(json::value("1 TiB")), std::int64_t{1} << 40);
  EXPECT_EQ(read_limit_size(json::value(std::uint64_t{1} << 63)), std::nullopt);
  EXPECT_EQ(read_limit_size(json::value("10 MB")), std::nullopt);
  // The number alone fits in 64 signed bits; its product with 2^40 does not.
  EXPECT_EQ(read_limit_size(json::value("9999999999 TiB")), std::nullopt);
  EXPECT_EQ(read_limit_size(json::value(1.5)), std::nullopt);

  std::vector<Step> steps(40);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].name = "s" + std::to_string(i);
    steps[i].duration_ms = 10;
  }
  // Steps 32 to 39 are folded into `other`: eight of 10 ms make 80. Step 35 comes before step 38,
  // so the result is `failed` and not `error`.
  steps[35].result = StepResult::failed;
  steps[38].result = StepResult::error;
  auto summary = summarize_steps(steps);
  ASSERT_EQ(summary.size(), 33u);
  EXPECT_EQ(summary[0], json::parse(R"({"name":"s0","duration_ms":10,"result":"passed"})"));
  EXPECT_EQ(summary[32], json::parse(R"({"name":"other","duration_ms":80,"result":"failed"})"));
  // Exactly 32 steps fill the summary without an `other` entry.
  steps.resize(32);
  EXPECT_EQ(summarize_steps(steps).size(), 32u);
}

TEST(RunIntake, ReadsResultsAndStripsEvidenceThatDoesNotRead) {
  const std::string run =
      R"({"run_id":"0190a8c4-6f3e-7a2b-9c1d-2e3f4a5b6c7d","test":"web","monitor":"home",)"
      R"("revision":1,"script_hash":"ab","started_at":"2026-01-01T00:00:00Z","duration_ms":5,)"
      R"("result":"passed","message":null,"steps":[{"name":"a","result":"passed",)"
      R"("evidence":["x"]}])";
  // Both runs carry the step evidence `x`, which is not an object; the second adds an item of its
  // own with the unknown kind `video`.
  auto read = read_posted_runs("[" + run + "}," + run +
                               R"(,"evidence":[{"part":"p","step":0,"kind":"video",)"
                               R"("media_type":"image/png"}]}])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].evidence_stripped);  // its step's evidence did not read
  EXPECT_TRUE((*read)[1].evidence_stripped);
  EXPECT_TRUE((*read)[1].run.evidence.empty());

  EXPECT_FALSE(read_posted_runs("{}"));
  EXPECT_FALSE(read_posted_runs("[1]"));
  // An empty run lacks more than evidence, so emptying the evidence cannot save it.
  EXPECT_FALSE(read_posted_runs("[{}]"));
  // A member named twice is refused, in a run and in its steps.
  for (const std::string& twice :
       {R"({"run_id":"0190a8c4-6f3e-7a2b-9c1d-2e3f4a5b6c7e",)" + run.substr(1) + "}",
        R"({"test":"other",)" + run.substr(1) + "}",
        std::string(run).replace(run.find(R"("name":"a")"), 10, R"("name":"a","name":"b")") + "}"}) {
    // The repeats lie in the run or in a step, outside any evidence, and so refuse the whole part.
    auto refused = read_posted_runs("[" + twice + "]");
    ASSERT_FALSE(refused) << twice;
    EXPECT_TRUE(refused.error().starts_with("duplicate field `")) << refused.error();
  }
  // A member named twice in an evidence item, of the run or of a step, fails
  // only that run's first reading: it is kept without its evidence.
  const std::string item = R"({"part":"p","step":0,"kind":"screenshot","media_type":"image/png")";
  // With the step's evidence emptied the run reads at once. The next check confirms that, so a
  // later stripped flag must come from the repeat put in.
  const std::string clean = std::string(run).replace(run.find(R"(["x"])"), 5, "[]");
  ASSERT_FALSE(read_posted_runs("[" + clean + "}]")->at(0).evidence_stripped);
  for (const std::string& twice :
       {clean + R"(,"evidence":[)" + item + R"(,"media_type":"image/png"}]})",
        std::string(run).replace(run.find(R"(["x"])"), 5, "[" + item + R"(,"part":"q"}])") + "}"}) {
    // The clean run stands first to show that a repeat is charged to the run at its own index and
    // leaves its neighbour untouched.
    auto kept = read_posted_runs("[" + clean + "}," + twice + "]");
    ASSERT_TRUE(kept) << twice << ": " << kept.error();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_FALSE((*kept)[0].evidence_stripped);
    EXPECT_TRUE((*kept)[1].evidence_stripped) << twice;
    EXPECT_TRUE((*kept)[1].run.evidence.empty());
    EXPECT_TRUE((*kept)[1].run.steps.at(0).evidence.empty());
  }
  // A run that does not read without its evidence either answers its first failure.
  auto broken = read_posted_runs(
      "[" + std::string(run).replace(run.find(R"("duration_ms":5)"), 15, R"("duration_ms":"5")") +
      R"(,"evidence":[)" + item + R"(,"kind":"frame"}]}])");
  // This run has a text as its duration as well as a repeated `kind` in its evidence. The duration
  // fails both readings, and the first reading's message is preferred to the one about the repeat.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("duration_ms: ")) << broken.error();
  auto empty = read_posted_runs("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Each record is a JSON object, each enumeration its text: neither the
  // array form of a record nor the one-key object of an enumeration reads.
  const std::string step = R"({"name":"a","result":"passed","evidence":["x"]})";
  ASSERT_NE(run.find(step), std::string::npos);
  const std::pair<std::string, std::string> refused[] = {
      {R"([["0190a8c4-6f3e-7a2b-9c1d-2e3f4a5b6c7d","web"]])", "invalid type: sequence, expected struct RunResult"},
      {"[" + std::string(run).replace(run.find(R"("result":"passed")"), 17,
                                      R"("result":{"passed":null})") + "}]",
       "result: invalid type: map, expected a string"},
      {"[" + std::string(run).replace(run.find(step), step.size(), R"(["a","passed"])") + "}]",
       "steps[0]: invalid type: sequence, expected struct Step"},
  };
  // Messages are compared whole: their paths start within the run, as in `steps[0]`, and carry no
  // index of the run itself.
  for (const auto& [text, message] : refused) {
    auto read = read_posted_runs(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(EvidenceIntake, MediaTypesAndLogSizes) {
  auto sized = [](std::size_t n) {
    return [n](const std::string&) -> std::optional<std::size_t> { return n; };
  };
  auto missing = [](const std::string&) -> std::optional<std::size_t> { return std::nullopt; };
  const Evidence shot{"p", 0, EvidenceKind::screenshot, MediaType::image_jpeg};
  const Evidence frame_png{"p", 0, EvidenceKind::frame, MediaType::image_png};
  const Evidence console{"p", 0, EvidenceKind::console, MediaType::application_json};
  // The log limit does not apply to a screenshot, which is accepted one byte above it.
  EXPECT_TRUE(evidence_items_valid({shot}, sized(EVIDENCE_LOG_MAX_BYTES + 1)));
  EXPECT_FALSE(evidence_items_valid({frame_png}, sized(1)));
  // A PNG frame is refused whether or not its part has a size, so the media type alone decides.
  EXPECT_FALSE(evidence_items_valid({frame_png}, missing));
  EXPECT_TRUE(evidence_items_valid({console}, sized(EVIDENCE_LOG_MAX_BYTES)));
  EXPECT_FALSE(evidence_items_valid({console}, sized(EVIDENCE_LOG_MAX_BYTES + 1)));
  // A console log whose part is missing still counts as valid; size is checked only where there is
  // one.
  EXPECT_TRUE(evidence_items_valid({console}, missing));
}

// A check-in is a JSON object, its records too, and its enumerations are
// their texts: the array form and the one-key object are refused.
TEST(CheckinIntake, ReadsObjectsAndEnumerationTextsAlone) {
  const auto read = [](std::string_view body) {
    return parse_agent_json_body<CheckinRequest>(http::Headers{}, body).has_value();
  };
  // The accepted body is the baseline. The refused bodies below keep its values and change the
  // form of the whole body, of `health` or of `browser`.
  EXPECT_TRUE(read(R"({"version":"1","applied_artifact":null,"health":"healthy","message":null,)"
                   R"("browser":{"available":true}})"));
  EXPECT_FALSE(read(R"(["1",null,"healthy",null])"));
  EXPECT_FALSE(read(R"({"version":"1","applied_artifact":null,"health":{"healthy":null},)"
                    R"("message":null})"));
  EXPECT_FALSE(read(R"({"version":"1","applied_artifact":null,"health":"healthy","message":null,)"
                    R"("browser":[true]})"));
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
