/*
 * Joins a variant name and its parts by plain appending. debug_wrapped and debug_fields write
 * values as given; debug_wrapped_text quotes its text first, then hands it to debug_wrapped.
 */
#include "td-core/api/error_kinds.hpp"

#include "td-core/text.hpp"

namespace td::api {

std::string debug_wrapped(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

std::string debug_wrapped_text(std::string_view name, std::string_view text) {
  return debug_wrapped(name, core::debug_quote(text));
}

std::string debug_fields(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // The comma goes before every field but the first, so none trails.
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace td::api
