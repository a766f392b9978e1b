#pragma once
// Filtered, sorted, keyset-paged lists of hosts and of agents.
//
// Conditions are only ever SQL that the program wrote: `where` takes a
// compile-time constant text whose "{}" marks become placeholders of bound
// values, and the few generated conditions (label selectors, policy list
// filters) come from program code that binds every value. Sort fields come
// from fixed tables. Request text can therefore reach a list statement only
// as a bound value.
//
//   AgentQuery q;
//   q.where("h.tenant_id = {}", tenant)
//    .where("a.kind::text = ANY({}::text[])", kinds)
//    .where_labels_match(selector);
//   auto total = count_agent_page(tx, q);
//   if (cursor) q.continue_after(sort, cursor->key, cursor->id);
//   auto rows = query_agent_page(tx, sort, q, limit + 1);

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/selector_sql.hpp"
#include "td-store/paging.hpp"
#include "td-store/pg/pg_codec.hpp"
#include "td-store/pg/sql_args.hpp"

namespace td::store {

namespace detail {
consteval std::size_t count_value_marks(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] == '}') {
      ++n;
      ++i;
    }
  }
  return n;
}
}  // namespace detail

// SQL text written in the program, with N "{}" marks for bound values.
// Only a constant expression makes one; a wrong number of marks does not
// compile. (Write an empty array literal as ARRAY[]::text[], not '{}'.)
template <std::size_t N>
class FixedSql {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FixedSql(const S& text) : text_(text) {
    if (detail::count_value_marks(text_) != N)
      throw "the number of {} marks differs from the values given";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The order expression of a column expression X (X itself when absent).
using OrderRule = std::string (*)(std::string_view x);

// One entry of a list's sort table.
struct SortField {
  std::string_view name;    // as a request names it
  std::string_view column;  // SQL over the list's aliases
  OrderRule order = nullptr;

  consteval SortField(std::string_view name_, FixedSql<0> column_, OrderRule order_ = nullptr)
      : name(name_), column(column_.text()), order(order_) {}

  std::string order_expression(std::string_view x) const {
    return order ? order(x) : std::string(x);
  }
};

// A resolved sort: an entry of a fixed sort table, the direction and the
// table's tie-break column.
struct PageSort {
  const SortField* field = nullptr;
  std::string_view tie_break;
  bool descending = false;
};

// Unicode white space trimmed; absent or empty: the first entry ascending;
// a leading "-" descending; the rest must name an entry exactly. Otherwise
// "unknown sort field <name> (one of <names joined by ", ">)".
td::Result<PageSort, std::string> resolve_page_sort(std::optional<std::string_view> text,
                                                    std::span<const SortField> table,
                                                    std::string_view tie_break);

// "(<column>)::text AS sort_key": the plain value the next cursor carries.
std::string page_sort_key_column(const PageSort& sort);
// "(<column>) IS NULL, <order expression>[ DESC], <tie-break>".
std::string page_order_by_clause(const PageSort& sort);

// Kinds of rows a query lists; keeps agent conditions out of host lists.
struct AgentRowsTag {};
struct HostRowsTag {};

// The WHERE conditions of one list and the values they bind. The alias of
// `host` is `h` in both lists; agent lists also have `agent_instance a`.
template <class Rows>
class ListQuery {
 public:
  // No condition: every row the transaction may see.
  ListQuery() = default;

  // A condition written in the program; each "{}" takes the next value.
  template <class... A>
  ListQuery& where(FixedSql<sizeof...(A)> condition, const A&... values) {
    Param params[] = {Param(values)..., Param(nullptr)};
    std::string text = "(";
    std::size_t next = 0;
    std::string_view sql = condition.text();
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] == '{' && i + 1 < sql.size() && sql[i + 1] == '}') {
        text += push_query_arg(parts_, std::move(params[next++]));
        ++i;
      } else {
        text += sql[i];
      }
    }
    text += ')';
    parts_.conditions.push_back(std::move(text));
    return *this;
  }

  // The host's effective labels (h.labels) match the selector.
  ListQuery& where_labels_match(const core::Selector& selector) {
    return where_generated([&](std::string_view, core::SqlArgs& args) {
      return core::selector_to_sql_predicate(selector, "h.labels", args);
    });
  }

  // A condition that program code generates over the host alias "h" with
  // every value bound through `args` (such as the policy list filter):
  // gen("h", args) returns the condition text.
  template <class Gen>
  requires std::is_invocable_r_v<std::string, Gen&, std::string_view, core::SqlArgs&> ListQuery&
  where_generated(Gen&& gen) {
    core::SqlArgs args;
    args.offset = parts_.args.size();
    std::string text = gen(std::string_view("h"), args);
    for (auto& arg : args.args) parts_.args.push_back(sql_arg_param(std::move(arg)));
    parts_.conditions.push_back("(" + text + ")");
    return *this;
  }

  // Binds a value without adding a condition; its placeholder ("$n") goes
  // into a condition assembled by program code (list filters that hand
  // their conditions back, so that a facet count can leave its own out).
  std::string bind(Param value) { return push_query_arg(parts_, std::move(value)); }

  // A condition assembled by program code from fixed SQL fragments and
  // placeholders of bind(); request text never goes in here.
  ListQuery& where_assembled(std::string condition) {
    parts_.conditions.push_back("(" + std::move(condition) + ")");
    return *this;
  }

  // Only rows after the row with sort value `key` (absent: NULL) and id
  // `id` in the order of `sort`.
  ListQuery& continue_after(const PageSort& sort, const std::optional<std::string>& key,
                            const Uuid& id);

  const QueryParts& parts() const { return parts_; }

  // What continue_after added, for a list whose statement pages by keyset
  // itself: the condition's place in parts().conditions and the
  // placeholders of the key (none for a NULL key) and of the id.
  struct Continuation {
    std::size_t condition = 0;
    std::optional<std::string> key;
    std::string id;
  };
  const std::optional<Continuation>& continuation() const { return continuation_; }

 private:
  QueryParts parts_;
  std::optional<Continuation> continuation_;
};

using AgentQuery = ListQuery<AgentRowsTag>;
using HostQuery = ListQuery<HostRowsTag>;

extern template class ListQuery<AgentRowsTag>;
extern template class ListQuery<HostRowsTag>;

}  // namespace td::store
