/*
 * Checks the sort resolver and the query fragment builders on plain strings and structs, with no
 * database. One three-field table serves both the sort tests and the ORDER BY test, so the
 * expected texts follow from its entries. The last test drives one QueryParts through placeholder
 * numbering and joining.
 */
#include "td-store/paging.hpp"

#include <gtest/gtest.h>

#include "td-store/inventory_query.hpp"

namespace td::store {
namespace {

// Order matters: blank requests are expected to give the first entry, and refusals list the names
// in this order.
constexpr SortField kFields[] = {{"name", "a.name"},
                                 {"created", "a.created_at", timestamptz_sort_value},
                                 {"version", "a.version"}};

TEST(ResolvePageSort, ChoosesFieldAndDirection) {
  struct Case {
    std::optional<std::string_view> sort;
    std::string field;
    bool descending;
  } cases[] = {
      {std::nullopt, "name", false}, {"", "name", false},           {"  \t ", "name", false},
      {"name", "name", false},       {"-created", "created", true}, {" version ", "version", false},
  };
  for (const auto& c : cases) {
    auto sort = resolve_page_sort(c.sort, kFields, "a.id");
    ASSERT_TRUE(sort) << (c.sort ? *c.sort : "(none)");
    EXPECT_EQ(sort->field->name, c.field);
    EXPECT_EQ(sort->descending, c.descending);
    EXPECT_EQ(sort->tie_break, "a.id");
  }
}

TEST(ResolvePageSort, RefusesUnknownNames) {
  // Only the leading minus is taken off, which leaves an empty name and so two spaces in the
  // message.
  EXPECT_EQ(resolve_page_sort("-", kFields, "a.id").error(),
            "unknown sort field  (one of name, created, version)");
  EXPECT_EQ(resolve_page_sort("Name", kFields, "a.id").error(),
            "unknown sort field Name (one of name, created, version)");
  EXPECT_EQ(resolve_page_sort("--name", kFields, "a.id").error(),
            "unknown sort field -name (one of name, created, version)");
}

TEST(QueryFragments, OrderByAndSortKey) {
  const PageSort name{&kFields[0], "a.id", false};
  const PageSort created{&kFields[1], "a.id", true};
  // False sorts before true, so the IS NULL term puts rows without a value last in both
  // directions.
  EXPECT_EQ(page_order_by_clause(name), "(a.name) IS NULL, a.name, a.id");
  EXPECT_EQ(page_order_by_clause(created),
            "(a.created_at) IS NULL, (a.created_at)::timestamptz DESC, a.id");
  EXPECT_EQ(page_sort_key_column(created), "(a.created_at)::text AS sort_key");
  EXPECT_EQ(timestamptz_sort_value("$3"), "($3)::timestamptz");
}

TEST(QueryFragments, ArgsAndConditions) {
  QueryParts parts;
  EXPECT_EQ(join_where_conditions(parts), "TRUE");
  EXPECT_EQ(push_query_arg(parts, std::string("x")), "$1");
  EXPECT_EQ(push_query_arg(parts, std::int64_t{7}), "$2");
  EXPECT_EQ(push_query_arg(parts, nullptr), "$3");
  ASSERT_EQ(parts.args.size(), 3u);
  EXPECT_EQ(parts.args[0].bytes(), "x");
  EXPECT_EQ(parts.args[1].oid(), pg_oid::int8);
  EXPECT_TRUE(parts.args[2].is_null());
  // Joining reads only the conditions; the third argument stays bound without one.
  parts.conditions = {"a = $1", "b > $2"};
  EXPECT_EQ(join_where_conditions(parts), "a = $1 AND b > $2");
}

}  // namespace
}  // namespace td::store
