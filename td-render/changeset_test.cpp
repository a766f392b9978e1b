/*
 * Exercises path writing, artifact checking and option tracing through the public functions. The
 * checking tests run several artifacts through one ArtifactCheckState, because deduplication shows
 * up only across calls, and then look at the findings left in it. Option tracing is tested both
 * directly, with hand-built provenance, and through a catalog finding that has to come out with
 * the file, path and line of a layer.
 */
#include "td-render/changeset.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"

namespace td::render {
namespace {

// Covers the boundary between index, bare and quoted segments. "+3" and 2^64 - 1 are indexes and
// get brackets; "-3" is bare because "-" is an allowed character; "+" has no digits and is quoted;
// the 21-digit number overflows, so it is written as a bare key.
TEST(JoinKeyPath, WritesIndexesAndQuotesLikeTheDiagnosticsDo) {
  using Segments = std::vector<std::string>;
  const std::vector<std::pair<Segments, std::string>> cases = {
      {{"spec", "instances", "a b", "options", "list", "0"},
       R"(spec.instances."a b".options.list[0])"},
      {{"x", "+3"}, "x[+3]"},
      {{"x", "-3"}, "x.-3"},
      {{"0", "a"}, "0.a"},
      {{"x", ""}, R"(x."")"},
      {{"x", "+"}, R"(x."+")"},
      {{"x", "18446744073709551615"}, "x[18446744073709551615]"},
      {{"x", "123456789012345678901"}, "x.123456789012345678901"},
      {{"q\"b\\s", "t\tn\n\x01"}, R"("q\"b\\s"."t\tn\n\u{1}")"},
      {{"caf\xc3\xa9"}, "\"caf\xc3\xa9\""},
      // Space-like and invisible characters are escaped, a printable
      // replacement character is not.
      {{"a\xc2\xa0" "b"}, R"("a\u{a0}b")"},
      {{"a\xe2\x80\x8b"}, R"("a\u{200b}")"},
      {{"a\xe2\x80\xa8"}, R"("a\u{2028}")"},
      {{"\xef\xbf\xbd"}, "\"\xef\xbf\xbd\""},
  };
  for (const auto& [segments, want] : cases) EXPECT_EQ(join_key_path(segments), want);
}

// The version goes into the hash, so equal text under two versions gives two hashes, as
// instance_sources and the hash checks need. The hash is taken before text is moved into the
// content; the other order would hash a moved-from string.
ChangedArtifact artifact(std::string kind, std::string version, std::string text) {
  ChangedArtifact a;
  a.kind = std::move(kind);
  a.agent_version = std::move(version);
  a.hash = core::sha256(text + a.agent_version);
  a.content = std::make_shared<const std::string>(std::move(text));
  return a;
}

// A renderer that warns about every artifact the same way.
class WarningRenderer : public AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig&, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    return std::string();
  }
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "toml"; }
  std::string_view artifact_content_type() const override { return "application/toml"; }
  std::string serve(std::string_view stored, const ServeValues&) const override {
    return std::string(stored);
  }
  // Ignores the content, so any two artifacts yield the same code and message and therefore the
  // same key. The "stale" hash is there to be replaced by check_changed_artifact.
  Diagnostics lint_artifact(std::string_view) const override {
    core::Diagnostic d;
    d.severity = core::Severity::warning;
    d.code = "telegraf.snmp_slow";
    d.message = "slow";
    d.artifact_hash = "stale";
    return {d};
  }
  bool fetches_config_with_client_certificate() const override { return false; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view, std::string_view) const override {
    return std::vector<spec::RenderInstance>{};
  }
};

// Two versions share one lint finding because the lint key holds no version, and the surviving
// finding has the hash of artifact 0 in place of "stale". The third artifact's kind is unknown, so
// it returns before any lint.
TEST(CheckChangedArtifact, LintFindingsAreReportedOnceWithTheFirstArtifactsHash) {
  RendererTable table;
  table.set(core::AgentKind::telegraf, std::make_shared<WarningRenderer>());
  ArtifactCheckState state;
  state.artifacts = {artifact("telegraf", "1.30.0", "a"), artifact("telegraf", "1.31.0", "b"),
                     artifact("no-such-kind", "1", "c")};
  // A catalog without schemas takes the catalog branch, which returns before the missing-catalog
  // warning; otherwise that warning would add to the count.
  CatalogSchemaSet empty_catalog;
  empty_catalog.kind = core::AgentKind::telegraf;
  for (std::size_t i = 0; i < state.artifacts.size(); ++i)
    check_changed_artifact(state, i, &empty_catalog, table);
  ASSERT_EQ(state.diagnostics.size(), 1u);
  EXPECT_EQ(state.diagnostics[0].code, "telegraf.snmp_slow");
  EXPECT_EQ(state.diagnostics[0].artifact_hash, core::hex_encode(state.artifacts[0].hash));
}

// Five artifacts give two warnings: three share vector 0.40.0, one is 0.41.0, and taldrin-agent is
// exempt. The default renderer table is in use, so the texts must also pass the vector lint
// without findings for the exact list to hold.
TEST(CheckChangedArtifact, MissingCatalogsAreReportedOncePerKindAndVersion) {
  ArtifactCheckState state;
  state.artifacts = {artifact("vector", "0.40.0", "[sources.a]\ntype = \"file\"\n"),
                     artifact("vector", "0.40.0", "[sources.b]\ntype = \"file\"\n"),
                     artifact("vector", "0.40.0", "[sources.c]\ntype = \"file\"\n"),
                     artifact("vector", "0.41.0", "[sources.a]\ntype = \"file\"\n"),
                     artifact("taldrin-agent", "1.0.0", "{}")};
  for (std::size_t i = 0; i < state.artifacts.size(); ++i)
    check_changed_artifact(state, i, nullptr);
  std::vector<std::string> messages;
  for (const auto& d : state.diagnostics) {
    EXPECT_EQ(d.code, "catalog.missing");
    EXPECT_EQ(d.severity, core::Severity::warning);
    EXPECT_EQ(d.level, core::Level::schema);
    // A missing catalog has no place in the spec to point at.
    EXPECT_FALSE(d.file);
    messages.push_back(d.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "no catalog bundle for vector 0.40.0: schema checks skipped",
                          "no catalog bundle for vector 0.41.0: schema checks skipped"}));
}

// The schema wants an array for include while the artifacts hold 7. The second text differs by a
// newline, so its hash differs but its code, message and version do not, and it adds nothing. The
// third has a new version and adds one finding, which makes two.
TEST(CheckChangedArtifact, SchemaFindingsAreReportedOncePerAgentVersionAndPointAtTheSpec) {
  CatalogSchemaSet catalog;
  catalog.kind = core::AgentKind::vector;
  catalog.version = "0.40.0";
  catalog.schemas.emplace(PluginKey{"sources", "file"},
                          boost::json::parse(R"({"type": "object", "properties": {
                              "include": {"type": "array"}}})"));
  // Where sources.app's options came from: a layer file.
  const std::string layer_text =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\n\n"
      "[spec.instances.\"sources.app\".options]\ninclude = 7\n";
  spec::SpecTree tree;
  auto file = std::make_shared<spec::SpecObjectFile>();
  file->path = "layers/base.toml";
  file->canonical = layer_text;
  // Keyed by the same path the origin names, since the locator looks the file up by origin.file.
  tree.objects.emplace(file->path, file);
  // The text before the slash, "Layer", selects the spec.instances prefix in the expected path.
  auto origin = std::make_shared<const spec::Origin>(spec::Origin{"Layer/base", file->path, {}, 0});
  auto sources = std::make_shared<InstanceSources>();
  (*sources)["sources.app"][spec::OptionPath{"include"}].push_back(
      spec::ProvenanceEntry{origin, boost::json::value(7), false});

  const std::string text = "[sources.app]\ntype = \"file\"\ninclude = 7\n";
  ArtifactCheckState state;
  state.spec = &tree;
  state.artifacts = {artifact("vector", "0.40.0", text), artifact("vector", "0.40.0", text + "\n"),
                     artifact("vector", "0.41.0", text)};
  // The sources are found by artifact hash, so each of the three hashes needs its own entry,
  // though all share one map.
  for (const auto& a : state.artifacts) state.instance_sources[a.hash] = sources;
  for (std::size_t i = 0; i < state.artifacts.size(); ++i)
    check_changed_artifact(state, i, &catalog);
  ASSERT_EQ(state.diagnostics.size(), 2u);
  for (const auto& d : state.diagnostics) {
    EXPECT_EQ(d.file, "layers/base.toml") << d.message;
    EXPECT_EQ(d.path, R"(spec.instances."sources.app".options.include)");
    EXPECT_EQ(d.line, 8u);
  }
}

// Four contributions to one list. The three items of "old" are dropped by the replacement in
// "base", which then holds indexes 0 and 1; "more" appends index 2 and the route indexes 3 and 4.
// Index 9 is past the end and falls back to the last contribution, the route.
TEST(LocateInstanceOption, ListItemsBelongToTheContributionThatAddedThem) {
  spec::SpecTree tree;
  const auto origin = [](std::string object, std::string file) {
    return std::make_shared<const spec::Origin>(
        spec::Origin{std::move(object), std::move(file), {}, 0});
  };
  InstanceSources sources;
  // The last field of an entry is its append flag: false replaces the list, true extends it.
  // Adding another key to sources later leaves this reference valid, as std::map does not move its
  // nodes.
  auto& entries = sources["inputs.file.main"][spec::OptionPath{"files"}];
  entries.push_back({origin("Layer/old", "old.toml"), boost::json::parse("[1, 2, 3]"), false});
  entries.push_back({origin("Layer/base", "base.toml"), boost::json::parse("[1, 2]"), false});
  entries.push_back({origin("Layer/more", "more.toml"), boost::json::parse("[3]"), true});
  entries.push_back({origin("Route/main", "route.toml"), boost::json::parse("[4, 5]"), true});
  // The tree is empty, so no line can be found and the comparison covers file and path alone.
  const auto file_of = [&](std::string_view address, std::vector<std::string> segments) {
    auto found = locate_instance_option(tree, &sources, address, segments);
    return found ? found->file + " " + found->path : std::string("none");
  };
  // The replacement by "base" restarts the count.
  EXPECT_EQ(file_of("inputs.file.main", {"files", "0"}),
            "base.toml spec.instances.\"inputs.file.main\".options.files[0]");
  // Index 2 would fall to "old" if its three items were still counted.
  EXPECT_EQ(file_of("inputs.file.main", {"files", "2"}),
            "more.toml spec.instances.\"inputs.file.main\".options.files[2]");
  EXPECT_EQ(file_of("inputs.file.main", {"files", "4"}), "route.toml spec.output.options.files[4]");
  EXPECT_EQ(file_of("inputs.file.main", {"files", "9"}), "route.toml spec.output.options.files[9]");
  // The options as a whole (an unknown type, a violation at their root) are
  // placed by the instance's first option.
  EXPECT_EQ(file_of("inputs.file.main", {}), "route.toml spec.output.options");
  // An address without the middle part finds the one instance that fits.
  EXPECT_EQ(file_of("inputs.main", {"files"}), "route.toml spec.output.options.files");
  // Indexing inserts an empty provenance map. Now two keys fit "inputs.main", so the short address
  // is ambiguous and finds none; "inputs" has no dot and cannot be split at all.
  sources["inputs.other.main"];
  EXPECT_EQ(file_of("inputs.main", {"files"}), "none");
  EXPECT_EQ(file_of("inputs", {"files"}), "none");
  EXPECT_EQ(
      locate_instance_option(tree, nullptr, "inputs.file.main", std::vector<std::string>{"files"}),
      std::nullopt);
}

}  // namespace
}  // namespace td::render
