/*
 * Assembles the text and bound values of a WHERE clause as separate lists, which meet only through
 * the placeholder numbers written into the conditions.
 */
#include "td-store/paging.hpp"
#include "td-core/result.hpp"

namespace td::store {

std::string timestamptz_sort_value(std::string_view expression) {
  return "(" + std::string(expression) + ")::timestamptz";
}

std::string push_query_arg(QueryParts& parts, Param value) {
  // Pushed before counting, so numbering starts at 1.
  parts.args.push_back(std::move(value));
  return "$" + std::to_string(parts.args.size());
}

std::string join_where_conditions(const QueryParts& parts) {
  if (parts.conditions.empty()) return "TRUE";
  std::string out;
  for (std::size_t i = 0; i < parts.conditions.size(); ++i) {
    if (i) out += " AND ";
    out += parts.conditions[i];
  }
  return out;
}

}  // namespace td::store
