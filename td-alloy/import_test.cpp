/*
 * Tests the Alloy import at three depths: the converter's layer, the options made from a single
 * body, and the finished import of texts and paths. Most expectations are exact, down to the
 * wording and order of the notes, so a changed message or a reordered step shows up here. One test
 * renders a configuration first and imports the result, which ties the import to what the renderer
 * writes. The path test works on real files in a temporary directory.
 */
#include "td-alloy/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy/render.hpp"
#include "td-core/json_write.hpp"
#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;
using td::testing::IsErrWith;
using td::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Read in binary so the comparison is byte for byte. A missing file gives an empty string rather
// than an error, and then shows up as a mismatch in the test that uses it.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(TD_ALLOY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory ends up in front of the name derived from the file, as in
// layers/imported/node-pipeline.toml.
const spec::ImportOptions kOptions{.owner = "ops", .directory = "layers/imported"};

// The converter's layer, before it is written as a spec file.
spec::ImportedLayer convert(std::string_view text, std::string_view name = "main.alloy") {
  // The error message is read only when the expectation fails, since a layer that was converted
  // has no error to ask for.
  auto layer = AlloyImportConverter{}.convert(name, text, kOptions);
  EXPECT_TRUE(layer.has_value()) << layer.error().message;
  // An empty layer on failure lets the calling test go on to its own comparisons without touching
  // a missing value.
  return layer ? std::move(*layer) : spec::ImportedLayer{};
}

TEST(AlloyImport, RealWorldShapedFile) {
  auto got =
      import_alloy_config("Node Pipeline.alloy", read_testdata("import_pipeline.alloy"), kOptions);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->path, "layers/imported/node-pipeline.toml");
  EXPECT_EQ(got->content, read_testdata("import_pipeline.toml"));
  // The notes follow the steps of the converter: first what is left out of the top level, then the
  // renames in document order, then the notes from the bodies. In "Über_Job" the first letter is
  // outside the allowed set and becomes a single "_", while the capital J is lowered.
  EXPECT_EQ(
      got->warnings,
      (std::vector<std::string>{
          "logging block: local config, not imported",
          "http.server: modules and local config are not imported",
          "top-level attribute max_age: not imported",
          "discovery.kubernetes.Pods: renamed to discovery.kubernetes.pods (labels of instance "
          "keys are [a-z_][a-z0-9_]*, taldrin* is reserved)",
          "prometheus.scrape.default: renamed to prometheus.scrape.default_2 (labels of instance "
          "keys are [a-z_][a-z0-9_]*, taldrin* is reserved)",
          "prometheus.scrape.Über_Job: renamed to prometheus.scrape._ber_job (labels of instance "
          "keys are [a-z_][a-z0-9_]*, taldrin* is reserved)",
          "loki.source.file.taldrin_logs: renamed to loki.source.file.c_taldrin_logs (labels of "
          "instance keys are [a-z_][a-z0-9_]*, taldrin* is reserved)",
          "prometheus.exporter.unix: renamed to prometheus.exporter.unix._ (labels of instance "
          "keys are [a-z_][a-z0-9_]*, taldrin* is reserved)",
          "prometheus.scrape._ber_job: raw refers to a renamed component; update the reference"}));
}

// Builds the full rename note, so that its long wording stands in one place for the tests below.
std::string renamed(std::string_view from, std::string_view to) {
  return std::string(from) + ": renamed to " + std::string(to) +
         " (labels of instance keys are [a-z_][a-z0-9_]*, taldrin* is reserved)";
}

// Each case runs one text through the converter alone, so the layer is seen before it is written
// as a spec file.
TEST(AlloyImport, ComponentsNotesAndOptions) {
  struct Case {
    const char* name;
    const char* text;
    const char* instances;  // the layer's instances as JSON
    std::vector<std::string> notes;
  };
  // The two labels in the first case meet after lowering, and the second gets a number although
  // its source was already valid. In the numbers case b is the smallest 64-bit integer and stays
  // one, while c is one above the largest and becomes a double. The nested case expects the same
  // note twice because each sub block adds its own.
  const Case cases[] = {
      {"labels that differ in case",
       R"(prometheus.scrape "Default" { }
prometheus.scrape "default" { })",
       R"({"prometheus.scrape.default":{},"prometheus.scrape.default_2":{}})",
       {renamed("prometheus.scrape.Default", "prometheus.scrape.default"),
        renamed("prometheus.scrape.default", "prometheus.scrape.default_2")}},
      {"a repeated block goes to blocks, a single one stays a table",
       R"(prometheus.relabel "r" {
  rule { action = "drop" }
  rule { action = "keep" }
  rule { action = "replace" }
}
prometheus.relabel "s" {
  rule { action = "drop" }
})",
       R"({"prometheus.relabel.r":{"options":{"blocks":[{"rule":{"action":"drop"}},
           {"rule":{"action":"keep"}},{"rule":{"action":"replace"}}]}},
           "prometheus.relabel.s":{"options":{"rule":{"action":"drop"}}}})",
       {}},
      {"references follow renamed components",
       R"(discovery.docker "Main" { host = "unix:///var/run/docker.sock" }
prometheus.scrape "s" {
  targets = discovery.docker.Main.targets
  forward_to = [prometheus.remote_write.elsewhere.receiver]
})",
       R"({"discovery.docker.main":{"options":{"host":"unix:///var/run/docker.sock"}},
           "prometheus.scrape.s":{"options":{"targets":{"ref":"discovery.docker.main.targets"},
           "forward_to":[{"ref":"prometheus.remote_write.elsewhere.receiver"}]}}})",
       {renamed("discovery.docker.Main", "discovery.docker.main")}},
      {"expressions keep the attribute, or the whole top-level block, in raw",
       R"(loki.write "w" {
  tenant_id = env("TENANT")
  endpoint {
    url = "http://loki"
    bearer_token = env("TOKEN")
  }
  external_labels = { a = "b" }
})",
       R"({"loki.write.w":{"options":{"external_labels":{"literal":{"a":"b"}}},
           "raw":"tenant_id = env(\"TENANT\")\n\nendpoint {\n  url = \"http://loki\"\n  bearer_token = env(\"TOKEN\")\n}\n"}})",
       {}},
      {"a top-level block holding an expression moves whole into raw",
       R"(loki.write "w" {
  endpoint {
    url = "http://loki"
    headers = { "X-Scope" = env("ORG") }
  }
})",
       R"({"loki.write.w":{"raw":"endpoint {\n  url = \"http://loki\"\n  headers = { \"X-Scope\" = env(\"ORG\") }\n}\n"}})",
       {}},
      {"nested blocks out of order get a note each",
       R"(otelcol.processor.batch "b" {
  output {
    traces = [otelcol.exporter.otlp.x.input]
    sub { b = 1 }
    sub { a = 2 }
  }
})",
       R"({"otelcol.processor.batch.b":{"options":{"output":{"traces":[{"ref":"otelcol.exporter.otlp.x.input"}],
           "sub":[{"b":1},{"a":2}]}}}})",
       {"otelcol.processor.batch.b: the blocks inside sub change order when sorted; check the "
        "imported order",
        "otelcol.processor.batch.b: the blocks inside sub change order when sorted; check the "
        "imported order"}},
      {"labelled nested blocks keep their label in the key",
       R"(otelcol.receiver.otlp "o" {
  grpc { endpoint = "0.0.0.0:4317" }
  http { }
})",
       R"({"otelcol.receiver.otlp.o":{"options":{"grpc":{"endpoint":"0.0.0.0:4317"},"http":{}}}})",
       {}},
      {"numbers",
       R"(x.y "n" {
  a = 1
  b = -9223372036854775808
  c = 9223372036854775808
  d = 0.5
})",
       R"({"x.y.n":{"options":{"a":1,"b":-9223372036854775808,"c":9.2233720368547758E18,"d":0.5}}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = convert(c.text);
    // Compared as JSON values, so the order of keys does not matter here, but the order inside
    // arrays such as blocks does.
    EXPECT_EQ(json::value(layer.instances), json::parse(c.instances))
        << core::to_json_text(json::value(layer.instances));
    // The lists must match in order and length, so an unexpected extra note fails the case too.
    EXPECT_EQ(layer.warnings, c.notes);
  }
}

// Calls the body conversion directly with raw_allowed false, the way it is called for nested
// blocks.
TEST(AlloyImport, BelowTheTopExpressionsAreDroppedWithANote) {
  auto body = parse_alloy(
      "url = \"http://loki\"\nbearer_token = env(\"TOKEN\")\nempty = null\n"
      "tls { ca = file(\"x\") }\n");
  ASSERT_THAT(body, IsOk());
  std::vector<std::string> notes;
  // The key is only used to begin the notes, and the empty map leaves references as they are.
  auto converted = convert_alloy_body_to_options("loki.write.w", *body, false, {}, notes);
  // Dropping ca leaves tls as an empty table; the block itself is not lost. The null attribute is
  // gone as well, since null counts as an expression.
  EXPECT_EQ(json::value(converted.options), json::parse(R"({"url":"http://loki","tls":{}})"));
  // Nothing may land in raw at this depth, because the caller for nested blocks takes only the
  // options.
  EXPECT_TRUE(converted.raw.empty());
  EXPECT_THAT(notes, ElementsAre("loki.write.w: bearer_token holds an expression; set it in raw",
                                 "loki.write.w: empty holds an expression; set it in raw",
                                 "loki.write.w: ca holds an expression; set it in raw"));
}

// Renders three instances with the tap switched on and imports the text again, to see which parts
// survive the round trip and which the rendering has changed.
TEST(AlloyImport, RenderedConfigurationsImportTheirComponents) {
  spec::EffectiveConfig config;
  spec::MergedInstance scrape;
  scrape.options = json::parse(R"({"targets":{"ref":"discovery.kubernetes.pods.targets"},
      "forward_to":[{"ref":"prometheus.remote_write.main.receiver"}],"scrape_interval":"15s",
      "params":{"literal":{"match[]":["up"]}},
      "blocks":[{"rule":{"action":"drop"}},{"rule":{"action":"keep"}}],
      "clustering":{"enabled":true}})")
                       .as_object();
  // The expression has no form in options, so it can only come back through raw.
  scrape.raw = "job_name = env(\"JOB\")";
  config.instances.emplace("prometheus.scrape.default", scrape);
  spec::MergedInstance pods;
  pods.options = json::parse(R"({"role":"pod"})").as_object();
  config.instances.emplace("discovery.kubernetes.pods", pods);
  spec::MergedInstance write;
  write.options = json::parse(R"({"endpoint":{"url":"https://m"}})").as_object();
  config.instances.emplace("prometheus.remote_write.main", write);
  AlloyRenderInput input;
  input.agent_base_url = "https://td";
  // Switching the tap on makes the rendering place a relabel component between the scrape and its
  // receiver, which is what changes forward_to below.
  input.settings.tap = spec::Tap{true, {}, {}, {}};
  auto rendered = render_alloy_config(config, input, {});
  ASSERT_THAT(rendered, IsOk());

  auto layer = convert(*rendered, "agent.alloy");
  std::vector<std::string> keys;
  for (const auto& entry : layer.instances) keys.emplace_back(entry.key());
  // The order is that of the rendered text: the user's instances, sorted by key, then the
  // components the rendering added. The added ones carry the reserved prefix and so return with
  // "c_" in front, which keeps them from clashing with the ones a later rendering adds.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "discovery.kubernetes.pods", "prometheus.remote_write.main",
                      "prometheus.scrape.default", "prometheus.relabel.c_taldrin_tap_0",
                      "prometheus.exporter.self.c_taldrin", "prometheus.scrape.c_taldrin",
                      "prometheus.relabel.c_taldrin", "prometheus.remote_write.c_taldrin"}));
  // The user's own options come back as they were written, but for the
  // tap point the rendering put in between.
  auto options = layer.instances["prometheus.scrape.default"].as_object()["options"].as_object();
  // Two changes meet in this reference: the rendering pointed it at the tap, and the import then
  // followed the rename of that tap.
  EXPECT_EQ(options["forward_to"],
            json::parse(R"([{"ref":"prometheus.relabel.c_taldrin_tap_0.receiver"}])"));
  // The rule blocks repeat, so every block of the body is listed under
  // blocks in document order: the rendering put clustering first.
  options.erase("forward_to");
  // The original had clustering as a key of its own. The repeated rule blocks make the body
  // unorderly, so clustering moves into the list along with them.
  EXPECT_EQ(json::value(options),
            json::parse(R"({"targets":{"ref":"discovery.kubernetes.pods.targets"},
      "blocks":[{"clustering":{"enabled":true}},{"rule":{"action":"drop"}},{"rule":{"action":"keep"}}],
      "scrape_interval":"15s","params":{"literal":{"match[]":["up"]}}})"));
  // Raw passes through the Alloy writer, which ends the statement with a newline the original did
  // not have.
  EXPECT_EQ(layer.instances["prometheus.scrape.default"].as_object()["raw"],
            "job_name = env(\"JOB\")\n");
  EXPECT_EQ(layer.instances["discovery.kubernetes.pods"],
            json::parse(R"({"options":{"role":"pod"}})"));
  // The declare block is reported as not imported although its components are, because the note is
  // about the block at the top level.
  EXPECT_EQ(layer.warnings.front(), "declare.taldrin: modules and local config are not imported");
  EXPECT_EQ(layer.warnings[1],
            renamed("prometheus.relabel.taldrin_tap_0", "prometheus.relabel.c_taldrin_tap_0"));
  // One note for the declare block and one for each of the five renamed components; raw adds none,
  // since env("JOB") refers to no component.
  EXPECT_EQ(layer.warnings.size(), 6u);
}

TEST(AlloyImport, Refusals) {
  // Both blocks are local config, so the text parses and still leaves nothing to import.
  EXPECT_THAT(import_alloy_config("only.alloy", "logging { }\nhttp { }\n", kOptions),
              IsErrWith(::testing::Field(&Error::message, "only.alloy: no components to import")));
  EXPECT_THAT(
      import_alloy_config("bad.alloy", "loki.write \"w\" {\n", kOptions),
      IsErrWith(::testing::Field(&Error::message, "bad.alloy: 2:1: expected }, got end of file")));
  EXPECT_EQ(alloy_parse_error_line("loki.write \"w\" {\n"), 2u);
  EXPECT_EQ(alloy_parse_error_line("loki.write \"w\" { }\n"), std::nullopt);
}

// Covers what import_alloy_path picks from a directory, how it names the source, and which error
// each kind of failure gives.
TEST(AlloyImport, Paths) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "alloy-import-paths" / "edge";
  // Clears what an earlier run may have left behind when it stopped before its own clean-up.
  fs::remove_all(dir.parent_path());
  // A directory whose name ends in .alloy passes the extension filter but cannot be read as a
  // file, so the import has to pass over it.
  fs::create_directories(dir / "nested.alloy");
  // Written before a.alloy and without a final newline: the expected order a, b rests on the
  // sorting, and the two texts stay apart only through the newline put between files.
  std::ofstream(dir / "b.alloy") << "loki.write \"b\" { }";
  std::ofstream(dir / "a.alloy") << "loki.write \"a\" { }";
  // The extension of this name is .bak, and the next one differs in case; neither matches .alloy,
  // so c and d must be missing from the result.
  std::ofstream(dir / "c.alloy.bak") << "loki.write \"c\" { }";
  std::ofstream(dir / "d.ALLOY") << "loki.write \"d\" { }";

  // The trailing slash must not empty the name, which is expected to be edge.alloy all the same.
  auto joined = import_alloy_path(dir.string() + "/", kOptions);
  ASSERT_THAT(joined, IsOk());
  EXPECT_EQ(joined->source, "edge.alloy");
  EXPECT_EQ(joined->instances, (std::vector<std::string>{"loki.write.a", "loki.write.b"}));

  auto one = import_alloy_path((dir / "b.alloy").string(), kOptions);
  ASSERT_THAT(one, IsOk());
  // For a single file the source is the path as it was given, not just its last part.
  EXPECT_EQ(one->source, (dir / "b.alloy").string());

  fs::create_directories(dir.parent_path() / "empty");
  EXPECT_THAT(import_alloy_path((dir.parent_path() / "empty").string(), kOptions),
              IsErrWith(::testing::Field(
                  &Error::message, (dir.parent_path() / "empty").string() + ": no .alloy files")));
  // Entries that cannot be read are passed over: what is left imports
  // nothing.
  fs::create_directories(dir.parent_path() / "unreadable" / "only.alloy");
  // The only entry is a directory, so there is a match but no text. The message therefore differs
  // from the one for a directory without .alloy files.
  EXPECT_THAT(import_alloy_path((dir.parent_path() / "unreadable").string(), kOptions),
              IsErrWith(::testing::Field(&Error::message,
                                         "unreadable.alloy: no components to import")));
  // A read error names the path over the system's reason.
  EXPECT_THAT(import_alloy_path((dir / "missing.alloy").string(), kOptions),
              IsErrWith(::testing::Field(&Error::message, "reading " + (dir / "missing.alloy").string() +
                                                              ": No such file or directory")));
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace td::alloy
