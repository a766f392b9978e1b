#include "td-store/paging.hpp"

#include <gtest/gtest.h>

namespace td::store {
namespace {

const SortKey keys[] = {{"name", "a.name"}, {"created", "a.created_at"}, {"version", "a.version"}};

TEST(ResolveSortOrder, ChoosesKeyAndDirection) {
  struct Case {
    std::optional<std::string_view> sort;
    std::string key;
    bool descending;
  } cases[] = {
      {std::nullopt, "name", false}, {"", "name", false},           {"  \t ", "name", false},
      {"name", "name", false},       {"-created", "created", true}, {" version ", "version", false},
  };
  for (const auto& c : cases) {
    auto order = resolve_sort_order(c.sort, keys, "a.id");
    ASSERT_TRUE(order) << (c.sort ? *c.sort : "(none)");
    EXPECT_EQ(order->key.name, c.key);
    EXPECT_EQ(order->descending, c.descending);
    EXPECT_EQ(order->tie_break, "a.id");
  }
}

TEST(ResolveSortOrder, RefusesUnknownNames) {
  EXPECT_EQ(resolve_sort_order("-", keys, "a.id").error(),
            "unknown sort field  (one of name, created, version)");
  EXPECT_EQ(resolve_sort_order("Name", keys, "a.id").error(),
            "unknown sort field Name (one of name, created, version)");
  EXPECT_EQ(resolve_sort_order("--name", keys, "a.id").error(),
            "unknown sort field -name (one of name, created, version)");
}

TEST(QueryFragments, OrderByAndSortKey) {
  SortOrder asc{keys[1], "a.id", false};
  SortOrder desc{keys[1], "a.id", true};
  EXPECT_EQ(format_order_by_clause(asc), "(a.created_at) IS NULL, a.created_at, a.id");
  EXPECT_EQ(format_order_by_clause(desc), "(a.created_at) IS NULL, a.created_at DESC, a.id");
  EXPECT_EQ(format_sort_key_column(asc), "(a.created_at)::text AS sort_key");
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
  parts.conditions = {"a = $1", "b > $2"};
  EXPECT_EQ(join_where_conditions(parts), "a = $1 AND b > $2");
}

}  // namespace
}  // namespace td::store
