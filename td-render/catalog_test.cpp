/*
 * Runs the catalog check against schemas loaded from testdata, with a small reader standing in for
 * the real renderers. FixtureCatalog fills a schema set from a directory, FixtureReader turns TOML
 * or JSON text into instances, and Locator answers for one address while noting every question.
 * The tests compare whole findings and their order, then look at the resolver's call count and the
 * validator cache to see when schemas are compiled. Each test builds its own set, so no cached
 * validator passes from one to another; the renderer table is shared.
 */
#include "td-render/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"

namespace td::render {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const fs::path kCatalog = fs::path(TD_RENDER_SOURCE_DIR) / "testdata" / "catalog";

// A file that cannot be opened reads as empty text, which the parser rejects with an exception, so
// a missing fixture fails the test.
json::value read_file_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Loads testdata/catalog/<kind>: <section>/<type>.json are plugin schemas,
// files beside the sections are documents that references reach through
// the resolver, which counts its calls.
struct FixtureCatalog {
  // Shared with the resolver lambda, which holds its own copy of the pointer, so both see one
  // count.
  std::shared_ptr<int> resolver_calls = std::make_shared<int>(0);
  // Held by pointer because the set contains a mutex and so can be neither copied nor moved.
  std::unique_ptr<CatalogSchemaSet> set = std::make_unique<CatalogSchemaSet>();

  FixtureCatalog(core::AgentKind kind, std::string_view dir, std::string version) {
    set->kind = kind;
    set->version = std::move(version);
    const fs::path root = kCatalog / dir;
    for (const auto& section : fs::directory_iterator(root)) {
      if (!section.is_directory()) continue;
      // The directory name and the file stem form the key: sources/file.json becomes the pair
      // sources, file.
      for (const auto& file : fs::directory_iterator(section.path()))
        set->schemas.emplace(
            PluginKey{section.path().filename().string(), file.path().stem().string()},
            read_file_json(file.path()));
    }
    // The root is captured by value, since the resolver is called long after this constructor's
    // local variable is gone.
    set->resolver = [root,
                     calls = resolver_calls](std::string_view uri) -> std::optional<json::value> {
      ++*calls;
      const fs::path path = root / std::string(uri);
      // The URI is taken as a path below the root; nullopt tells the compiler that there is no
      // such document.
      if (!fs::is_regular_file(path)) return std::nullopt;
      return read_file_json(path);
    };
    // Must follow the loading loop, as the signals are derived from the schemas present at this
    // moment.
    collect_catalog_signals(*set);
  }
};

// Reads instances back the way the agents' own readers do: Vector-style
// TOML sections (and "codec", to exercise codec placement) or an Elastic
// policy's inputs.
class FixtureReader : public AgentKindRenderer {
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
  Diagnostics lint_artifact(std::string_view) const override { return {}; }
  bool fetches_config_with_client_certificate() const override { return false; }

  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view text, std::string_view version) const override {
    std::vector<spec::RenderInstance> out;
    // An opening brace marks a JSON policy; any other text is read as TOML.
    if (text.starts_with("{")) {
      auto policy = core::read_json(text);
      if (!policy) return std::unexpected(std::string("policy does not parse"));
      for (const auto& input : policy->at("inputs").get_array()) {
        const std::string type(input.at("type").get_string());
        const std::string id(input.at("id").get_string());
        // The streams value serves as the options. With no unknown message, an input type that
        // lacks a schema would pass without a finding.
        out.push_back(spec::new_render_instance("inputs", type, "inputs." + id, input.at("streams"),
                                                "input " + id, std::nullopt));
      }
      return out;
    }
    auto doc = core::read_toml(text);
    if (!doc) return std::unexpected("rendered config does not parse: " + doc.error().message);
    // This fixed order decides the order of the findings: sources come before transforms and sinks
    // wherever they stand in the text.
    for (std::string_view section : {"sources", "transforms", "sinks", "codec"}) {
      const auto* table = doc->get_as<toml::table>(section);
      if (table == nullptr) continue;
      for (const auto& [key, node] : *table) {
        json::value options = core::toml_to_json(node);
        const std::string type(options.at("type").get_string());
        // These keys belong to the surrounding config or to this fixture, not to the plugin. Left
        // in, they would be reported as unknown options by a schema that allows no others.
        options.get_object().erase("type");
        options.get_object().erase("inputs");
        options.get_object().erase("pinned");
        const std::string address = std::string(section) + "." + std::string(key.str());
        std::optional<std::string> unknown;
        // A pinned component carries no unknown message, so the check stays silent when its type
        // has no schema or its schema does not compile.
        if (!node.as_table()->contains("pinned"))
          unknown =
              fmt::format("unknown component type {}.{} in Vector {}", section, type, version);
        out.push_back(spec::new_render_instance(section, type, address, std::move(options),
                                                address + " (" + type + ")", std::move(unknown)));
      }
    }
    return out;
  }
};

const RendererTable& fixture_table() {
  // Built once on first use. One reader can serve all three kinds because it has no state.
  static const RendererTable table = [] {
    RendererTable t;
    auto reader = std::make_shared<FixtureReader>();
    t.set(core::AgentKind::vector, reader);
    t.set(core::AgentKind::logstash, reader);
    t.set(core::AgentKind::elastic_agent, reader);
    return t;
  }();
  return table;
}

// Places sinks.prom in a spec file; knows nothing else. Records the key
// paths it was asked for.
struct Locator {
  std::vector<std::string> asked;
  OptionLocator bind() {
    // The lambda keeps a pointer to this Locator, which must therefore outlive the returned
    // function.
    return [this](std::string_view address,
                  const std::vector<std::string>& key_path) -> std::optional<OptionLocation> {
      std::string joined(address);
      for (const auto& k : key_path) joined += "/" + k;
      // Noted before the address is tested, so questions that get no answer are recorded too.
      asked.push_back(joined);
      if (address != "sinks.prom") return std::nullopt;
      std::string path = "spec.options";
      for (const auto& k : key_path) path += "." + k;
      // The key path buckets, 1 gives spec.options.buckets.1. The line counts as found only when
      // there is a key path, so a finding about a whole instance would get no line.
      return OptionLocation{"pipelines/prom.toml", path, key_path.empty() ? false : true, 7};
    };
  }
};

// Comparing the serialized form also catches a field that is set when it should be absent.
std::vector<std::string> as_json(const std::vector<core::Diagnostic>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(core::to_json(d));
  return out;
}

// Holds one fault for each kind of wording: a value outside the allowed list, two misspelled
// options, an unknown type, a string that is too short and a wrong element type. The pinned disk
// repeats the unknown type but must stay silent. Joining the remap to the exporter adds the signal
// mismatch.
constexpr std::string_view kArtifact = R"(
[sources.app]
type = "file"
include = ["/var/log/*.log"]
read_from = "middle"
exlude = ["x"]

[sources.disk]
type = "disk_usage"

[sources.pinned_disk]
type = "disk_usage"
pinned = true

[transforms.fix]
type = "remap"
inputs = ["app"]
source = ""

[sinks.prom]
type = "prometheus_exporter"
inputs = ["fix"]
buckets = [0.5, "1"]
adress = "0.0.0.0:9598"
)";

TEST(CatalogCheck, GivesTheExactFindingsOverTheFixtureCatalog) {
  FixtureCatalog catalog(core::AgentKind::vector, "vector", "0.40.1");
  Locator locator;
  const auto found =
      check_artifact_against_catalog(*catalog.set, kArtifact, locator.bind(), fixture_table());
  const std::string tail = R"(,"agent_kind":"vector","agent_version":"0.40.1"})";
  const std::string head =
      R"({"level":"schema","severity":"error","code":"schema.invalid","message":)";
  // The message counts list elements from 1 and the path from 0, so the string in buckets is
  // number 2 in the text and .1 in the path. Only findings for sinks.prom carry a file and line,
  // since the locator answers for nothing else.
  EXPECT_EQ(
      as_json(found),
      (std::vector<std::string>{
          head +
              R"("option read_from of sources.app (file) must be one of \"beginning\", \"end\", not \"middle\"","path":"sources.app")" +
              tail,
          head +
              R"("unknown option `exlude` in sources.app (file); did you mean `exclude`?","path":"sources.app")" +
              tail,
          head +
              R"("unknown component type sources.disk_usage in Vector 0.40.1","path":"sources.disk")" +
              tail,
          head +
              R"("transforms.fix (remap) at /source: \"\" is shorter than 1 characters","path":"transforms.fix")" +
              tail,
          head +
              R"("buckets 2 of sinks.prom (prometheus_exporter) must be a number, not a string","file":"pipelines/prom.toml","path":"spec.options.buckets.1","line":7)" +
              tail,
          head +
              R"("unknown option `adress` in sinks.prom (prometheus_exporter); did you mean `address`?","file":"pipelines/prom.toml","path":"spec.options.adress","line":7)" +
              tail,
          R"({"level":"schema","severity":"error","code":"vector.signal_mismatch","message":"prom (prometheus_exporter) accepts metrics but its input fix sends logs")" +
              tail,
      }));
  // One question for each schema finding, in the same order. The unknown type is asked about with
  // no key path, and the signal mismatch does not go through the locator at all.
  EXPECT_EQ(locator.asked, (std::vector<std::string>{"sources.app/read_from", "sources.app/exlude",
                                                     "sources.disk", "transforms.fix/source",
                                                     "sinks.prom/buckets/1", "sinks.prom/adress"}));
}

TEST(CatalogCheck, EmptyCatalogChecksNothing) {
  FixtureCatalog catalog(core::AgentKind::vector, "vector", "1");
  catalog.set->schemas.clear();
  EXPECT_TRUE(check_artifact_against_catalog(*catalog.set, kArtifact, {}, fixture_table()).empty());
  // Even text that is not TOML gives nothing, because the check returns before reading it.
  EXPECT_TRUE(
      check_artifact_against_catalog(*catalog.set, "not [toml", {}, fixture_table()).empty());
}

TEST(CatalogCheck, UnreadableTextGivesOneFindingAndNothingElse) {
  FixtureCatalog catalog(core::AgentKind::vector, "vector", "1");
  Locator locator;
  const auto found =
      check_artifact_against_catalog(*catalog.set, "[sinks\n", locator.bind(), fixture_table());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "");
  EXPECT_TRUE(found[0].message.starts_with("rendered config does not parse: ")) << found[0].message;
  // The failure belongs to no instance, so there is no address to ask about.
  EXPECT_TRUE(locator.asked.empty());
}

// In both halves the options satisfy their schemas, so the single finding can come only from the
// kind's own check.
TEST(CatalogCheck, KindChecksRunWithoutInstances) {
  FixtureCatalog catalog(core::AgentKind::elastic_agent, "elastic-agent", "8.15.0");
  // The input is sent to a kafka output, while the filestream schema lists only elasticsearch and
  // logstash.
  const std::string policy =
      R"({"outputs":{"k":{"type":"kafka"}},"inputs":[{"id":"logs","type":"filestream","use_output":"k","streams":{"paths":["/a"]}}]})";
  EXPECT_EQ(
      as_json(check_artifact_against_catalog(*catalog.set, policy, {}, fixture_table())),
      std::vector<std::string>{
          R"({"level":"schema","severity":"error","code":"elastic.output_type","message":"input logs (filestream) cannot send to output k (kafka); Elastic Agent 8.15.0 sends filestream to elasticsearch, logstash","path":"inputs.logs","agent_kind":"elastic-agent","agent_version":"8.15.0"})"});

  FixtureCatalog vector(core::AgentKind::vector, "vector", "1");
  // The file source feeds logs straight into a sink that accepts metrics.
  const auto found = check_artifact_against_catalog(
      *vector.set,
      "[sources.a]\ntype = 'file'\ninclude = []\n[sinks.b]\ntype = 'prometheus_exporter'\ninputs = ['a']\n",
      {}, fixture_table());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "vector.signal_mismatch");
}

TEST(CatalogCheck, CompilesEachSchemaOncePerSet) {
  FixtureCatalog first(core::AgentKind::vector, "vector", "1");
  // Two instances of one type, checked twice below, make four validations against the same schema.
  const std::string_view two = "[transforms.a]\ntype = 'remap'\n[transforms.b]\ntype = 'remap'\n";
  EXPECT_TRUE(check_artifact_against_catalog(*first.set, two, {}, fixture_table()).empty());
  EXPECT_TRUE(check_artifact_against_catalog(*first.set, two, {}, fixture_table()).empty());
  // Compiling the remap schema reaches the resolver, so a count of 1 after four validations shows
  // that the other three used the cached validator.
  EXPECT_EQ(*first.resolver_calls, 1);
  EXPECT_EQ(first.set->validators.size(), 1u);

  // A new set starts with an empty cache and must compile for itself.
  FixtureCatalog second(core::AgentKind::vector, "vector", "1");
  EXPECT_TRUE(check_artifact_against_catalog(*second.set, two, {}, fixture_table()).empty());
  EXPECT_EQ(*second.resolver_calls, 1);
}

TEST(CatalogCheck, SchemaThatDoesNotCompileIsReportedWhereUnknownTypesAre) {
  FixtureCatalog catalog(core::AgentKind::vector, "vector", "1");
  const auto found = check_artifact_against_catalog(
      *catalog.set,
      "[transforms.a]\ntype = 'broken'\n[transforms.b]\ntype = 'broken'\npinned = true\n"
      "[transforms.c]\ntype = 'broken'\n",
      {}, fixture_table());
  // The pinned b fails to compile as well but has no unknown message, so only a and c are
  // reported.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].message.starts_with("schema of transforms.broken: ")) << found[0].message;
  EXPECT_EQ(found[0].path, "transforms.a");
  // The texts are equal because the message names the plugin type and not the instance.
  EXPECT_EQ(found[1].message, found[0].message);
  EXPECT_EQ(found[1].path, "transforms.c");
  // A failed compile leaves nothing in the cache, which is why c is reported again and not passed
  // over.
  EXPECT_TRUE(catalog.set->validators.empty());
}

// The Logstash kind has no check of its own in the switch, so only schema findings can appear
// here, although the schemas come from the vector directory.
TEST(CatalogCheck, CodecFindingsAreLocatedAtTheCodec) {
  FixtureCatalog catalog(core::AgentKind::logstash, "vector", "1");
  // The same schema under both sections.
  catalog.set->schemas.emplace(PluginKey{"codec", "file"},
                               catalog.set->schemas.at(PluginKey{"sources", "file"}));
  Locator locator;
  const auto found = check_artifact_against_catalog(
      *catalog.set,
      "[sources.a]\ntype = 'file'\ninclude = [1]\n[codec.c]\ntype = 'file'\ninclude = [1]\n",
      locator.bind(), fixture_table());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].message, "include 1 of sources.a (file) must be a string, not an integer");
  EXPECT_EQ(found[1].message, "include 1 of codec.c (file) must be a string, not an integer");
  // Both messages name element 1 of include, but only the source is asked about with its key path;
  // for the codec the path is emptied first.
  EXPECT_EQ(locator.asked, (std::vector<std::string>{"sources.a/include/0", "codec.c"}));
  // The kind comes from the set, not from the directory. The locator knows neither address, so
  // file and line stay unset.
  for (const auto& d : found) {
    EXPECT_EQ(d.agent_kind, "logstash");
    EXPECT_EQ(d.agent_version, "1");
    EXPECT_FALSE(d.file.has_value());
    EXPECT_FALSE(d.line.has_value());
  }
}

}  // namespace
}  // namespace td::render
