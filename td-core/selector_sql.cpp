/*
 * Turns a label selector into one PostgreSQL condition text plus the bind values it refers to.
 * selector_to_sql_predicate collects the clauses and joins them with AND, and requirement_clause
 * writes the clause of one requirement. Both take their placeholders from push_sql_arg on the
 * shared SqlArgs, so the numbers in the text hold only while values are appended in order and none
 * is removed.
 */
#include "td-core/selector_sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"

namespace td::core {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The key is bound before the operand, so its placeholder has the lower number: with offset 0,
// host.name In "Web01" binds the key as $1 and the lowered "web01" as $2.
std::string requirement_clause(const SelectorRequirement& req, std::string_view column,
                               SqlArgs& args) {
  const bool host_name = req.key == kHostNameLabel;
  std::string k = push_sql_arg(args, SqlText{req.key});
  std::string raw = fmt::format("({} ->> {}::text)", column, k);
  std::string value = host_name ? "lower(" + raw + ")" : raw;
  std::string_view regex_op = host_name ? "~*" : "~";

  auto in_values = [&] {
    SqlTextArray a;
    a.values.reserve(req.values.size());
    for (const auto& v : req.values) a.values.push_back(host_name ? lower_ascii(v) : v);
    return a;
  };
  auto glob_regexes = [&] {
    SqlTextArray a;
    a.values.reserve(req.patterns.size());
    for (const auto& p : req.patterns) a.values.push_back(glob_to_postgres_regex(p));
    return a;
  };
  // The CASE keeps the numeric cast from failing on a value like "many". A missing label gives
  // NULL in the test and so ends in ELSE.
  auto compare = [&](std::string_view op) {
    std::string m = push_sql_arg(args, SqlText{req.values.front()});
    return fmt::format(
        "(CASE WHEN {0} ~ '^-?[0-9]+$' THEN {0}::numeric {1} {2}::text::numeric ELSE FALSE END)",
        value, op, m);
  };

  switch (req.op) {
    case SelectorOperator::In:
      return fmt::format("COALESCE({} = ANY({}::text[]), FALSE)", value,
                         push_sql_arg(args, in_values()));
    // A missing label makes the comparison NULL; COALESCE turns that into FALSE before NOT, so
    // such a row is picked.
    case SelectorOperator::NotIn:
      return fmt::format("NOT COALESCE({} = ANY({}::text[]), FALSE)", value,
                         push_sql_arg(args, in_values()));
    case SelectorOperator::Exists: return fmt::format("({} ? {}::text)", column, k);
    case SelectorOperator::DoesNotExist: return fmt::format("NOT ({} ? {}::text)", column, k);
    // Matches against raw even for host.name: the patterns are not lowered, and ~* already ignores
    // case.
    case SelectorOperator::Glob:
      return fmt::format("COALESCE({} {} ANY({}::text[]), FALSE)", raw, regex_op,
                         push_sql_arg(args, glob_regexes()));
    case SelectorOperator::NotGlob:
      return fmt::format("NOT COALESCE({} {} ANY({}::text[]), FALSE)", raw, regex_op,
                         push_sql_arg(args, glob_regexes()));
    case SelectorOperator::Gt: return compare(">");
    case SelectorOperator::Lt: return compare("<");
  }
  return "FALSE";
}

}  // namespace

std::string push_sql_arg(SqlArgs& args, SqlArg arg) {
  args.args.push_back(std::move(arg));
  // The size is read after the append, so with offset 7 the first value is $8.
  return "$" + std::to_string(args.args.size() + args.offset);
}

std::string selector_to_sql_predicate(const Selector& selector, std::string_view column,
                                      SqlArgs& args) {
  std::vector<std::string> clauses;

  // Plain pairs are one containment test; host.name needs case folding and
  // becomes a requirement of its own, after the expressions.
  boost::json::object contained;
  const std::string* host_name = nullptr;
  for (const auto& [key, value] : selector.match_labels) {
    if (key == kHostNameLabel) {
      host_name = &value;
    } else {
      contained.emplace(key, value);
    }
  }
  if (!contained.empty()) {
    std::string p = push_sql_arg(args, SqlText{core::to_json_text(contained)});
    clauses.push_back(fmt::format("({} @> {}::jsonb)", column, p));
  }
  for (const auto& req : selector.match_expressions) {
    clauses.push_back(requirement_clause(req, column, args));
  }
  if (host_name) {
    SelectorRequirement req{std::string(kHostNameLabel), SelectorOperator::In, {*host_name}, {}};
    clauses.push_back(requirement_clause(req, column, args));
  }
  // Lets a caller put the result after AND without a special case for the empty selector.
  if (clauses.empty()) return "TRUE";
  return fmt::format("({})", fmt::join(clauses, " AND "));
}

}  // namespace td::core
