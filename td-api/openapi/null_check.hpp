#pragma once
// Compares where the API document lets an answer's member be null with
// what the record's writer does: a member written as null when unset
// (an optional the writer always writes) is documented as taking null; a
// member the writer leaves out when unset, and every member that is never
// unset, is documented without null. A test runs it over the answer
// records and their component schemas, so that a hand-written schema
// cannot promise a null the server never sends, nor hide one it does.

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/openapi/reader_check.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace null_check_detail {

namespace json = boost::json;
using reader_check_detail::resolve;
using reader_check_detail::View;

template <class T>
using plain = typename reader_check_detail::unwrap_optional<T>::type;

class Walk {
 public:
  Walk(const json::object& schemas, const std::set<std::string>& read)
      : schemas_(schemas), read_(read) {}

  template <class T>
  void record(const View& view, const std::string& at) {
    if (view.schema == nullptr) return;
    if (!view.where.empty() && !seen_.insert(view.where).second) return;
    std::vector<const json::object*> properties;
    reader_check_detail::gather_properties(schemas_, *view.schema, properties);
    // A schema that request bodies use too describes what the readers
    // take, null among it for a member they read as not given.
    const bool was_read = read_here_;
    if (!view.where.empty() && read_.contains(view.where)) read_here_ = true;
    constexpr auto desc = T::describe();
    std::apply([&](const auto&... fields) { (field(desc, fields, properties, at), ...); },
               desc.fields);
    read_here_ = was_read;
  }

  std::vector<std::string> take() { return std::move(out_); }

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
  void field(const D& desc, const F& f, const std::vector<const json::object*>& properties,
             const std::string& at) {
    using Member = typename F::Member;
    const std::string name(f.name);
    const std::string here = at + "." + name;
    const json::value* property = nullptr;
    for (const auto* listed : properties)
      if (property == nullptr) property = listed->if_contains(name);
    if (property == nullptr) return;  // the reader and number comparisons' concern
    const View view = resolve(schemas_, *property);
    if constexpr (std::is_same_v<Member, json::value> || std::is_same_v<Member, json::object> ||
                  core::record_detail::is_tristate<Member>::value) {
      return;  // any value, or a member whose writer decides by its state
    } else {
      core::Omit mode = f.omit;
      if (mode == core::Omit::record_default)
        mode = desc.options.omit_absent ? core::Omit::absent : core::Omit::never;
      const bool optional = core::record_detail::is_optional<Member>::value;
      const bool writes_null = optional && mode == core::Omit::never;
      // A schema of any value takes null and says nothing of it.
      if (view.schema != nullptr) {
        if (writes_null && !view.takes_null)
          out_.push_back(here + ": written as null when unset, documented without null");
        if (!writes_null && view.takes_null && !read_here_)
          out_.push_back(here + (optional ? ": left out when unset" : ": never unset") +
                         ", documented as taking null");
      }
      nested<Member>(view, here);
    }
  }

  const json::object& schemas_;
  const std::set<std::string>& read_;
  bool read_here_ = false;
  std::set<std::string> seen_;
  std::vector<std::string> out_;
};

}  // namespace null_check_detail

// Where the component schema `name` documents a member of the answer
// record T (or of the records inside it) as taking null otherwise than
// T's writer writes it, one text per member ("OAuthClient.client_uri: left
// out when unset, documented as taking null"); empty when they agree.
// `read`: the component schemas that request bodies use too, whose
// optional members may take null for their readers.
template <core::Record T>
std::vector<std::string> null_departures(const boost::json::object& schemas,
                                         const std::set<std::string>& read,
                                         std::string_view name) {
  const boost::json::value* schema = schemas.if_contains(name);
  if (schema == nullptr) return {std::string(name) + ": no such component schema"};
  null_check_detail::Walk walk(schemas, read);
  boost::json::object ref{{"$ref", "#/components/schemas/" + std::string(name)}};
  walk.record<T>(reader_check_detail::resolve(schemas, ref), std::string(name));
  return walk.take();
}

}  // namespace td::api::openapi
