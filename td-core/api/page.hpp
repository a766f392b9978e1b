#pragma once
// Paging of list requests and the pages they answer with.
//
// A list reads `limit` and `cursor` from its query string (PageQuery),
// fetches one row more than the page size so that it knows whether a next
// page exists, and answers a Page: `items`, then `next_cursor` (null on the
// last page). Lists that count their matches put `total` first
// (CountedPage). Answers without paging carry only `items` (ItemList).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"

namespace td::core::api {

struct PageQuery {
  std::optional<std::int64_t> limit;  // rows per page
  std::optional<std::string> cursor;  // the next_cursor of the previous page

  friend bool operator==(const PageQuery&, const PageQuery&) = default;

  static constexpr auto describe() {
    return record<PageQuery>("PageQuery", {}, field("limit", &PageQuery::limit),
                             field("cursor", &PageQuery::cursor));
  }
};

// The page sizes a list allows; most lists take the defaults.
struct PageBounds {
  std::int64_t default_limit = 100;
  std::int64_t max_limit = 1000;
};

// The default without `limit`; otherwise `limit` clamped to 1 … max: a
// request is never refused for its page size.
std::size_t page_size(const PageQuery& query, PageBounds bounds = {});

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;

  friend bool operator==(const Page&, const Page&) = default;

  static constexpr auto describe() {
    return record<Page>("Page", {}, field("items", &Page::items),
                        field("next_cursor", &Page::next_cursor).always());
  }
};

template <class T>
struct CountedPage {
  std::int64_t total = 0;  // every row that matches the filter, not only this page's
  std::vector<T> items;
  std::optional<std::string> next_cursor;

  friend bool operator==(const CountedPage&, const CountedPage&) = default;

  static constexpr auto describe() {
    return record<CountedPage>("CountedPage", {}, field("total", &CountedPage::total),
                               field("items", &CountedPage::items),
                               field("next_cursor", &CountedPage::next_cursor).always());
  }
};

template <class T>
struct ItemList {
  std::vector<T> items;

  friend bool operator==(const ItemList&, const ItemList&) = default;

  static constexpr auto describe() {
    return record<ItemList>("ItemList", {}, field("items", &ItemList::items));
  }
};

}  // namespace td::core::api
