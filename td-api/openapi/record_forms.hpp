#pragma once
// The forms in which an agent's record readers take a record or an
// enumeration, as the document declares them: a record as its object or
// as the array of its members' values in their order, whose first
// elements must be there (up to the last member that is not defaulted)
// and whose others may be left off its end; an enumeration as its text or
// as an object whose one member is named by the text and holds null.
// Management, sign-in and MCP bodies read enumerations as text alone and
// keep their plain schemas.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/model.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace record_forms_detail {

// The one-of of the object and of the array of its properties' schemas in
// order, `must` of them required; the object's description moves to the
// one-of.
Schema object_or_array(ObjectSchema object, std::size_t must);

// The component a reference names, or nullptr.
Schema* referred(AddedOrder<Schema>& schemas, const Schema& schema);
// Whether the schema already holds a record's object and array form, or
// an enumeration's text and one-key object.
bool holds_array_form(const Schema& schema);
bool holds_keyed_form(const Schema& schema);

}  // namespace record_forms_detail

// How many elements of T's array form must be there: up to its last
// member that is not defaulted, as the agents' records read it.
template <core::Record T>
constexpr std::size_t required_elements() {
  constexpr auto desc = T::describe();
  std::size_t must = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fields) {
        ((++i, must = fields.presence == core::Presence::defaulted ? must : i), ...);
      },
      desc.fields);
  return must;
}

// The forms of the record T whose object schema is `object` (its
// properties in T's member order).
template <core::Record T>
Schema record_forms(ObjectSchema object) {
  return record_forms_detail::object_or_array(std::move(object), required_elements<T>());
}

// The forms of the enumeration E: the string enumeration of its texts
// (`text`), or the object of one of them holding null.
template <core::TextEnum E>
Schema enum_forms(ObjectSchema text = enum_schema<E>()) {
  ObjectSchema names = typed(Type::string);
  for (auto name : core::EnumText<E>::texts) names.enumeration.emplace_back(name);
  ObjectSchema keyed;
  keyed.property_names = std::move(names);
  keyed.additional_properties = typed(Type::null);
  keyed.min_properties = 1;
  keyed.max_properties = 1;
  OneOfSchema out;
  out.description = std::move(text.description);
  text.description.reset();
  out.members.emplace_back(std::move(text));
  out.members.emplace_back(std::move(keyed));
  return out;
}

namespace record_forms_detail {

template <class T>
struct plain {
  using type = T;
};
template <class T>
struct plain<std::optional<T>> {
  using type = T;
};
template <class T>
struct plain<core::Tristate<T>> {
  using type = T;
};

// How many elements of T's array form must be there as the family reads
// it: up to the last member that is not defaulted, or, where optional
// members may end the array too, up to the last required one.
template <core::Record T>
constexpr std::size_t needed_elements(core::ArrayEnd end) {
  constexpr auto desc = T::describe();
  std::size_t must = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fields) {
        (([&] {
           ++i;
           const bool may_end = fields.presence == core::Presence::defaulted ||
                                (end == core::ArrayEnd::optional &&
                                 fields.presence == core::Presence::optional);
           if (!may_end) must = i;
         }()),
         ...);
      },
      desc.fields);
  return must;
}

// Declares, in a schema and the components it refers to, the forms a
// family's reader takes beside a record's object and an enumeration's
// text. Each component is declared once.
class FormsDeclaration {
 public:
  FormsDeclaration(AddedOrder<Schema>& schemas, core::ReadOptions options)
      : schemas_(schemas), options_(options) {}

  template <class M>
  void value(Schema& schema, bool text_only = false) {
    using Inner = typename plain<M>::type;
    // A choice tagged by one of its members is read as an object alone.
    if constexpr (requires {
                    Inner::kTag;
                    Inner::kTags;
                  }) {
      return;
    }
    if constexpr (core::TextEnum<Inner>) {
      // An enumeration's one-key object stands beside the reference, so
      // that the component keeps its text alone for the records of other
      // families.
      if (schema.reference() != nullptr) {
        if (options_.enum_text_only || text_only) return;
        Schema* component = referred(schemas_, schema);
        if (component != nullptr && holds_keyed_form(*component)) return;
        schema = keyed_beside<Inner>(std::move(schema));
        return;
      }
    }
    if (const Reference* reference = schema.reference()) {
      const std::string name = reference->ref;
      if (!done_.insert(name).second) return;
      if (Schema* component = referred(schemas_, schema)) value<M>(*component, text_only);
      return;
    }
    if (const OneOfSchema* one_of = schema.one_of()) {
      if (holds_keyed_form(schema)) return;
      if constexpr (core::TextEnum<Inner>) {
        // Already the reference with its one-key object beside it.
        if (one_of->members.size() == 2 && one_of->members[0].reference() != nullptr &&
            one_of->members[1].object() != nullptr && one_of->members[1].object()->max_properties)
          return;
      }
      OneOfSchema copy = *one_of;
      if (holds_array_form(schema)) {
        if constexpr (core::Record<Inner>) fields<Inner>(copy.members.front());
        schema = std::move(copy);
        return;
      }
      if constexpr (core::UntaggedUnion<Inner>) {
        // The union or null: the union's own one-of is the one referred to.
        std::size_t values = 0;
        for (const auto& member : copy.members) values += is_null(member) ? 0 : 1;
        if (values == 1 && std::variant_size_v<Inner> != 1) {
          for (auto& member : copy.members)
            if (!is_null(member)) value<M>(member, text_only);
          schema = std::move(copy);
          return;
        }
        std::size_t i = 0;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
          (([&] {
             while (i < copy.members.size() && is_null(copy.members[i])) ++i;
             if (i < copy.members.size()) value<std::variant_alternative_t<Is, Inner>>(copy.members[i++]);
           }()),
           ...);
        }(std::make_index_sequence<std::variant_size_v<Inner>>{});
      } else {
        // A value or null.
        std::size_t values = 0;
        for (const auto& member : copy.members) values += is_null(member) ? 0 : 1;
        if (values != 1) return;
        for (auto& member : copy.members)
          if (!is_null(member)) value<Inner>(member, text_only);
      }
      schema = std::move(copy);
      return;
    }
    if (const AllOfSchema* all_of = schema.all_of()) {
      // A record and the choices that narrow it: the array form holds the
      // record's own members.
      if constexpr (core::Record<Inner>) {
        if (options_.object_only) return;
        for (const auto& part : all_of->members) {
          const ObjectSchema* object = part.object();
          if (object == nullptr || object->properties.empty()) continue;
          Schema members = *object;
          fields<Inner>(members);
          Schema forms = object_or_array(*members.object(), needed_elements<Inner>(options_.array_end));
          OneOfSchema out = *forms.one_of();
          out.description = all_of->description;
          // The parts alone: the description stands on the one-of.
          out.members.front() = AllOfSchema{all_of->members, std::nullopt};
          schema = std::move(out);
          return;
        }
      }
      return;
    }
    if (const ArraySchema* array = schema.array()) {
      if constexpr (core::record_detail::is_vector<Inner>::value) {
        ArraySchema copy = *array;
        value<typename Inner::value_type>(copy.items);
        schema = std::move(copy);
      }
      return;
    }
    const ObjectSchema* object = schema.object();
    if (object == nullptr) return;
    if constexpr (core::Record<Inner>) {
      if (!object->properties.empty() || object->closed) {
        ObjectSchema copy = *object;
        Schema inner = std::move(copy);
        fields<Inner>(inner);
        if (options_.object_only) {
          schema = std::move(inner);
        } else {
          schema = object_or_array(*inner.object(), needed_elements<Inner>(options_.array_end));
        }
      }
    } else if constexpr (core::TextEnum<Inner>) {
      if (!options_.enum_text_only && !text_only && !object->enumeration.empty())
        schema = enum_forms_of<Inner>(*object);
    } else if constexpr (core::record_detail::is_string_map<Inner>::value) {
      if (object->additional_properties) {
        ObjectSchema copy = *object;
        value<typename Inner::mapped_type>(*copy.additional_properties);
        schema = std::move(copy);
      }
    }
  }

 private:
  // The members of a record's object schema.
  template <class T>
  void fields(Schema& schema) {
    const ObjectSchema* object = schema.object();
    if (object == nullptr) return;
    ObjectSchema copy = *object;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             using Member = typename std::remove_cvref_t<decltype(field)>::Member;
             for (auto& [name, property] : copy.properties)
               if (name == field.name) value<Member>(property, field.text_only);
           }()),
           ...);
        },
        T::describe().fields);
    schema = std::move(copy);
  }

  static bool is_null(const Schema& schema) {
    const ObjectSchema* object = schema.object();
    return object != nullptr && object->types == std::vector<Type>{Type::null};
  }

  template <class E>
  static Schema enum_forms_of(ObjectSchema text);
  // The one-of of `text` (a reference) and the enumeration's one-key object.
  template <class E>
  static Schema keyed_beside(Schema text);

  AddedOrder<Schema>& schemas_;
  core::ReadOptions options_;
  std::set<std::string> done_;
};

}  // namespace record_forms_detail

// Declares under the component `name` the forms in which T is read with
// `options`: the array form of T and of every record inside it unless the
// family reads objects alone, and the one-key object of every
// enumeration the family reads in that form too.
template <core::Record T>
void declare_record_forms(AddedOrder<Schema>& schemas, std::string_view name,
                          core::ReadOptions options) {
  record_forms_detail::FormsDeclaration declaration(schemas, options);
  Schema reference = schema_ref(name);
  declaration.value<T>(reference);
}

template <class E>
Schema record_forms_detail::FormsDeclaration::enum_forms_of(ObjectSchema text) {
  return enum_forms<E>(std::move(text));
}

template <class E>
Schema record_forms_detail::FormsDeclaration::keyed_beside(Schema text) {
  const OneOfSchema forms = *enum_forms<E>(enum_schema<E>()).one_of();
  OneOfSchema out;
  out.members.push_back(std::move(text));
  out.members.push_back(forms.members.back());
  return out;
}

}  // namespace td::api::openapi
