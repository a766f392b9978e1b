/*
 * Pins the exact JSON text that the document model writes for operations, request bodies and
 * schemas. Tests build a model value in C++, pass it through to_json and then through the text
 * helper below, and compare the result with a literal string. Because whole strings are compared,
 * key order and left-out keys count as much as values. The one exception checks copying and
 * equality of schemas without writing any JSON. No fixture or state is shared, so the tests can
 * run in any order.
 */
#include "td-api/openapi/model.hpp"

#include <gtest/gtest.h>

#include "td-api/openapi/helpers.hpp"
#include "td-core/json_write.hpp"

namespace td::api::openapi {
namespace {

std::string text(const boost::json::value& value) { return core::to_json_text(value); }

TEST(OpenApiOrder, ResponsesByStatusHeadersByNameContentAndPropertiesAsAdded) {
  Operation op;
  op.id = "vectorHeartbeat";
  op.description = "Reports liveness.";
  // The statuses go in unsorted, so the expected 200, 202, 400, 401, 503 shows that the writer's
  // order doesn't come from insertion. Each description repeats its status, which ties every
  // written body to its key.
  for (const char* status : {"503", "200", "401", "202", "400"}) {
    op.responses.emplace(status, Response{.description = status});
  }
  // Assigning through operator[] replaces the plain response the loop stored under 401; the
  // expected text holds only the "$ref" there.
  op.responses["401"] = response_ref("Unauthorized");

  // A response entry holds either a Response or a reference, and std::get throws if it is the
  // wrong one. Binding by reference matters: the headers and content added below must land in op,
  // not in a copy.
  Response& ok = std::get<Response>(op.responses.at("200"));
  // Headers and content are both added against alphabetical order, with opposite results: ETag is
  // written before Retry-After, while text/plain stays ahead of application/json.
  ok.headers.emplace("Retry-After", Header{typed(Type::integer)});
  ok.headers.emplace("ETag", Header{typed(Type::string)});
  ok.content.set("text/plain", Content{typed(Type::string)});
  ok.content.set("application/json", Content{schema_ref("Config")});

  EXPECT_EQ(text(to_json(op)),
            R"({"description":"Reports liveness.","operationId":"vectorHeartbeat","responses":{)"
            R"("200":{"description":"200","headers":{"ETag":{"schema":{"type":"string"}},)"
            R"("Retry-After":{"schema":{"type":"integer"}}},"content":{)"
            R"("text/plain":{"schema":{"type":"string"}},)"
            R"("application/json":{"schema":{"$ref":"#/components/schemas/Config"}}}},)"
            R"("202":{"description":"202"},"400":{"description":"400"},)"
            R"("401":{"$ref":"#/components/responses/Unauthorized"},)"
            R"("503":{"description":"503"}}})");
}

TEST(OpenApiOrder, AddingAKeyAgainReplacesItInPlace) {
  ObjectSchema schema;
  // Setting b, a, then b again leaves two properties: b keeps its first place but takes the
  // integer type from the last call.
  schema.properties.set("b", typed(Type::string));
  schema.properties.set("a", typed(Type::string));
  schema.properties.set("b", typed(Type::integer));
  // The required list is written in the order given here, not sorted.
  schema.required = {"b", "a"};
  EXPECT_EQ(text(to_json(schema)),
            R"({"type":"object","properties":{"b":{"type":"integer"},"a":{"type":"string"}},)"
            R"("required":["b","a"]})");
}

TEST(OpenApiSchema, NullableFormsAndTheirJson) {
  struct Case {
    Schema schema;
    const char* json;
  };
  // Nullability takes a different form for each kind of schema: a typed one gains "null" in its
  // type list, a reference is wrapped in a one-of with a null type, and an array uses its own
  // or_null flag. A one-of or all-of collapses only around a single reference; the all-of with two
  // members keeps its wrapper. The 32-bit maximum 4294967295 is 2^32 - 1, too large for int32,
  // hence the int64 format.
  const Case cases[] = {
      {nullable(typed(Type::string, "date-time")),
       R"({"type":["string","null"],"format":"date-time"})"},
      // Already nullable: null is not listed twice.
      {nullable(nullable(typed(Type::integer))), R"({"type":["integer","null"]})"},
      {nullable(schema_ref("RunnerRef")),
       R"({"oneOf":[{"$ref":"#/components/schemas/RunnerRef"},{"type":"null"}]})"},
      // A described reference: the description stands beside "$ref".
      {described_ref("Labels", "Its labels."),
       R"({"$ref":"#/components/schemas/Labels","description":"Its labels."})"},
      // Nullable, the description moves onto the one-of.
      {nullable(described_ref("Labels", "Its labels.")),
       R"({"oneOf":[{"$ref":"#/components/schemas/Labels"},{"type":"null"}],"description":"Its labels."})"},
      // A wrapper of one plain reference is written as the reference.
      {OneOfSchema{{schema_ref("A")}, "One."}, R"({"$ref":"#/components/schemas/A","description":"One."})"},
      {AllOfSchema{{schema_ref("A")}, std::nullopt}, R"({"$ref":"#/components/schemas/A"})"},
      // Unsigned numbers over their whole range; 2^64 - 1 is written exactly.
      {unsigned_32(), R"({"type":"integer","format":"int64","minimum":0,"maximum":4294967295})"},
      {unsigned_64("Raised."),
       R"({"type":"integer","description":"Raised.","minimum":0,"maximum":18446744073709551615})"},
      {AllOfSchema{{schema_ref("A"), ObjectSchema{}}, "Both."},
       R"({"allOf":[{"$ref":"#/components/schemas/A"},{"type":"object","additionalProperties":true}],)"
       R"("description":"Both."})"},
      {ArraySchema{typed(Type::number), "Samples."},
       R"({"type":"array","items":{"type":"number"},"description":"Samples."})"},
      {ArraySchema{.items = schema_ref("Level"), .or_null = true},
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/Level"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(to_json(c.schema)), c.json);
}

TEST(OpenApiSchema, EveryObjectFieldInItsPlace) {
  // Fields are set in a different order from the one expected, so the key order must come from the
  // writer. For example, the example is set before the properties but written after the enum.
  ObjectSchema labels;
  labels.title = "labels";
  labels.description = "Labels.";
  labels.example = boost::json::object{{"env", "prod"}};
  labels.property_names = typed(Type::string);
  labels.additional_properties = typed(Type::string);
  ObjectSchema size = typed(Type::integer, "int64");
  size.minimum = 0;
  ObjectSchema ratio = typed(Type::number);
  ratio.minimum = 0.5;
  labels.properties.set("size", size);
  labels.properties.set("ratio", ratio);
  // A list of one value, the empty object, which is written as [{}] and not as an empty list.
  labels.enumeration = {boost::json::object{}};
  EXPECT_EQ(text(to_json(labels)),
            R"({"type":"object","title":"labels","description":"Labels.","properties":{)"
            R"("size":{"type":"integer","format":"int64","minimum":0},)"
            R"("ratio":{"type":"number","minimum":0.5}},"enum":[{}],"example":{"env":"prod"},)"
            R"("propertyNames":{"type":"string"},"additionalProperties":{"type":"string"}})");
}

// Both bounds of a number, each where a reader looks for it; whole ones
// read as integers.
TEST(OpenApiSchema, BoundsOfANumber) {
  ObjectSchema share = typed(Type::number, "float");
  share.minimum = 0;
  share.maximum = 1;
  EXPECT_EQ(text(to_json(share)), R"({"type":"number","format":"float","minimum":0,"maximum":1})");
  // With only the maximum set, no minimum key appears at all, not even as null.
  ObjectSchema half = typed(Type::number);
  half.maximum = 0.5;
  EXPECT_EQ(text(to_json(half)), R"({"type":"number","maximum":0.5})");
}

TEST(OpenApiSchema, CopiesAreDeep) {
  ObjectSchema inner;
  inner.properties.set("a", typed(Type::string));
  Schema original = ArraySchema{inner};
  Schema copy = original;
  EXPECT_EQ(copy, original);
  // Overwriting the original after the copy exposes shared storage: if the copy pointed at the
  // same nested schema, the checks below would see the change.
  original = schema_ref("Other");
  // ASSERT ends the test here on a null pointer, before the next line dereferences it.
  ASSERT_NE(copy.array(), nullptr);
  EXPECT_EQ(copy.array()->items, Schema(inner));
  EXPECT_NE(copy, original);
}

TEST(OpenApiOperation, ParametersBodyAndSecurity) {
  Operation op;
  op.id = "connectorSessionResult";
  op.summary = "Posts a result.";
  op.tags = {"agent-connector"};
  op.parameters.push_back({.name = "id",
                           .location = ParameterLocation::path,
                           .required = true,
                           .description = "Session id.",
                           .schema = typed(Type::string, "uuid")});
  // required is left unset here, and the expected JSON has no such key for this parameter, where
  // the path parameter above writes true.
  op.parameters.push_back({.name = "wait",
                           .location = ParameterLocation::query,
                           .description = "Seconds to wait.",
                           .schema = typed(Type::integer)});
  RequestBody body{.required = true};
  body.content.set("application/json", Content{schema_ref("SessionResult")});
  op.request_body = body;
  op.responses.emplace("204", Response{.description = "Stored."});
  // In OpenAPI the outer entries are alternatives, while schemes inside one entry must all be met:
  // the bearer alone, or the bearer together with agentMtls. Within an entry the names are written
  // sorted, so agentMtls comes first although it is added second. The empty braces are scope
  // lists, written as [].
  op.security = std::vector<SecurityRequirement>{{{"connectorBearer", {}}},
                                                 {{"connectorBearer", {}}, {"agentMtls", {}}}};

  EXPECT_EQ(
      text(to_json(op)),
      R"({"tags":["agent-connector"],"summary":"Posts a result.","operationId":"connectorSessionResult",)"
      R"("parameters":[{"name":"id","in":"path","required":true,"description":"Session id.",)"
      R"("schema":{"type":"string","format":"uuid"}},)"
      R"({"name":"wait","in":"query","description":"Seconds to wait.","schema":{"type":"integer"}}],)"
      R"("requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/SessionResult"}}},"required":true},)"
      R"("responses":{"204":{"description":"Stored."}},)"
      R"("security":[{"connectorBearer":[]},{"agentMtls":[],"connectorBearer":[]}]})");
}

TEST(OpenApiOperation, ABodyDescriptionAndAStringPatternAreWritten) {
  RequestBody body{.required = true, .description = "A JSON-RPC request or notification."};
  body.content.set("application/json", Content{schema_ref("AnyObject")});
  EXPECT_EQ(text(to_json(body)),
            R"({"description":"A JSON-RPC request or notification.","content":{)"
            R"("application/json":{"schema":{"$ref":"#/components/schemas/AnyObject"}}},)"
            R"("required":true})");
  ObjectSchema slug = typed(Type::string);
  // The pattern takes 1 to 32 characters: one leading character, then optionally up to 30 more and
  // a closing one that is not a hyphen. So "a" and "a-b" match, but "a-" does not.
  slug.pattern = "^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$";
  slug.description = "Slug.";
  EXPECT_EQ(text(to_json(Schema(slug))),
            R"({"type":"string","pattern":"^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$",)"
            R"("description":"Slug."})");
}

TEST(OpenApiSchema, ReadOnlyAndContentEncodingAreWritten) {
  ObjectSchema id = typed(Type::string, "uuid");
  id.read_only = true;
  EXPECT_EQ(text(to_json(Schema(id))), R"({"type":"string","format":"uuid","readOnly":true})");
  ObjectSchema data = typed(Type::string);
  data.content_encoding = "base64";
  EXPECT_EQ(text(to_json(Schema(data))), R"({"type":"string","contentEncoding":"base64"})");
}

TEST(OpenApiOperation, OneEmptySecurityEntryIsNotTheSameAsNone) {
  Operation none;
  Operation open = none;
  // The outer braces make a list holding one requirement that names no scheme. In OpenAPI that
  // allows anonymous calls, whereas a missing security key leaves the document's default in force,
  // so the writer must keep the two apart. Responses are written even when empty.
  open.security = std::vector<SecurityRequirement>{{}};
  EXPECT_EQ(text(to_json(none)), R"({"responses":{}})");
  EXPECT_EQ(text(to_json(open)), R"({"responses":{},"security":[{}]})");
}

TEST(OpenApiSchema, AClosedObjectAllowsNoOtherProperties) {
  ObjectSchema schema;
  schema.properties.set("a", typed(Type::string));
  schema.closed = true;
  EXPECT_EQ(
      text(to_json(Schema(schema))),
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})");
  // Closed stands in place of a schema for the other properties.
  schema.additional_properties = typed(Type::string);
  EXPECT_EQ(
      text(to_json(Schema(schema))),
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})");
  // Reopening the schema brings back the string schema set earlier: closed only takes precedence
  // while it is true and does not clear additional_properties.
  schema.closed = false;
  EXPECT_EQ(text(to_json(Schema(schema))),
            R"({"type":"object","properties":{"a":{"type":"string"}},)"
            R"("additionalProperties":{"type":"string"}})");
}

}  // namespace
}  // namespace td::api::openapi
