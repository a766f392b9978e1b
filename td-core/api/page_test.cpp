// The page query and the page records as a client reads them back.

#include "td-core/api/page.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record/core.hpp"

namespace td::core::api {
namespace {

TEST(PageSize, DefaultsAndClampsWithoutRefusing) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t size;
  };
  // Covers both edges and their neighbours: 1000 stays, 1001 falls to 1000 and 0 rises to 1. The
  // INT64 extremes hold only while the clamp works on the signed value, before it becomes a
  // std::size_t.
  const std::vector<Case> cases = {
      {std::nullopt, 100}, {1, 1}, {50, 50}, {1000, 1000},   {1001, 1000},
      {5000, 1000},        {0, 1}, {-7, 1},  {INT64_MIN, 1}, {INT64_MAX, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_size(PageQuery{c.limit, std::nullopt}), c.size)
        << (c.limit ? std::to_string(*c.limit) : "none");

  const PageBounds small{.default_limit = 20, .max_limit = 50};
  // With bounds of its own, a list falls back to 20 rows, and a limit of 80 is cut to 50.
  EXPECT_EQ(page_size(PageQuery{}, small), 20u);
  EXPECT_EQ(page_size(PageQuery{80, std::nullopt}, small), 50u);
}

TEST(PageQuery, ReadsFromAQueryString) {
  // `sort` is no field of PageQuery and is passed over, so other parameters can share the query
  // string.
  auto query = from_query<PageQuery>("cursor=NTc&limit=20&sort=name");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query, (PageQuery{20, "NTc"}));
}

TEST(Page, ReadsBackWhatItWrites) {
  const Page<std::string> page{{"a", "b"}, "NTc"};
  auto value = read_json(to_json(page));
  ASSERT_TRUE(value.has_value());
  auto back = from_json<Page<std::string>>(*value);
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(*back, page);

  // A null cursor, as the last page writes it, reads back as nullopt.
  auto last = from_json<Page<std::string>>(*read_json(R"({"items":[],"next_cursor":null})"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->next_cursor, std::nullopt);

  // The initializer of `total` does not make it optional on reading: a body without it is refused.
  auto counted = from_json<CountedPage<int>>(*read_json(R"({"items":[1],"next_cursor":null})"));
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().detail(), "missing field `total`");
}

}  // namespace
}  // namespace td::core::api
