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

// A record whose members hold free-form JSON that is read as records of
// their own later (a connection's settings) names them in
// `STRICT_VALUE_FIELDS`: no key may repeat anywhere within them.
template <class T>
bool names_strict_value(std::string_view key) {
  if constexpr (requires { T::STRICT_VALUE_FIELDS; }) {
    for (std::string_view name : T::STRICT_VALUE_FIELDS)
      if (name == key) return true;
  }
  return false;
}

template <class T>
bool object_is_record(std::span<const PathSegment> path) {
  namespace rd = record_detail;
  if constexpr (rd::is_optional<T>::value) {
    return object_is_record<typename T::value_type>(path);
  } else if constexpr (rd::is_tristate<T>::value) {
    return object_is_record<typename decltype(T::value)::value_type>(path);
  } else if constexpr (Record<T>) {
    if (path.empty()) return true;
    static constexpr auto desc = T::describe();
    constexpr std::size_t n = decltype(desc)::size;
    const auto& step = path.front();
    std::size_t i = n;
    if (step.kind == PathSegment::Kind::key) i = rd::find_name(desc.names, step.key);
    if (step.kind == PathSegment::Kind::index && step.index < n) i = step.index;
    if (i == n) return false;  // a member the record skips
    if (names_strict_value<T>(desc.names[i])) return true;
    return rd::with_field(desc, i, [&](const auto& f) {
      using Member = typename std::decay_t<decltype(f)>::Member;
      return object_is_record<Member>(path.subspan(1));
    });
  } else if constexpr (rd::is_vector<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::index) return false;
    return object_is_record<typename T::value_type>(path.subspan(1));
  } else if constexpr (rd::is_string_map<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::key) return false;
    return object_is_record<typename T::mapped_type>(path.subspan(1));
  } else if constexpr (UntaggedUnion<T>) {
    return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return (object_is_record<std::variant_alternative_t<Is, T>>(path) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return false;
  }
}

}  // namespace td::core
