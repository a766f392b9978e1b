#pragma once
// Compares which members of an answer the API document lists as required
// with what the record's writer does: a member the writer always writes
// (null or not) is required; a member it may leave out (an unset optional
// of a record that omits those, a member marked omit_empty, omit_default
// or omit_zero, a Tristate while absent) is not. A generated client then
// types a member as possibly absent exactly when it may be. A test runs it
// over the answer records and their component schemas.

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/openapi/reader_check.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace required_check_detail {

namespace json = boost::json;
using reader_check_detail::resolve;
using reader_check_detail::View;

template <class T>
using plain = typename reader_check_detail::unwrap_optional<T>::type;

// Whether the writer of a record described by `desc` writes the field `f`
// whatever the member holds.
template <class D, class F>
constexpr bool always_written(const D& desc, const F& f) {
  using Member = typename F::Member;
  if constexpr (core::record_detail::is_tristate<Member>::value) {
    return false;  // an absent key has no written form
  } else {
    core::Omit mode = f.omit;
    if (mode == core::Omit::record_default)
      mode = desc.options.omit_absent ? core::Omit::absent : core::Omit::never;
    switch (mode) {
      case core::Omit::record_default:
      case core::Omit::never: return true;
      case core::Omit::absent: return !core::record_detail::is_optional<Member>::value;
      case core::Omit::empty:
      case core::Omit::default_value: return false;
      case core::Omit::unset_or_zero:
        if constexpr (core::record_detail::is_optional<Member>::value) {
          return false;
        } else {
          return !std::is_arithmetic_v<Member>;
        }
    }
    return true;
  }
}

// The objects that list properties: the schema and the members of its
// allOf, each with its `required` names.
inline void gather_objects(const json::object& schemas, const json::object& schema,
                           std::vector<const json::object*>& out, int depth = 0) {
  if (schema.contains("properties")) out.push_back(&schema);
  if (depth > 8) return;
  if (const json::value* all_of = schema.if_contains("allOf"); all_of && all_of->is_array()) {
    for (const auto& member : all_of->as_array()) {
      const View part = resolve(schemas, member);
      if (part.schema != nullptr) gather_objects(schemas, *part.schema, out, depth + 1);
    }
  }
}

inline bool lists_required(const json::object& object, std::string_view name) {
  const json::value* required = object.if_contains("required");
  if (required == nullptr || !required->is_array()) return false;
  for (const auto& listed : required->as_array())
    if (listed.is_string() && listed.as_string() == name) return true;
  return false;
}

class Walk {
 public:
  Walk(const json::object& schemas, const std::set<std::string>& read)
      : schemas_(schemas), read_(read) {}

  template <class T>
  void record(const View& view, const std::string& at) {
    if (view.schema == nullptr) return;
    if (!view.where.empty() && !seen_.insert(view.where).second) return;
    // A schema that request bodies use too says what the readers need.
    if (!view.where.empty() && read_.contains(view.where)) return;
    std::vector<const json::object*> objects;
    gather_objects(schemas_, *view.schema, objects);
    constexpr auto desc = T::describe();
    std::apply([&](const auto&... fields) { (field(desc, fields, objects, at), ...); },
               desc.fields);
  }

  std::vector<std::string> take() { return std::move(out_); }

  // How many members were compared.
  std::size_t compared() const { return compared_; }

 private:
  template <class M>
  void nested(const View& view, const std::string& here) {
    using Inner = plain<M>;
    if (view.schema == nullptr) return;
    if constexpr (core::Record<Inner>) {
      record<Inner>(view, here);
    } else if constexpr (core::record_detail::is_vector<Inner>::value) {
      if constexpr (core::Record<plain<typename Inner::value_type>>)
        if (const json::value* items = view.schema->if_contains("items"))
          nested<typename Inner::value_type>(resolve(schemas_, *items), here + "[]");
    } else if constexpr (core::record_detail::is_string_map<Inner>::value) {
      if constexpr (core::Record<plain<typename Inner::mapped_type>>) {
        const json::value* values = view.schema->if_contains("additionalProperties");
        if (values != nullptr && values->is_object())
          nested<typename Inner::mapped_type>(resolve(schemas_, *values), here + "{}");
      }
    }
  }

  template <class D, class F>
  void field(const D& desc, const F& f, const std::vector<const json::object*>& objects,
             const std::string& at) {
    using Member = typename F::Member;
    const std::string name(f.name);
    const std::string here = at + "." + name;
    const json::object* listing = nullptr;
    for (const auto* object : objects) {
      if (listing != nullptr) break;
      const json::value* properties = object->if_contains("properties");
      if (properties != nullptr && properties->is_object() &&
          properties->as_object().contains(name))
        listing = object;
    }
    if (listing == nullptr) return;  // the reader and number comparisons' concern
    ++compared_;
    const bool always = always_written(desc, f);
    const bool required = lists_required(*listing, name);
    if (always && !required) out_.push_back(here + ": always written, documented as optional");
    if (!always && required) out_.push_back(here + ": may be left out, documented as required");
    nested<Member>(resolve(schemas_, listing->at("properties").as_object().at(name)), here);
  }

  const json::object& schemas_;
  const std::set<std::string>& read_;
  std::set<std::string> seen_;
  std::vector<std::string> out_;
  std::size_t compared_ = 0;
};

}  // namespace required_check_detail

// Where the component schema `name` lists a member of the answer record T
// (or of the records inside it) as required otherwise than T's writer
// writes it, one text per member ("McpGrant.last_used_at: always written,
// documented as optional"); empty when they agree. `read`: the component
// schemas that request bodies use too, whose `required` is their readers'.
template <core::Record T>
std::vector<std::string> required_departures(const boost::json::object& schemas,
                                             const std::set<std::string>& read,
                                             std::string_view name) {
  const boost::json::value* schema = schemas.if_contains(name);
  if (schema == nullptr) return {std::string(name) + ": no such component schema"};
  required_check_detail::Walk walk(schemas, read);
  boost::json::object ref{{"$ref", "#/components/schemas/" + std::string(name)}};
  walk.record<T>(reader_check_detail::resolve(schemas, ref), std::string(name));
  return walk.take();
}

}  // namespace td::api::openapi
