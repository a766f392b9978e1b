// Cutting fetched rows to a page and writing pages and item lists.

#include "td-api/common/page.hpp"

#include <gtest/gtest.h>

namespace td::api::common {
namespace {

// A row with the two parts a cursor is made from, a time and an id, plus an optional field that
// shows how an absent value is written.
struct Entry {
  core::Timestamp at;
  std::int64_t id = 0;
  std::optional<std::string> note;

  friend bool operator==(const Entry&, const Entry&) = default;

  // The order of the fields here is the order in the JSON, which the expected texts in PageWriting
  // rely on.
  static constexpr auto describe() {
    using core::field;
    return core::record<Entry>("Entry", {}, field("at", &Entry::at), field("id", &Entry::id),
                               field("note", &Entry::note));
  }
};

// Rows in falling time order: row i lies at 100 - i seconds plus 7 microseconds and has id i + 1,
// so i = 2 gives 98000007 and id 3. The subtraction is unsigned, so n must not go above 101.
std::vector<Entry> entries(std::size_t n) {
  std::vector<Entry> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back({core::Timestamp(std::chrono::microseconds(1'000'000 * (100 - i) + 7)),
                    static_cast<std::int64_t>(i + 1), std::nullopt});
  return rows;
}

std::string time_and_id(const Entry& e) { return time_and_id_cursor_text(e.at, e.id); }

TEST(FinishPage, KeepsThePageSizeAndMakesTheCursorFromTheLastKeptRow) {
  struct Case {
    std::size_t fetched;
    std::size_t page_size;
    std::size_t kept;
    std::optional<std::string> cursor_text;
  };
  // Both cursor cases expect the third row, the last one kept. The fourth, at 97000007, was
  // fetched but cut and must not shape the cursor.
  const std::vector<Case> cases = {
      {0, 3, 0, std::nullopt},  {2, 3, 2, std::nullopt},
      {3, 3, 3, std::nullopt},   // exactly the page size: the last page
      {4, 3, 3, "98000007/3"},   // one more: a next page
      {10, 3, 3, "98000007/3"},  // more than asked for: still cut
      {1, 0, 0, std::nullopt},   // a page of no rows has no next
  };
  for (const auto& c : cases) {
    auto page = finish_page_with_cursor(entries(c.fetched), c.page_size, time_and_id);
    const std::string what = std::to_string(c.fetched) + " of " + std::to_string(c.page_size);
    ASSERT_EQ(page.items.size(), c.kept) << what;
    // A row depends on its index alone, so a shorter run of entries equals the head of a longer
    // one.
    EXPECT_EQ(page.items, std::vector<Entry>(entries(c.kept))) << what;
    if (c.cursor_text) {
      ASSERT_TRUE(page.next_cursor.has_value()) << what;
      // Decoded before comparing, so the table can hold the plain cursor text.
      EXPECT_EQ(*decode_page_cursor(page.next_cursor), c.cursor_text) << what;
    } else {
      EXPECT_EQ(page.next_cursor, std::nullopt) << what;
    }
  }
  EXPECT_EQ(fetch_limit(100), 101u);
}

TEST(PageWriting, WritesItemsThenNextCursorAlways) {
  core::api::Page<Entry> page;
  EXPECT_EQ(core::to_json(page), R"({"items":[],"next_cursor":null})");

  // The cursor is set by hand and comes out unchanged: writing a page does not encode it again.
  page.items = {{core::Timestamp(std::chrono::seconds(1)), 5, std::nullopt}};
  page.next_cursor = "NTc";
  EXPECT_EQ(core::to_json(page),
            R"({"items":[{"at":"1970-01-01T00:00:01Z","id":5,"note":null}],"next_cursor":"NTc"})");

  core::api::CountedPage<std::int64_t> counted{.total = 12, .items = {1, 2}, .next_cursor = {}};
  EXPECT_EQ(core::to_json(counted), R"({"total":12,"items":[1,2],"next_cursor":null})");

  core::api::ItemList<std::string> list;
  EXPECT_EQ(core::to_json(list), R"({"items":[]})");
  list.items = {"a", "b"};
  EXPECT_EQ(core::to_json(list), R"({"items":["a","b"]})");

  http::Response answer = json_record_response(list);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"items":["a","b"]})");
}

}  // namespace
}  // namespace td::api::common
