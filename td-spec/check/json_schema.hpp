#pragma once
// A JSON Schema validator for the keywords that plugin option schemas of
// the catalog use (draft 7 semantics, with `$defs` beside `definitions`).
//
// Supported keywords: type, enum, const, required, properties,
// patternProperties, additionalProperties, propertyNames, minProperties,
// maxProperties, items (one schema or a list), additionalItems, contains,
// minItems, maxItems, uniqueItems, minLength, maxLength, pattern, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, multipleOf, allOf, anyOf,
// oneOf, not, if/then/else, dependencies, $ref (inside the document, or
// another document through the caller's resolver), and boolean schemas.
// Other keywords (format, title, description, default, examples, x-…)
// are annotations and never fail a value.
//
// Each violation carries its keyword and the data the message writers
// need, so callers word findings themselves; `text` is the validator's own
// wording.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"

namespace td::spec {

// Answers the document of a schema reference outside the schema itself
// (the part before "#"), or nothing when it knows none.
using SchemaResolver = std::function<std::optional<boost::json::value>(std::string_view uri)>;

struct SchemaViolation {
  // The failing keyword: "type", "enum", "required", "additionalProperties", …
  std::string kind;
  // additionalProperties: array of the unexpected names; const: the value
  // expected; enum: the allowed values; required: the missing name; type:
  // the expected type name, or an array of them. Null for other kinds.
  boost::json::value data;
  std::string instance_location;  // JSON pointer into the checked value
  std::string schema_location;    // JSON pointer into the schema, ending in the keyword
  boost::json::value instance;    // the offending value
  std::string text;
};

class CompiledSchema;

// Checks the schema (types of keywords, patterns, references) and prepares
// it; the error text names the place: "at /properties/a/pattern: …".
td::Result<std::shared_ptr<const CompiledSchema>> compile_json_schema(
    const boost::json::value& schema, const SchemaResolver& resolver = {});

// Every violation of `instance`, in schema order, depth first.
std::vector<SchemaViolation> validate_json_schema(const CompiledSchema& schema,
                                                  const boost::json::value& instance);

// JSON pointer escaping of one reference token ("~" to "~0", "/" to "~1").
std::string json_pointer_token(std::string_view token);

}  // namespace td::spec
