/*
 * Resolves a requested sort name against a fixed table and builds the SQL that pages through that
 * order by keyset. One PageSort feeds the sort key column, the ORDER BY and the condition of
 * continue_after, and the last two must describe the same order: NULL sort values last, ties by
 * ascending tie-break in both directions.
 */
#include "td-store/inventory_query.hpp"

#include <vector>

#include "td-core/result.hpp"
#include "td-core/unicode.hpp"

namespace td::store {

td::Result<PageSort, std::string> resolve_page_sort(std::optional<std::string_view> text,
                                                    std::span<const SortField> table,
                                                    std::string_view tie_break) {
  std::string_view name = core::trim_white_space(text.value_or(std::string_view()));
  if (name.empty() && !table.empty()) name = table.front().name;
  bool descending = false;
  // A lone "-" leaves an empty name, which is looked up as it is and does not fall back to the
  // first entry.
  if (!name.empty() && name.front() == '-') {
    descending = true;
    name.remove_prefix(1);
  }
  for (const auto& field : table) {
    if (field.name == name) return PageSort{&field, tie_break, descending};
  }
  std::string message = "unknown sort field ";
  message += name;
  message += " (one of ";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) message += ", ";
    message += table[i].name;
  }
  message += ")";
  return std::unexpected(std::move(message));
}

std::string page_sort_key_column(const PageSort& sort) {
  return "(" + std::string(sort.field->column) + ")::text AS sort_key";
}

std::string page_order_by_clause(const PageSort& sort) {
  // False sorts before true, and DESC below applies only to the order expression, so NULLs stay
  // last either way.
  std::string out = "(" + std::string(sort.field->column) + ") IS NULL, ";
  out += sort.field->order_expression(sort.field->column);
  if (sort.descending) out += " DESC";
  out += ", ";
  out += sort.tie_break;
  return out;
}

template <class Rows>
ListQuery<Rows>& ListQuery<Rows>::continue_after(const PageSort& sort,
                                                 const std::optional<std::string>& key,
                                                 const Uuid& id) {
  const std::string column(sort.field->column);
  const std::string tie(sort.tie_break);
  std::string id_ph = push_query_arg(parts_, id);
  // The size before the push is the index the new condition will get.
  continuation_ = Continuation{parts_.conditions.size(), std::nullopt, id_ph};
  // NULLs come last, so after a NULL row only NULL rows with a larger tie-break remain.
  if (!key) {
    parts_.conditions.push_back("((" + column + ") IS NULL AND " + tie + " > " + id_ph + ")");
    return *this;
  }
  std::string key_ph = push_query_arg(parts_, *key) + "::text";
  continuation_->key = key_ph;
  std::string left = sort.field->order_expression(column);
  std::string right = sort.field->order_expression(key_ph);
  const char* op = sort.descending ? " < " : " > ";
  // Rows beyond the key, its later ties, and the NULL rows that are still to come.
  parts_.conditions.push_back("(" + left + op + right + " OR (" + left + " = " + right + " AND " +
                              tie + " > " + id_ph + ") OR (" + column + ") IS NULL)");
  return *this;
}

template class ListQuery<AgentRowsTag>;
template class ListQuery<HostRowsTag>;

}  // namespace td::store
