/*
 * Assembles schema, parameter, body and response records from the primitives of the model, so that
 * route descriptions need not fill in the fields by hand. Apart from add_actor_ref_schemas, which
 * appends to the caller's list, the functions return fresh values and share no state. Components
 * are named by text through schema_ref, which does not check that they exist, so a caller who uses
 * such a name must also see that the component is registered.
 */
#include "td-api/openapi/helpers.hpp"

#include <utility>

#include "td-api/openapi/components.hpp"

namespace td::api::openapi {

// Works on its own copy, so the caller's schema keeps its text; a description already set is
// replaced.
ObjectSchema with_text(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

ObjectSchema object_of(std::initializer_list<Property> properties,
                       std::optional<std::string> description) {
  ObjectSchema schema;
  schema.description = std::move(description);
  for (const auto& p : properties) {
    // Elements of an initializer list are const, so the schema is copied here, not moved. A name
    // given twice would keep its first place with the later schema, yet be listed as required
    // twice.
    schema.properties.set(p.name, p.schema);
    if (p.required) schema.required.push_back(p.name);
  }
  return schema;
}

Response problem_response(std::string description) {
  return response_with(std::move(description), "application/problem+json", schema_ref("Problem"));
}

Response bare_response(std::string description) {
  Response response;
  response.description = std::move(description);
  return response;
}

ObjectSchema items_of(std::string_view component, std::optional<std::string> description) {
  ObjectSchema list;
  list.description = std::move(description);
  // This "items" is a property of the list object; the array schema's own items member describes
  // the elements inside it.
  list.properties.set("items", ArraySchema{schema_ref(component), std::nullopt});
  list.required = {"items"};
  return list;
}

ObjectSchema page_of(std::string_view component) {
  return object_of({{"items", ArraySchema{schema_ref(component), std::nullopt}},
                    {"next_cursor", or_null(Type::string)}});
}

// The name is taken from the shared response itself, so the reference follows if that component is
// renamed.
Reference unauthorized_ref() { return response_ref(unauthorized_response().first); }

RequestBody json_array_body(Schema items) {
  RequestBody body;
  body.content.set("application/json", Content{ArraySchema{std::move(items), std::nullopt}});
  body.required = true;
  return body;
}

Parameter header_parameter(std::string name, bool required, Schema schema,
                           std::string description) {
  Parameter parameter;
  parameter.name = std::move(name);
  parameter.location = ParameterLocation::header;
  parameter.required = required;
  parameter.description = std::move(description);
  parameter.schema = std::move(schema);
  return parameter;
}

ObjectSchema or_null(Type type, std::optional<std::string> format,
                     std::optional<std::string> text) {
  // With Type::string and the format "uuid" the type list starts as string and becomes string,
  // null once null is appended.
  ObjectSchema schema = format ? typed(type, *format) : typed(type);
  schema.types.push_back(Type::null);
  schema.description = std::move(text);
  return schema;
}

OneOfSchema ref_or_null(std::string_view component, std::optional<std::string> text) {
  // Unlike nullable, the text is given apart from the reference and goes straight onto the one-of.
  return OneOfSchema{{schema_ref(component), typed(Type::null)}, std::move(text)};
}

ObjectSchema unsigned_32(std::optional<std::string> text) {
  ObjectSchema schema = typed(Type::integer, "int64");
  schema.description = std::move(text);
  schema.minimum = 0;
  // A double holds this bound exactly, and it is small enough for the JSON form to write it as the
  // integer 4294967295.
  schema.maximum = 4294967295.0;
  return schema;
}

ObjectSchema unsigned_64(std::optional<std::string> text) {
  ObjectSchema schema = typed(Type::integer);
  schema.description = std::move(text);
  schema.minimum = 0;
  // The nearest double to this literal is 2^64; object_json recognises that value and writes
  // 18446744073709551615 in its place.
  schema.maximum = 18446744073709551615.0;
  return schema;
}

Parameter id_parameter() {
  // Designated initializers have to follow the order in which Parameter declares its members.
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string, "uuid")};
}

Parameter path_parameter(std::string name, Schema schema, std::optional<std::string> description) {
  return {.name = std::move(name),
          .location = ParameterLocation::path,
          .required = true,
          .description = std::move(description),
          .schema = std::move(schema)};
}

Parameter query_parameter(std::string name, Schema schema, std::optional<std::string> description,
                          bool required) {
  return {.name = std::move(name),
          .location = ParameterLocation::query,
          .required = required,
          .description = std::move(description),
          .schema = std::move(schema)};
}

RequestBody json_body(std::string_view component) {
  RequestBody body;
  body.content.set("application/json", Content{schema_ref(component)});
  body.required = true;
  return body;
}

ObjectSchema actor_ref_schema() {
  ObjectSchema schema;
  schema.description = "Who did something: a user or a service account.";
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("kind", schema_ref("UserKind"));
  schema.properties.set("display_name", typed(Type::string));
  schema.required = {"id", "kind", "display_name"};
  return schema;
}

ObjectSchema user_kind_schema() {
  ObjectSchema schema = typed(Type::string);
  for (const char* text : {"human", "service"}) schema.enumeration.emplace_back(text);
  schema.description = "`human` or `service` (a service account).";
  return schema;
}

void add_actor_ref_schemas(NamedSchemas& out) {
  out.emplace_back("ActorRef", actor_ref_schema());
  // ActorRef's kind refers to UserKind, so the two are added together; without this entry that
  // reference would not resolve.
  out.emplace_back("UserKind", user_kind_schema());
}

}  // namespace td::api::openapi
