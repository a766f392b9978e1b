/*
 * Turns a query value's refusal message into a 400 "invalid_query" answer.
 */
#include "td-api/query_values.hpp"

namespace td::api {

ApiError invalid_query_error(std::string message) {
  return make_api_error_with_detail(400, "invalid_query", std::move(message));
}

}  // namespace td::api
