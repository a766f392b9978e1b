#pragma once
// Cutting a fetched list to its page. A list asks its query for one row
// more than the page size; that row only tells that a next page exists and
// is never returned. The next cursor is made from the last returned row by
// the list's own cursor rule (td-api/common/cursor.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td-api/common/cursor.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/core.hpp"

namespace td::api::common {

// `cursor_text_of(row)`: the text of the cursor that follows `row`
// (time_and_id_cursor_text for lists in time order); it is encoded here.
template <class Row, class CursorTextOf>
core::api::Page<Row> finish_page_with_cursor(std::vector<Row> rows, std::size_t page_size,
                                             CursorTextOf&& cursor_text_of) {
  core::api::Page<Row> page;
  if (rows.size() > page_size) {
    rows.resize(page_size);
    if (!rows.empty()) page.next_cursor = encode_cursor_text(cursor_text_of(rows.back()));
  }
  page.items = std::move(rows);
  return page;
}

// The fetch limit of a page: one row more than its size.
inline std::size_t fetch_limit(std::size_t page_size) { return page_size + 1; }

// 200 with the record's compact JSON.
template <class T>
http::Response json_record_response(const T& record, int status = 200) {
  return http::json_response(status, core::to_json(record));
}

}  // namespace td::api::common
