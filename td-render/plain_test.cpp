/*
 * Pins down the wording of schema violations and the misspelling search behind its suggestions. In
 * the first test, options text is parsed and run through the validator against kSchema, and the
 * violation of the wanted kind is put into words and compared with a full message and key path.
 * The second test builds violations by hand to reach data of unexpected shapes. The remaining
 * tests call the helpers directly, with inputs on both sides of their limits.
 */
#include "td-render/plain.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace td::render {
namespace {

namespace json = boost::json;

// A plugin schema of the shapes catalog schemas use: nested tables, lists
// of tables, alternatives through allOf/anyOf/oneOf.
const json::value kSchema = json::parse(R"({
  "type": "object",
  "additionalProperties": false,
  "required": ["host"],
  "properties": {
    "host": {"type": "string"},
    "port": {"type": "integer"},
    "color": {"type": "string"},
    "mode": {"enum": ["a", "b", "c", "d", "e", "f", "g", "h", "i"]},
    "level": {"enum": ["debug", "info"]},
    "codec": {"const": "json"},
    "tags": {"type": "array", "items": {"type": "string"}},
    "ratio": {"type": ["string", "array"]},
    "streams": {
      "type": "array",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "properties": {"paths": {"type": "array"}, "path": {"type": "string"}},
        "allOf": [{"properties": {"pattern": {}}}],
        "anyOf": [{"properties": {"prefix": {}}}, true],
        "oneOf": [{"properties": {"part": {}, "port": {}}}, {"properties": {"path": {}}}]
      }
    }
  }
})");

// May return several violations. kSchema has to compile, because the result is dereferenced right
// after a check that does not stop the test.
std::vector<spec::SchemaViolation> violations_of(std::string_view options) {
  auto compiled = spec::compile_json_schema(kSchema);
  EXPECT_TRUE(compiled.has_value());
  return spec::validate_json_schema(**compiled, json::parse(options));
}

// The first violation of the given kind, described for label "source x".
ViolationText first(std::string_view options, std::string_view kind) {
  // The kind has to be picked out because one options text can break several rules: an object in
  // streams fits both branches of oneOf, which demands exactly one match, so those cases break
  // oneOf besides the rule under test.
  for (const auto& v : violations_of(options))
    if (v.kind == kind) return describe_schema_violation(v, "sources.x (file)", &kSchema);
  ADD_FAILURE() << "no " << kind << " violation for " << options;
  return {};
}

using Path = std::vector<std::string>;

// With two unknown keys in one object the key path stops at the object, since it cannot point at
// both. Of nine enum values eight are written out. The 40-digit codec value takes 42 characters
// with its quotation marks, so the opening mark and 39 digits are kept. "path" is one insertion
// away from "pth"; once it is set, "paths" at distance 2 is too far for so short a name.
TEST(DescribeSchemaViolation, WordsViolationsOfTheValidator) {
  struct Case {
    std::string_view options;
    std::string_view kind;
    std::string message;
    // Indexes count from 0 here and from 1 in the message: "streams 1" goes with "streams", "0".
    Path key_path;
  } cases[] = {
      {R"({"host":"h","colour":"red"})",
       "additionalProperties",
       "unknown option `colour` in sources.x (file); did you mean `color`?",
       {"colour"}},
      {R"({"host":"h","zzz":1})",
       "additionalProperties",
       "unknown option `zzz` in sources.x (file)",
       {"zzz"}},
      // Candidates come from properties, allOf, anyOf and oneOf of the
      // failing subschema; one the object already sets is never offered.
      {R"({"host":"h","streams":[{"paths":[],"pth":"x"}]})",
       "additionalProperties",
       "unknown option `pth` in streams 1 of sources.x (file); did you mean `path`?",
       {"streams", "0", "pth"}},
      {R"({"host":"h","streams":[{"path":"x","pth":"y"}]})",
       "additionalProperties",
       "unknown option `pth` in streams 1 of sources.x (file)",
       {"streams", "0", "pth"}},
      {R"({"host":"h","streams":[{"prefx":1}]})",
       "additionalProperties",
       "unknown option `prefx` in streams 1 of sources.x (file); did you mean `prefix`?",
       {"streams", "0", "prefx"}},
      {R"({"host":"h","streams":[{"a":1,"pth":2}]})",
       "additionalProperties",
       "unknown options `a`, `pth` (did you mean `path`?) in streams 1 of sources.x (file)",
       {"streams", "0"}},
      {R"({"host":"h","codec":"plain"})",
       "const",
       R"(option codec of sources.x (file) must be "json", not "plain")",
       {"codec"}},
      {R"({"host":"h","codec":"0123456789012345678901234567890123456789"})",
       "const",
       "option codec of sources.x (file) must be \"json\", not "
       "\"012345678901234567890123456789012345678\u2026",
       {"codec"}},
      {R"({"host":"h","mode":"z"})",
       "enum",
       R"(option mode of sources.x (file) must be one of "a", "b", "c", "d", "e", "f", "g", "h" or 1 more, not "z")",
       {"mode"}},
      {R"({"host":"h","level":3})",
       "enum",
       R"(option level of sources.x (file) must be one of "debug", "info", not 3)",
       {"level"}},
      {R"({})", "required", "missing option `host` in sources.x (file)", {}},
      {R"({"host":"h","streams":[{},{"paths":1}]})",
       "type",
       "option paths in streams 2 of sources.x (file) must be a list, not an integer",
       {"streams", "1", "paths"}},
      {R"({"host":"h","ratio":1.5})",
       "type",
       "option ratio of sources.x (file) must be a string or a list, not a number",
       {"ratio"}},
      {R"({"host":"h","ratio":1})",
       "type",
       "option ratio of sources.x (file) must be a string or a list, not an integer",
       {"ratio"}},
      {R"({"host":null})",
       "type",
       "option host of sources.x (file) must be a string, not empty",
       {"host"}},
      {R"({"host":"h","ratio":{}})",
       "type",
       "option ratio of sources.x (file) must be a string or a list, not a table",
       {"ratio"}},
      // An index last: the subject is the place, without "option".
      {R"({"host":"h","tags":["a","b","c",false]})",
       "type",
       "tags 4 of sources.x (file) must be a string, not a boolean",
       {"tags", "3"}},
      {R"([])", "type", "sources.x (file) must be a table, not a list", {}},
  };
  for (const auto& c : cases) {
    const auto text = first(c.options, c.kind);
    EXPECT_EQ(text.message, c.message) << c.options;
    EXPECT_EQ(text.key_path, c.key_path) << c.options;
  }
}

// Data of an unexpected shape, or a kind without wording of its own such as minimum, yields the
// label, the location and the violation's own text. An empty location drops the "at" part, and the
// key path is filled in even here.
TEST(DescribeSchemaViolation, DataThatDoesNotFitFallsBackToTheValidatorsText) {
  auto violation = [](std::string kind, json::value data, std::string at) {
    spec::SchemaViolation v;
    v.kind = std::move(kind);
    v.data = std::move(data);
    // A JSON Pointer, where "~1" stands for "/" and "~0" for "~": "/a~1b/c~0d" splits into the
    // keys "a/b" and "c~d", while the message shows it undecoded.
    v.instance_location = std::move(at);
    v.schema_location = "/properties/a/x";
    v.instance = 1;
    v.text = "own text";
    return v;
  };
  struct Case {
    spec::SchemaViolation v;
    std::string message;
    Path key_path;
  } cases[] = {
      {violation("required", 5, "/a~1b/c~0d"), "L at /a~1b/c~0d: own text", {"a/b", "c~d"}},
      {violation("required", 5, ""), "L: own text", {}},
      {violation("enum", json::array(), "/a"), "L at /a: own text", {"a"}},
      {violation("enum", "x", "/a"), "L at /a: own text", {"a"}},
      {violation("additionalProperties", json::array(), "/a"), "L at /a: own text", {"a"}},
      {violation("minimum", nullptr, "/a/0"), "L at /a/0: own text", {"a", "0"}},
      // The empty set of types gives an empty expected text.
      {violation("type", json::array(), "/a"), "option a of L must be , not an integer", {"a"}},
      // Unknown keys without a schema: no suggestion.
      {violation("unevaluatedProperties", json::array({"colour"}), ""),
       "unknown option `colour` in L",
       {"colour"}},
  };
  for (const auto& c : cases) {
    const auto text = describe_schema_violation(c.v, "L", nullptr);
    EXPECT_EQ(text.message, c.message) << c.v.kind;
    EXPECT_EQ(text.key_path, c.key_path) << c.v.kind;
  }
}

// An index joins the name before it and grows by one, and the innermost part comes first. A
// leading index has no name to join and reads as "item". A plus sign before digits is accepted, a
// minus sign or a lone plus is not, and 18446744073709551616 is one above the largest 64-bit
// value.
TEST(DescribeKeyPath, WordsIndexesAsCountsOfTheirList) {
  struct Case {
    Path segments;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"streams", "0", "paths"}, "paths in streams 1"},
      {{"0", "name"}, "name in item 1"},
      {{"tags", "3"}, "tags 4"},
      {{"a", "b", "c"}, "a.b.c"},
      {{"+2"}, "item 3"},
      {{"a", "0", "1"}, "1 in a 1"},  // an index right after a part is a name
      {{"a", "-1", "+"}, "a.-1.+"},
      {{"a", ""}, "a."},
      {{"x", "18446744073709551616"}, "x.18446744073709551616"},  // overflow: a name
      {{"s", "0", "t", "1", "u"}, "u in t 2 in s 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_key_path(c.segments), c.text) << c.text;
}

TEST(DescribeJsonValueShort, CutsAtFortyCharacters) {
  const std::string forty(38, 'x');  // with its two quotation marks: 40
  EXPECT_EQ(describe_json_value_short(json::value(forty)), "\"" + forty + "\"");
  // One character over the limit: 39 letters and two marks make 41, so the closing mark gives way
  // to the ellipsis.
  EXPECT_EQ(describe_json_value_short(json::value(forty + "y")), "\"" + forty + "y\u2026");
  // Characters, not bytes.
  std::string wide;
  // Each character takes two bytes in UTF-8. A cut after 40 bytes would split the twentieth one;
  // the expected text keeps 39, which is 78 bytes, after the opening mark.
  for (int i = 0; i < 45; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(describe_json_value_short(json::value(wide)), "\"" + wide.substr(0, 39 * 2) + "\u2026");
  EXPECT_EQ(describe_json_value_short(json::parse(R"({"a":[1,2.0,null]})")),
            R"({"a":[1,2.0,null]})");
}

// The words follow "must be" and "not" in the type messages, so they bring their own article; null
// has none and gives "not empty".
TEST(DescribeJsonType, NamesTypesAsTheSpecFilesSeeThem) {
  EXPECT_EQ(describe_json_type("null"), "empty");
  EXPECT_EQ(describe_json_type("array"), "a list");
  EXPECT_EQ(describe_json_type("object"), "a table");
  EXPECT_EQ(describe_json_type("integer"), "an integer");
  EXPECT_EQ(describe_json_type("boolean"), "a boolean");
  EXPECT_EQ(describe_json_type("number"), "a number");
  EXPECT_EQ(describe_json_type("string"), "a string");
}

// A swap of neighbours counts once, so "hots" is 1 from "host". Turning "ca" into "ac" and
// inserting "b" between the two would cost 2, but a swapped pair may not be edited again, which
// leaves 3. Counted in bytes, the accented pair would give 4.
TEST(OsaDistance, CountsEditsWithAdjacentTranspositions) {
  struct Case {
    std::string_view a, b;
    std::size_t d;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"host", "host", 0},
      {"hots", "host", 1},
      {"pert", "port", 1},
      {"ca", "abc", 3},  // no substring edited twice
      {"kitten", "sitting", 3},
      {"\xc3\xa9t\xc3\xa9", "ete", 2},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(osa_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
}

// The allowed distance grows with the name: none at two characters, 1 for "hostt", 2 for
// "endpoitns", which needs a swap and a deletion. A tie counts only at the smallest distance:
// "abcdefgx" at 1 wins over "abcdefxy" at 2, whereas "part" and "port" are both 1 from "pert" and
// cancel out.
TEST(ClosestOptionName, SuggestsOneCloseCandidate) {
  struct Case {
    std::string_view name;
    std::vector<std::string> candidates;
    std::optional<std::string> best;
  } cases[] = {
      {"hots", {"host", "port"}, "host"},
      {"pert", {"part", "port"}, std::nullopt},  // tie
      {"HOST", {"Host"}, "Host"},                // case alone, spelled as listed
      {"ab", {"AB"}, "AB"},
      {"ab", {"ac"}, std::nullopt},  // two characters: only case differences
      {"hostt", {"host"}, "host"},
      {"hosst", {"hoxyz"}, std::nullopt},  // distance 3
      {"colour", {"color"}, "color"},
      {"endpoitns", {"endpoint"}, "endpoint"},  // distance 2, long enough
      {"abcde", {"abxyz", "abcdf"}, "abcdf"},
      {"abcdefgh", {"abcdefxy", "abcdefgx"}, "abcdefgx"},  // smaller distance wins
      {"x", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(closest_option_name(c.name, c.candidates), c.best) << c.name;
  EXPECT_EQ(describe_unknown_option("hots", {"host"}), "`hots` (did you mean `host`?)");
  EXPECT_EQ(describe_unknown_option("a", {"host"}), "`a`");
}

}  // namespace
}  // namespace td::render
