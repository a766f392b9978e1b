#include "td-api/query_values.hpp"

#include "td-core/unicode.hpp"

namespace td::api {

std::vector<std::string> split_query_list(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = core::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

ApiError invalid_query_error(std::string message) {
  return make_api_error_with_detail(400, "invalid_query", std::move(message));
}

}  // namespace td::api
