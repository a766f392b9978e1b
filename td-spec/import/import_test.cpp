/*
 * Checks the steps that turn an outside agent configuration into a Layer spec file. The name tests
 * follow a file name through the slug to the object name and on to the spec path, and the document
 * tests hand a prepared layer to the builder and parse the resulting text again. A fake converter
 * then runs the same steps through the public entry point, and the last test covers how parse
 * errors are placed. Bad names come back as warnings beside a written file, while bad paths and
 * values TOML cannot hold fail the whole import.
 */
#include "td-spec/import/import.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

namespace json = boost::json;

TEST(ImportNames, ObjectNamesAndPaths) {
  struct Case {
    std::string_view file_name;
    std::string_view name;
  };
  // The fallback "alloy" is used when the last path component gives no stem, as for "", ".." and
  // "/". A stem that exists but slugs to nothing does not use it: "\xc3\x84.conf" has the stem
  // "Ä", so the name is the bare prefix "imported-". Only the last extension is cut, a leading dot
  // starts a stem rather than an extension, and a trailing "/" is ignored. The invalid byte in
  // "bad\xff" turns into a "-" that is then trimmed from the end.
  for (auto [file_name, name] : std::vector<Case>{{"Prod Web.conf", "imported-prod-web"},
                                                  {"", "imported-alloy"},
                                                  {"..", "imported-alloy"},
                                                  {"conf/..", "imported-alloy"},
                                                  {"/", "imported-alloy"},
                                                  {"a.b.c.toml", "imported-a.b.c"},
                                                  {"/etc/vector/Vector.TOML", "imported-vector"},
                                                  {"dir/web.conf/", "imported-web"},
                                                  {".bashrc", "imported-.bashrc"},
                                                  {"__x__.conf", "imported-x"},
                                                  {"\xc3\x84.conf", "imported-"},
                                                  {"bad\xff.conf", "imported-bad"}}) {
    EXPECT_EQ(imported_object_name(file_name, "alloy"), name) << file_name;
  }
  ImportOptions options{.owner = "ops", .directory = "layers/imported///"};
  EXPECT_EQ(imported_spec_file_path(options, "imported-web").value(), "layers/imported/web.toml");
  // The prefix is stripped repeatedly, not once, so a source file already called "imported-x"
  // gives "x.toml" rather than "imported-x.toml".
  EXPECT_EQ(imported_spec_file_path(options, "imported-imported-x").value(),
            "layers/imported/x.toml");
  options.directory = "layers";
  EXPECT_EQ(imported_spec_file_path(options, "imported-prod-web").value(), "layers/prod-web.toml");
}

TEST(ImportNames, PathsOutsideTheSpecTreeAreRefused) {
  // An empty directory is refused because joining it with the name yields "/web.toml", an absolute
  // path. The other cases are an absolute directory, two that climb out of the tree with "..", and
  // one with a dot-named component.
  for (std::string_view directory : {"", "/etc", "../layers", "layers/../..", "layers/.git"}) {
    ImportOptions options{.owner = "ops", .directory = std::string(directory)};
    auto path = imported_spec_file_path(options, "imported-web");
    ASSERT_FALSE(path.has_value()) << directory;
    EXPECT_TRUE(path.error().message.starts_with("imported file path ")) << path.error().message;
  }
}

TEST(ImportNames, Slugs) {
  EXPECT_EQ(slugify_object_name("__x__"), "x");
  // A "-" in the input is not a kept character either, so "--" collapses into one hyphen just as
  // the two spaces do.
  EXPECT_EQ(slugify_object_name("A  B--c"), "a-b-c");
  EXPECT_EQ(slugify_object_name("\xc3\x84"), "");
  // U+0130 lower-cases to "i" and a combining dot, which becomes a hyphen.
  EXPECT_EQ(slugify_object_name("\xc4\xb0x"), "i-x");
  // The Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(slugify_object_name("\xe2\x84\xaa"), "k");
  static constexpr std::array<char32_t, 1> dot = {U'.'};
  // The dot survives only when passed as an extra character. Object names are built that way,
  // which is why "a.b.c.toml" keeps its inner dots.
  EXPECT_EQ(slugify_object_name("a.b", dot), "a.b");
  EXPECT_EQ(slugify_object_name("a.b"), "a-b");
}

// A layer as a converter would hand it over, with traps for the builder: a precedence that must
// lose to the options, instances out of order, a null option and a warning that must stay first.
// Tests change single fields of it to provoke one failure at a time.
ImportedLayer sample_layer() {
  ImportedLayer layer;
  layer.name = "imported-web";
  layer.path = "layers/web.toml";
  layer.source = "web.alloy";
  layer.agent_kind = "alloy";
  layer.spec_entries["tags"] = json::object{{"from", "import"}};
  layer.spec_entries["precedence"] = 99;  // replaced by the options' value, in place
  // Added before "discovery.relabel.a" on purpose: a JSON object keeps insertion order, so the
  // ascending list expected later shows that the builder sorts the names.
  layer.instances["prometheus.scrape.b"] =
      json::object{{"options", json::object{{"targets", json::array{}}}}};
  layer.instances["discovery.relabel.a"] =
      json::object{{"options", json::object{{"x", nullptr}, {"y", 1}}}};
  layer.warnings = {"converter remark"};
  return layer;
}

TEST(ImportDocument, BuildsACanonicalLayerFile) {
  ImportOptions options{.owner = "ops",
                        .directory = "layers",
                        .selector = json::parse(R"({"matchLabels":{"a":"b"}})"),
                        .precedence = 5};
  auto result = build_imported_layer_document(sample_layer(), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->source, "web.alloy");
  EXPECT_EQ(result->path, "layers/web.toml");
  EXPECT_EQ(result->instances,
            (std::vector<std::string>{"discovery.relabel.a", "prometheus.scrape.b"}));
  EXPECT_TRUE(result->files.empty());
  EXPECT_TRUE(result->secrets.empty());
  EXPECT_EQ(result->warnings.front(), "converter remark");
  // Parsing the text again checks the values without depending on the layout. Only the first two
  // keys are compared as text below, since their order is part of the canonical form.
  auto value = parse_spec_toml(result->content);
  ASSERT_TRUE(value.has_value());
  const auto& spec = value->at("spec");
  EXPECT_EQ(spec.at("precedence"), 5);
  EXPECT_EQ(spec.at("agentKind"), "alloy");
  EXPECT_EQ(value->at("metadata").at("description"), "Imported from web.alloy");
  // The null option is gone.
  EXPECT_FALSE(
      spec.at("instances").at("discovery.relabel.a").at("options").as_object().contains("x"));
  EXPECT_TRUE(result->content.starts_with("apiVersion = \"v1\"\nkind = \"Layer\"\n"))
      << result->content;
}

TEST(ImportDocument, AFileTheReaderRefusesIsReturnedWithWarnings) {
  auto layer = sample_layer();
  layer.name = "Imported_Web";
  auto result = build_imported_layer_document(std::move(layer),
                                              ImportOptions{.owner = "ops", .directory = "layers"});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_GE(result->warnings.size(), 2u);
  // Index 0 holds the converter's own remark, so the first finding of the read-back is at index 1.
  // The size assertion above keeps this access in range.
  EXPECT_EQ(result->warnings[1], "metadata.name: invalid Layer name \"Imported_Web\"");
  EXPECT_NE(result->content.find("name = \"Imported_Web\""), std::string::npos);
}

TEST(ImportDocument, RefusesWhatTomlCannotHoldAndBadPaths) {
  auto layer = sample_layer();
  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer, which is the
  // range of a TOML integer here. Such a value fails the import instead of becoming a warning,
  // because no text can be written for it.
  layer.instances["big"] = json::object{{"options", json::object{{"n", std::uint64_t{1} << 63}}}};
  auto result = build_imported_layer_document(std::move(layer),
                                              ImportOptions{.owner = "o", .directory = "layers"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "integer 9223372036854775808 does not fit in a TOML integer");

  // The earlier call moved from the layer, so it is assigned afresh before being used again.
  layer = sample_layer();
  // The builder checks the path itself and does not rely on the converter having obtained it from
  // imported_spec_file_path.
  layer.path = "../../etc/web.toml";
  result = build_imported_layer_document(std::move(layer),
                                         ImportOptions{.owner = "o", .directory = "layers"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "imported file path \"../../etc/web.toml\" is not a valid spec path");
}

// An empty slug leaves a file named ".toml" inside the tree: it is written,
// and reading it back reports the path and the name as warnings.
TEST(ImportNames, AnEmptySlugIsWrittenAndTheReadBackReportsIt) {
  EXPECT_EQ(imported_spec_file_path(ImportOptions{.owner = "o", .directory = "layers"}, "imported-")
                .value(),
            "layers/.toml");
  auto layer = sample_layer();
  layer.name = "imported-";
  layer.path = "layers/imported/.toml";
  auto result = build_imported_layer_document(std::move(layer),
                                              ImportOptions{.owner = "o", .directory = "layers"});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->path, "layers/imported/.toml");
  ASSERT_FALSE(result->warnings.empty());
  // A finding of the whole file has an empty key path before its message.
  EXPECT_EQ(result->warnings.back(), ": invalid spec path \"layers/imported/.toml\"");
}

// The smallest converter that still follows the expected order: reject empty input, derive the
// name, derive the path from that name, then fill the layer. It puts the input text unchanged into
// one instance option.
class FakeConverter : public ImportConverter {
 public:
  ImportKind kind() const override { return ImportKind::alloy; }
  Result<ImportedLayer> convert(std::string_view file_name, std::string_view text,
                                const ImportOptions& options) const override {
    if (text.empty()) return fail("import.empty", "nothing to import");
    ImportedLayer layer;
    layer.name = imported_object_name(file_name, "alloy");
    auto path = imported_spec_file_path(options, layer.name);
    // Passes a refused path on as the conversion's own error, so no layer with an unusable path
    // reaches the builder.
    if (!path) return std::unexpected(path.error());
    layer.path = *path;
    layer.source = std::string(file_name);
    layer.agent_kind = "alloy";
    layer.instances["prometheus.scrape.x"] =
        json::object{{"options", json::object{{"raw", std::string(text)}}}};
    return layer;
  }
};

TEST(ImportDocument, ThroughAConverter) {
  FakeConverter converter;
  ImportOptions options{.owner = "ops", .directory = "layers/imported"};
  auto result = import_configuration(converter, "Main.alloy", "scrape", options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // "Main.alloy" has the stem "Main", which becomes "imported-main"; the path drops the prefix
  // again and leaves "main.toml".
  EXPECT_EQ(result->path, "layers/imported/main.toml");
  // The streamed front() is evaluated only when the expectation fails, that is, when there is at
  // least one warning to show.
  EXPECT_TRUE(result->warnings.empty()) << result->warnings.front();
  auto empty = import_configuration(converter, "Main.alloy", "", options);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "import.empty");
}

TEST(ImportErrors, Locations) {
  const std::string input = "a = 1\nb = 2\nc\xc3\xa9 = = 3\n";
  // Third line, fifth character (the "é" counts once).
  const auto offset = input.find("= =") + 2 - 1;
  // The offset is the space between the two "=" signs. On the third line "c", "é", a space and "="
  // come before it, so it is column 5, although "é" takes two bytes. The blanks and the newline
  // around the message are trimmed.
  auto located = format_import_error_location("conf.toml", input, "  expected a value \n", offset);
  EXPECT_EQ(located.message, "conf.toml: not valid TOML at line 3, column 5: expected a value");
  EXPECT_EQ(located.line, 3u);
  auto unplaced = format_import_error_location("conf.toml", input, "bad", std::nullopt);
  EXPECT_EQ(unplaced.message, "conf.toml: not valid TOML: bad");
  EXPECT_FALSE(unplaced.line.has_value());
  auto past_end = format_import_error_location("x", "a\nb", "m", 99);
  EXPECT_EQ(past_end.message, "x: not valid TOML at line 2, column 2: m");
}

}  // namespace
}  // namespace td::spec
