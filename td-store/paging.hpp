#pragma once
// Fragments of keyset-paged list queries: the sort order a request asks
// for, its ORDER BY list and sort-key column, and the conditions and bound
// values of the WHERE clause.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"
#include "td-store/pg/pg_codec.hpp"

namespace td::store {

struct QueryParts {
  std::vector<std::string> conditions;
  std::vector<Param> args;
};

// "(<expression>)::timestamptz": how a time-valued sort key orders, so a
// cursor's text key compares as a time.
std::string timestamptz_sort_value(std::string_view expression);

// Appends the value and returns its placeholder ("$1", "$2", ...).
std::string push_query_arg(QueryParts& parts, Param value);

// The conditions joined by " AND ", or "TRUE" when there are none.
std::string join_where_conditions(const QueryParts& parts);

// The two bound values of an optional keyset cursor (the last row's sort
// value and id), both null without one, for a condition written as
//   ($5::timestamptz IS NULL OR (started_at, id) < ($5, $6::uuid))
template <class K>
struct KeysetAfter {
  std::optional<K> key;
  std::optional<Uuid> id;
};

template <class K>
KeysetAfter<K> keyset_after(const std::optional<std::pair<K, Uuid>>& cursor) {
  if (!cursor) return {};
  return {cursor->first, cursor->second};
}

}  // namespace td::store
