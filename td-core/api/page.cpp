/*
 * Turns a query's optional limit into a row count; without one, the default is returned unclamped.
 */
#include "td-core/api/page.hpp"

#include <algorithm>

namespace td::core::api {

std::size_t page_size(const PageQuery& query, PageBounds bounds) {
  if (!query.limit) return static_cast<std::size_t>(bounds.default_limit);
  // Clamping comes before the cast: -7 becomes 1, not a huge unsigned number.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*query.limit, 1, bounds.max_limit));
}

}  // namespace td::core::api
