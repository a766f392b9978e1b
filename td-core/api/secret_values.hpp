#pragma once
// Body that writes a secret value: a new version of a tenant Secret, or the
// first value of a Secret a change set adds.

#include <optional>
#include <string>
#include <string_view>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"

namespace td::api {

// `value` is taken as sent (an empty text is a value). It is a secret: the
// reader refuses nothing about its text, so no refusal repeats it, and it
// goes only to the handler.
struct WriteValue {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"value"};
  std::string value;
  std::optional<std::string> comment;
  static constexpr auto describe() {
    return core::record<WriteValue>("WriteValue", {.strict = true},
                                    core::field("value", &WriteValue::value),
                                    core::field("comment", &WriteValue::comment));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::WriteValue)
