#include "td-store/paging.hpp"
#include "td-core/result.hpp"

namespace td::store {
namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

td::Result<SortOrder, std::string> resolve_sort_order(std::optional<std::string_view> sort,
                                                      std::span<const SortKey> keys,
                                                      std::string_view tie_break) {
  std::string_view text = sort.value_or("");
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() && !keys.empty()) text = keys.front().name;
  bool descending = false;
  if (!text.empty() && text.front() == '-') {
    descending = true;
    text.remove_prefix(1);
  }
  for (const auto& key : keys) {
    if (key.name == text) return SortOrder{key, std::string(tie_break), descending};
  }
  std::string message = "unknown sort field " + std::string(text) + " (one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) message += ", ";
    message += keys[i].name;
  }
  return std::unexpected(message + ")");
}

std::string format_sort_key_column(const SortOrder& order) {
  return "(" + order.key.expression + ")::text AS sort_key";
}

std::string format_order_by_clause(const SortOrder& order) {
  return "(" + order.key.expression + ") IS NULL, " + order.key.expression +
         (order.descending ? " DESC" : "") + ", " + order.tie_break;
}

std::string timestamptz_sort_value(std::string_view expression) {
  return "(" + std::string(expression) + ")::timestamptz";
}

std::string push_query_arg(QueryParts& parts, Param value) {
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
