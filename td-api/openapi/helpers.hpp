#pragma once
// Small pieces that the route descriptions of several areas build from,
// kept in one place so that a schema of one name reads the same wherever
// it is registered (the document keeps the first).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

ObjectSchema with_text(ObjectSchema schema, std::string text);

// One property of an object schema; required unless said otherwise.
struct Property {
  std::string name;
  Schema schema;
  bool required = true;
};

// An object schema of the properties in their order, the required ones
// listed as required in the same order.
ObjectSchema object_of(std::initializer_list<Property> properties,
                       std::optional<std::string> description = std::nullopt);

// A plain type that may also be null: its type list ends in null.
ObjectSchema or_null(Type type, std::optional<std::string> format = {},
                     std::optional<std::string> text = {});
// A reference to the component or null: the reference first, then the
// null type; a description belongs to the one-of.
OneOfSchema ref_or_null(std::string_view component, std::optional<std::string> text = {});

// An unsigned 32-bit number as its readers take it: the whole range, which
// int32 would stop at 2^31 - 1.
ObjectSchema unsigned_32(std::optional<std::string> text = {});
// An unsigned 64-bit number over its whole range, up to 18446744073709551615;
// no format, since int64 would stop at 2^63 - 1.
ObjectSchema unsigned_64(std::optional<std::string> text = {});

// The schema of an integer of the C++ type I over the range its readers
// take: an unsigned 64-bit one as unsigned_64, an unsigned 32-bit one as
// unsigned_32, a narrower unsigned one as int32 from 0 to the type's
// largest value, a signed one with the format of its width (int32 up to
// 32 bits, else int64).
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
ObjectSchema integer_schema(std::optional<std::string> text = {}) {
  if constexpr (std::is_unsigned_v<I>) {
    if constexpr (sizeof(I) == 8) {
      return unsigned_64(std::move(text));
    } else if constexpr (sizeof(I) == 4) {
      return unsigned_32(std::move(text));
    } else {
      ObjectSchema schema = typed(Type::integer, "int32");
      schema.description = std::move(text);
      schema.minimum = 0;
      schema.maximum = static_cast<double>(std::numeric_limits<I>::max());
      return schema;
    }
  } else {
    ObjectSchema schema = typed(Type::integer, sizeof(I) <= 4 ? "int32" : "int64");
    schema.description = std::move(text);
    return schema;
  }
}

// The schema of a record's integer member, from the member's type (the
// type a std::optional member holds): the record's reader and the
// document cannot tell two ranges.
template <class C, class M>
ObjectSchema integer_schema(M C::*, std::optional<std::string> text = {}) {
  return integer_schema<M>(std::move(text));
}
template <class C, class M>
ObjectSchema integer_schema(std::optional<M> C::*, std::optional<std::string> text = {}) {
  return integer_schema<M>(std::move(text));
}

// The path parameter `id`, a UUID.
Parameter id_parameter();
// A path parameter (always required) and a query parameter.
Parameter path_parameter(std::string name, Schema schema,
                         std::optional<std::string> description = std::nullopt);
Parameter query_parameter(std::string name, Schema schema,
                          std::optional<std::string> description = std::nullopt,
                          bool required = false);

// A required JSON body of the component.
RequestBody json_body(std::string_view component);

// An answer of that text carrying a problem document.
Response problem_response(std::string description);
// An answer of that text with no content.
Response bare_response(std::string description);
// An unpaginated list: an object whose required `items` is an array of
// the component.
ObjectSchema items_of(std::string_view component,
                      std::optional<std::string> description = std::nullopt);
// A page of a list read by cursor: `items`, an array of the component,
// and `next_cursor`, a string or null; both always written, so both are
// required.
ObjectSchema page_of(std::string_view component);
// The shared 401 answer, by reference.
Reference unauthorized_ref();
// A required JSON body that is an array of the items.
RequestBody json_array_body(Schema items);
// A request header.
Parameter header_parameter(std::string name, bool required, Schema schema, std::string description);

// Names a principal (the caller of a change, an owner) as every list view
// shows it; refers to UserKind.
ObjectSchema actor_ref_schema();
ObjectSchema user_kind_schema();
// Appends ActorRef, then UserKind.
void add_actor_ref_schemas(NamedSchemas& out);

}  // namespace td::api::openapi
