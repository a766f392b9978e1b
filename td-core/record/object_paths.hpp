#pragma once
// Which objects of a JSON value read as a record T are records themselves
// (whose keys may not repeat) rather than maps, free-form values or the
// values of members a record skips. Readers that refuse a repeated key
// ask it for each object in which a key repeats.

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "td-core/record/core.hpp"

namespace td::core {

enum class ObjectRole {
  free,    // a map, a free-form value or a skipped member: the last value counts
  record,  // a record of T: a key may not repeat
};

template <class T>
ObjectRole object_role(std::span<const PathSegment> path) {
  namespace rd = record_detail;
  if constexpr (rd::is_optional<T>::value) {
    return object_role<typename T::value_type>(path);
  } else if constexpr (rd::is_tristate<T>::value) {
    return object_role<typename decltype(T::value)::value_type>(path);
  } else if constexpr (Record<T>) {
    if (path.empty()) return ObjectRole::record;
    static constexpr auto desc = T::describe();
    constexpr std::size_t n = decltype(desc)::size;
    const auto& step = path.front();
    std::size_t i = n;
    if (step.kind == PathSegment::Kind::key) i = rd::find_name(desc.names, step.key);
    if (step.kind == PathSegment::Kind::index && step.index < n) i = step.index;
    if (i == n) return ObjectRole::free;  // a member the record skips
    ObjectRole role = ObjectRole::free;
    rd::with_field(desc, i, [&](const auto& f) {
      using Member = typename std::decay_t<decltype(f)>::Member;
      role = object_role<Member>(path.subspan(1));
      return true;
    });
    return role;
  } else if constexpr (rd::is_vector<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::index) return ObjectRole::free;
    return object_role<typename T::value_type>(path.subspan(1));
  } else if constexpr (rd::is_string_map<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::key) return ObjectRole::free;
    return object_role<typename T::mapped_type>(path.subspan(1));
  } else if constexpr (UntaggedUnion<T>) {
    return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      // A record in any alternative refuses.
      const ObjectRole roles[] = {object_role<std::variant_alternative_t<Is, T>>(path)...};
      for (ObjectRole role : roles)
        if (role == ObjectRole::record) return ObjectRole::record;
      return ObjectRole::free;
    }
    (std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return ObjectRole::free;
  }
}

template <class T>
bool object_is_record(std::span<const PathSegment> path) {
  return object_role<T>(path) == ObjectRole::record;
}

}  // namespace td::core
