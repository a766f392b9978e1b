/*
 * Exercises the schema validator in three ways: against the draft 7 files of the public test
 * suite, against one inline schema whose violations are compared as exact text, and against small
 * inline schemas that must be refused or accepted at compile time. In the suite run, a test
 * parameter selects a file, each group that is not skipped is compiled once with suite_remote as
 * its resolver, and the group's cases are validated against that one compiled schema. The suite is
 * read from disk at run time, so only the parameterised test depends on it being installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-spec/check/json_schema.hpp"

namespace td::spec {
namespace {

namespace json = boost::json;

// The public JSON Schema test suite as Debian ships it (scripts/setup
// installs it).
const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite";

// A file that cannot be opened leaves the text empty, and json::parse then throws instead of
// returning a null value. Both callers therefore test for existence first.
json::value read_file_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Remote documents of the suite live under remotes/ and are named by
// http://localhost:1234/ addresses.
std::optional<json::value> suite_remote(std::string_view uri) {
  constexpr std::string_view prefix = "http://localhost:1234/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  auto path = kSuite / "remotes" / std::string(uri.substr(prefix.size()));
  // An absent file is answered as an unknown document, so the compile step reports the reference
  // instead of a parse exception ending the test.
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file_json(path);
}

// Groups that need what the validator leaves out on purpose: base URIs
// changed by `$id`, and the draft's meta-schema fetched by its address.
const std::set<std::string> kSkippedGroups = {
    "remote ref, containing refs itself",  // the meta-schema
    "Recursive references between schemas",
    "valid definition",    // the meta-schema
    "invalid definition",  // the meta-schema
    "base URI change",
    "base URI change - change folder",
    "base URI change - change folder in subschema",
    "root ref in remote ref",
};

// The parameter is a suite file name without its extension. The fixture holds no state, so
// keywords run independently.
class OfficialSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(OfficialSuite, EveryCaseOfTheKeyword) {
  auto file = kSuite / "tests" / "draft7" / (GetParam() + ".json");
  ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: run scripts/setup";
  int cases = 0;
  const auto groups = read_file_json(file);
  for (const auto& group : groups.as_array()) {
    std::string description(group.at("description").as_string());
    // The skip comes before compiling, because a group's references may already be unresolvable
    // there. Descriptions are matched exactly and in every keyword file, so a group reworded by
    // the suite would run again.
    if (kSkippedGroups.contains(description)) continue;
    auto compiled = compile_json_schema(group.at("schema"), suite_remote);
    // A schema that fails to compile ends the whole keyword, later groups included, whereas a
    // wrong verdict below is recorded and the loop goes on.
    ASSERT_TRUE(compiled.has_value()) << description << ": " << compiled.error().message;
    for (const auto& test : group.at("tests").as_array()) {
      bool expected = test.at("valid").as_bool();
      auto violations = validate_json_schema(**compiled, test.at("data"));
      // Only used in the failure message: it lists what was reported against a value that should
      // be valid, and stays empty when an invalid value was accepted.
      std::string found;
      for (const auto& v : violations) found += v.kind + " " + v.text + "\n";
      // Only the verdict is compared here. Which keyword failed, and where, is pinned by
      // CarryTheirKeywordDataAndLocations.
      EXPECT_EQ(violations.empty(), expected)
          << description << " / " << test.at("description").as_string() << "\n"
          << found;
      ++cases;
    }
  }
  // Without this, a file with no groups, or with all of them skipped, would pass having checked
  // nothing.
  EXPECT_GT(cases, 0);
}

INSTANTIATE_TEST_SUITE_P(Draft7, OfficialSuite,
                         ::testing::Values("additionalItems", "additionalProperties", "allOf",
                                           "anyOf", "boolean_schema", "const", "contains",
                                           "default", "dependencies", "enum", "exclusiveMaximum",
                                           "exclusiveMinimum", "if-then-else", "items", "maxItems",
                                           "maxLength", "maxProperties", "maximum", "minItems",
                                           "minLength", "minProperties", "minimum", "multipleOf",
                                           "not", "oneOf", "pattern", "patternProperties",
                                           "properties", "propertyNames", "ref", "refRemote",
                                           "required", "type", "uniqueItems"),
                         [](const auto& info) {
                           // GoogleTest does not accept "-" in a parameterised test name, so
                           // "if-then-else" is shown as "if_then_else". The change is made on a
                           // copy; the parameter keeps its hyphens, which the file lookup needs.
                           std::string name = info.param;
                           for (auto& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// What the message writers read of a violation: keyword, data and both
// locations.
TEST(JsonSchemaViolations, CarryTheirKeywordDataAndLocations) {
  auto schema = json::parse(R"({
    "type": "object",
    "properties": {
      "mode": {"enum": ["a", "b"]},
      "level": {"const": 3},
      "port": {"type": ["integer", "string"]},
      "streams": {"type": "array", "items": {"$ref": "#/definitions/stream"}}
    },
    "required": ["mode", "name"],
    "additionalProperties": false,
    "definitions": {
      "stream": {"type": "object", "properties": {"paths": {"type": "array"}},
                 "additionalProperties": false}
    }
  })");
  auto compiled = compile_json_schema(schema);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // Breaks each constraint once: "name" is missing, 1.5 is neither integer nor string, and "zz"
  // stands before "yy" so that the expected names show the order of the instance rather than a
  // sorted one.
  auto instance = json::parse(R"({
    "mode": "c", "level": 4, "port": 1.5, "zz": 1, "yy": 2,
    "streams": [{"paths": "x", "extra": true}]
  })");
  auto violations = validate_json_schema(**compiled, instance);
  std::string got;
  // One line per violation. The pointer to the root is an empty string, which is why root
  // violations show two spaces in a row in the expected text.
  for (const auto& v : violations)
    got += v.kind + " " + core::to_json_text(v.data) + " " + v.instance_location + " " +
           v.schema_location + " " + core::to_json_text(v.instance) + "\n";
  // The order is part of the check: "required" comes before the properties although the schema
  // lists it after them, and additionalProperties of an object follows the violations inside its
  // properties. Behind a $ref, the schema location names the definition itself, not the path
  // through "items".
  EXPECT_EQ(got,
            "required \"name\"  /required "
            "{\"mode\":\"c\",\"level\":4,\"port\":1.5,\"zz\":1,\"yy\":2,\"streams\":[{\"paths\":"
            "\"x\",\"extra\":true}]}\n"
            "enum [\"a\",\"b\"] /mode /properties/mode/enum \"c\"\n"
            "const 3 /level /properties/level/const 4\n"
            "type [\"integer\",\"string\"] /port /properties/port/type 1.5\n"
            "type \"array\" /streams/0/paths /definitions/stream/properties/paths/type \"x\"\n"
            "additionalProperties [\"extra\"] /streams/0 /definitions/stream/additionalProperties "
            "{\"paths\":\"x\",\"extra\":true}\n"
            "additionalProperties [\"zz\",\"yy\"]  /additionalProperties "
            "{\"mode\":\"c\",\"level\":4,\"port\":1.5,\"zz\":1,\"yy\":2,\"streams\":[{\"paths\":"
            "\"x\",\"extra\":true}]}\n");
}

TEST(JsonSchemaCompile, RefusesSchemasItCannotApply) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"(3)", "at /: a schema is an object or a boolean"},
      {R"({"type": "text"})", "at /type: must be a type name or a list of them"},
      {R"({"properties": {"a": {"pattern": "("}}})",
       "at /properties/a/pattern: pattern does not compile: missing ): ("},
      {R"({"$ref": "#/definitions/none"})",
       "at /$ref: reference #/definitions/none cannot be resolved"},
      {R"({"$ref": "other.json#"})", "at /$ref: reference other.json# cannot be resolved"},
      {R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})",
       "reference #/definitions/a refers to itself"},
      {R"({"anyOf": []})", "at /anyOf: must be a non-empty list of schemas"},
      {R"({"minLength": -1})", "at /minLength: must be a non-negative integer"},
      {R"({"multipleOf": 0})", "at /multipleOf: must be a number greater than 0"},
      {R"({"required": ["a", 1]})", "at /required: must be a list of strings"},
  };
  for (const auto& c : cases) {
    // No resolver is passed, so a reference to another document such as "other.json#" has nothing
    // to answer it.
    auto compiled = compile_json_schema(json::parse(c.schema));
    ASSERT_FALSE(compiled.has_value()) << c.schema;
    // The whole message is compared, place included; the circular reference is the one case whose
    // text has no "at" part.
    EXPECT_EQ(compiled.error().message, c.error) << c.schema;
  }
}

TEST(JsonSchemaCompile, AnnotationsAndExtensionsNeverFail) {
  // The title is a number on purpose: the values of annotations are not checked for type either.
  auto compiled = compile_json_schema(json::parse(
      R"({"title": 1, "format": "uri", "x-taldrin-signals": {"in": ["logs"]}, "default": []})"));
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE(validate_json_schema(**compiled, json::parse(R"("not a uri")")).empty());
}

}  // namespace
}  // namespace td::spec
