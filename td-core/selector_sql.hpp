#pragma once
// Label selectors as SQL predicates over a jsonb labels column, so that
// PostgreSQL does the picking with the same meaning as
// selector_matches_labels. Nothing from the selector is written into the
// SQL text: keys, values and patterns travel only as bind values.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"

namespace td::core {

struct SqlText {
  std::string value;
  friend bool operator==(const SqlText&, const SqlText&) = default;
};
struct SqlTextArray {
  std::vector<std::string> values;
  friend bool operator==(const SqlTextArray&, const SqlTextArray&) = default;
};
struct SqlUuid {
  Uuid id;
  friend bool operator==(const SqlUuid&, const SqlUuid&) = default;
};

// One bind value: a text, a text array or a uuid parameter.
using SqlArg = std::variant<SqlText, SqlTextArray, SqlUuid>;

// The bind values one translation adds to a statement. `offset` is the
// number of placeholders the enclosing statement already uses: args[i] is
// placeholder $(offset + i + 1).
struct SqlArgs {
  std::vector<SqlArg> args;
  std::size_t offset = 0;
};

// Appends `arg` and returns its placeholder ("$1", "$2", ...).
std::string push_sql_arg(SqlArgs& args, SqlArg arg);

// The predicate text over `column` (a program-supplied SQL expression such
// as "h.labels", inserted as is); its bind values are appended to `args`.
// The empty selector gives "TRUE".
std::string selector_to_sql_predicate(const Selector& selector, std::string_view column,
                                      SqlArgs& args);

}  // namespace td::core
