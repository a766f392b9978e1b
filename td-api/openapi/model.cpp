/*
 * Implements the description records: a Schema owns a heap node holding one of five kinds of
 * record, small builders fill such records, and the to_json overloads write them out. Writing
 * starts at an operation, response or other record and works down through its contents; a schema
 * nested in properties, items or members leads back to the schema overload. References are written
 * as text and not followed, so components that refer to each other cannot cause a loop. Boost.JSON
 * objects keep insertion order, so the order of the assignments here is the order of the output.
 */
#include "td-api/openapi/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace td::api::openapi {

// The records in the variant contain Schema values themselves, so they cannot be stored inside
// Schema directly. Keeping them behind a pointer ends that recursion and lets the header get by
// with a forward declaration.
struct Schema::Node {
  std::variant<Reference, ObjectSchema, ArraySchema, OneOfSchema, AllOfSchema> value;
};

Schema::Schema() : node_(std::make_unique<Node>(Node{ObjectSchema{}})) {}
Schema::Schema(Reference reference) : node_(std::make_unique<Node>(Node{std::move(reference)})) {}
Schema::Schema(ObjectSchema object) : node_(std::make_unique<Node>(Node{std::move(object)})) {}
Schema::Schema(ArraySchema array) : node_(std::make_unique<Node>(Node{std::move(array)})) {}
Schema::Schema(OneOfSchema one_of) : node_(std::make_unique<Node>(Node{std::move(one_of)})) {}
Schema::Schema(AllOfSchema all_of) : node_(std::make_unique<Node>(Node{std::move(all_of)})) {}
// Copying the node copies the record in it and, through this same constructor, each schema nested
// below. The source must still have its node, so a moved-from Schema cannot be copied.
Schema::Schema(const Schema& other) : node_(std::make_unique<Node>(*other.node_)) {}
// A moved-from Schema is only assigned to or destroyed.
Schema::Schema(Schema&& other) noexcept = default;
Schema& Schema::operator=(const Schema& other) {
  // The new node is complete before the old one is freed. That keeps the target intact if copying
  // throws, and allows assigning a schema from one nested inside itself.
  if (this != &other) node_ = std::make_unique<Node>(*other.node_);
  return *this;
}
Schema& Schema::operator=(Schema&& other) noexcept = default;
// Defaulted here and not in the header, because destroying the pointer needs the complete Node.
Schema::~Schema() = default;

// The pointers these accessors return borrow from the node: they dangle once the schema is
// assigned to or destroyed.
const Reference* Schema::reference() const { return std::get_if<Reference>(&node_->value); }
const ObjectSchema* Schema::object() const { return std::get_if<ObjectSchema>(&node_->value); }
const ArraySchema* Schema::array() const { return std::get_if<ArraySchema>(&node_->value); }
const OneOfSchema* Schema::one_of() const { return std::get_if<OneOfSchema>(&node_->value); }
const AllOfSchema* Schema::all_of() const { return std::get_if<AllOfSchema>(&node_->value); }

// Compares the records, not the pointers; schemas of different kinds are unequal, so a reference
// never equals the inline schema it names.
bool operator==(const Schema& a, const Schema& b) { return a.node_->value == b.node_->value; }

Reference schema_ref(std::string_view component) {
  Reference out;
  // "Problem" becomes "#/components/schemas/Problem". The name is used as it stands, without
  // escaping or a lookup.
  out.ref = std::string(SCHEMA_REF_PREFIX) + std::string(component);
  return out;
}

Reference response_ref(std::string_view component) {
  Reference out;
  out.ref = std::string(RESPONSE_REF_PREFIX) + std::string(component);
  return out;
}

Reference described_ref(std::string_view component, std::string text) {
  Reference out = schema_ref(component);
  out.description = std::move(text);
  return out;
}

ObjectSchema typed(Type type) {
  ObjectSchema schema;
  // Replaces the default list, which already holds object; appending would give two types.
  schema.types = {type};
  return schema;
}

ObjectSchema typed(Type type, std::string format) {
  ObjectSchema schema = typed(type);
  schema.format = std::move(format);
  return schema;
}

ObjectSchema any_value() {
  ObjectSchema schema;
  // A new ObjectSchema is typed as object, so the list has to be emptied for the JSON form to
  // leave "type" out.
  schema.types.clear();
  return schema;
}

Schema nullable(Schema schema) {
  if (const ObjectSchema* object = schema.object()) {
    ObjectSchema copy = *object;
    // A list that already ends in null is left alone, so making a string schema nullable twice
    // still gives string, null.
    if (copy.types.empty() || copy.types.back() != Type::null) copy.types.push_back(Type::null);
    return copy;
  }
  OneOfSchema one_of;
  if (const Reference* reference = schema.reference(); reference && reference->description) {
    one_of.description = reference->description;
    // The description has moved to the one-of and is dropped here so that it is not written twice.
    // The temporary copies the text of the reference before the assignment frees the node that the
    // pointer looks into.
    schema = Reference{reference->ref, std::nullopt};
  }
  one_of.members.push_back(std::move(schema));
  one_of.members.push_back(typed(Type::null));
  return one_of;
}

void refer_to_response(Operation& operation, std::string status, std::string_view name,
                       Response response) {
  // An answer already set for this status is replaced. The same name goes into the reference and
  // the component list, which is what lets the reference resolve; two statuses may share a name,
  // and the later response then stands for both.
  operation.responses.insert_or_assign(std::move(status), response_ref(name));
  operation.response_components.set(name, std::move(response));
}

Response response_with(std::string description, std::string content_type, Schema schema) {
  Response response;
  response.description = std::move(description);
  response.content.set(std::move(content_type), Content{std::move(schema)});
  return response;
}

namespace {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::object: return "object";
    case Type::string: return "string";
    case Type::integer: return "integer";
    case Type::number: return "number";
    case Type::boolean: return "boolean";
    case Type::array: return "array";
    case Type::null: return "null";
  }
  // The switch returns for each enumerator, so this is reached only by a value outside the
  // enumeration.
  return "object";
}

std::string_view location_name(ParameterLocation location) {
  switch (location) {
    case ParameterLocation::query: return "query";
    case ParameterLocation::path: return "path";
    case ParameterLocation::header: return "header";
  }
  return "query";
}

void put_text(boost::json::object& out, std::string_view key,
              const std::optional<std::string>& text) {
  // Only an unset text is left out; one that is set but empty is still written as "".
  if (text) out[key] = *text;
}

boost::json::value members_json(const std::vector<Schema>& members) {
  boost::json::array out;
  // Calls to_json for a schema, which calls back here for nested one-ofs, all-ofs and tuples; the
  // depth of the calls is that of the schema.
  for (const Schema& member : members) out.push_back(to_json(member));
  return out;
}

// An object that lists no members and sets no rule for others: JSON
// Schema admits any members there, and saying so lets a generated client
// type it as an open object rather than as one without members.
bool takes_any_members(const ObjectSchema& schema) {
  // A list such as object and null qualifies too, while a string schema or one without a type does
  // not.
  return std::ranges::find(schema.types, Type::object) != schema.types.end() &&
         schema.properties.empty() && !schema.property_names && schema.enumeration.empty();
}

boost::json::value object_json(const ObjectSchema& schema) {
  boost::json::object out;
  if (schema.types.empty()) {
    // No type: any value.
  } else if (schema.types.size() == 1) {
    // A single type is written as plain text, "type":"string"; several become an array,
    // "type":["string","null"].
    out["type"] = type_name(schema.types.front());
  } else {
    boost::json::array types;
    for (Type type : schema.types) types.emplace_back(type_name(type));
    out["type"] = std::move(types);
  }
  put_text(out, "format", schema.format);
  put_text(out, "pattern", schema.pattern);
  put_text(out, "contentEncoding", schema.content_encoding);
  put_text(out, "title", schema.title);
  put_text(out, "description", schema.description);
  if (schema.read_only) out["readOnly"] = true;
  if (!schema.properties.empty()) {
    boost::json::object properties;
    for (const auto& [name, property] : schema.properties) properties[name] = to_json(property);
    out["properties"] = std::move(properties);
  }
  if (!schema.required.empty()) {
    boost::json::array required;
    for (const auto& name : schema.required) required.emplace_back(name);
    out["required"] = std::move(required);
  }
  if (!schema.enumeration.empty()) {
    // The enumerated values are JSON values already, so they are copied as they are, in the order
    // added.
    out["enum"] = boost::json::array(schema.enumeration.begin(), schema.enumeration.end());
  }
  if (schema.example) out["example"] = *schema.example;
  // Whole bounds read as integers ("minimum":0), as schemas show them.
  // The largest unsigned 64-bit number has no double of its own: the bound
  // 2^64 that stands for it is written as that number.
  const auto bound = [](double value) -> boost::json::value {
    // Below 9.0e15, which is less than 2^53, a double holds whole numbers exactly and the cast
    // cannot overflow. So 4294967295.0 is written as 4294967295, while 0.5 fails the first test
    // and stays a double.
    if (std::trunc(value) == value && std::abs(value) < 9.0e15)
      return static_cast<std::int64_t>(value);
    if (value == 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return value;
  };
  if (schema.minimum) out["minimum"] = bound(*schema.minimum);
  if (schema.maximum) out["maximum"] = bound(*schema.maximum);
  if (schema.property_names) out["propertyNames"] = to_json(*schema.property_names);
  // The first rule that applies wins: closed, then an explicit schema for other members, then the
  // open object. An object that lists properties and sets neither rule writes nothing, which JSON
  // Schema reads as admitting further members.
  if (schema.closed) {
    out["additionalProperties"] = false;
  } else if (schema.additional_properties) {
    out["additionalProperties"] = to_json(*schema.additional_properties);
  } else if (takes_any_members(schema)) {
    out["additionalProperties"] = true;
  }
  if (schema.min_properties) out["minProperties"] = *schema.min_properties;
  if (schema.max_properties) out["maxProperties"] = *schema.max_properties;
  if (schema.refused) out["not"] = to_json(*schema.refused);
  return out;
}

boost::json::value content_json(const AddedOrder<Content>& content) {
  boost::json::object out;
  for (const auto& [type, entry] : content) {
    boost::json::object media;
    // A reference to nothing stands for no schema (content_without_schema).
    const Reference* nothing = entry.schema.reference();
    // An inline schema gives a null pointer and is written. For the empty reference the content
    // type stays listed with an empty object, where writing the schema would produce a "$ref" to
    // nothing.
    if (nothing == nullptr || !nothing->ref.empty()) media["schema"] = to_json(entry.schema);
    out[type] = std::move(media);
  }
  return out;
}

// {"$ref": …} with the description beside it.
boost::json::object reference_json(const Reference& reference,
                                   const std::optional<std::string>& description) {
  boost::json::object out{{"$ref", reference.ref}};
  put_text(out, "description", description);
  return out;
}

// A one-of or all-of of a single plain reference says no more than the
// reference: it is written as the reference, carrying the description.
const Reference* lone_reference(const std::vector<Schema>& members) {
  if (members.size() != 1) return nullptr;
  const Reference* reference = members.front().reference();
  // A member with a description of its own does not qualify, since the caller writes the outer
  // description in that place and the member's would be lost.
  return reference && !reference->description ? reference : nullptr;
}

}  // namespace

boost::json::value to_json(const Schema& schema) {
  if (const Reference* reference = schema.reference())
    return reference_json(*reference, reference->description);
  if (const ObjectSchema* object = schema.object()) return object_json(*object);
  if (const ArraySchema* array = schema.array()) {
    boost::json::object out;
    if (array->or_null) {
      // Being nullable is part of the type list here, so the array keeps its items and bounds
      // beside "type" and needs no one-of.
      out["type"] = boost::json::array{type_name(Type::array), type_name(Type::null)};
    } else {
      out["type"] = "array";
    }
    if (array->prefix_items.empty()) {
      out["items"] = to_json(array->items);
    } else {
      // In JSON Schema prefixItems does not fix the length of a tuple; that is what the two bounds
      // below are for.
      out["prefixItems"] = members_json(array->prefix_items);
    }
    if (array->min_items) out["minItems"] = *array->min_items;
    if (array->max_items) out["maxItems"] = *array->max_items;
    if (array->refused) out["not"] = to_json(*array->refused);
    put_text(out, "description", array->description);
    return out;
  }
  if (const OneOfSchema* one_of = schema.one_of()) {
    // This comes before the discriminator is looked at, so a one-of reduced to its single
    // reference carries only the description.
    if (const Reference* lone = lone_reference(one_of->members))
      return reference_json(*lone, one_of->description);
    boost::json::object out;
    out[one_of->overlapping ? "anyOf" : "oneOf"] = members_json(one_of->members);
    put_text(out, "description", one_of->description);
    if (one_of->discriminator) {
      boost::json::object discriminator;
      discriminator["propertyName"] = one_of->discriminator->property_name;
      boost::json::object mapping;
      for (const auto& [text, ref] : one_of->discriminator->mapping) mapping[text] = ref;
      // The mapping is optional in OpenAPI: without it, the property's text is matched against the
      // component names.
      if (!mapping.empty()) discriminator["mapping"] = std::move(mapping);
      out["discriminator"] = std::move(discriminator);
    }
    return out;
  }
  // The other four kinds have been ruled out above, so this pointer is not null. A sixth kind in
  // the variant would need its own branch before this line.
  const AllOfSchema& all_of = *schema.all_of();
  if (const Reference* lone = lone_reference(all_of.members))
    return reference_json(*lone, all_of.description);
  boost::json::object out;
  out["allOf"] = members_json(all_of.members);
  put_text(out, "description", all_of.description);
  return out;
}

boost::json::value to_json(const Response& response) {
  boost::json::object out;
  // Written even when empty, because OpenAPI requires a description on each response.
  out["description"] = response.description;
  if (!response.headers.empty()) {
    boost::json::object headers;
    for (const auto& [name, header] : response.headers) {
      boost::json::object entry;
      entry["schema"] = to_json(header.schema);
      headers[name] = std::move(entry);
    }
    out["headers"] = std::move(headers);
  }
  if (!response.content.empty()) out["content"] = content_json(response.content);
  return out;
}

boost::json::value to_json(const ResponseOrRef& response) {
  if (const Reference* reference = std::get_if<Reference>(&response)) {
    // Only "$ref" is written; a description set on the reference does not reach the output.
    return boost::json::object{{"$ref", reference->ref}};
  }
  return to_json(std::get<Response>(response));
}

boost::json::value to_json(const Parameter& parameter) {
  boost::json::object out;
  out["name"] = parameter.name;
  out["in"] = location_name(parameter.location);
  // OpenAPI takes a missing "required" as false, so only true is written.
  if (parameter.required) out["required"] = true;
  put_text(out, "description", parameter.description);
  out["schema"] = to_json(parameter.schema);
  return out;
}

boost::json::value to_json(const RequestBody& body) {
  boost::json::object out;
  put_text(out, "description", body.description);
  // Content is a required member of a request body, so it is written even when it has no entries.
  out["content"] = content_json(body.content);
  if (body.required) out["required"] = true;
  return out;
}

boost::json::value to_json(const Operation& operation) {
  boost::json::object out;
  if (!operation.tags.empty()) {
    boost::json::array tags;
    for (const auto& tag : operation.tags) tags.emplace_back(tag);
    out["tags"] = std::move(tags);
  }
  put_text(out, "summary", operation.summary);
  put_text(out, "description", operation.description);
  put_text(out, "operationId", operation.id);
  if (!operation.parameters.empty()) {
    boost::json::array parameters;
    for (const auto& parameter : operation.parameters) parameters.push_back(to_json(parameter));
    out["parameters"] = std::move(parameters);
  }
  if (operation.request_body) out["requestBody"] = to_json(*operation.request_body);
  boost::json::object responses;
  // The map is sorted by the status text, so "200" comes before "404", whatever order they were
  // added in.
  for (const auto& [status, response] : operation.responses) responses[status] = to_json(response);
  out["responses"] = std::move(responses);
  // Three cases differ in OpenAPI: an absent list leaves the document's own default in force, an
  // empty list is written as [] and lifts it, and a list with one empty requirement is written as
  // [{}].
  if (operation.security) {
    boost::json::array security;
    for (const auto& requirement : *operation.security) {
      boost::json::object entry;
      for (const auto& [scheme, scopes] : requirement) {
        boost::json::array list;
        for (const auto& scope : scopes) list.emplace_back(scope);
        // A scheme without scopes still needs its empty array, as in {"bearer":[]}; the key is
        // what names the scheme.
        entry[scheme] = std::move(list);
      }
      security.push_back(std::move(entry));
    }
    out["security"] = std::move(security);
  }
  return out;
}

boost::json::value to_json(const SecurityScheme& scheme) {
  boost::json::object out;
  // Only the fields that belong to the type are written: a name set on an http scheme, for
  // instance, is ignored.
  switch (scheme.type) {
    case SecuritySchemeType::http:
      out["type"] = "http";
      put_text(out, "scheme", scheme.scheme);
      break;
    case SecuritySchemeType::api_key:
      out["type"] = "apiKey";
      put_text(out, "name", scheme.name);
      out["in"] = scheme.in == ApiKeyLocation::cookie ? "cookie" : "header";
      break;
    case SecuritySchemeType::mutual_tls: out["type"] = "mutualTLS"; break;
  }
  out["description"] = scheme.description;
  return out;
}

}  // namespace td::api::openapi
