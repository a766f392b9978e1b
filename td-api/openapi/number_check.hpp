#pragma once
// Compares the number schemas of the API document with the C++ types of
// the record members they describe: every integer member, in the record
// and in the records, lists and maps inside it, must be documented as
// integer_schema gives its type (td-api/openapi/helpers.hpp), so that the
// document states the range the record's reader takes and its writer
// writes. A test runs it over the document the server builds, for the
// component schemas of the records and the query parameters of the query
// records, so that a hand-written number schema cannot drift from its
// member.

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/model.hpp"
#include "td-api/openapi/reader_check.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace number_check_detail {

namespace json = boost::json;
using reader_check_detail::resolve;
using reader_check_detail::unwrap_optional;
using reader_check_detail::View;

// The numbers compared: every integer.
template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Whether a member of type M holds an integer anywhere inside it.
template <class M>
constexpr bool holds_integer();

template <class T>
constexpr bool record_holds_integer() {
  constexpr auto desc = T::describe();
  return std::apply(
      [](const auto&... fields) {
        return (holds_integer<typename std::remove_cvref_t<decltype(fields)>::Member>() || ...);
      },
      desc.fields);
}

template <class M>
constexpr bool holds_integer() {
  using Inner = typename unwrap_optional<M>::type;
  if constexpr (is_integer<Inner>) {
    return true;
  } else if constexpr (core::Record<Inner>) {
    return record_holds_integer<Inner>();
  } else if constexpr (core::record_detail::is_vector<Inner>::value) {
    return holds_integer<typename Inner::value_type>();
  } else if constexpr (core::record_detail::is_string_map<Inner>::value) {
    return holds_integer<typename Inner::mapped_type>();
  } else {
    return false;
  }
}

// "u32", "i64": the names the record readers give the types.
template <class I>
std::string type_name() {
  return (std::is_unsigned_v<I> ? "u" : "i") + std::to_string(sizeof(I) * 8);
}

// The number rules of a schema, as a text: "integer, format int32, minimum
// 0, no maximum".
inline std::string rules_text(const json::object& schema) {
  std::string out;
  const auto types = reader_check_detail::types_of(schema);
  out += types.contains("integer") ? "integer" : "no integer";
  const json::value* format = schema.if_contains("format");
  out += format != nullptr ? ", format " + std::string(format->as_string()) : ", no format";
  for (const char* bound : {"minimum", "maximum"}) {
    const json::value* value = schema.if_contains(bound);
    out += ", ";
    if (value == nullptr) {
      out += std::string("no ") + bound;
    } else {
      out += std::string(bound) + " " + core::to_json_text(*value);
    }
  }
  return out;
}

inline bool same_number(const json::value* a, const json::value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!a->is_number() || !b->is_number()) return false;
  return a->to_number<double>() == b->to_number<double>();
}

// Whether a schema gives exactly the rules that `expected` gives.
inline bool same_rules(const json::object& schema, const json::object& expected) {
  if (!reader_check_detail::types_of(schema).contains("integer")) return false;
  const json::value* format = schema.if_contains("format");
  const json::value* wanted = expected.if_contains("format");
  if ((format == nullptr) != (wanted == nullptr)) return false;
  if (format != nullptr && *format != *wanted) return false;
  return same_number(schema.if_contains("minimum"), expected.if_contains("minimum")) &&
         same_number(schema.if_contains("maximum"), expected.if_contains("maximum"));
}

class Walk {
 public:
  explicit Walk(const json::object& schemas) : schemas_(schemas) {}

  template <class T>
  void record(const View& view, const std::string& at) {
    if (view.schema == nullptr) return;  // any value: the reader comparison's concern
    if (!view.where.empty() && !seen_.insert(view.where).second) return;
    std::vector<const json::object*> properties;
    reader_check_detail::gather_properties(schemas_, *view.schema, properties);
    constexpr auto desc = T::describe();
    std::apply([&](const auto&... fields) { (field(fields, properties, at), ...); }, desc.fields);
  }

  template <class M>
  void value(const View& view, const std::string& here) {
    using Inner = typename unwrap_optional<M>::type;
    // Any value, a list of any items, a map of any values: no range is
    // documented to differ from the member's.
    if (view.schema == nullptr) return;
    if constexpr (is_integer<Inner>) {
      const json::value expected = to_json(Schema(integer_schema<Inner>()));
      if (!same_rules(*view.schema, expected.as_object()))
        out_.push_back(here + ": " + type_name<Inner>() + " documented as " +
                       rules_text(*view.schema) + ", not as " + rules_text(expected.as_object()));
    } else if constexpr (core::Record<Inner>) {
      record<Inner>(view, here);
    } else if constexpr (core::record_detail::is_vector<Inner>::value) {
      if constexpr (holds_integer<typename Inner::value_type>()) {
        if (const json::value* items = view.schema->if_contains("items"))
          value<typename Inner::value_type>(resolve(schemas_, *items), here + "[]");
      }
    } else if constexpr (core::record_detail::is_string_map<Inner>::value) {
      if constexpr (holds_integer<typename Inner::mapped_type>()) {
        const json::value* values = view.schema->if_contains("additionalProperties");
        if (values != nullptr && values->is_object())
          value<typename Inner::mapped_type>(resolve(schemas_, *values), here + "{}");
      }
    }
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  template <class Inner>
  static std::string what() {
    if constexpr (is_integer<Inner>)
      return type_name<Inner>();
    else
      return "a value holding integers";
  }


  template <class F>
  void field(const F& f, const std::vector<const json::object*>& properties,
             const std::string& at) {
    using Member = typename F::Member;
    if constexpr (holds_integer<Member>()) {
      const std::string name(f.name);
      const std::string here = at + "." + name;
      const json::value* property = nullptr;
      for (const auto* listed : properties)
        if (property == nullptr) property = listed->if_contains(name);
      if (property == nullptr) {
        out_.push_back(here + ": " + what<typename unwrap_optional<Member>::type>() +
                       " not described");
        return;
      }
      value<Member>(resolve(schemas_, *property), here);
    }
  }

  const json::object& schemas_;
  std::set<std::string> seen_;
  std::vector<std::string> out_;
};

}  // namespace number_check_detail

// Where the component schema `name` of the document's `schemas` documents
// an integer member of T (or of the records inside it) otherwise than
// integer_schema gives its type, one text per member ("TaldrinAgentBounds.
// max_actions: u32 documented as …"); empty when they agree. A name the
// document lacks is one difference.
template <core::Record T>
std::vector<std::string> number_departures(const boost::json::object& schemas,
                                           std::string_view name) {
  const boost::json::value* schema = schemas.if_contains(name);
  if (schema == nullptr) return {std::string(name) + ": no such component schema"};
  number_check_detail::Walk walk(schemas);
  boost::json::object ref{{"$ref", "#/components/schemas/" + std::string(name)}};
  walk.record<T>(reader_check_detail::resolve(schemas, ref), std::string(name));
  return walk.take();
}

// The same for the query parameters of an operation (its JSON form) that
// the query record T reads: each integer member of T is a query
// parameter of its name, documented by its type.
template <core::Record T>
std::vector<std::string> parameter_number_departures(const boost::json::object& schemas,
                                                     const boost::json::object& operation) {
  namespace json = boost::json;
  const std::string id =
      operation.contains("operationId") ? std::string(operation.at("operationId").as_string()) : "";
  json::object properties;
  if (const json::value* parameters = operation.if_contains("parameters"))
    for (const auto& p : parameters->as_array())
      if (p.at("in") == "query") properties[p.at("name").as_string()] = p.at("schema");
  json::object query{{"type", "object"}, {"properties", std::move(properties)}};
  number_check_detail::Walk walk(schemas);
  walk.record<T>(reader_check_detail::View{&query, false, {}}, id);
  return walk.take();
}

}  // namespace td::api::openapi
