/*
 * Checks manifest parsing, signature-file parsing, manifest validation and the bundle-path helpers
 * with GoogleTest. The parsing tests feed in JSON text and compare the resulting fields or the
 * start of the error, while the validation tests build a Manifest in memory and bypass the parser.
 * Two builders give the shared starting points, minimal() for text and valid_manifest() for the
 * struct, and a typical case changes one detail of them to reach one rule. Error wording is
 * pinned, so rewording a message in the parser or validator breaks these tests.
 */
#include "td-bundle/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::bundle {
namespace {

// A digest of the accepted shape: 64 characters, drawn from the lowercase hex alphabet. The
// refusal cases below vary exactly these two properties, length and letter case.
const std::string kSha(64, 'a');

// The extra text lands right after the files list, so it has to begin with a comma, as in
// ,"plugins":null. Without it the document holds five fields and leaves the others to their
// defaults.
std::string minimal(std::string extra = "") {
  return R"({"format":1,"kind":"vector","version":"0.40","builder":"b","files":[])" + extra + "}";
}

TEST(ParseManifest, MinimalManifestTakesTheDefaults) {
  auto m = parse_manifest(minimal());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->kind, core::AgentKind::vector);
  // An absent catalog_revision becomes 1 and not 0; validate_manifest refuses 0, so a zero default
  // would make such a manifest invalid.
  EXPECT_EQ(m->catalog_revision, 1u);
  EXPECT_FALSE(m->source);
  EXPECT_FALSE(m->source_version);
  EXPECT_TRUE(m->plugins.empty() && m->wasm_modules.empty() && m->validators.empty());
  EXPECT_FALSE(m->elastic_agent || m->taldrin_agent || m->alloy);
}

// Records may be written as objects or as positional arrays, and both forms are mixed here within
// one list. The numbers sit on the upper limits of their types: 18446744073709551615 for a 64-bit
// size and 4294967295 for a 32-bit abi.
TEST(ParseManifest, ReadsNestedRecordsAndSkipsUnknownKeys) {
  auto m = parse_manifest(
      R"({"format":1,"kind":"telegraf","version":"1.40","builder":"b","x":{"a":1,"a":2},)"
      // A key that names no field may come any number of times.
      R"("x":3,"x":[4],)"
      R"("files":[{"path":"s.json","size":18446744073709551615,"sha256":"x","extra":[1],)"
      R"("extra":2},)"
      R"(["w.wasm",3,"y"]],)"
      R"("plugins":[{"section":"inputs","plugin":"cpu","schema":null,"outputs":["a","b"]},)"
      R"(["outputs","file"]],)"
      R"("wasm_modules":[{"name":"parsers","path":"w.wasm","abi":4294967295,"parsers":[]}],)"
      R"("validators":[["linux","amd64","v"]],"source":null,"alloy":null})");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].size, 18446744073709551615ULL);
  EXPECT_EQ(m->files[1], (FileEntry{"w.wasm", 3, "y"}));
  ASSERT_EQ(m->plugins.size(), 2u);
  EXPECT_FALSE(m->plugins[0].schema);
  EXPECT_EQ(m->plugins[0].outputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->plugins[1].plugin, "file");
  // The second plugin is the array ["outputs","file"], which stops after two elements; the fields
  // it leaves out, popular among them, take their defaults.
  EXPECT_FALSE(m->plugins[1].popular);
  EXPECT_EQ(m->wasm_modules[0].abi, 4294967295u);
  EXPECT_EQ(m->validators[0], (Validator{"linux", "amd64", "v"}));
  EXPECT_FALSE(m->source);
  EXPECT_FALSE(m->alloy);
}

// Position decides the field here: the fifth element, 3, is catalog_revision and the eighth, [],
// is files. The list may end there because the remaining fields have defaults.
TEST(ParseManifest, ArrayForm) {
  auto m = parse_manifest(R"([1,"alloy","1.5",null,3,"b",null,[]])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, core::AgentKind::alloy);
  EXPECT_EQ(m->catalog_revision, 3u);
  EXPECT_TRUE(m->files.empty());
}

struct Refusal {
  std::string text;
  std::string message;  // the start of the error, before " at line"
};

class ParseManifestRefusal : public ::testing::TestWithParam<Refusal> {};

// Appending " at line " to the expected text pins the whole message up to the position, so a
// longer message that merely starts the same way fails. The position itself stays unchecked.
TEST_P(ParseManifestRefusal, Refuses) {
  auto m = parse_manifest(GetParam().text);
  ASSERT_FALSE(m) << GetParam().text;
  EXPECT_TRUE(m.error().starts_with(GetParam().message + " at line ")) << m.error();
}

// Some results depend on the order of reading. [1,"alloy","1.5"] reports length 5, not 3, because
// the elements at indexes 3 and 4 may be absent and the one at index 5 is the first that may not.
// A fifteenth element counts as trailing characters, since the struct ends after 14. A repeated
// source is refused even when its first value was null, so presence is tracked apart from the
// value. 18446744073709551616 is one above the 64-bit limit, so it is read as a floating-point
// number and fails on type, not range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseManifestRefusal,
    ::testing::Values(
        Refusal{"{}", "missing field `format`"},
        Refusal{R"({"format":1,"kind":"vector","version":"1","builder":"b"})",
                "missing field `files`"},
        Refusal{minimal(R"(,"plugins":null)"), "invalid type: null, expected a sequence"},
        Refusal{R"({"format":1,"kind":"vector","version":null,"builder":"b","files":[]})",
                "invalid type: null, expected a string"},
        Refusal{R"({"kind":"vector","kind":"alloy"})", "duplicate field `kind`"},
        Refusal{minimal(R"(,"source":null,"source":"s")"), "duplicate field `source`"},
        Refusal{R"({"format":1,"kind":"Alloy"})",
                "unknown variant `Alloy`, expected one of `telegraf`, `elastic-agent`, "
                "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
        // The kind is its text only.
        Refusal{R"({"format":1,"kind":{"alloy":null}})",
                "invalid type: map, expected a string"},
        Refusal{R"({"format":1,"kind":5})", "invalid type: integer `5`, expected a string"},
        Refusal{R"({"format":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Refusal{R"({"format":-1})", "invalid value: integer `-1`, expected u32"},
        Refusal{R"({"format":1.0})", "invalid type: floating point `1.0`, expected u32"},
        Refusal{R"({"format":"1"})", "invalid type: string \"1\", expected u32"},
        Refusal{minimal() + " x", "trailing characters"},
        Refusal{R"([1,"alloy","1.5"])", "invalid length 5, expected struct Manifest with 14 elements"},
        Refusal{R"([1,"alloy","1.5",null,3,"b",null,[],[],[],[],null,null,null,1])",
                "trailing characters"},
        Refusal{"7", "invalid type: integer `7`, expected struct Manifest"},
        Refusal{minimal(R"(,"plugins":[{"plugin":"p"}])"), "missing field `section`"},
        Refusal{minimal(R"(,"plugins":[["inputs"]])"),
                "invalid length 1, expected struct Plugin with 21 elements"},
        Refusal{minimal(R"(,"plugins":[{"section":"s","plugin":"p","popular":null}])"),
                "invalid type: null, expected a boolean"},
        Refusal{minimal(R"(,"plugins":[{"section":"s","plugin":"p","schema":null,"schema":"a"}])"),
                "duplicate field `schema`"},
        Refusal{minimal(R"(,"wasm_modules":[{"name":"n","path":"p","abi":1}])"),
                "missing field `parsers`"},
        Refusal{minimal(R"(,"wasm_modules":[{"name":"n","path":"p","abi":"1","parsers":[]}])"),
                "invalid type: string \"1\", expected u32"},
        Refusal{minimal(R"(,"validators":[["linux","amd64"]])"),
                "invalid length 2, expected struct Validator with 3 elements"},
        Refusal{R"({"format":1,"files":[{"path":"a","size":18446744073709551616,"sha256":"x"}]})",
                "invalid type: floating point `18446744073709552000.0`, expected u64"}));

TEST(ParseManifest, WhitespaceAfterTheDocumentIsAccepted) {
  EXPECT_TRUE(parse_manifest(minimal() + " \t\r\n"));
}

// An empty key_id is accepted because parsing asks for presence, not content. The second text
// lacks both key_id and signature, and the error names key_id, the earlier of the two.
TEST(ParseSignatureFile, ReadsAndRefuses) {
  auto s = parse_signature_file(R"({"algorithm":"ed25519","key_id":"","signature":"AA==","x":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->key_id, "");
  auto missing = parse_signature_file(R"({"algorithm":"ed25519"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `key_id` at line 1 column ")) << missing.error();
}

// Every rule of validate_manifest holds here: the files are in ascending byte order, their digests
// are well formed, and each path used by the plugin, the module and the validator is listed. A new
// reference needs its file entry in sorted position, or the tests that start from this value fail
// for the wrong reason.
Manifest valid_manifest() {
  Manifest m;
  m.format = 1;
  m.version = "0.40";
  m.builder = "b";
  m.files = {{"a/schema.json", 1, kSha}, {"b.wasm", 1, kSha}, {"v", 1, kSha}};
  m.plugins = {Plugin{.section = "sources", .plugin = "file", .schema = "a/schema.json"}};
  m.wasm_modules = {WasmModule{"vrl", "b.wasm", 1, {}}};
  m.validators = {Validator{"linux", "amd64", "v"}};
  return m;
}

TEST(ValidateManifest, AcceptsAValidManifest) { EXPECT_TRUE(validate_manifest(valid_manifest())); }

// Each case breaks a fresh valid manifest and expects one exact error. "a" before "B" counts as
// unsorted because the comparison is by bytes, 0x61 against 0x42. That case also removes files
// that are still referenced, so it shows that file order is checked before references. The
// "manifest listed" case clears the plugins, modules and validators, which leaves no dangling
// reference to compete with its message.
TEST(ValidateManifest, Refusals) {
  struct Case {
    std::string name;
    void (*change)(Manifest&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format", [](Manifest& m) { m.format = 2; }, "unsupported bundle format 2, expected 1"},
      {"version", [](Manifest& m) { m.version.clear(); }, "empty version"},
      {"revision", [](Manifest& m) { m.catalog_revision = 0; }, "catalog_revision must be >= 1"},
      {"unsorted",
       [](Manifest& m) { m.files = {{"a", 1, kSha}, {"B", 1, kSha}}; },
       "files not sorted or duplicated at \"B\""},
      {"duplicate",
       [](Manifest& m) { m.files = {{"a", 1, kSha}, {"a", 1, kSha}}; },
       "files not sorted or duplicated at \"a\""},
      {"dot-dot", [](Manifest& m) { m.files[0].path = "../a"; }, "invalid bundle path \"../a\""},
      {"absolute", [](Manifest& m) { m.files[0].path = "/a"; }, "invalid bundle path \"/a\""},
      {"backslash", [](Manifest& m) { m.files[0].path = "a\\b"; },
       "invalid bundle path \"a\\\\b\""},
      {"empty segment", [](Manifest& m) { m.files[0].path = "a//b"; },
       "invalid bundle path \"a//b\""},
      {"control", [](Manifest& m) { m.files[0].path = "a\nb"; }, "invalid bundle path \"a\\nb\""},
      {"too long", [](Manifest& m) { m.files[0].path = std::string(256, 'a'); },
       "invalid bundle path \"" + std::string(256, 'a') + "\""},
      {"manifest listed", [](Manifest& m) { m.files = {{"manifest.json", 1, kSha}}; m.plugins.clear(); m.wasm_modules.clear(); m.validators.clear(); },
       "\"manifest.json\" must not be listed in files"},
      {"upper-case digest", [](Manifest& m) { m.files[1].sha256 = std::string(64, 'A'); },
       "b.wasm: sha256 is not lowercase hex"},
      {"short digest", [](Manifest& m) { m.files[1].sha256 = "ab"; },
       "b.wasm: sha256 is not lowercase hex"},
      {"docs unlisted", [](Manifest& m) { m.plugins[0].docs = "d.md"; },
       "\"d.md\" is referenced but not in files"},
      {"validator unlisted", [](Manifest& m) { m.validators[0].path = "w"; },
       "\"w\" is referenced but not in files"},
      {"elastic unlisted", [](Manifest& m) { m.elastic_agent = ElasticAgentInfo{"p.json", {}, {}}; },
       "\"p.json\" is referenced but not in files"},
      {"image unlisted", [](Manifest& m) { m.taldrin_agent = TaldrinAgentInfo{"v", {}, "img"}; },
       "\"img\" is referenced but not in files"},
      {"duplicate plugin",
       [](Manifest& m) { m.plugins.push_back(Plugin{.section = "sources", .plugin = "file"}); },
       "duplicate plugin sources.file"},
      {"duplicate module", [](Manifest& m) { m.wasm_modules.push_back(m.wasm_modules[0]); },
       "duplicate wasm module vrl"},
      {"duplicate validator",
       [](Manifest& m) { m.validators.push_back(Validator{"linux", "amd64", "b.wasm"}); },
       "duplicate validator linux/amd64"},
  };
  for (const auto& c : cases) {
    Manifest m = valid_manifest();
    c.change(m);
    auto r = validate_manifest(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), BundleError::manifest(c.message)) << c.name << ": " << r.error().debug();
  }
}

// Uniqueness applies to the pair, not to one half of it: section with plugin name, and operating
// system with architecture. Several validators may also point to the same file.
TEST(ValidateManifest, AllowsAPluginNameInTwoSectionsAndValidatorsSharingOneField) {
  Manifest m = valid_manifest();
  m.plugins.push_back(Plugin{.section = "sinks", .plugin = "file"});
  m.validators.push_back(Validator{"linux", "arm64", "v"});
  m.validators.push_back(Validator{"darwin", "amd64", "v"});
  EXPECT_TRUE(validate_manifest(m));
}

// The length limit is inclusive: 255 bytes pass here and 256 are refused above. The last two bad
// paths hold control characters, DEL as the byte 0x7f and U+0085 as the two UTF-8 bytes c2 85, so
// a check of bytes below 0x20 alone would let them through.
TEST(BundlePath, RulesAndLookup) {
  EXPECT_TRUE(validate_bundle_path("a/b.json"));
  EXPECT_TRUE(validate_bundle_path(std::string(255, 'a')));
  for (std::string bad : {"", "a/", "./a", "a/./b", "a/../b", "..", "a\x7f", "a\xc2\x85"})
    EXPECT_FALSE(validate_bundle_path(bad)) << bad;
  Manifest m = valid_manifest();
  // The assertion stops the test before the next line dereferences the result, as the lookup
  // reports a missing path with a null pointer.
  ASSERT_NE(find_file_entry(m, "b.wasm"), nullptr);
  EXPECT_EQ(find_file_entry(m, "b.wasm")->path, "b.wasm");
  EXPECT_EQ(find_file_entry(m, "c"), nullptr);
}

// The order is part of the contract: within a plugin schema, ui_schema, docs, then modules,
// validators, the Elastic Agent paths and the Taldrin agent paths. It differs from the order of
// assignment here, where docs is set before ui_schema.
TEST(ReferencedPaths, InCheckingOrder) {
  Manifest m = valid_manifest();
  m.plugins[0].docs = "d";
  m.plugins[0].ui_schema = "u";
  m.elastic_agent = ElasticAgentInfo{"p", {"c1", "c2"}, {}};
  m.taldrin_agent = TaldrinAgentInfo{"t", {"k"}, "i"};
  EXPECT_EQ(referenced_paths(m), (std::vector<std::string>{"a/schema.json", "u", "d", "b.wasm",
                                                           "v", "p", "c1", "c2", "t", "k", "i"}));
}

}  // namespace
}  // namespace td::bundle
