/*
 * Pins the JSON form of Pipeline, PublishedInput and Attachment: which fields may be missing, what
 * is written back and in which order, and the exact text of each refusal. The accepting tests read
 * a text, check the fields, and compare the output with a literal or read it again. The refusal
 * tests run a table of text and message pairs through one loop. Inputs are built by editing one
 * complete sample, so a case differs from a readable input in a single place.
 */
#include "td-spec/objects/pipeline.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;
using td::testing::read;
using td::testing::refusal;

// Holds the fields without a default and leaves out usableBy, the one that has one. The keys stand
// in alphabetical order, not in the order of describe(), so a comparison with written output also
// shows that the writer sets its own order. Tests insert text at index 1, which relies on the
// brace being the first character.
constexpr std::string_view kInput =
    R"({"password":{"secretRef":"rw_password"},"profile":"prometheus-remote-write","senders":{},)"
    R"("source":"sources.prometheus_remote_write","url":"https://rw.example/api/v1/write","username":"metrics"})";

// The input is pasted in as raw text, so it must be valid JSON already. Its name "remote" is what
// puts "inputs.remote" at the front of the expected error paths.
std::string pipeline_with(std::string_view input) {
  return std::string(R"({"inputs":{"remote":)") + std::string(input) + R"(},"layer":"ingest"})";
}

TEST(PipelineRecord, InputsAreKeptAndWrittenInNameOrder) {
  auto pipeline = read<Pipeline>(std::string(R"({"inputs":{"b":)") + std::string(kInput) +
                                 R"(,"a":)" + std::string(kInput) + R"(},"layer":"ingest"})");
  ASSERT_EQ(pipeline.inputs.size(), 2u);
  // "b" comes first in the text; the std::map sorts by key, so "a" leads here and in the written
  // JSON.
  EXPECT_EQ(pipeline.inputs.begin()->first, "a");
  const auto& input = pipeline.inputs.at("b");
  EXPECT_EQ(input.profile, InputProfile::prometheus_remote_write);
  EXPECT_EQ(input.password.secret_ref, "rw_password");
  EXPECT_TRUE(input.usable_by.teams.empty());
  // Fields come out in the order of describe(), source first and senders last. The empty usableBy
  // is dropped, while the empty senders stays because that field has no omit rule.
  const std::string written_input =
      R"({"source":"sources.prometheus_remote_write","profile":"prometheus-remote-write",)"
      R"("url":"https://rw.example/api/v1/write","username":"metrics","password":{"secretRef":"rw_password"},)"
      R"("senders":{}})";
  EXPECT_EQ(core::to_json(pipeline), R"({"layer":"ingest","inputs":{"a":)" + written_input +
                                         R"(,"b":)" + written_input + "}}");
  EXPECT_EQ(read<Pipeline>(core::to_json(pipeline)), pipeline);

  // The inputs field must be present but may be an empty map; leaving it out is refused, as the
  // Refusals test shows.
  EXPECT_TRUE(read<Pipeline>(R"({"inputs":{},"layer":"ingest"})").inputs.empty());
  // A record can also be given as an array, matched by position in describe() order: "l" is the
  // layer and {} the inputs. It is still written as an object.
  EXPECT_EQ(core::to_json(read<Pipeline>(R"(["l", {}])")), R"({"layer":"l","inputs":{}})");
}

TEST(PipelineRecord, UsableByIsWrittenOnlyWithTeams) {
  std::string with_empty(kInput);
  // Index 1 is just behind the opening brace, and the trailing comma joins the new field to those
  // that follow.
  with_empty.insert(1, R"("usableBy":{"teams":[]},)");
  auto empty = read<PublishedInput>(with_empty);
  // An explicit empty team list and a missing usableBy give equal records, so the difference
  // cannot survive a write.
  EXPECT_EQ(empty, read<PublishedInput>(kInput));
  EXPECT_EQ(core::to_json(empty).find("usableBy"), std::string::npos);

  std::string with_teams(kInput);
  with_teams.insert(1, R"("usableBy":{"teams":["web","db"]},)");
  auto teams = read<PublishedInput>(with_teams);
  EXPECT_EQ(teams.usable_by.teams, (std::vector<std::string>{"web", "db"}));
  auto written = core::to_json(teams);
  // The field was inserted first but is written between password and senders, its place in
  // describe(). The search string spans both neighbours to pin that position.
  EXPECT_NE(
      written.find(
          R"("password":{"secretRef":"rw_password"},"usableBy":{"teams":["web","db"]},"senders")"),
      std::string::npos)
      << written;
  EXPECT_EQ(read<PublishedInput>(written), teams);
}

TEST(PipelineRecord, Refusals) {
  // Erasing from a parsed copy keeps the JSON valid whichever key is removed, with no commas to
  // mend.
  auto input_without = [](std::string_view key) {
    auto v = json(kInput);
    v.as_object().erase(key);
    return pipeline_with(core::to_json_text(v));
  };
  // The value is itself JSON text, so a string needs its own quotes, as in "\"otlp\"". Indexing
  // replaces a key that exists and adds one that doesn't, which is how the "tls" case gets its
  // unknown field.
  auto input_with = [](std::string_view key, std::string_view value) {
    auto v = json(kInput);
    v.as_object()[key] = json(value);
    return pipeline_with(core::to_json_text(v));
  };
  // The texts are std::string because the lambdas build some of them; the messages are views of
  // literals, which outlive the table. An empty object lacks both fields, and the one declared
  // first, layer, is reported. In the last case five elements end at password: usableBy could take
  // its default, but senders, the seventh, has none, so the length is refused.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{}", "missing field `layer`"},
      {R"({"layer":"x"})", "missing field `inputs`"},
      {R"({"inputs":{}})", "missing field `layer`"},
      {R"({"inputs":{},"layer":"x","selector":{}})",
       "unknown field `selector`, expected `layer` or `inputs`"},
      {R"({"inputs":[],"layer":"x"})", "inputs: invalid type: sequence, expected a map"},
      {input_without("profile"), "inputs.remote: missing field `profile`"},
      {input_without("senders"), "inputs.remote: missing field `senders`"},
      {input_with("profile", R"("otlp")"),
       "inputs.remote.profile: unknown variant `otlp`, expected `prometheus-remote-write`"},
      {input_with("password", R"("hunter2")"),
       R"(inputs.remote.password: invalid type: string "hunter2", expected struct SecretRef)"},
      {input_with("password", R"({"secretRef":"p","value":"hunter2"})"),
       "inputs.remote.password: unknown field `value`, expected `secretRef`"},
      {input_with("senders", R"("env=prod")"), "inputs.remote.senders: selector must be a table"},
      {input_with("tls", "true"),
       "inputs.remote: unknown field `tls`, expected one of `source`, `profile`, `url`, `username`, `password`, "
       "`usableBy`, `senders`"},
      {R"(["x"])", "invalid length 1, expected struct Pipeline with 2 elements"},
      {R"({"inputs":{"remote":["s","prometheus-remote-write","u","n",{"secretRef":"p"}]},"layer":"x"})",
       "inputs.remote: invalid length 5, expected struct PublishedInput with 7 elements"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Pipeline>(text), detail) << text;

  // By position, usableBy cannot be skipped to reach senders, so all seven elements are given.
  auto positional = read<Pipeline>(
      R"({"inputs":{"remote":["s","prometheus-remote-write","u","n",{"secretRef":"p"},{"teams":["t"]},{}]},"layer":"x"})");
  EXPECT_EQ(positional.inputs.at("remote").usable_by.teams, std::vector<std::string>{"t"});
}

TEST(AttachmentRecord, DefaultsAndWrittenForm) {
  // Only the three fields without a default are given.
  auto attachment = read<Attachment>(
      R"({"input":"remote","pipeline":"ingest","selector":{"matchLabels":{"os":"linux"}}})");
  EXPECT_EQ(attachment.agent_kind, core::AgentKind::telegraf);
  EXPECT_TRUE(attachment.measurements.empty());
  EXPECT_FALSE(attachment.enabled);
  // agentKind and measurements vanish at their defaults, but enabled is written even when false,
  // since it is defaulted without an omit rule.
  EXPECT_EQ(
      core::to_json(attachment),
      R"({"pipeline":"ingest","input":"remote","selector":{"matchLabels":{"os":"linux"}},"enabled":false})");
  // "telegraf" given explicitly is the same record and the same JSON.
  auto explicit_kind = read<Attachment>(
      R"({"agentKind":"telegraf","input":"remote","measurements":[],"pipeline":"ingest","selector":{"matchLabels":{"os":"linux"}}})");
  EXPECT_EQ(explicit_kind, attachment);
  EXPECT_EQ(core::to_json(explicit_kind), core::to_json(attachment));

  // The reader takes measurements for a kind other than Telegraf, and keeps "mem*" as plain text.
  auto alloy = read<Attachment>(
      R"({"agentKind":"alloy","enabled":true,"input":"i","measurements":["cpu","mem*"],"pipeline":"p","selector":{}})");
  const std::string written =
      R"({"agentKind":"alloy","pipeline":"p","input":"i","selector":{},"measurements":["cpu","mem*"],"enabled":true})";
  EXPECT_EQ(core::to_json(alloy), written);
  EXPECT_EQ(read<Attachment>(written), alloy);
  EXPECT_EQ(read<Attachment>(R"({"agentKind":"vector","input":"i","pipeline":"p","selector":{}})")
                .agent_kind,
            core::AgentKind::vector);
  // Four elements reach selector, the last field without a default; measurements and enabled fall
  // back. With three elements the same form is refused below.
  EXPECT_EQ(read<Attachment>(R"(["telegraf", "p", "i", {}])").agent_kind,
            core::AgentKind::telegraf);
}

TEST(AttachmentRecord, Refusals) {
  // Variant names are matched with their case, so "Alloy" is refused although "alloy" is known,
  // and the string "true" is not converted to a boolean.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `pipeline`"},
      {R"({"pipeline":"p","selector":{}})", "missing field `input`"},
      {R"({"input":"i","pipeline":"p"})", "missing field `selector`"},
      {R"({"enabled":"true","input":"i","pipeline":"p","selector":{}})",
       R"(enabled: invalid type: string "true", expected a boolean)"},
      {R"({"agentKind":"Alloy","input":"i","pipeline":"p","selector":{}})",
       "agentKind: unknown variant `Alloy`, expected one of `telegraf`, `elastic-agent`, `taldrin-agent`, `vector`, "
       "`logstash`, `alloy`"},
      {R"({"input":"i","inputs":{},"pipeline":"p","selector":{}})",
       "unknown field `inputs`, expected one of `agentKind`, `pipeline`, `input`, `selector`, `measurements`, "
       "`enabled`"},
      {R"({"input":"i","measurements":"cpu","pipeline":"p","selector":{}})",
       R"(measurements: invalid type: string "cpu", expected a sequence)"},
      {R"({"input":"i","pipeline":"p","selector":"os=linux"})",
       "selector: selector must be a table"},
      {R"(["telegraf","p","i"])", "invalid length 3, expected struct Attachment with 6 elements"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Attachment>(text), detail) << text;
}

}  // namespace
}  // namespace td::spec
