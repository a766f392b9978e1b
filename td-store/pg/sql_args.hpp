#pragma once
// Bind values produced by SQL translations in td-core (selectors, access
// filters) as statement parameters.

#include <variant>

#include "td-core/selector_sql.hpp"
#include "td-store/pg/pg_codec.hpp"

namespace td::store {

inline Param sql_arg_param(const core::SqlArg& arg) {
  if (auto* t = std::get_if<core::SqlText>(&arg)) return Param(t->value);
  if (auto* a = std::get_if<core::SqlTextArray>(&arg)) return Param(a->values);
  return Param(std::get<core::SqlUuid>(arg).id);
}

}  // namespace td::store
