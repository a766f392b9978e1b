#pragma once
// Types that records read from a string and write as one.
//
//   template <> struct TextForm<T> {
//     static constexpr std::string_view expecting = "...";   // names the type in messages
//     static std::optional<T> parse(std::string_view);
//     static std::string format(const T&);
//     // optional: a reader whose failure message is the refusal text
//     static Result<T> read(std::string_view);
//   };
//
// Without read(), a string that does not parse is refused with
// "invalid value: string \"...\", expected {expecting}".

#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::core {

template <class T>
struct TextForm;

// Any standard UUID text form is read; written lower-case hyphenated.
template <>
struct TextForm<Uuid> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static std::optional<Uuid> parse(std::string_view text) { return parse_uuid_any_form(text); }
  static std::string format(const Uuid& id) { return id.to_string(); }
};

// RFC 3339 with its offset; refusals carry the parser's reason. Written in
// UTC with "Z", the fraction only when there is one.
template <>
struct TextForm<Timestamp> {
  static constexpr std::string_view expecting = "an RFC 3339 timestamp";
  static Result<Timestamp> read(std::string_view text) { return read_rfc3339(text); }
  static std::optional<Timestamp> parse(std::string_view text) { return parse_rfc3339(text); }
  static std::string format(const Timestamp& t) { return format_rfc3339(t); }
};

}  // namespace td::core
