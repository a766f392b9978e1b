#pragma once
// OpenAPI 3.1 description records, held in memory while the routers are
// assembled. Only the fields the descriptions use exist; an unset field is
// left out of the JSON form.
//
// Map order: responses by status text, headers and security schemes by
// name, everything else (content types, properties, required names,
// enumerated values) in the order added.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace td::api::openapi {

// A map that keeps its entries in the order they were first added; setting
// a key again replaces its value in place.
template <class V>
class AddedOrder {
 public:
  using Entry = std::pair<std::string, V>;

  V& set(std::string_view key, V value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return entry.second;
      }
    }
    return entries_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::move(value)))
        .second;
  }
  const V* find(std::string_view key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const AddedOrder&, const AddedOrder&) = default;

 private:
  std::vector<Entry> entries_;
};

inline constexpr std::string_view SCHEMA_REF_PREFIX = "#/components/schemas/";
inline constexpr std::string_view RESPONSE_REF_PREFIX = "#/components/responses/";

struct Reference {
  std::string ref;  // "#/components/schemas/Problem"
  // Written beside "$ref"; only a schema reference carries one.
  std::optional<std::string> description = std::nullopt;

  friend bool operator==(const Reference&, const Reference&) = default;
};

Reference schema_ref(std::string_view component);
Reference response_ref(std::string_view component);
// A reference to a component schema with a description standing beside it:
// {"$ref": …, "description": …}.
Reference described_ref(std::string_view component, std::string text);

struct ObjectSchema;
struct ArraySchema;
struct OneOfSchema;
struct AllOfSchema;

// An inline schema or a reference to a component schema. Copies are deep:
// every description is a plain value of its own. A default Schema is an
// empty object schema.
class Schema {
 public:
  Schema();
  Schema(Reference reference);
  Schema(ObjectSchema object);
  Schema(ArraySchema array);
  Schema(OneOfSchema one_of);
  Schema(AllOfSchema all_of);
  Schema(const Schema& other);
  Schema(Schema&& other) noexcept;
  Schema& operator=(const Schema& other);
  Schema& operator=(Schema&& other) noexcept;
  ~Schema();

  // The record held, or nullptr when it is of another kind.
  const Reference* reference() const;
  const ObjectSchema* object() const;
  const ArraySchema* array() const;
  const OneOfSchema* one_of() const;
  const AllOfSchema* all_of() const;

  friend bool operator==(const Schema& a, const Schema& b);

 private:
  struct Node;
  std::unique_ptr<Node> node_;
};

enum class Type { object, string, integer, number, boolean, array, null };

struct ObjectSchema {
  // One type, or a list such as string and null; none: any value.
  std::vector<Type> types{Type::object};
  std::optional<std::string> format;  // "int64", "uuid", "uri-reference"
  // A regular expression a string value matches.
  std::optional<std::string> pattern;
  // How a string value carries bytes ("base64").
  std::optional<std::string> content_encoding;
  // A short name of what the schema stands for, such as the name of one
  // alternative of a one-of.
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Set by the server; a client need not send it ("readOnly": true).
  bool read_only = false;
  AddedOrder<Schema> properties;
  std::vector<std::string> required;
  std::vector<boost::json::value> enumeration;
  std::optional<boost::json::value> example;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<Schema> property_names;
  // The schema of members beyond those listed. An object that lists no
  // members and sets no rule for others is written as taking any members
  // ("additionalProperties": true).
  std::optional<Schema> additional_properties;
  // No property beyond those listed ("additionalProperties": false); takes
  // the place of additional_properties.
  bool closed = false;
  // How many properties an object has at least and at most.
  std::optional<std::size_t> min_properties;
  std::optional<std::size_t> max_properties;
  // What the value may not be besides ("not"): members that may not be
  // given together, a member's value that another one's rules out.
  std::optional<Schema> refused;

  friend bool operator==(const ObjectSchema&, const ObjectSchema&) = default;
};

struct ArraySchema {
  Schema items;
  std::optional<std::string> description;
  // The array may also be null: its type is the list array and null.
  bool or_null = false;
  // A tuple: the schemas of its elements in order ("prefixItems"), which
  // take the place of items, and how many elements it has at least and at
  // most.
  std::vector<Schema> prefix_items;
  std::optional<std::size_t> min_items;
  std::optional<std::size_t> max_items;
  // What the array may not be besides ("not").
  std::optional<Schema> refused = std::nullopt;

  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

// Which member of a one-of a value takes, by the text of one of its
// properties: each text with the component schema it names.
struct Discriminator {
  std::string property_name;
  AddedOrder<std::string> mapping;  // text -> "#/components/schemas/…"

  friend bool operator==(const Discriminator&, const Discriminator&) = default;
};

struct OneOfSchema {
  std::vector<Schema> members;
  std::optional<std::string> description;
  std::optional<Discriminator> discriminator = std::nullopt;
  // A value may match more than one member ("anyOf"), where the members
  // overlap and nothing beside the value tells them apart.
  bool overlapping = false;

  friend bool operator==(const OneOfSchema&, const OneOfSchema&) = default;
};

struct AllOfSchema {
  std::vector<Schema> members;
  std::optional<std::string> description;

  friend bool operator==(const AllOfSchema&, const AllOfSchema&) = default;
};

// (component name, schema) pairs, as a route's schema collector gathers
// them.
using NamedSchemas = std::vector<std::pair<std::string, Schema>>;

// A schema of one plain type ("string", "integer", …) and nothing else.
ObjectSchema typed(Type type);
ObjectSchema typed(Type type, std::string format);
// A schema without a type or any other rule: any JSON value.
ObjectSchema any_value();
// What may also be null: a type list ending in null for an object schema;
// a one-of of the schema and a null-typed schema otherwise (a reference;
// its description moves onto the one-of).
Schema nullable(Schema schema);

struct Content {
  Schema schema;

  friend bool operator==(const Content&, const Content&) = default;
};

struct Header {
  Schema schema;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Response {
  std::string description;
  std::map<std::string, Header> headers;  // by name
  AddedOrder<Content> content;            // by content type

  friend bool operator==(const Response&, const Response&) = default;
};

// A response written inline, or a reference to a response component.
using ResponseOrRef = std::variant<Response, Reference>;

// Keyed by the status code as text; std::map keeps them ascending.
using Responses = std::map<std::string, ResponseOrRef>;

enum class ParameterLocation { query, path, header };

struct Parameter {
  std::string name;
  ParameterLocation location = ParameterLocation::query;
  bool required = false;
  std::optional<std::string> description;
  Schema schema;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct RequestBody {
  AddedOrder<Content> content;
  bool required = false;
  std::optional<std::string> description;

  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

// How a client sends one credential: a components/securitySchemes entry.
enum class SecuritySchemeType { http, api_key, mutual_tls };
enum class ApiKeyLocation { header, cookie };

struct SecurityScheme {
  SecuritySchemeType type = SecuritySchemeType::http;
  std::optional<std::string> scheme;  // http: "bearer"
  ApiKeyLocation in = ApiKeyLocation::header;  // api_key only
  std::optional<std::string> name;    // api_key: the header or cookie name
  std::string description;

  friend bool operator==(const SecurityScheme&, const SecurityScheme&) = default;
};

// Scheme name to scopes; the scope lists are always empty. An empty
// requirement admits a call without any scheme.
using SecurityRequirement = std::map<std::string, std::vector<std::string>>;

struct Operation {
  std::optional<std::string> id;  // operationId, unique in a document
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  Responses responses;
  // Alternatives, in order. Absent is not the same as one empty entry.
  std::optional<std::vector<SecurityRequirement>> security;
  // Response components of the operation's own area that its responses
  // refer to by name; the document gathers them under
  // components/responses (the shared ones are always there). Not part of
  // the operation's JSON form.
  AddedOrder<Response> response_components;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Answers `status` with a reference to the named response component and
// brings the component along with the operation.
void refer_to_response(Operation& operation, std::string status, std::string_view name,
                       Response response);

// A response with one content type and one schema, the usual shape.
Response response_with(std::string description, std::string content_type, Schema schema);

// The JSON forms, members in OpenAPI's order; td-core's writer gives the
// text (core::to_json_text).
boost::json::value to_json(const Schema& schema);
boost::json::value to_json(const Response& response);
boost::json::value to_json(const ResponseOrRef& response);
boost::json::value to_json(const Parameter& parameter);
boost::json::value to_json(const RequestBody& body);
boost::json::value to_json(const Operation& operation);
boost::json::value to_json(const SecurityScheme& scheme);

}  // namespace td::api::openapi
