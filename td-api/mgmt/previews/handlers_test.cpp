// The pieces of the preview answers that need no database: how a
// composition's contribution is shown, how `group_by` splits, and the
// written forms of the answers.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/previews/descriptions.hpp"
#include "td-api/mgmt/previews/handlers.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::previews {
namespace {

namespace json = boost::json;

// The label is cut at its first colon only, so "attachment:a:b" keeps the second one and shows as
// "Attachment/a:b". The first letter of the kind is raised, which leaves "9x" as it is. A label
// without a colon comes back unchanged, and an empty kind still gives the slash.
TEST(PreviewPieces, ProvenanceObjectNamesKindAndName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"layer:web01", "Layer/web01"},
      {"route:main", "Route/main"},
      {"attachment:a:b", "Attachment/a:b"},
      {"web01", "web01"},
      {":web01", "/web01"},
      {"9x:y", "9x/y"},
  };
  for (const auto& [composed, shown] : cases) EXPECT_EQ(provenance_object(composed), shown);
}

TEST(PreviewPieces, ProvenanceStepDirectiveAndValue) {
  spec::ExplainStep set;
  // In a template's label the object shown is the part after the "@", here "layer:web01", while
  // the template and its use are written as members of their own.
  set.label = "template:nginx(web)@layer:web01";
  set.file = "layers/web01.toml";
  set.template_name = "nginx";
  set.template_file = "templates/nginx.toml";
  set.use = "web";
  set.target_sets = {"hosts@v2"};
  set.precedence = 20;
  set.value = json::value(5);
  // The comparison is on text, so the order of the members counts as well as their values.
  EXPECT_EQ(core::to_json(provenance_step_of(set)),
            R"({"object":"Layer/web01","template":"nginx","template_file":"templates/nginx.toml",)"
            R"("use":"web","target_sets":["hosts@v2"],"file":"layers/web01.toml",)"
            R"("precedence":20,"directive":"set","value":5})");

  spec::ExplainStep route;
  route.label = "route:main";
  route.file = "routes/main.toml";
  // Without a template the template members and the target sets are left out, but a missing
  // precedence is written as null. With neither a directive nor a value set, the directive reads
  // "absent".
  EXPECT_EQ(core::to_json(provenance_step_of(route)),
            R"({"object":"Route/main","file":"routes/main.toml","precedence":null,)"
            R"("directive":"absent","value":null})");

  // A directive given in the step wins over the derived one, so a copy of the valueless route says
  // "append" and not "absent".
  spec::ExplainStep append = route;
  append.directive = "append";
  EXPECT_EQ(provenance_step_of(append).directive, "append");
  EXPECT_TRUE(provenance_step_of(append).value.is_null());
}

TEST(PreviewPieces, EntryWithoutContributionsHasNoWinner) {
  // With no contributions the "winner" member is omitted, while "value" is null and "overridden"
  // is still an empty list.
  spec::ExplainedKey key{"tags.env", {}, std::nullopt};
  EXPECT_EQ(core::to_json(explain_entry_of(key)),
            R"({"path":"tags.env","value":null,"overridden":[]})");
}

TEST(PreviewPieces, GroupKeysDropEmptyPieces) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(preview_group_keys(std::nullopt), Keys{});
  EXPECT_EQ(preview_group_keys(""), Keys{});
  EXPECT_EQ(preview_group_keys(","), Keys{});
  // Only empty pieces are dropped; the next case shows that blanks around a name are kept, so "
  // team " is not the same key as "team".
  EXPECT_EQ(preview_group_keys("kind,,version"), (Keys{"kind", "version"}));
  EXPECT_EQ(preview_group_keys(" team ,label.env"), (Keys{" team ", "label.env"}));
}

TEST(PreviewPieces, WrittenForms) {
  ValidationResult plain{.ok = true};
  EXPECT_EQ(core::to_json(plain), R"({"ok":true,"diagnostics":[]})");
  // An unset member is left out, while a set one is written even when it is zero or empty. So no
  // check, a check without counts and a check of zero files give three different texts.
  plain.checked = Checked{};
  EXPECT_EQ(core::to_json(plain), R"({"ok":true,"diagnostics":[],"checked":{}})");
  plain.checked = Checked{.files = 0, .artifacts = 0, .agent_versions = std::vector<std::string>{}};
  EXPECT_EQ(core::to_json(plain),
            R"({"ok":true,"diagnostics":[],"checked":{"files":0,"artifacts":0,"agent_versions":[]}})");

  EXPECT_EQ(core::to_json(ImpactPreview{}),
            R"({"agents_changed":0,"agents_render_error":0,"distinct_artifacts":0,)"
            R"("by_kind":{},"groups":[],"requirements":[]})");

  RenderedArtifact artifact;
  artifact.agent_kind = core::AgentKind::alloy;
  artifact.format = "alloy";
  // Hash and revision are written as null when unset, but "instances" is left out until the list
  // exists; below, an empty list is enough to make it appear.
  EXPECT_EQ(core::to_json(artifact),
            R"({"artifact_hash":null,"revision":null,"agent_kind":"alloy","format":"alloy",)"
            R"("content":"","secret_refs":[],"diagnostics":[]})");
  artifact.instances.emplace();
  EXPECT_NE(core::to_json(artifact).find(R"("instances":[])"), std::string::npos);
}

TEST(PreviewPieces, PreviewRequestKeepsMissingAndNullBaseHashApart) {
  // The first change has no base_hash and the second has a null one. The two must read as
  // different values, or a caller could not tell "not stated" from "stated as none".
  auto read = core::from_json<PreviewReq>(json::parse(
      R"({"changes":[{"path":"a.toml","content":null},{"path":"b.toml","content":"x","base_hash":null}]})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->changes[0].content.has_value());
  EXPECT_NE(read->changes[0].base_hash, read->changes[1].base_hash);
  // Content may be null, which deletes the file, but it may not be missing: a change with only a
  // path fails to read.
  EXPECT_FALSE(core::from_json<PreviewReq>(json::parse(R"({"changes":[{"path":"a.toml"}]})")));
}

// The request body's nullable members: a reference may be null through a
// one-of, the level list through its type pair.
TEST(PreviewPieces, PreviewBaseNullableMembers) {
  openapi::NamedSchemas schemas;
  collect_preview_validate_schemas(schemas);
  ASSERT_FALSE(schemas.empty());
  // The checks below read the front entry, so PreviewBase has to be the first schema collected.
  ASSERT_EQ(schemas.front().first, "PreviewBase");
  const auto base = openapi::to_json(schemas.front().second);
  const auto& properties = base.at("properties");
  EXPECT_EQ(core::to_json_text(properties.at("levels")),
            R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/PreviewLevel"}})");
  EXPECT_EQ(core::to_json_text(properties.at("target")),
            R"({"oneOf":[{"$ref":"#/components/schemas/RenderTarget"},{"type":"null"}]})");
}

}  // namespace
}  // namespace td::api::mgmt::previews
