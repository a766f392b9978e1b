#pragma once
// Reading an enumeration from its text form, with the message users see.

#include <string>
#include <string_view>
#include <utility>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/text.hpp"

namespace td::core {

// Exact reading of a text form; any other text fails with
// "unknown <Name> <text>", the text as given.
template <TextEnum E>
Result<E> parse_enum(std::string_view text) {
  if (auto v = enum_from_text<E>(text)) return *v;
  std::string message = "unknown ";
  message += EnumText<E>::name;
  message += ' ';
  message += text;
  return fail(std::move(message));
}

}  // namespace td::core
