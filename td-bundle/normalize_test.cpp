/*
 * Pins the exact JSON text that schema normalisation gives for each agent kind. A table of cases
 * runs through one parameterised test, which parses a stored schema, normalises it by agent kind,
 * section and plugin, and compares compact text, so member order counts as much as content.
 * Separate tests then call steps directly: the schema built for an Elastic Agent input, the type
 * simplifier, the reference resolver with its pointer lookup, and value equality. All of them
 * build their JSON through one parse helper, and expected texts share one constant for the draft
 * address.
 */
#include "td-bundle/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::bundle {
namespace {

namespace json = boost::json;
using core::AgentKind;

// A std::string rather than the string_view, because the rows glue it between literals with +.
// Adjacent raw literals are joined by the compiler before any + is applied, so a row may break its
// text over several literals on either side of S.
const std::string S = std::string(kJsonSchemaDraft2020);

// Throws on unreadable text, quoting it, so a typing slip in a test's JSON shows up as that test's
// failure instead of a read from an empty result.
json::value parse(const std::string& text) {
  auto v = core::read_json(text);
  if (!v) throw std::runtime_error(v.error().message() + " in " + text);
  return *v;
}

// One row of the table. The name only serves the failure message; kind, section and plugin are
// passed on as they stand, since the same option can be annotated differently by section:
// "data_format" refers to a serializer under Telegraf outputs and to a parser under inputs.
struct Case {
  std::string name;
  AgentKind kind;
  std::string section;
  std::string plugin;
  std::string input;
  std::string expected;  // compact, in member order
  // Text of the shared definitions, parsed separately from the input. Rows that leave it out make
  // the test pass a null pointer, not an empty schema.
  std::string shared = "";
};

// Carries no state of its own; it exists so that TEST_P can reach the current row through
// GetParam.
class Normalize : public ::testing::TestWithParam<Case> {};

// Checks three things per row: the result, that the input is left alone, and that a repeated call
// gives the same text. The checks are EXPECTs, so one failing does not hide the others.
TEST_P(Normalize, GivesTheNormalForm) {
  const auto& c = GetParam();
  json::value input = parse(c.input);
  // A deep copy taken before the call; compared afterwards, it shows any change made to the input.
  const json::value before = input;
  // Owns the parsed definitions for the whole test, because both calls below receive a bare
  // pointer into it.
  std::optional<json::value> shared;
  if (!c.shared.empty()) shared = parse(c.shared);
  json::value out =
      normalize_plugin_schema(c.kind, c.section, c.plugin, input, shared ? &*shared : nullptr);
  // Text is compared instead of using schema_values_equal, which ignores member order. Order is
  // part of the result: in the Logstash row, {"enum":["true","false"],"default":"true"} loses
  // "enum", "default" moves into its place, and "type" is appended, giving
  // {"default":true,"type":"boolean"}.
  EXPECT_EQ(core::to_json_text(out), c.expected) << c.name;
  EXPECT_EQ(core::to_json_text(input), core::to_json_text(before)) << "input changed";
  // Runs again on the same input, not on the first result, so it shows that nothing carries over
  // between calls; it says nothing about normalising a schema twice over.
  EXPECT_EQ(core::to_json_text(normalize_plugin_schema(c.kind, c.section, c.plugin, input,
                                                       shared ? &*shared : nullptr)),
            c.expected);
}

// Many rows pair a match with a near miss. In Telegraf, a secret flag of true gives the secret
// widget, while the text "true" and the type "Duration" add nothing. In Alloy, "maxItems" 1 makes
// a block single but 1.0 leaves it repeatable. In Vector, a oneOf of single constants becomes one
// "enum", yet stays as it is once a branch lists two values. Logstash drops "old" from "required"
// along with the option whose schema is {"not":{}}, and keeps the non-text entry 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        Case{"telegraf non-object", AgentKind::telegraf, "inputs", "cpu", "true",
             R"j({"type":"object","properties":{},"$schema":")j" + S + R"j("})j"},
        Case{"vector array", AgentKind::vector, "sinks", "file", "[1]",
             R"j({"type":"object","properties":{},"$schema":")j" + S + R"j("})j"},
        Case{"alloy non-object", AgentKind::alloy, "c", "p", "true", "true"},
        Case{"host agent keeps its type", AgentKind::taldrin_agent, "s", "p", R"j({"type":"array"})j",
             R"j({"type":"array","$schema":")j" + S + R"j(","properties":{}})j"},
        Case{"schema replaced in place", AgentKind::taldrin_agent, "s", "p",
             R"j({"$schema":"old","a":1})j",
             R"j({"$schema":")j" + S + R"j(","a":1,"type":"object","properties":{}})j"},
        Case{"telegraf annotations and groups", AgentKind::telegraf, "outputs", "file",
             R"j({"properties":{"interval":{"type":["string","null"],"x-telegraf-type":"duration"},)j"
             R"j("password":{"x-telegraf-secret":true,"type":"string"},"data_format":{"type":"string"},)j"
             R"j("other":true,"flag":{"x-telegraf-secret":"true","x-telegraf-type":"Duration"}}})j",
             R"j({"properties":{"interval":{"type":"string","x-telegraf-type":"duration","x-td-widget":"duration",)j"
             R"j("x-td-group":"timing","x-td-tier":"advanced"},"password":{"x-telegraf-secret":true,"type":"string",)j"
             R"j("x-td-widget":"secret"},"data_format":{"type":"string","x-td-group":"parsing","x-td-ref":)j"
             R"j("telegraf-serializer"},"other":true,"flag":{"x-telegraf-secret":"true","x-telegraf-type":"Duration"}},)j"
             R"j("x-td-groups":[{"id":"general","title":"General","default_open":true},{"id":"parsing",)j"
             R"j("title":"Data Serialization","default_open":false},{"id":"timing","title":"Timing & Runtime",)j"
             R"j("description":"Per-plugin interval, jitter, batching, and runtime overrides.","default_open":false}],)j"
             R"j("$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"telegraf input parser, existing groups kept", AgentKind::telegraf, "inputs", "exec",
             R"j({"x-td-groups":1,"properties":{"data_format":{"x-td-group":"general"},"tagpass":{}}})j",
             R"j({"x-td-groups":1,"properties":{"data_format":{"x-td-group":"general","x-td-ref":"telegraf-parser"},)j"
             R"j("tagpass":{"x-td-group":"filtering","x-td-tier":"advanced"}},"$schema":")j" + S +
                 R"j(","type":"object"})j"},
        Case{"vector references and remap annotations", AgentKind::vector, "transforms", "remap",
             R"j({"title":"T","type":"object","properties":{"type":{"type":"string"},)j"
             R"j("inputs":{"$ref":"#/definitions/inputs"},"source":{"type":"string"}},)j"
             R"j("definitions":{"inputs":{"type":"array","items":{"type":"string"}}}})j",
             R"j({"title":"T","type":"object","properties":{"type":{"type":"string","x-td-hidden":true},)j"
             R"j("inputs":{"type":"array","items":{"type":"string"},"x-td-ref":"vector-input","x-td-group":"routing",)j"
             R"j("x-td-tier":"essential"},"source":{"type":"string","x-td-widget":"code","x-td-language":"vrl",)j"
             R"j("x-td-tier":"essential"}},"$schema":")j" + S + R"j("})j"},
        Case{"vector remap outside transforms", AgentKind::vector, "sources", "remap",
             R"j({"properties":{"source":{"type":"string"}}})j",
             R"j({"properties":{"source":{"type":"string"}},"$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"vector route", AgentKind::vector, "transforms", "route",
             R"j({"properties":{"condition":{},"route":{"additionalProperties":{"type":"string"}}}})j",
             R"j({"properties":{"condition":{"x-td-widget":"code","x-td-language":"vrl"},"route":)j"
             R"j({"additionalProperties":{"type":"string","x-td-widget":"code","x-td-language":"vrl"}}},)j"
             R"j("$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"vector cycle ends in a stub", AgentKind::vector, "sinks", "x",
             R"j({"properties":{"node":{"$ref":"#/definitions/n"}},"definitions":{"n":{"type":"object",)j"
             R"j("properties":{"child":{"$ref":"#/definitions/n","description":"d"}}}}})j",
             R"j({"properties":{"node":{"type":"object","properties":{"child":{"description":"d","type":"object"}}}},)j"
             R"j("$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"vector shared definitions, title and id", AgentKind::vector, "sinks", "x",
             R"j({"$id":"i","title":"Stored","$ref":"defs.json#/definitions/base"})j",
             R"j({"title":"Stored","type":"object","$id":"i","$schema":")j" + S + R"j(","properties":{}})j",
             R"j({"definitions":{"base":{"title":"Base","type":"object"}}})j"},
        Case{"vector allOf merge", AgentKind::vector, "sinks", "x",
             R"j({"allOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"a":{"type":"string"},"b":{}},)j"
             R"j("required":["a","b"],"title":"T"}]})j",
             R"j({"title":"T","type":"object","required":["a","b"],"properties":{"a":{},"b":{}},"$schema":")j" + S +
                 R"j("})j"},
        Case{"vector oneOf of constants", AgentKind::vector, "sinks", "x",
             R"j({"properties":{"mode":{"oneOf":[{"const":"a","title":"A"},{"const":"b","description":"B"}]},)j"
             R"j("n":{"oneOf":[{"const":1},{"enum":[2]}]},"keep":{"oneOf":[{"const":"a"},{"enum":["b","c"]}]},)j"
             R"j("opt":{"description":"d","anyOf":[{"type":"null"},{"type":"integer","minimum":1}]}}})j",
             R"j({"properties":{"mode":{"type":"string","enum":["a","b"],"x-td-enum-labels":{"a":"A"},)j"
             R"j("x-td-enum-descriptions":{"b":"B"}},"n":{"enum":[1,2]},"keep":{"oneOf":[{"const":"a"},)j"
             R"j({"enum":["b","c"]}]},"opt":{"description":"d","type":"integer","minimum":1}},"$schema":")j" + S +
                 R"j(","type":"object"})j"},
        Case{"logstash", AgentKind::logstash, "input", "beats",
             R"j({"properties":{"codec":{"type":"string"},"old":{"not":{}},"ssl":{"enum":["true","false"],)j"
             R"j("default":"true"},"hosts":{"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]},)j"
             R"j("n":{"type":["number","string"]},"keep":{"not":{"type":"x"}},"password":{}},"required":["old","codec",5]})j",
             R"j({"required":["codec",5],"properties":{"codec":{"type":"string","x-td-ref":"logstash-codec"},)j"
             R"j("ssl":{"default":true,"type":"boolean"},"hosts":{"type":"array","items":{"type":"string"}},)j"
             R"j("n":{"type":"string"},"keep":{"not":{"type":"x"}},"password":{"x-td-widget":"secret"}},)j"
             R"j("$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"alloy", AgentKind::alloy, "otelcol", "receiver",
             R"j({"properties":{"a":{"description":"d","anyOf":[{"type":"string","x-alloy-type":"string"},)j"
             R"j({"$ref":"#/$defs/expr"}]},"t":{"x-alloy-type":"list(capsule(otelcol.Consumer))"},)j"
             R"j("b":{"x-alloy-block":true,"maxItems":1},"r":{"x-alloy-block":true,"maxItems":1.0},)j"
             R"j("s":{"x-alloy-type":"secret"},"o":{"anyOf":[{"$ref":"#/$defs/expression"},{}]}},)j"
             R"j("$defs":{"expr":{},"keep":{}}})j",
             R"j({"$defs":{"keep":{}},"properties":{"a":{"description":"d","type":"string","x-alloy-type":"string",)j"
             R"j("x-td-alloy-expr":true},"t":{"x-alloy-type":"list(capsule(otelcol.Consumer))","x-td-ref":)j"
             R"j("alloy-export","x-td-alloy-target-type":"list(capsule(otelcol.Consumer))","x-td-alloy-expr":true},)j"
             R"j("b":{"x-alloy-block":true,"maxItems":1,"x-td-block-mode":"single"},"r":{"x-alloy-block":true,)j"
             R"j("maxItems":1.0,"x-td-block-mode":"repeatable"},"s":{"x-alloy-type":"secret","x-td-widget":"secret"},)j"
             R"j("o":{"anyOf":[{"$ref":"#/$defs/expression"},{}]}},"$schema":")j" + S + R"j(","type":"object"})j"},
        Case{"alloy expression definition alone disappears", AgentKind::alloy, "c", "p",
             R"j({"$defs":{"expr":{}},"type":"object"})j",
             R"j({"type":"object","$schema":")j" + S + R"j(","properties":{}})j"},
        Case{"elastic agent with options", AgentKind::elastic_agent, "inputs", "x",
             R"j({"title":"X","properties":{"type":{"type":"string","x-td-hidden":false},"use_output":{"type":"string"}}})j",
             R"j({"title":"X","properties":{"type":{"type":"string","x-td-hidden":true},"use_output":{"type":"string",)j"
             R"j("x-td-ref":"route"}},"additionalProperties":true,"$schema":")j" + S + R"j(","type":"object"})j"}));

// Covers a stored schema without "properties", where the options are built from scratch; the
// table's Elastic Agent row covers one that has them and keeps them. The title 5 is not text, so
// the plugin name takes its place, whereas "$id" is carried over even as an object.
TEST(NormalizeElasticAgent, BuildsThePolicyInputSchema) {
  json::value out = normalize_plugin_schema(AgentKind::elastic_agent, "inputs", "filestream",
                                            parse(R"j({"title":5,"description":"D","$id":{"a":1},"required":["x"]})j"),
                                            nullptr);
  const auto& o = out.get_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The full key list also proves that the stored "required" is dropped: its "x" would name an
  // option that the built schema does not have.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "title", "type", "additionalProperties",
                                            "properties", "description", "$id"}));
  EXPECT_EQ(o.at("title"), "filestream");
  const auto& props = o.at("properties").get_object();
  // The plugin name becomes the constant value of "type", which is hidden because there is nothing
  // to choose.
  EXPECT_EQ(core::to_json_text(props.at("type")),
            R"j({"type":"string","const":"filestream","x-td-hidden":true})j");
  EXPECT_EQ(core::to_json_text(props.at("id")),
            R"j({"type":"string","minLength":1,"x-td-label":"Input ID","x-td-group":"general",)j"
            R"j("x-td-tier":"common","description":"Unique identifier for this input within the policy."})j");
  // Each at() throws when its member is absent, so a lost level between "streams" and
  // "data_stream" ends the test there instead of giving a text mismatch.
  EXPECT_EQ(core::to_json_text(props.at("streams").at("items").at("properties").at("data_stream")),
            R"j({"type":"object","x-td-label":"Data Stream","properties":{"type":{"type":"string","enum":)j"
            R"j(["logs","metrics","traces","synthetics"],"x-td-label":"Type"},"dataset":{"type":"string",)j"
            R"j("x-td-label":"Dataset"},"namespace":{"type":"string","default":"default","x-td-label":"Namespace"}}})j");

  // With null there is nothing to take over: the title falls back to the plugin name, and
  // "description" and "$id" must be absent altogether, not present with a null value.
  json::value bare = normalize_plugin_schema(AgentKind::elastic_agent, "inputs", "udp", parse("null"), nullptr);
  EXPECT_EQ(bare.at("title"), "udp");
  EXPECT_FALSE(bare.get_object().contains("description") || bare.get_object().contains("$id"));
}

// The first rows fold "one value or a list of them" into one type. A list with "maxItems" 1 folds
// to the plain string, while the row with "maxItems" 1.0 and "minItems" 1 folds to the array and
// loses both bounds. Folding needs the single branch to equal the array's "items": an extra "x",
// or "minimum" 1 against 1.0, keeps the anyOf, but a different member order does not, and the
// single branch's order is then used.
TEST(NormalizeSchemaTypes, OneOrManyNumbersAndTypes) {
  // Later rows mark where simplifying stops. A number beside a string folds to the number only
  // when the string has the digits pattern, and the outer description "own" beats the branch's
  // "n". An "enum" turns boolean for exactly the texts "true" and "false", not for real booleans
  // or with "maybe" added. Object-or-array becomes an object with a key-value widget unless a
  // widget is already set. Three types, or "string" twice, stay. Input that is not an object comes
  // back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"j({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"},"maxItems":1}]})j",
       R"j({"type":"string"})j"},
      {R"j({"anyOf":[{"type":"array","items":{"type":"string"},"maxItems":1.0,"minItems":1},{"type":"string"}]})j",
       R"j({"type":"array","items":{"type":"string"}})j"},
      {R"j({"anyOf":[{"type":"string","x":1},{"type":"array","items":{"type":"string"}}]})j",
       R"j({"anyOf":[{"type":"string","x":1},{"type":"array","items":{"type":"string"}}]})j"},
      {R"j({"anyOf":[{"type":"integer","minimum":1},{"type":"array","items":{"type":"integer","minimum":1.0}}]})j",
       R"j({"anyOf":[{"type":"integer","minimum":1},{"type":"array","items":{"type":"integer","minimum":1.0}}]})j"},
      {R"j({"anyOf":[{"a":1,"b":2},{"type":"array","items":{"b":2,"a":1}}]})j",
       R"j({"type":"array","items":{"a":1,"b":2}})j"},
      {R"j({"description":"own","anyOf":[{"type":"number","minimum":0,"description":"n"},{"type":"string","pattern":"^[0-9]+$"}]})j",
       R"j({"description":"own","type":"number","minimum":0})j"},
      {R"j({"anyOf":[{"type":"number"},{"type":"string"}]})j", R"j({"anyOf":[{"type":"number"},{"type":"string"}]})j"},
      {R"j({"enum":[true,false]})j", R"j({"enum":[true,false]})j"},
      {R"j({"enum":["true","false","maybe"]})j", R"j({"enum":["true","false","maybe"]})j"},
      {R"j({"type":["object","array"]})j", R"j({"type":"object","x-td-widget":"key-value"})j"},
      {R"j({"type":["object","array"],"x-td-widget":"w"})j", R"j({"type":"object","x-td-widget":"w"})j"},
      {R"j({"type":["string","number","null"]})j", R"j({"type":["string","number","null"]})j"},
      {R"j({"type":["string","string"]})j", R"j({"type":["string","string"]})j"},
      {R"j({"items":{"enum":["true","false"]},"type":"array"})j",
       R"j({"type":"array","items":{"type":"boolean"}})j"},
      {"true", "true"},
      {"[1]", "[1]"},
  };
  // Prints the input on failure, as the rows have no names, and goes on to the remaining rows.
  for (const auto& [in, out] : cases)
    EXPECT_EQ(core::to_json_text(normalize_schema_types(parse(in))), out) << in;
}

TEST(SchemaRefs, TargetsAndDepth) {
  // The name "a/b" contains the pointer separator on purpose, so it can be reached in escaped form
  // or by the whole-name fallback.
  json::value doc = parse(R"j({"definitions":{"a/b":{"type":"string"},"x":{"y":[5,6]}}})j");
  EXPECT_EQ(core::to_json_text(*find_schema_ref_target("/definitions/a~1b", doc)), R"j({"type":"string"})j");
  // Read step by step, this looks for "a" and then "b", and there is no "a". The fallback takes
  // everything after "/definitions/" as one name, "a/b".
  EXPECT_EQ(core::to_json_text(*find_schema_ref_target("/definitions/a/b", doc)), R"j({"type":"string"})j");
  // A step into an array is a zero-based index, so 1 picks 6 from [5,6].
  EXPECT_EQ(core::to_json_text(*find_schema_ref_target("/definitions/x/y/1", doc)), "6");
  // An index with a leading zero is refused, as JSON Pointer demands, instead of being read as 1.
  EXPECT_EQ(find_schema_ref_target("/definitions/x/y/01", doc), nullptr);
  // Without the leading slash the text is not a pointer, even though it names a member that
  // exists.
  EXPECT_EQ(find_schema_ref_target("definitions", doc), nullptr);

  // Ten levels of "properties" below the top: the reference is not followed.
  std::string deep = R"j({"$ref":"#/definitions/t"})j";
  // Wraps from the inside out: the reference is the starting text and each pass puts one more
  // "properties"/"p" around it. The count must match the loop that walks back down.
  for (int i = 0; i < 10; ++i) deep = R"j({"properties":{"p":)j" + deep + "}}";
  // The one document serves as both the node to resolve and the root, so "#/definitions/t" has a
  // real target and only the depth can stop it from being followed.
  json::value root = parse(R"j({"definitions":{"t":{"type":"string"}},"properties":{"top":)j" + deep + "}}");
  // Holds the references followed on the current path, so a caller starts with an empty set; an
  // entry already in it would make that reference look like a cycle.
  std::set<std::string> chain;
  json::value out = resolve_schema_refs(root, root, nullptr, 0, chain);
  const json::value* at = &out.at("properties").at("top");
  for (int i = 0; i < 10; ++i) at = &at->at("properties").at("p");
  // The reference is replaced by an open object stub, the same ending a cycle gets. Had it been
  // followed, the text would be {"type":"string"}.
  EXPECT_EQ(core::to_json_text(*at), R"j({"type":"object"})j");
  // The set is shared by reference and goes into the next call below, so the resolver must leave
  // no entry behind.
  EXPECT_TRUE(chain.empty());

  // A reference to the boolean schema true gives true; one without "#" stays.
  json::value b = parse(R"j({"definitions":{"t":true},"properties":{"x":{"$ref":"#/definitions/t","description":"d"},"y":{"$ref":"other.json"}}})j");
  // The "description" next to the first reference is lost, since true has no members it could be
  // merged into.
  json::value rb = resolve_schema_refs(b, b, nullptr, 0, chain);
  EXPECT_EQ(core::to_json_text(rb.at("properties")), R"j({"x":true,"y":{"$ref":"other.json"}})j");
}

// This equality decides whether two branches may be folded into one, so treating different numbers
// as equal would silently drop one of them.
TEST(SchemaValuesEqual, NumbersKeepTheirKind) {
  EXPECT_FALSE(schema_values_equal(parse("1"), parse("1.0")));
  // Signed and unsigned integers of the same value are equal; only integer against floating point
  // counts as a different kind.
  EXPECT_TRUE(schema_values_equal(parse("1"), json::value(std::uint64_t{1})));
  // As signed and unsigned 64-bit integers these two have the same bits, so comparing through a
  // plain cast would wrongly match them.
  EXPECT_FALSE(schema_values_equal(parse("-1"), parse("18446744073709551615")));
  // Members may come in a different order at this level, while the array inside is still compared
  // element by element.
  EXPECT_TRUE(schema_values_equal(parse(R"j({"a":1,"b":[1,2]})j"), parse(R"j({"b":[1,2],"a":1})j")));
  EXPECT_FALSE(schema_values_equal(parse("[1,2]"), parse("[2,1]")));
}

}  // namespace
}  // namespace td::bundle
