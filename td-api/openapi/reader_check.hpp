#pragma once
// Compares a component schema of the API document with the record reader
// that reads the bodies it describes: the members each names, which of
// them a body must give, which take null, the JSON type of each, and
// whether other members are refused. Records inside records are compared
// with the schemas their properties refer to, and the forms of an untagged
// union with the members of its one-of, in order, and so are the
// alternatives of a choice tagged by one of its members, and each object
// of a record that a discriminator chooses by one of its members. A test runs it over the
// document the server builds, so that a schema cannot admit what its
// reader refuses, or refuse what it takes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "td-api/openapi/record_forms.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace reader_check_detail {

namespace json = boost::json;

// A schema with its references followed and a one-of with null unwrapped;
// a one-of of a record's object and its array form, or of an enumeration's
// text and its one-key object, is the object or the text, with the other
// form beside it.
struct View {
  const json::object* schema = nullptr;  // null: any value
  bool takes_null = false;
  std::string where;  // the component name, when it is one
  const json::object* positional = nullptr;  // the array form ("prefixItems")
  const json::object* keyed = nullptr;       // the one-key object form
};

inline bool names_null(const json::object& schema) {
  const json::value* type = schema.if_contains("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->as_string() == "null";
  for (const auto& t : type->as_array())
    if (t == "null") return true;
  return false;
}

inline std::set<std::string> types_of(const json::object& schema) {
  std::set<std::string> out;
  const json::value* type = schema.if_contains("type");
  if (type == nullptr) return out;
  if (type->is_string()) {
    out.emplace(type->as_string());
  } else {
    for (const auto& t : type->as_array()) out.emplace(t.as_string());
  }
  out.erase("null");
  return out;
}

// A choice whose tag is a member of the same object: the tag (`kTag`,
// one of `kTags`) picks an alternative of `method`, whose fields are the
// object's other members.
template <class T>
concept TaggedChoice = requires {
  T::kTag;
  T::kTags;
  std::variant_size<decltype(T::method)>::value;
};

inline View resolve(const json::object& schemas, const json::value& value) {
  View view;
  const json::object* schema = value.if_object();
  for (int depth = 0; schema != nullptr && depth < 8; ++depth) {
    if (const json::value* ref = schema->if_contains("$ref")) {
      std::string_view text = ref->as_string();
      text.remove_prefix(text.rfind('/') + 1);
      view.where = std::string(text);
      const json::value* target = schemas.if_contains(text);
      schema = target != nullptr ? target->if_object() : nullptr;
      continue;
    }
    if (const json::value* one_of = schema->if_contains("oneOf")) {
      std::vector<const json::object*> others;
      for (const auto& member : one_of->as_array()) {
        if (names_null(member.as_object()) && types_of(member.as_object()).empty()) {
          view.takes_null = true;
        } else {
          others.push_back(member.if_object());
        }
      }
      if (others.size() == 2 && view.positional == nullptr && view.keyed == nullptr) {
        const auto is_array_form = [](const json::object* form) {
          return form != nullptr && form->contains("prefixItems");
        };
        const auto is_keyed_form = [](const json::object* form) {
          const json::value* most = form != nullptr ? form->if_contains("maxProperties") : nullptr;
          return most != nullptr && *most == json::value(1);
        };
        if (is_array_form(others[1]) && !is_array_form(others[0])) {
          view.positional = others[1];
          schema = others[0];
          continue;
        }
        if (is_keyed_form(others[1]) && !is_keyed_form(others[0])) {
          view.keyed = others[1];
          schema = others[0];
          continue;
        }
      }
      if (others.size() != 1) break;
      schema = others.front();
      continue;
    }
    break;
  }
  if (schema != nullptr && names_null(*schema)) view.takes_null = true;
  view.schema = schema;
  if (schema != nullptr && !schema->contains("type") && !schema->contains("oneOf") &&
      !schema->contains("allOf") && !schema->contains("properties"))
    view.schema = nullptr;  // any value
  return view;
}

template <class T>
using unwrap_optional = record_forms_detail::plain<T>;

// The property lists of a schema and of the members of its allOf, as the
// comparisons of a record's members with its schema look them up.
inline void gather_properties(const json::object& schemas, const json::object& schema,
                              std::vector<const json::object*>& out, int depth = 0) {
  if (const json::value* listed = schema.if_contains("properties"); listed && listed->is_object())
    out.push_back(&listed->as_object());
  if (depth > 8) return;
  if (const json::value* all_of = schema.if_contains("allOf"); all_of && all_of->is_array()) {
    for (const auto& member : all_of->as_array()) {
      const View part = resolve(schemas, member);
      if (part.schema != nullptr) gather_properties(schemas, *part.schema, out, depth + 1);
    }
  }
}

// The JSON type a reader of T takes; empty: not compared here.
template <class T>
std::string_view json_type() {
  using core::record_detail::is_string_map;
  using core::record_detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string> || core::TextEnum<T> ||
                       core::HasTextForm<T>) {
    return "string";
  } else if constexpr (is_vector<T>::value) {
    return "array";
  } else if constexpr (core::Record<T> || is_string_map<T>::value ||
                       std::is_same_v<T, json::object>) {
    return "object";
  } else {
    return {};
  }
}

class Walk {
 public:
  // `forms`: the family's rules, whose array form and one-key
  // enumerations are compared too; none: the members alone.
  explicit Walk(const json::object& schemas, std::optional<core::ReadOptions> forms = {})
      : schemas_(schemas), forms_(forms) {}

  // `tag`: a member of the object that picks the record, read before it.
  template <class T>
  void record(const View& view, const std::string& at, std::string_view tag = {}) {
    if (view.schema == nullptr) {
      found("{}: the reader takes a record, the schema any value", at);
      return;
    }
    if (!view.where.empty() && !seen_.insert(view.where).second) return;
    constexpr auto desc = T::describe();
    const json::object& schema = *view.schema;
    if (schema.contains("discriminator") && schema.contains("oneOf")) {
      // A record whose tag member picks one whole object of its one-of:
      // each object is compared with the record.
      for (const auto& member : schema.at("oneOf").as_array()) {
        View each = resolve(schemas_, member);
        each.takes_null = each.takes_null || view.takes_null;
        record<T>(each, each.where.empty() ? at : at + "<" + each.where + ">", tag);
      }
      return;
    }
    if (const json::value* parts = schema.if_contains("allOf")) {
      // A record and the choices that narrow it (a member picked by the
      // record's tag): the record itself is compared.
      for (const auto& part : parts->as_array()) {
        if (!part.is_object() || !part.as_object().contains("properties")) continue;
        record<T>(View{&part.as_object(), view.takes_null, {}, view.positional, view.keyed}, at,
                  tag);
        return;
      }
      return;  // a composition: not compared here
    }
    const json::value* closed = schema.if_contains("additionalProperties");
    const bool schema_closed = closed != nullptr && *closed == json::value(false);
    if (desc.options.strict && !schema_closed)
      found("{}: the reader refuses other members, the schema admits them", at);
    if (!desc.options.strict && schema_closed)
      found("{}: the reader ignores other members, the schema refuses them", at);
    static const json::object empty;
    const json::value* listed = schema.if_contains("properties");
    const json::object& properties = listed != nullptr ? listed->as_object() : empty;
    std::set<std::string> required;
    if (const json::value* r = schema.if_contains("required"))
      for (const auto& name : r->as_array()) required.emplace(name.as_string());
    std::set<std::string> read;
    if (!tag.empty()) read.emplace(tag);
    std::apply(
        [&](const auto&... fields) {
          (field(fields, properties, required, at, read), ...);
        },
        desc.fields);
    if (desc.options.strict) {
      for (const auto& property : properties) {
        if (!read.contains(std::string(property.key())))
          found("{}." + std::string(property.key()) + ": described but refused by the reader", at);
      }
    }
    // A choice's alternative is read as an object, tagged by one of its members.
    if (forms_ && tag.empty() && !forms_->object_only && view.positional == nullptr)
      found("{}: the reader takes the array form, the schema does not", at);
    if (forms_ && forms_->object_only && view.positional != nullptr)
      found("{}: the schema admits the array form, the reader refuses it", at);
    if (view.positional != nullptr) array_form<T>(*view.positional, properties, at);
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  // The array form of a record holds its members' schemas in their order,
  // as the object lists them (with their descriptions); its first elements must be there up to the
  // last member that is not defaulted.
  template <class T>
  void array_form(const json::object& form, const json::object& properties,
                  const std::string& at) {
    constexpr auto desc = T::describe();
    constexpr std::size_t n = decltype(desc)::size;
    const json::value* items = form.if_contains("prefixItems");
    const json::array* elements = items != nullptr ? items->if_array() : nullptr;
    if (elements == nullptr || elements->size() != n) {
      found("{}: the reader's array form has " + std::to_string(n) +
                " elements, the schema's another number",
            at);
      return;
    }
    const std::size_t must =
        record_forms_detail::needed_elements<T>(forms_ ? forms_->array_end : core::ArrayEnd::defaulted);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... fields) {
          (([&] {
             ++i;
             const json::value* property = properties.if_contains(fields.name);
             if (property == nullptr) return;
             if ((*elements)[i - 1] != *property)
               found("{}[" + std::to_string(i - 1) + "]: not the schema of `" +
                         std::string(fields.name) + "`",
                     at);
           }()),
           ...);
        },
        desc.fields);
    const auto is_count = [](const json::object& o, std::string_view key, std::size_t wanted) {
      const json::value* v = o.if_contains(key);
      return v != nullptr && v->is_number() && v->to_number<double>() == double(wanted);
    };
    if (!is_count(form, "minItems", must))
      found("{}: the reader's array form needs its first " + std::to_string(must) +
                " elements, the schema another number",
            at);
    if (!is_count(form, "maxItems", n))
      found("{}: the reader's array form has at most " + std::to_string(n) +
                " elements, the schema another number",
            at);
  }

  // The one-key object form of an enumeration is named by one of its
  // texts, in their order, and holds null.
  template <class E>
  void keyed_form(const json::object& form, const std::string& here) {
    json::array texts;
    for (auto text : core::EnumText<E>::texts) texts.emplace_back(text);
    const json::value* names = form.if_contains("propertyNames");
    const json::value* listed =
        names != nullptr && names->is_object() ? names->as_object().if_contains("enum") : nullptr;
    const json::value* values = form.if_contains("additionalProperties");
    if (listed == nullptr || *listed != json::value(texts) || values == nullptr ||
        *values != json::value(json::object{{"type", "null"}}))
      found("{}: the one-key object form does not name the enumeration's texts alone", here);
  }

  void found(std::string text, const std::string& at) {
    text.replace(0, 2, at);
    out_.push_back(std::move(text));
  }

  template <class F>
  void field(const F& f, const json::object& properties, const std::set<std::string>& required,
             const std::string& at, std::set<std::string>& read) {
    using Member = typename F::Member;
    const std::string name(f.name);
    read.insert(name);
    const std::string here = at + "." + name;
    const json::value* property = properties.if_contains(name);
    if (property == nullptr) {
      found("{}: read but not described", here);
      return;
    }
    const bool reader_requires = f.presence == core::Presence::required;
    if (reader_requires && !required.contains(name))
      found("{}: the reader requires it, the schema does not", here);
    if (!reader_requires && required.contains(name))
      found("{}: the schema requires it, the reader does not", here);
    value<Member>(resolve(schemas_, *property), here, f.null_is_default, f.refuses_null,
                  f.text_only);
  }

  // `null_default`: the field reads null as its default, whatever its type;
  // `refuses_null`: an optional field that refuses null.
  // `text_only`: an enumeration read from its text whatever the family.
  template <class M>
  void value(const View& view, const std::string& here, bool null_default = false,
             bool refuses_null = false, bool text_only = false) {
    using Inner = typename unwrap_optional<M>::type;
    const bool takes_null = null_default || (!refuses_null && (core::record_detail::is_optional<M>::value ||
                            core::record_detail::is_tristate<M>::value));
    const auto same_null = [&] {
      if (takes_null && !view.takes_null) found("{}: the reader takes null, the schema does not", here);
      if (!takes_null && view.takes_null) found("{}: the schema admits null, the reader does not", here);
    };
    if constexpr (std::is_same_v<Inner, json::value>) {
      return;  // any value
    } else if constexpr (TaggedChoice<Inner>) {
      same_null();
      tagged<Inner>(view, here);
    } else if constexpr (core::HasValueForm<Inner>) {
      return;  // a reader of its own
    } else if constexpr (core::UntaggedUnion<Inner>) {
      same_null();
      alternatives<Inner>(view, here);
    } else {
      if (view.schema == nullptr) {
        if (!json_type<Inner>().empty()) found("{}: the schema admits any value", here);
        return;
      }
      same_null();
      if constexpr (core::TextEnum<Inner>) {
        if (view.keyed != nullptr) keyed_form<Inner>(*view.keyed, here);
        if (forms_) {
          const bool keyed = !forms_->enum_text_only && !text_only;
          if (keyed && view.keyed == nullptr)
            found("{}: the reader takes the one-key object form, the schema does not", here);
          if (!keyed && view.keyed != nullptr)
            found("{}: the schema admits the one-key object form, the reader refuses it", here);
        }
      }
      const std::string_view type = json_type<Inner>();
      if (!type.empty()) {
        const auto types = types_of(*view.schema);
        const bool fits = types.contains(std::string(type)) ||
                          (type == "number" && types.contains("integer"));
        if (!types.empty() && !fits)
          found("{}: the reader takes " + std::string(type) + ", the schema does not", here);
      }
      nested<Inner>(view, here);
    }
  }

  // An untagged union is read as the first alternative that reads: its
  // schema is a one-of of the alternatives' schemas, in their order.
  template <class V>
  void alternatives(const View& view, const std::string& here) {
    const std::vector<const json::value*> listed = one_of_members(view);
    if (listed.size() != std::variant_size_v<V>) {
      found("{}: the reader takes one of " + std::to_string(std::variant_size_v<V>) +
                " forms, the schema is no one-of of as many",
            here);
      return;
    }
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (value<std::variant_alternative_t<Is, V>>(resolve(schemas_, *listed[Is]),
                                                here + "<" + std::to_string(Is) + ">"),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }

  // The schema of a tagged choice is a one-of of its alternatives, in the
  // order of their tags: each an object whose tag member is required and
  // names its one tag, with the alternative's members beside it.
  template <TaggedChoice T>
  void tagged(const View& view, const std::string& here) {
    using V = decltype(T::method);
    const std::vector<const json::value*> listed = one_of_members(view);
    if (listed.size() != std::variant_size_v<V>) {
      found("{}: the reader takes one of " + std::to_string(std::variant_size_v<V>) +
                " tagged forms, the schema is no one-of of as many",
            here);
      return;
    }
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (tagged_form<std::variant_alternative_t<Is, V>>(
           resolve(schemas_, *listed[Is]), here + "<" + std::string(T::kTags[Is]) + ">",
           T::kTag, T::kTags[Is]),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }

  template <class A>
  void tagged_form(const View& view, const std::string& here, std::string_view tag,
                   std::string_view name) {
    if (view.schema == nullptr) {
      found("{}: the reader takes a record, the schema any value", here);
      return;
    }
    const json::value* properties = view.schema->if_contains("properties");
    const json::value* property =
        properties != nullptr ? properties->as_object().if_contains(tag) : nullptr;
    const json::value* names =
        property != nullptr ? property->as_object().if_contains("enum") : nullptr;
    if (names == nullptr || *names != json::value(json::array{json::string(name)}))
      found("{}." + std::string(tag) + ": the schema does not name the tag " + std::string(name),
            here);
    const json::value* required = view.schema->if_contains("required");
    bool tag_required = false;
    if (required != nullptr)
      for (const auto& r : required->as_array())
        tag_required = tag_required || (r.is_string() && r.as_string() == tag);
    if (!tag_required)
      found("{}." + std::string(tag) + ": the reader requires the tag, the schema does not", here);
    record<A>(view, here, tag);
  }

  // The members of the view's one-of, but a bare null.
  std::vector<const json::value*> one_of_members(const View& view) const {
    const json::value* members = view.schema != nullptr ? view.schema->if_contains("oneOf") : nullptr;
    std::vector<const json::value*> listed;
    if (members != nullptr && members->is_array())
      for (const auto& member : members->as_array()) {
        const json::object* object = member.if_object();
        if (object != nullptr && names_null(*object) && types_of(*object).empty()) continue;
        listed.push_back(&member);
      }
    return listed;
  }

  template <class T>
  void nested(const View& view, const std::string& here) {
    if constexpr (core::Record<T>) {
      record<T>(view, here);
    } else if constexpr (core::record_detail::is_vector<T>::value) {
      if (const json::value* items = view.schema->if_contains("items"))
        value<typename T::value_type>(resolve(schemas_, *items), here + "[]");
    } else if constexpr (core::record_detail::is_string_map<T>::value) {
      if (const json::value* values = view.schema->if_contains("additionalProperties");
          values != nullptr && values->is_object())
        value<typename T::mapped_type>(resolve(schemas_, *values), here + "{}");
    }
  }

  const json::object& schemas_;
  std::optional<core::ReadOptions> forms_;
  std::set<std::string> seen_;
  std::vector<std::string> out_;
};

}  // namespace reader_check_detail

// Where the component schema `name` of the document's `schemas` and the
// reader of T differ, one text per difference ("ExploreOpenRequest.browser:
// …"); empty when they agree. A name the document lacks is one difference.
// With `forms`, the rules of the family the record is read in, the forms
// are compared too: the array form of every record and the one-key object
// of every enumeration are declared exactly where the reader takes them.
template <core::Record T>
std::vector<std::string> reader_departures(const boost::json::object& schemas,
                                           std::string_view name,
                                           std::optional<core::ReadOptions> forms = {}) {
  const boost::json::value* schema = schemas.if_contains(name);
  if (schema == nullptr) return {std::string(name) + ": no such component schema"};
  reader_check_detail::Walk walk(schemas, forms);
  boost::json::object ref{{"$ref", "#/components/schemas/" + std::string(name)}};
  walk.record<T>(reader_check_detail::resolve(schemas, ref), std::string(name));
  return walk.take();
}

}  // namespace td::api::openapi
