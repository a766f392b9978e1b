#pragma once
// A field whose absent key, null and value are three different requests:
// an owner left alone, cleared, or set to a team.
//
// Read: an absent key leaves it absent (such a field is always defaulted),
// null makes it null, any other value is read as T with T's refusals.
// Written: a value as T, absent and null as null (or left out where the
// field omits absent values).

#include <optional>
#include <type_traits>
#include <utility>

namespace td::core {

template <class T>
struct ThreeState {
  using Value = T;

  // Unset: the key was absent; holding nullopt: given as null.
  std::optional<std::optional<T>> given;

  static ThreeState null() { return ThreeState{std::optional<T>()}; }
  static ThreeState of(T value) { return ThreeState{std::optional<T>(std::move(value))}; }

  bool absent() const { return !given.has_value(); }
  bool is_null() const { return given.has_value() && !given->has_value(); }
  // The value when one was given, else nullptr.
  const T* value() const { return given && *given ? &**given : nullptr; }

  friend bool operator==(const ThreeState&, const ThreeState&) = default;
};

namespace record_detail {
template <class T>
struct is_three_state : std::false_type {};
template <class T>
struct is_three_state<ThreeState<T>> : std::true_type {};
}  // namespace record_detail

}  // namespace td::core
