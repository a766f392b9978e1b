#pragma once
// The debug form of the error kinds (the form written to logs and into
// wrapped error chains), built mechanically from variant and field names
// so that log lines keep the same words:
//   bare variant        OutOfFuel
//   one inner value     Rejected("unknown time zone")
//   named fields        Content { path: "a/b.toml", reason: "too large" }
// Texts are quoted with core::debug_quote; another error is written in its
// own debug form. What users are shown is each kind's own display form.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace td::api {

// name(inner), `inner` already in its debug form.
std::string debug_wrapped(std::string_view name, std::string_view inner);
// name("text"), the text quoted.
std::string debug_wrapped_text(std::string_view name, std::string_view text);
// name { field: value, … }, each value already in its debug form.
std::string debug_fields(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace td::api
