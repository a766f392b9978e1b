#pragma once
// The page a numerically keyed list was asked for, read before any
// database work so that a bad cursor is refused even for a list that does
// not exist.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "td-api/common/cursor.hpp"
#include "td-api/error.hpp"
#include "td-core/api/page.hpp"
#include "td-core/result.hpp"

namespace td::api::views {

struct NumericPageRequest {
  std::optional<std::int64_t> before;  // keys below this one; none: the first page
  std::size_t size = 100;
};

inline td::Result<NumericPageRequest, ApiError> read_numeric_page_request(
    const core::api::PageQuery& query) {
  auto before = common::parse_numeric_list_cursor(query.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  return NumericPageRequest{*before, core::api::page_size(query)};
}

}  // namespace td::api::views
