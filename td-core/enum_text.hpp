#pragma once
// Closed enumerations with exact text forms.
//
// An enumeration opts in by specialising EnumText with its type name (as it
// appears in messages) and its texts in declaration order; the enumerators
// must be numbered 0..N-1 in that same order, which is also the order of the
// matching PostgreSQL enum type. Texts are matched exactly: no case folding,
// no trimming.
//
//   enum class Severity { error, warning, info };
//   template <> struct EnumText<Severity> {
//     static constexpr std::string_view name = "Severity";
//     static constexpr std::array<std::string_view, 3> texts = {"error", "warning", "info"};
//   };
//
// A specialisation may also give `schema`, the name of the OpenAPI component
// schema when it differs from `name` (the name parse errors use), and a
// `description` of that schema.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace td::core {

template <class E>
struct EnumText;

template <class E>
concept TextEnum = requires {
  { EnumText<E>::name } -> std::convertible_to<std::string_view>;
  EnumText<E>::texts.size();
};

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  return EnumText<E>::texts[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumText<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <TextEnum E>
constexpr std::size_t enum_count() {
  return EnumText<E>::texts.size();
}

// The OpenAPI component schema name and description of an enumeration.
template <TextEnum E>
constexpr std::string_view enum_schema_name() {
  return EnumText<E>::schema;
}
template <TextEnum E>
constexpr std::string_view enum_schema_description() {
  if constexpr (requires { EnumText<E>::description; }) {
    return EnumText<E>::description;
  } else {
    return {};
  }
}

}  // namespace td::core
