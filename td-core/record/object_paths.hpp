#pragma once
// Which keys of a JSON value read as a record T name members of the
// records in it (which may not repeat), rather than keys of maps,
// free-form values, the values of members a record skips, or keys a record
// skips. Readers that refuse a repeated key ask it for each key that
// repeats.

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "td-core/record/core.hpp"

namespace td::core {

// Whether `key` names a member of a record of T that is the object at
// `path` (of any alternative of an untagged union there). Readers that
// refuse a repeated key refuse only those: a key that names no member is
// skipped however often it comes, as the record reader skips it.
template <class T>
bool names_record_member(std::span<const PathSegment> path, std::string_view key) {
  namespace rd = record_detail;
  if constexpr (rd::is_optional<T>::value) {
    return names_record_member<typename T::value_type>(path, key);
  } else if constexpr (rd::is_tristate<T>::value) {
    return names_record_member<typename decltype(T::value)::value_type>(path, key);
  } else if constexpr (Record<T>) {
    static constexpr auto desc = T::describe();
    constexpr std::size_t n = decltype(desc)::size;
    if (path.empty()) return rd::find_name(desc.names, key) < n;
    const auto& step = path.front();
    std::size_t i = n;
    if (step.kind == PathSegment::Kind::key) i = rd::find_name(desc.names, step.key);
    if (step.kind == PathSegment::Kind::index && step.index < n) i = step.index;
    if (i == n) return false;  // a member the record skips
    bool named = false;
    rd::with_field(desc, i, [&](const auto& f) {
      using Member = typename std::decay_t<decltype(f)>::Member;
      named = names_record_member<Member>(path.subspan(1), key);
      return true;
    });
    return named;
  } else if constexpr (rd::is_vector<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::index) return false;
    return names_record_member<typename T::value_type>(path.subspan(1), key);
  } else if constexpr (rd::is_string_map<T>::value) {
    if (path.empty() || path.front().kind != PathSegment::Kind::key) return false;
    return names_record_member<typename T::mapped_type>(path.subspan(1), key);
  } else if constexpr (UntaggedUnion<T>) {
    return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return (names_record_member<std::variant_alternative_t<Is, T>>(path, key) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return false;
  }
}

}  // namespace td::core
