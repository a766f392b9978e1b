#pragma once
// A reader and checker of PromQL expressions, for the alert expressions of
// templates: the grammar (selectors with label matchers, ranges,
// subqueries, offset and @ modifiers, unary and binary operators with their
// precedence and vector matching, aggregations, function calls), the value
// types of every part (scalar, instant vector, range vector, string) and
// the rules between them, and the regular expressions of matchers.
//
// Nothing is evaluated. Refusals name the problem and where it is:
// "unexpected \")\" at line 1 column 7". Nesting is limited, so a hostile
// text cannot exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::spec {

enum class PromqlType { scalar, instant_vector, range_vector, string };

std::string_view promql_type_name(PromqlType type);  // "scalar", "instant vector", …

// Parentheses, calls, aggregations, unary signs and "^" chains together
// may nest this deep.
inline constexpr std::size_t kPromqlMaxDepth = 64;

// The expression's type, or why the text is no valid expression.
Result<PromqlType> check_promql(std::string_view text);

}  // namespace td::spec
