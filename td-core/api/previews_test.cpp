/*
 * Pins down how the preview and rollout request bodies are read from JSON and how a rendered
 * artifact is written. Refused bodies are compared by the full text of their message, accepted
 * ones field by field after from_json, and written records as whole JSON strings. The expected
 * texts therefore depend on describe(): renaming, reordering or adding a field there changes
 * messages, the array form or the output, and the cases here have to change with it.
 */
#include "td-core/api/previews.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/rollouts.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

// A body and the exact message it must be refused with.
struct Refusal {
  std::string_view body;
  std::string_view detail;
};

TEST(PreviewReq, Refusals) {
  // A message starts with the path to the offending value, built from field names and array
  // indexes, as in `changes[0]`; a fault in the body itself has no path. `changes` may be left out
  // but not be null, since its default stands in only for an absent member. In `[null,null]` the
  // nulls fill the first two fields, `changes` at index 2 takes its default, and reading stops at
  // `target`, index 3, hence "invalid length 3" for an array of two.
  const Refusal cases[] = {
      {R"({"changes":null})", "changes: invalid type: unit value, expected a sequence"},
      {R"({"changes":[{"content":"x"}]})", "changes[0]: missing field `path`"},
      {R"({"target":{"agent_id":5}})",
       "target.agent_id: invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"target":{"agent_kind":"Vector"}})",
       "target.agent_kind: unknown variant `Vector`, expected one of `telegraf`, "
       "`elastic-agent`, `taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {R"({"target":"web01"})",
       R"(target: invalid type: string "web01", expected struct TargetReq)"},
      {R"({"target":[null,"web01"]})",
       "target: invalid length 2, expected struct TargetReq with 4 elements"},
      {R"({"levels":["syntax","lint"]})",
       "levels[1]: unknown variant `lint`, expected one of `syntax`, `spec`, `schema`"},
      {R"({"levels":["syntax",3]})",
       "levels[1]: invalid type: integer `3`, expected a string"},
      {R"({"base_revision":1.5})",
       "base_revision: invalid type: floating point `1.5`, expected i64"},
      {"[null,null]", "invalid length 3, expected struct PreviewReq with 7 elements"},
      {"[null,null,[],null,null,null,null,null]",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<PreviewReq>(c.body), c.detail) << c.body;
}

TEST(PreviewReq, AcceptedForms) {
  // An absent member and an explicit null read the same for the optional fields, while `changes`
  // ends up empty whether it is absent or an empty array.
  for (std::string_view body : {"{}", R"({"changes":[]})", R"({"target":null,"levels":null})"}) {
    auto r = core::from_json<PreviewReq>(json_value(body));
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_TRUE(r->changes.empty());
    EXPECT_FALSE(r->target.has_value());
    EXPECT_FALSE(r->levels.has_value());
    EXPECT_FALSE(r->path.has_value());
  }
  // Empty text is a value of its own and is kept, not turned into an absent one.
  auto empty_texts = core::from_json<PreviewReq>(json_value(R"({"path":"","group_by":""})"));
  ASSERT_TRUE(empty_texts.has_value());
  EXPECT_EQ(empty_texts->path, "");
  EXPECT_EQ(empty_texts->group_by, "");

  // The unknown members `dry` and `colour` are ignored, at the top level and inside `target`. A
  // level may also be written as an object with the variant's name as key and null as value, as
  // `{"syntax":null}` is here.
  auto full = core::from_json<PreviewReq>(
      json_value(R"({"change_set_id":"CS-4","changes":[{"path":"a","content":null}],"dry":1,)"
                 R"("target":{"host":"web01","agent_kind":"vector","colour":"red"},)"
                 R"("levels":["schema",{"syntax":null},"schema"]})"));
  ASSERT_TRUE(full.has_value()) << full.error().detail();
  EXPECT_EQ(full->change_set_id, "CS-4");
  ASSERT_EQ(full->changes.size(), 1u);
  // A null `content` still makes a valid change; it is the missing `path` that gets one refused.
  EXPECT_FALSE(full->changes[0].content.has_value());
  ASSERT_TRUE(full->target.has_value());
  EXPECT_EQ(full->target->host, "web01");
  EXPECT_EQ(full->target->agent_kind, core::AgentKind::vector);
  EXPECT_FALSE(full->target->agent_id.has_value());
  EXPECT_FALSE(full->target->agent_version.has_value());
  // Levels keep the order they were sent in, and the repeated `schema` is not removed.
  EXPECT_EQ(full->levels, (std::vector<PreviewLevel>{PreviewLevel::schema, PreviewLevel::syntax,
                                                     PreviewLevel::schema}));
  // In the array form only the defaulted changes may be missing, and only at the end.
  auto positional =
      core::from_json<PreviewReq>(json_value(R"([null,7,[],null,"x",null,["spec"]])"));
  // Elements are matched to fields by their place in describe(): 7 at index 1 is `base_revision`
  // and "x" at index 4 is `path`.
  ASSERT_TRUE(positional.has_value()) << positional.error().detail();
  EXPECT_EQ(positional->base_revision, 7);
  EXPECT_EQ(positional->path, "x");
}

TEST(RolloutBodies, ReadAndRefuse) {
  // When both required fields are missing, the first one, `agent_kind`, is named.
  // 9223372036854775808 is one above INT64_MAX, so it is an invalid value, whereas text or a
  // fraction is an invalid type. The array form needs all three elements, even though `policy` may
  // be left out of an object.
  const Refusal cases[] = {
      {R"({"to_revision":7})", "missing field `agent_kind`"},
      {R"({"agent_kind":"vector"})", "missing field `to_revision`"},
      {"{}", "missing field `agent_kind`"},
      {R"({"agent_kind":"vector","to_revision":"7"})",
       R"(to_revision: invalid type: string "7", expected i64)"},
      {R"({"agent_kind":"vector","to_revision":7.5})",
       "to_revision: invalid type: floating point `7.5`, expected i64"},
      {R"({"agent_kind":"vector","to_revision":9223372036854775808})",
       "to_revision: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"agent_kind":"fluentd","to_revision":1})",
       "agent_kind: unknown variant `fluentd`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {R"(["vector",12])", "invalid length 2, expected struct CreateRollout with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<CreateRollout>(c.body), c.detail) << c.body;

  // A null `policy` reads as absent, and the unknown `dry_run` is ignored: it does not change what
  // is read.
  auto r = core::from_json<CreateRollout>(
      json_value(R"({"agent_kind":"vector","to_revision":12,"policy":null,"dry_run":true})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->agent_kind, core::AgentKind::vector);
  EXPECT_EQ(r->to_revision, 12);
  EXPECT_FALSE(r->policy.has_value());
  // INT64_MAX is the largest revision accepted, one below the number refused above.
  auto max = core::from_json<CreateRollout>(
      json_value(R"({"agent_kind":"alloy","to_revision":9223372036854775807})"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->to_revision, INT64_MAX);
  // The same array as the refused one plus a closing null, which is enough to stand for an absent
  // policy.
  auto positional = core::from_json<CreateRollout>(json_value(R"(["vector",12,null])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->policy.has_value());

  // The one field of Reason is optional, yet an empty array is refused while an empty object is
  // accepted.
  EXPECT_EQ(refusal<Reason>("[]"), "invalid length 0, expected struct Reason with 1 element");
  EXPECT_EQ(refusal<Reason>(R"({"reason":5})"),
            "reason: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(core::from_json<Reason>(json_value("{}"))->reason.has_value());
  EXPECT_FALSE(core::from_json<Reason>(json_value(R"({"reason":null})"))->reason.has_value());
  // A key repeated in the body text arrives once, with its last value.
  EXPECT_EQ(
      core::from_json<Reason>(json_value(R"({"reason":"night window","reason":"again"})"))->reason,
      "again");
}

TEST(RenderedArtifactRecord, AnAgentsConfigurationHasNoInstancesMember) {
  RenderedArtifact agent;
  agent.agent_kind = core::AgentKind::vector;
  agent.format = "toml";
  agent.content = "[sources.x]\n";
  // Comparing the whole string also fixes the order of the members. An unset hash and revision are
  // written as null and empty lists as `[]`; only `instances` disappears, because its field is
  // marked omit_absent.
  EXPECT_EQ(core::to_json(agent),
            R"({"artifact_hash":null,"revision":null,"agent_kind":"vector","format":"toml",)"
            R"("content":"[sources.x]\n","secret_refs":[],"diagnostics":[]})");
}

TEST(RenderedArtifactRecord, APreviewCarriesItsProvenanceAndFindings) {
  RenderedArtifact preview;
  preview.artifact_hash = "ab12";
  preview.revision = 7;
  preview.agent_kind = core::AgentKind::alloy;
  preview.format = "alloy";
  preview.content = "x";
  preview.secret_refs = {"db@v2"};
  // `sources` and `files` are parallel lists: "layer/base" comes from "layers/base.toml" and
  // "template/t" from "t.toml".
  preview.instances = std::vector<InstanceSources>{
      {"prometheus.scrape.a", {"layer/base", "template/t"}, {"layers/base.toml", "t.toml"}}};
  preview.diagnostics = {
      core::make_diagnostic(core::Level::spec, core::Severity::warning, "render.x", "careful")};
  EXPECT_EQ(core::to_json(preview),
            R"({"artifact_hash":"ab12","revision":7,"agent_kind":"alloy","format":"alloy",)"
            R"("content":"x","secret_refs":["db@v2"],"instances":[{"key":"prometheus.scrape.a",)"
            R"("sources":["layer/base","template/t"],"files":["layers/base.toml","t.toml"]}],)"
            R"("diagnostics":[{"level":"spec","severity":"warning","code":"render.x",)"
            R"("message":"careful"}]})");

  // Only an unset optional is left out. A list that is set but empty is still written, so a
  // preview without instances stays distinct from an agent's configuration.
  preview.instances = std::vector<InstanceSources>{};
  EXPECT_NE(core::to_json(preview).find(R"("instances":[],)"), std::string::npos);
}

}  // namespace
}  // namespace td::api
