/*
 * Checks the conversion of Vector configurations to Layer spec files from both ends: the exact
 * text, warnings and errors of one configuration, and the files that come out of a directory walk.
 * Text cases call import_vector_config with in-memory strings, while path cases build a small tree
 * in a temporary directory first. Where the wording of the Layer matters less than its meaning,
 * rendered_edges parses the Layer, renders it to a Vector artifact and compares the component
 * graph. One set of import options serves all the tests, so its owner and directory recur in the
 * expected values.
 */
#include "td-vector/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-spec/file/read.hpp"
#include "td-vector/render.hpp"
#include "td-vector/topology.hpp"
#include "testing/files.hpp"
#include "testing/spec_compose.hpp"

namespace td::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The directory is the prefix of every expected path below, and the owner appears in the metadata
// of the Layer that is compared in full. Changing either means changing those literals too.
const spec::ImportOptions kOptions{.owner = "ops", .directory = "layers/imported"};

// The Layer file read back as a spec file, its instances rendered, and the
// rendered graph as "source[.output]>target" edges between user components.
std::vector<std::string> rendered_edges(const spec::ImportResult& imported) {
  // The checks in this helper are EXPECT followed by an early return, because gtest's ASSERT
  // macros return void and do not compile in a function that returns a vector.
  auto file = spec::parse_spec_file(imported.path, imported.content);
  EXPECT_TRUE(file.has_value()) << (file ? "" : testing::dump_diagnostics(file.error()));
  if (!file) return {};
  const auto& layer = std::get<spec::LayerSpec>(file->object.spec);
  spec::EffectiveConfig config;
  // A single Layer has nothing to be merged with, so each instance's options and raw text become
  // the merged instance unchanged.
  for (const auto& [key, instance] : layer.instances) {
    spec::MergedInstance merged;
    merged.options = instance.options;
    merged.raw = instance.raw;
    config.instances.emplace(key, std::move(merged));
  }
  // With neither a settings tree nor a relay URL in the context, the module's own pipelines are
  // rendered from defaults. They add edges of their own, which the loop below filters out.
  VectorRenderContext context;
  context.agent_api_base_url = "https://td.example";
  auto text = render_vector_config(config, context, {});
  EXPECT_TRUE(text.has_value()) << (text ? "" : testing::dump_diagnostics(text.error()));
  if (!text) return {};
  auto topology = vector_artifact_topology(*text);
  EXPECT_TRUE(topology.has_value());
  // The prefix test on the source is enough to drop the module's edges, since the importer renames
  // user components that start with the reserved word. An edge from output dropped of parse to
  // archive becomes "parse.dropped>archive"; without an output it is "in>parse". The order is the
  // topology's, and callers compare it exactly.
  std::vector<std::string> edges;
  for (const auto& e : topology->edges)
    if (!e.source.starts_with("taldrin"))
      edges.push_back(e.source + (e.output ? "." + *e.output : "") + ">" + e.target);
  return edges;
}

// Each entry triggers a different rule: an id with capitals and a space, a reserved prefix, inputs
// given as a plain string, a reference to a named output, a wildcard, a component that is a
// number, a type in the wrong case, and an entry that has both an unusable id and no type.
constexpr std::string_view kYamlConfig = R"(
data_dir: /var/lib/vector
api:
  enabled: true
sources:
  My Source:
    type: file
    include: ["/var/log/*.log"]
  taldrin_x:
    type: stdin
transforms:
  Router:
    type: route
    inputs: My Source
    route:
      errors: '.level == "error"'
sinks:
  out:
    type: console
    inputs: ["Router.errors", "My*", "taldrin_x"]
    encoding:
      codec: json
  bad: 3
  weird:
    type: Http
    inputs: [out]
  "!!!":
    inputs: [out]
)";

TEST(VectorImport, OneConfigurationBecomesOneLayer) {
  auto imported = import_vector_config("vector.yaml", kYamlConfig, kOptions);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // The Layer's file name and its metadata name both come from the stem, so vector.yaml gives
  // vector.toml and imported-vector, while source keeps the name as passed in.
  EXPECT_EQ(imported->path, "layers/imported/vector.toml");
  EXPECT_EQ(imported->source, "vector.yaml");
  // The whole text is compared, which pins the order of keys as well as their values. The type
  // moves out of the options into the instance key, so stdin, which had nothing else, ends up as
  // an empty table. References follow the renames: "Router.errors" becomes "router.errors" with
  // its output kept, and the lone string "My Source" becomes a one-element array. The wildcard
  // "My*" stays as written.
  EXPECT_EQ(imported->content, R"(apiVersion = "v1"
kind = "Layer"

[metadata]
name = "imported-vector"
owner = "ops"
description = "Imported from vector.yaml"

[spec]
precedence = 0
agentKind = "vector"
selector = {}

[spec.instances]
"sources.stdin.c_taldrin_x" = {}

[spec.instances."settings.global".options]
data_dir = "/var/lib/vector"

[spec.instances."sinks.console.out".options]
encoding = { codec = "json" }
inputs = ["router.errors", "My*", "c_taldrin_x"]

[spec.instances."sources.file.my-source".options]
include = ["/var/log/*.log"]

[spec.instances."transforms.route.router".options]
inputs = ["my-source"]
route = { errors = ".level == \"error\"" }
)");
  // ElementsAre also fixes the order. Within sinks, the rename of "!!!" is reported before the
  // unsupported type of weird, so ids are settled before types are looked at, and the later
  // warning about the missing type already uses the new id c_.
  EXPECT_THAT(
      imported->warnings,
      ElementsAre(
          "top-level api is not imported",
          "sources.My Source: renamed to my-source (component ids are [a-z0-9_-]; taldrin* is "
          "reserved)",
          "sources.taldrin_x: renamed to c_taldrin_x (component ids are [a-z0-9_-]; taldrin* is "
          "reserved)",
          "transforms.Router: renamed to router (component ids are [a-z0-9_-]; taldrin* is "
          "reserved)",
          "sinks.bad is not a table; skipped",
          "sinks.!!!: renamed to c_ (component ids are [a-z0-9_-]; taldrin* is reserved)",
          "sinks.weird: type Http not supported; skipped", "sinks.c_ has no type; skipped"));
}

TEST(VectorImport, ImportedLayersRenderBackToTheSameGraph) {
  // The sinks read from outputs that exist only through options: dropped comes from
  // reroute_dropped, while warn and _unmatched belong to the route transform. If the import lost
  // one of those options or cut the suffix from an input, the edge list would differ.
  const std::string toml = R"(
[sources.in]
type = "http_server"
address = "0.0.0.0:8080"

[transforms.parse]
type = "remap"
inputs = ["in"]
source = '. = parse_json!(.message)'
reroute_dropped = true

[transforms.split]
type = "route"
inputs = ["parse"]
route.warn = '.level == "warn"'

[sinks.archive]
type = "file"
inputs = ["parse.dropped", "split.warn", "split._unmatched"]
path = "/tmp/out.log"
encoding.codec = "json"
)";
  auto imported = import_vector_config("edge.toml", toml, kOptions);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Every id here is already lower case and free of the reserved prefix, and every type is
  // supported, so nothing is left to warn about.
  EXPECT_TRUE(imported->warnings.empty());
  EXPECT_EQ(rendered_edges(*imported),
            (std::vector<std::string>{"in>parse", "parse>split", "parse.dropped>archive",
                                      "split.warn>archive", "split._unmatched>archive"}));

  // Covers three things at once: the extension is matched without regard to case, the leading
  // directories a/b are dropped from the Layer's path, and the string input "Gen" follows its
  // component's rename to gen.
  const std::string json = R"({"sources": {"Gen": {"type": "demo_logs", "format": "json"}},
    "sinks": {"Out": {"type": "console", "inputs": "Gen", "encoding": {"codec": "text"}}}})";
  auto from_json = import_vector_config("a/b/gen.JSON", json, kOptions);
  ASSERT_TRUE(from_json.has_value()) << from_json.error();
  EXPECT_EQ(from_json->path, "layers/imported/gen.toml");
  EXPECT_EQ(rendered_edges(*from_json), (std::vector<std::string>{"gen>out"}));
}

TEST(VectorImport, ReadersAndRefusals) {
  struct Case {
    std::string name;
    std::string text;
    // Errors are matched as a prefix, so a case can stop where the parser library's own wording
    // begins.
    std::string outcome;  // the error, or the first instance key
  };
  const std::vector<Case> cases = {
      {"conf", "sources:\n  a:\n    type: stdin\n", "sources.stdin.a"},
      {"conf.TOML", "[sources.a]\ntype = \"stdin\"\n", "sources.stdin.a"},
      {"conf.yml", "sources: {a: {type: stdin}}\n", "sources.stdin.a"},
      {"only.toml", "data_dir = \"/d\"\n", "settings.global"},
      {"api.yaml", "api: {enabled: true}\n", "api.yaml: no components or global options"},
      {"empty.yaml", "", "empty.yaml: no components or global options"},
      {"list.yaml", "- a\n- b\n", "list.yaml: the top level is not a table"},
      {"text.json", "\"x\"", "text.json: the top level is not a table"},
      {"types.yaml", "sources:\n  a: {type: 3}\n  b: {}\n",
       "types.yaml: no components or global options"},
      {"bad.toml", "[sources.a]\ntype = \n", "bad.toml: not valid TOML at line 2, column 8: "},
      // A header the TOML library would abort on, refused where it stands.
      {"header.toml", "[sources.in]\ntype = \"stdin\"\n[\xC2\x80]\n",
       "header.toml: not valid TOML at line 3, column 2: expected a bare or quoted key in the "
       "table header"},
      {"bad.json", "{\"a\": }", "bad.json: not valid JSON: "},
      {"bad.yaml", "a: [b\n", "bad.yaml: not valid YAML: "},
      {"left.yaml", "{sources: {a: {type: file}}}\nsinks:\n  b: {type: console}\n",
       "left.yaml: not valid YAML: more than one document: another begins at line 2 column 1"},
      {"deep.yaml", std::string(200, '[') + std::string(200, ']'),
       "deep.yaml: not valid YAML: nesting deeper than 128"},
      {"laughs.yaml",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, "
       "*c, *c]\ne: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, "
       "*e, *e, *e, *e]\ng: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "laughs.yaml: not valid YAML: the document expands to more than 100000 nodes"},
      {"keys.yaml", "? [a]\n: 1\n", "keys.yaml: not valid YAML: a mapping key is not a scalar"},
      {"deep.json", std::string(300, '[') + std::string(300, ']'), "deep.json: not valid JSON: "},
      {"deep.toml", "a = " + std::string(300, '[') + std::string(300, ']'),
       "deep.toml: not valid TOML: nesting deeper than 256"},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto imported = import_vector_config(c.name, c.text, kOptions);
    if (imported) {
      auto file = spec::parse_spec_file(imported->path, imported->content);
      ASSERT_TRUE(file.has_value());
      const auto& layer = std::get<spec::LayerSpec>(file->object.spec);
      ASSERT_FALSE(layer.instances.empty());
      // Each accepted case yields exactly one instance, so the first key identifies the whole
      // result.
      EXPECT_EQ(layer.instances.begin()->first, c.outcome);
    } else {
      EXPECT_THAT(imported.error(), ::testing::StartsWith(c.outcome));
    }
  }
}

TEST(VectorImport, YamlScalarsKeepTheirKinds) {
  // Quoting decides between text and a number or boolean: '1' and "true" stay strings. The last
  // two values probe the numeric limits. 1e400 is too large for a double and is kept as text,
  // whereas 99999999999999999999 exceeds 64-bit integers but fits a double, so it becomes 1e20.
  // Minus zero is read as the integer 0.
  auto config = read_vector_config(
      "v.yaml",
      "a: 1\nb: '1'\nc: 1.5\nd: true\ne: \"true\"\nf: ~\ng: text\nh: -0\ni: 1e400\n"
      "j: 99999999999999999999\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, boost::json::object({{"a", 1},
                                          {"b", "1"},
                                          {"c", 1.5},
                                          {"d", true},
                                          {"e", "true"},
                                          {"f", nullptr},
                                          {"g", "text"},
                                          {"h", 0},
                                          {"i", "1e400"},
                                          {"j", 1e20}}));
}

TEST(VectorImport, DirectoriesGiveOneLayerPerFileAndOneForTheComponentFolders) {
  testing::TempDir dir("vector-import");
  // A top-level file is a complete configuration, while a file in a component folder holds just
  // the body of one component: the folder gives the section and the stem gives the id, so
  // sources/in.toml is sources.in.
  testing::spit(dir.path() / "vector.yaml", "sources:\n  gen: {type: demo_logs}\n");
  testing::spit(dir.path() / "notes.txt", "not a config");
  testing::spit(dir.path() / "sources" / "in.toml", "type = \"stdin\"\n");
  testing::spit(dir.path() / "sinks" / "out.yaml", "type: console\ninputs: [in]\n");
  testing::spit(dir.path() / "sinks" / "out.json",
                "{\"type\": \"blackhole\", \"inputs\": [\"in\"]}");
  auto files = import_vector_config_path(dir.path(), kOptions);
  ASSERT_TRUE(files.has_value()) << files.error();
  // One Layer comes from vector.yaml and one from the sources and sinks folders together;
  // notes.txt has no configuration extension and is passed over.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "layers/imported/vector.toml");
  // The temporary directory's name is not fixed, so the expected source has to be derived from the
  // path.
  const std::string folder = dir.path().filename().string();
  EXPECT_EQ((*files)[1].source, folder + ".d");
  EXPECT_THAT((*files)[1].content, HasSubstr("\"sources.stdin.in\" = {}"));
  // out.json and out.yaml share a stem: the later file in byte order wins.
  EXPECT_THAT((*files)[1].content, HasSubstr("[spec.instances.\"sinks.console.out\".options]"));
  EXPECT_THAT((*files)[1].content, ::testing::Not(HasSubstr("blackhole")));
  // The edge shows that files from different folders, in different formats, end up in one graph
  // and can refer to each other.
  EXPECT_EQ(rendered_edges((*files)[1]), (std::vector<std::string>{"in>out"}));

  // Importing the file by its own path gives the same content as finding it in the directory,
  // because the label is the bare file name in both cases.
  auto one = import_vector_config_path(dir.path() / "vector.yaml", kOptions);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().content, (*files)[0].content);
}

// The combined layer is named after the path's last component; a path that
// ends in ".." has none.
TEST(VectorImport, TheCombinedLayerIsNamedAfterThePathAsGiven) {
  testing::TempDir dir("vector-import-name");
  testing::spit(dir.path() / "etc" / "sources" / "in.toml", "type = \"stdin\"\n");
  // The file makes etc/other exist, so that "etc/other/.." can be resolved. Since other is not a
  // component folder, it adds no Layer of its own.
  testing::spit(dir.path() / "etc" / "other" / "keep", "");
  const auto etc = dir.path() / "etc";
  // A trailing slash or "." still leads back to etc, but ".." is not resolved to a name: the path
  // reads the same directory and the label is the bare suffix ".d".
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {etc, "etc.d"},
      {etc.string() + "/", "etc.d"},
      {etc / ".", "etc.d"},
      {etc / "other" / "..", ".d"},
  };
  for (const auto& [input, source] : cases) {
    auto files = import_vector_config_path(input, kOptions);
    ASSERT_TRUE(files.has_value()) << input << ": " << files.error();
    ASSERT_EQ(files->size(), 1u) << input;
    EXPECT_EQ(files->front().source, source) << input;
  }
  // A spec path holds no segment that begins with ".": the layer of ".d"
  // lives in d.toml, and so does one of a top-level ".d.yaml".
  auto dotted = import_vector_config_path(etc / "other" / "..", kOptions);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->front().path, "layers/imported/d.toml");
  // A leading dot does not hide a file from the listing. The source keeps the dot, and the Layer's
  // path loses it.
  testing::spit(dir.path() / "hidden" / ".d.yaml", "data_dir: /a\n");
  auto hidden = import_vector_config_path(dir.path() / "hidden", kOptions);
  ASSERT_TRUE(hidden.has_value()) << hidden.error();
  EXPECT_EQ(hidden->front().source, ".d.yaml");
  EXPECT_EQ(hidden->front().path, "layers/imported/d.toml");
}

// An entry whose type cannot be read (a link to itself) is skipped, and the
// listing goes on with the entries after it.
TEST(VectorImport, AnEntryThatCannotBeReadIsSkipped) {
  testing::TempDir dir("vector-import-entry");
  testing::spit(dir.path() / "b.toml", "data_dir = \"/b\"\n");
  testing::spit(dir.path() / "sources" / "z.toml", "type = \"stdin\"\n");
  std::filesystem::create_directories(dir.path() / "sources");
  // The target is relative to the link's own directory, so each link points to itself and asking
  // for its type fails with an error. Both are named a.toml to sort ahead of the readable files; a
  // listing that stopped at the error would lose b.toml and z.toml.
  std::filesystem::create_symlink("a.toml", dir.path() / "a.toml");
  std::filesystem::create_symlink("a.toml", dir.path() / "sources" / "a.toml");
  auto files = import_vector_config_path(dir.path(), kOptions);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].source, "b.toml");
  EXPECT_THAT((*files)[1].content, HasSubstr("\"sources.stdin.z\" = {}"));
}

TEST(VectorImport, RepeatedLayerPathsAndEmptyOrMissingDirectories) {
  testing::TempDir dir("vector-import");
  // All three files share the stem x and would claim the same Layer path. They are taken in byte
  // order (json, toml, yaml), and a taken path gets "-2" added until it is free, so the third goes
  // from x to x-2 to x-2-2.
  testing::spit(dir.path() / "x.json", "{\"data_dir\": \"/a\"}");
  testing::spit(dir.path() / "x.toml", "data_dir = \"/b\"\n");
  testing::spit(dir.path() / "x.yaml", "data_dir: /c\n");
  auto files = import_vector_config_path(dir.path(), kOptions);
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("layers/imported/x.toml", "layers/imported/x-2.toml",
                                 "layers/imported/x-2-2.toml"));

  testing::TempDir empty("vector-import-empty");
  // A directory with nothing to import is an error, not an empty list, so a mistyped path does not
  // pass for success.
  EXPECT_EQ(import_vector_config_path(empty.path(), kOptions).error(),
            "no Vector config files in " + empty.path().string());
  auto missing = import_vector_config_path(empty.path() / "nothing", kOptions);
  ASSERT_FALSE(missing.has_value());
  // The operating system's message follows the prefix and differs between platforms, so it is not
  // compared.
  EXPECT_THAT(missing.error(),
              ::testing::StartsWith("reading " + (empty.path() / "nothing").string() + ": "));
}

TEST(VectorImport, AFileThatIsNotUtf8IsRefusedByItsFormatsReader) {
  // Named directly (by its name), at the top of a directory or in a
  // component folder (by its path in the directory).
  for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{
           {"vector.toml", "TOML"}, {"vector.json", "JSON"}, {"sources/app.yaml", "YAML"}}) {
    testing::TempDir dir("vector-import-bytes");
    // The byte 0xFF cannot occur in UTF-8. The same line is written whatever the format, since the
    // encoding is refused before the syntax matters.
    testing::spit(dir.path() / file, "data_dir = \"/a\xff\"\n");
    const std::filesystem::path direct = dir.path() / file;
    for (const std::filesystem::path& input : {direct, dir.path()}) {
      auto imported = import_vector_config_path(input, kOptions);
      ASSERT_FALSE(imported.has_value()) << input;
      // The label depends on the route: sources/app.yaml is reported as app.yaml when named
      // directly, but with its folder when found through the directory.
      const std::string label = input == direct ? direct.filename().string() : file;
      EXPECT_EQ(imported.error(), label + ": not valid " + format + ": the text is not UTF-8")
          << input;
    }
  }
  // The same through the converter, which reads no file.
  EXPECT_EQ(read_vector_config("v.yml", "a: \"\xfe\"\n").error(),
            "v.yml: not valid YAML: the text is not UTF-8");
}

TEST(VectorImport, TheConverterReportsParseAndEmptyApart) {
  VectorImportConverter converter;
  auto layer = converter.convert("v.toml", "[sources.a]\ntype = \"stdin\"\n", kOptions);
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->agent_kind, "vector");
  EXPECT_TRUE(layer->instances.contains("sources.stdin.a"));
  // An unclosed table header fails in the reader, while empty text is valid TOML that holds
  // nothing to import. The two codes let a caller tell a broken file from one without content.
  EXPECT_EQ(converter.convert("v.toml", "[a", kOptions).error().code, "import.parse");
  EXPECT_EQ(converter.convert("v.toml", "", kOptions).error().code, "import.empty");
}

}  // namespace
}  // namespace td::vector
