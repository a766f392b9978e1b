#pragma once
// The bind values of a generated predicate as texts, for comparing them in
// tests: a text as itself, a text array as its literal ({"a","b"}, quotes
// and backslashes escaped), a uuid in its hyphenated form.

#include <string>
#include <variant>
#include <vector>

#include "td-core/selector_sql.hpp"

namespace td::testing {

inline std::string sql_arg_text(const core::SqlArg& arg) {
  if (const auto* t = std::get_if<core::SqlText>(&arg)) return t->value;
  if (const auto* a = std::get_if<core::SqlTextArray>(&arg)) {
    std::string out = "{";
    for (std::size_t i = 0; i < a->values.size(); ++i) {
      if (i) out += ',';
      out += '"';
      for (char c : a->values[i]) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    out += '}';
    return out;
  }
  return std::get<core::SqlUuid>(arg).id.to_string();
}

inline std::vector<std::string> sql_arg_texts(const core::SqlArgs& args) {
  std::vector<std::string> out;
  for (const auto& a : args.args) out.push_back(sql_arg_text(a));
  return out;
}

}  // namespace td::testing
